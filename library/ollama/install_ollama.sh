#!/bin/sh
# Installs Ollama when it is missing, starts its server and pulls the default model.
# Every value can come from the environment. The program is taken from a pinned
# release archive that must match the release's published SHA-256 list.
set -eu

OLLAMA_DEFAULT_MODEL="${OLLAMA_DEFAULT_MODEL:-llama3.2:3b}"
OLLAMA_HOST="${OLLAMA_HOST:-127.0.0.1:11434}"
OLLAMA_HOME="${OLLAMA_HOME:-$HOME/.local/share/torvanel-ollama}"
OLLAMA_MAX_LOADED_MODELS="${OLLAMA_MAX_LOADED_MODELS:-1}"
OLLAMA_MAX_QUEUE="${OLLAMA_MAX_QUEUE:-100}"
OLLAMA_ORIGINS="${OLLAMA_ORIGINS:-https://chat.torvanel.example}"
OLLAMA_KEEP_ALIVE="${OLLAMA_KEEP_ALIVE:--1}"
OLLAMA_NUM_PARALLEL="${OLLAMA_NUM_PARALLEL:-10}"
OLLAMA_VERSION="${OLLAMA_VERSION:-v0.9.6}"
OLLAMA_RELEASE_URL="${OLLAMA_RELEASE_URL:-https://github.com/ollama/ollama/releases/download/$OLLAMA_VERSION}"

model="$OLLAMA_DEFAULT_MODEL"
bin_dir="$OLLAMA_HOME/bin"
models_dir="$OLLAMA_HOME/models"
mkdir -p "$bin_dir" "$models_dir"
PATH="/opt/homebrew/bin:/usr/local/bin:$bin_dir:$PATH"
export PATH

# fetch URL [FILE]: the body to FILE (or to standard output); fails on an HTTP error.
fetch() {
	if command -v curl >/dev/null 2>&1; then
		if [ $# -gt 1 ]; then curl -fsSL -o "$2" "$1"; else curl -fsSL "$1"; fi
	elif command -v wget >/dev/null 2>&1; then
		if [ $# -gt 1 ]; then wget -q -O "$2" "$1"; else wget -q -O - "$1"; fi
	else
		echo "falta curl o wget para descargar $1" >&2
		return 1
	fi
}

server_answers() {
	if command -v curl >/dev/null 2>&1; then
		curl -fsS -m 2 -o /dev/null "http://$OLLAMA_HOST/api/tags" >/dev/null 2>&1
	else
		wget -q -T 2 -t 1 -O /dev/null "http://$OLLAMA_HOST/api/tags" >/dev/null 2>&1
	fi
}

sha256_of() {
	if command -v sha256sum >/dev/null 2>&1; then
		sha256sum "$1" | cut -d ' ' -f 1
	else
		shasum -a 256 "$1" | cut -d ' ' -f 1
	fi
}

# expected_sha256 LIST ASSET: the digest the list gives for the asset ("<hex>  ./<asset>" or "<hex>  <asset>").
expected_sha256() {
	awk -v asset="$2" '{
		name = $2
		sub(/^\*/, "", name)
		sub(/^\.\//, "", name)
		if (name == asset) { print tolower($1); exit }
	}' "$1"
}

release_asset() {
	system="$(uname -s)"
	case "$system" in
	Linux)
		machine="$(uname -m)"
		case "$machine" in
		x86_64 | amd64) echo "ollama-linux-amd64.tgz" ;;
		aarch64 | arm64) echo "ollama-linux-arm64.tgz" ;;
		*)
			echo "arquitectura no soportada: $machine" >&2
			return 1
			;;
		esac
		;;
	Darwin) echo "ollama-darwin.tgz" ;;
	*)
		echo "sistema no soportado: $system" >&2
		return 1
		;;
	esac
}

# Puts the unpacked program into the bin folder: archives with a bin/ and lib/
# layout keep it (the program finds its libraries at ../lib), flat archives go
# whole into bin.
place_program() {
	unpacked="$1"
	if [ -f "$unpacked/bin/ollama" ]; then
		for dir in bin lib; do
			[ -d "$unpacked/$dir" ] || continue
			mkdir -p "$OLLAMA_HOME/$dir"
			cp -R "$unpacked/$dir/." "$OLLAMA_HOME/$dir/"
		done
	elif [ -f "$unpacked/ollama" ]; then
		cp -R "$unpacked/." "$bin_dir/"
	else
		echo "el archivo de ollama no contiene el programa ollama" >&2
		return 1
	fi
	chmod 0755 "$bin_dir/ollama"
}

install_ollama() {
	asset="$(release_asset)"
	work="$(mktemp -d "$OLLAMA_HOME/descarga.XXXXXX")"
	trap 'rm -rf "$work"' EXIT
	fetch "$OLLAMA_RELEASE_URL/sha256sum.txt" "$work/sha256sum.txt"
	fetch "$OLLAMA_RELEASE_URL/$asset" "$work/$asset"
	expected="$(expected_sha256 "$work/sha256sum.txt" "$asset")"
	if [ -z "$expected" ]; then
		echo "la lista SHA-256 de ollama $OLLAMA_VERSION no incluye $asset" >&2
		exit 1
	fi
	actual="$(sha256_of "$work/$asset")"
	if [ "$actual" != "$expected" ]; then
		echo "la suma SHA-256 de $asset no coincide (esperada $expected, obtenida $actual): no se instala" >&2
		exit 1
	fi
	mkdir "$work/unpacked"
	tar -xzf "$work/$asset" -C "$work/unpacked"
	place_program "$work/unpacked"
	rm -rf "$work"
	trap - EXIT
}

if server_answers; then
	echo "ok $model"
	exit 0
fi

if ! command -v ollama >/dev/null 2>&1; then
	install_ollama
fi

OLLAMA_MODELS="$models_dir"
export OLLAMA_HOST OLLAMA_MODELS OLLAMA_MAX_LOADED_MODELS OLLAMA_MAX_QUEUE OLLAMA_ORIGINS OLLAMA_KEEP_ALIVE OLLAMA_NUM_PARALLEL

if ! ollama list >/dev/null 2>&1; then
	# Detached, with its own output: the caller reads this script's output to its
	# end, which must not wait for the server.
	if command -v setsid >/dev/null 2>&1; then
		setsid ollama serve </dev/null >>"$OLLAMA_HOME/serve.log" 2>&1 &
	else
		nohup ollama serve </dev/null >>"$OLLAMA_HOME/serve.log" 2>&1 &
	fi
	echo "$!" >"$OLLAMA_HOME/serve.pid"
	tries=0
	until ollama list >/dev/null 2>&1; do
		tries=$((tries + 1))
		if [ "$tries" -ge 90 ]; then
			echo "ollama serve no respondió" >&2
			exit 1
		fi
		sleep 1
	done
fi

case "$(ollama list)" in
*"$model"*) ;;
*) ollama pull "$model" ;;
esac

echo "ok $model"
