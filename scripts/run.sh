#!/usr/bin/env bash
# Installs what the program needs, builds it and starts its main job in the
# foreground: the background instance (`nexadel serve`) with its HTTP server on
# 127.0.0.1, its pages and its sites. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
bash scripts/build.sh release nexadel >&2

# The data folder the program uses by default, named here so that the lines below
# can point at it.
export NEXADEL_DATA_DIR="${NEXADEL_DATA_DIR:-$HOME/AppData/Local/Nexadel}"
sites="$NEXADEL_DATA_DIR/sites"

build/release/nexadel serve 2>&1 | while IFS= read -r line; do
  printf '%s\n' "$line"
  case "$line" in
    "escuchando http://"*)
      url=${line#escuchando }
      base=${url%%/mcp*}
      printf '\n  página:   %s/\n  salud:    %s/health\n' "$base" "$base"
      printf '  sitios:   %s/private  ->  %s/private/\n' "$sites" "$base"
      printf '            %s/public   ->  %s/public/\n' "$sites" "$base"
      printf '  Ctrl+C detiene el servidor. Para un asistente por stdio: %s stdio\n\n' "$PWD/build/release/nexadel"
      ;;
  esac
done
exit "${PIPESTATUS[0]}"
