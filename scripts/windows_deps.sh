#!/usr/bin/env bash
# Builds the libraries of the Windows target from Debian's source packages with
# the MinGW-w64 cross compiler, static and with only what the program uses:
# OpenSSL (TLS and crypto), libcurl (HTTPS through Windows' own Schannel),
# libarchive (zip, tar, gzip), SQLite (its amalgamation), GoogleTest (the test
# binary), the compiled part of Boost.URL, and CMake package files for the
# header-only libraries (Boost, nlohmann) taken from the host's Debian headers.
# zlib is Debian's libz-mingw-w64-dev.
#
# The result goes to a cache outside the clone, so that every clone and every
# run of the tests on this machine shares it:
#   ${NEXADEL_CACHE_DIR:-${XDG_CACHE_HOME:-~/.cache}/nexadel}/windows-deps/<key>
# where <key> hashes this script, the toolchain files, the answers of the
# libraries' configure checks (cmake/windows-deps) and the compiler version: a
# second run with the same inputs does nothing. The libraries are built in a
# scratch folder beside it and renamed into place only once complete, under a
# lock, so an interrupted run leaves nothing that looks built and two runs at
# once build it once. Prints the folder on standard output; progress lines go to
# standard error, each step's full output to a log file in the scratch folder
# (kept there when a step fails).
#
#   windows_deps.sh --answers <CMakeCache.txt>   prints the check answers of a build
set -euo pipefail

# The results of the configure checks in a build folder's CMakeCache.txt, as an
# initial-cache script (what cmake/windows-deps/<library>-checks.cmake hold below
# their heading): the cache entries that CMake's check modules and the
# libraries' own checks leave, less paths.
answers_of() {
  awk -F'[:=]' '
    /^[A-Za-z_][A-Za-z0-9_]*:INTERNAL=/ {
      name = $1
      if (name ~ /^(_|CMAKE_|FIND_PACKAGE_MESSAGE_DETAILS_|ENABLE_)/ && name !~ /^CMAKE_HAVE_/) next
      if (name ~ /[a-z]/) next
      value = substr($0, index($0, "=") + 1)
      if (value ~ /[\/"\\]/) next
      printf "set(%s \"%s\" CACHE INTERNAL \"\")\n", name, value
    }' "$1" | sort
}
if [ "${1:-}" = --answers ]; then
  answers_of "$2"
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
triplet=x86_64-w64-mingw32
jobs=$(nproc)

# Debian source package versions. When the mirror no longer serves a pinned
# version (security updates replace them), the newest version of the same
# upstream series is taken instead and said so.
declare -A pinned=(
  [openssl]=3.0.20-1~deb12u2
  [curl]=7.88.1-10+deb12u15
  [libarchive]=3.6.2-1+deb12u5
  [sqlite3]=3.40.1-2+deb12u2
)

# The answers of the CMake-built libraries' configure checks for this target
# (each check is a compile and link: hundreds of them took minutes).
answers="$root/cmake/windows-deps"
key=$( (cat "$0" "$toolchain" "${toolchain%/*}/mingw-w64-static.cmake" "$answers"/*.cmake
  "$triplet-gcc-posix" --version | head -1) |
  sha256sum | cut -c1-16)
base="${NEXADEL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nexadel}/windows-deps"
final="$base/$key"
# Marks the folder as used now: folders of other keys unused for a month go.
found() {
  touch "$final"
  echo "$final"
  exit 0
}
[ -f "$final/.complete" ] && found

mkdir -p "$base"
exec 9>"$base/$key.lock"
flock 9
[ -f "$final/.complete" ] && found
# What an interrupted run left under this key (the lock says none is running).
rm -rf "$final" "$base/.building-$key".*
work=$(mktemp -d "$base/.building-$key.XXXXXX")
prefix="$work/prefix"
mkdir -p "$work/src" "$prefix/include" "$prefix/lib/cmake"

# ccache, where there is one, with paths taken relative to the work folder: a
# rebuild in another clone or under another key finds the same objects.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(ccache)
  export CCACHE_BASEDIR="$work"
fi
started=$SECONDS
log() { echo "windows-deps: $*" >&2; }
# Runs a step with its output in a log file; on failure shows the end of it.
step() {
  local name=$1
  shift
  local step_started=$SECONDS
  # In the background so that `set -e` holds inside the step.
  "$@" >"$work/$name.log" 2>&1 &
  if ! wait $!; then
    log "$name failed; end of $work/$name.log:"
    tail -n 40 "$work/$name.log" >&2
    exit 1
  fi
  log "$name ($((SECONDS - step_started)) s)"
  echo "$name $((SECONDS - step_started)) s" >>"$work/times"
}

# ---- sources ---------------------------------------------------------------

# Fetches and unpacks one source package into $work/src/<package>.
fetch() {
  local package=$1 version=${pinned[$1]}
  local candidates=("$version")
  local series=${version%%-*}
  series=${series%.*}.
  mapfile -t -O 1 candidates < <(apt-cache showsrc --only-source "$package" 2>/dev/null |
    awk '/^Version:/ { print $2 }' | grep -F -x -v "$version" | grep "^$series" | sort -V -r || true)
  local dir="$work/src/dl-$package"
  mkdir -p "$dir"
  for candidate in "${candidates[@]}"; do
    rm -rf "${dir:?}"/*
    if (cd "$dir" && apt-get source -qq "$package=$candidate"); then
      [ "$candidate" = "$version" ] || echo "NOTE: $package $version is gone from the mirror; built $candidate" >&2
      local tree
      tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1)
      mv "$tree" "$work/src/$package"
      rm -rf "$dir"
      echo "$package $candidate" >>"$prefix/VERSIONS"
      return 0
    fi
  done
  echo "no source of $package is available (is there a deb-src entry? run scripts/install_deps.sh)" >&2
  return 1
}

# The four at once: the time goes to the mirror and to unpacking, not to the CPU.
fetch_all() {
  local pids=() package
  for package in openssl curl libarchive sqlite3; do
    fetch "$package" >"$work/fetch-$package.log" 2>&1 &
    pids+=($!)
  done
  local failed=0 pid
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  if ((failed)); then
    cat "$work"/fetch-*.log
    return 1
  fi
  grep -h NOTE "$work"/fetch-*.log || true
}

# ---- OpenSSL ---------------------------------------------------------------

# TLS 1.2/1.3 client and server, RSA, EC, SHA-2, PEM: everything else is left out.
# No configuration file is read unless the program asks for one, and the
# compiled-in folder is one only administrators can create.
openssl_build() {
  mkdir -p "$work/openssl" && cd "$work/openssl"
  "$work/src/openssl/Configure" mingw64 --prefix="$prefix" --libdir=lib \
    no-shared no-module no-dso no-engine no-legacy no-tests no-autoload-config \
    no-afalgeng no-capieng no-padlockeng no-loadereng no-ui-console no-async \
    no-aria no-bf no-blake2 no-camellia no-cast no-des no-idea no-md4 no-mdc2 no-rc2 no-rc4 \
    no-rc5 no-seed no-siphash no-siv no-sm2 no-sm3 no-sm4 no-whirlpool no-scrypt no-ocb \
    no-ec2m no-gost no-srp no-cmp no-cms no-ts no-ct no-ocsp no-rfc3779 no-srtp no-sctp \
    no-ssl3 no-tls1 no-tls1_1 no-dtls no-comp no-nextprotoneg no-ssl-trace no-filenames \
    CC="${launcher[*]} $triplet-gcc-posix" AR="$triplet-gcc-ar-posix" RANLIB="$triplet-gcc-ranlib-posix" \
    RC="$triplet-windres" CFLAGS="-O2 -pipe -w"
  # Configure takes any folder as relative to the prefix on this host.
  sed -i -e 's|^OPENSSLDIR=.*|OPENSSLDIR=C:/Program Files/Common Files/SSL|' \
    -e 's|^ENGINESDIR=.*|ENGINESDIR=C:/Program Files/Common Files/SSL/engines|' \
    -e 's|^MODULESDIR=.*|MODULESDIR=C:/Program Files/Common Files/SSL/modules|' Makefile
  make -j"$jobs" build_generated
  make -j"$jobs" libcrypto.a libssl.a
  mkdir -p "$prefix/include/openssl"
  cp "$work/src/openssl/include/openssl/"*.h "$prefix/include/openssl/"
  cp include/openssl/*.h "$prefix/include/openssl/"
  cp libcrypto.a libssl.a "$prefix/lib/"
}

# ---- SQLite ----------------------------------------------------------------

# The amalgamation is generated on the host from the canonical source, then
# compiled for the target with the options of Debian's own build that change
# what SQL means (so that both builds answer alike), less loadable extensions.
sqlite_build() {
  mkdir -p "$work/sqlite-host" && cd "$work/sqlite-host"
  "$work/src/sqlite3/configure" --disable-tcl --disable-readline --disable-shared --disable-load-extension
  make sqlite3.c
  "${launcher[@]}" "$triplet-gcc-posix" -c -O2 -pipe -w \
    -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS \
    -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW \
    -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 \
    -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_OMIT_LOAD_EXTENSION \
    sqlite3.c -o sqlite3.o
  "$triplet-gcc-ar-posix" rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$prefix/include/"
}

# ---- CMake-built libraries -----------------------------------------------

# The check answers of a configured build kept beside the libraries
# (share/check-answers), and said when they differ from the committed ones.
check_answers() {
  local name=$1 kept="$prefix/share/check-answers/$1-checks.cmake"
  mkdir -p "${kept%/*}"
  {
    sed -n '1,/^[^#]/{/^#/p}' "$answers/$name-checks.cmake"
    answers_of CMakeCache.txt
  } >"$kept"
  cmp -s "$kept" "$answers/$name-checks.cmake" ||
    log "NOTE: $name's configure checks answered otherwise than cmake/windows-deps/$name-checks.cmake; the new answers: $final/share/check-answers"
}

# The first argument names the library, whose check answers $answers may hold.
cmake_target() {
  local checks=()
  [ ! -f "$answers/$1-checks.cmake" ] || checks=(-C "$answers/$1-checks.cmake")
  shift
  cmake "${checks[@]}" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DNEXADEL_WINDOWS_DEPS="$prefix" -DNEXADEL_USE_WINE=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_FLAGS="-pipe -w" -DCMAKE_CXX_FLAGS="-pipe -w" \
    ${launcher:+-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache} "$@"
}

# HTTP and HTTPS only, TLS by Schannel against the Windows certificate store.
curl_build() {
  mkdir -p "$work/curl" && cd "$work/curl"
  cmake_target curl -S "$work/src/curl" -B . \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_WERROR=OFF -DPICKY_COMPILER=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_ZLIB=ON \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_NETRC=ON \
    -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MQTT=ON -DCURL_DISABLE_PROGRESS_METER=ON \
    -DCURL_DISABLE_LIBCURL_OPTION=ON
  check_answers curl
  ninja
  ninja install
}

# Reading zip and gzip-compressed tar archives; nothing else. Debian's zlib for
# MinGW is built without ZLIB_WINAPI: the one check that would run a program
# (and makes CMake 3.25 crash when cross-compiling) is answered beforehand.
libarchive_build() {
  mkdir -p "$work/libarchive" && cd "$work/libarchive"
  cmake_target libarchive -S "$work/src/libarchive" -B . \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_INSTALL=OFF \
    -DENABLE_ZLIB=ON -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_LibGCC=OFF \
    -DENABLE_XATTR=OFF -DENABLE_ACL=OFF -DENABLE_ICONV=OFF -DENABLE_WERROR=OFF \
    -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT=
  check_answers libarchive
  ninja archive_static
  cp libarchive/libarchive_static.a "$prefix/lib/libarchive.a"
  cp "$work/src/libarchive/libarchive/archive.h" "$work/src/libarchive/libarchive/archive_entry.h" "$prefix/include/"
}

googletest_build() {
  mkdir -p "$work/googletest" && cd "$work/googletest"
  cmake_target googletest -S /usr/src/googletest -B . -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  ninja
  ninja install
}

# Boost.URL is compiled once for the target from its own source header.
boost_url_build() {
  mkdir -p "$work/boost-url" && cd "$work/boost-url"
  printf '#include <boost/url/src.hpp>\n' >url.cpp
  "${launcher[@]}" "$triplet-g++-posix" -std=c++23 -O2 -pipe -w -DBOOST_URL_STATIC_LINK -I "$prefix/include" -c url.cpp -o url.o
  "$triplet-gcc-ar-posix" rcs "$prefix/lib/libboost_url.a" url.o
}

# ---- package files ---------------------------------------------------------

write_package_files() {
  # Header-only libraries of the host, seen through folders holding only them
  # (the host's /usr/include must never reach the cross compiler).
  ln -sfn /usr/include/boost "$prefix/include/boost"
  ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"

  local dir="$prefix/lib/cmake"
  mkdir -p "$dir/Boost-1.81.0" "$dir/nlohmann_json" "$dir/LibArchive" "$dir/SQLite3"
  local boost_version
  boost_version=$(awk '/#define BOOST_LIB_VERSION/ { gsub(/"/, "", $3); gsub(/_/, ".", $3); print $3 ".0" }' \
    /usr/include/boost/version.hpp)
  write_version_file "$dir/Boost-1.81.0/BoostConfigVersion.cmake" "$boost_version"
  cat >"$dir/Boost-1.81.0/BoostConfig.cmake" <<'EOF'
# Boost for the Windows target: the host's headers; Boost.URL from a static
# library built for the target. Other components are header-only in this Boost.
get_filename_component(_boost_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(Boost_FOUND TRUE)
set(Boost_INCLUDE_DIRS "${_boost_prefix}/include")
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_boost_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;BOOST_ALL_NO_LIB"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;bcrypt")
  add_library(Boost::boost ALIAS Boost::headers)
endif()
set(Boost_LIBRARIES "")
foreach(_component IN LISTS Boost_FIND_COMPONENTS)
  if(_component STREQUAL "url")
    if(NOT TARGET Boost::url)
      add_library(Boost::url STATIC IMPORTED)
      set_target_properties(Boost::url PROPERTIES IMPORTED_LOCATION "${_boost_prefix}/lib/libboost_url.a"
        INTERFACE_COMPILE_DEFINITIONS "BOOST_URL_STATIC_LINK" INTERFACE_LINK_LIBRARIES Boost::headers)
    endif()
  elseif(_component MATCHES "^(system|headers|process|asio|beast)$")
    if(NOT TARGET Boost::${_component})
      add_library(Boost::${_component} INTERFACE IMPORTED)
      set_target_properties(Boost::${_component} PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
    endif()
  else()
    set(Boost_FOUND FALSE)
    set(Boost_NOT_FOUND_MESSAGE "Boost component ${_component} is not built for the Windows target (scripts/windows_deps.sh)")
    break()
  endif()
  set(Boost_${_component}_FOUND TRUE)
  list(APPEND Boost_LIBRARIES Boost::${_component})
endforeach()
EOF

  local nlohmann_version
  nlohmann_version=$(awk '/#define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) / { v = v (v == "" ? "" : ".") $3 } END { print v }' \
    /usr/include/nlohmann/detail/abi_macros.hpp /usr/include/nlohmann/json.hpp 2>/dev/null | head -1)
  write_version_file "$dir/nlohmann_json/nlohmann_jsonConfigVersion.cmake" "${nlohmann_version:-3.11.2}"
  cat >"$dir/nlohmann_json/nlohmann_jsonConfig.cmake" <<'EOF'
get_filename_component(_nlohmann_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_nlohmann_prefix}/include")
endif()
set(nlohmann_json_FOUND TRUE)
EOF

  write_version_file "$dir/LibArchive/LibArchiveConfigVersion.cmake" "$(upstream libarchive)"
  cat >"$dir/LibArchive/LibArchiveConfig.cmake" <<'EOF'
# libarchive, static: its users must say so (LIBARCHIVE_STATIC) and link zlib and
# the system libraries it calls.
get_filename_component(_archive_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
find_package(ZLIB REQUIRED)
if(NOT TARGET LibArchive::LibArchive)
  add_library(LibArchive::LibArchive STATIC IMPORTED)
  set_target_properties(LibArchive::LibArchive PROPERTIES IMPORTED_LOCATION "${_archive_prefix}/lib/libarchive.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_archive_prefix}/include" INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
    INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;bcrypt;advapi32")
endif()
set(LibArchive_FOUND TRUE)
set(LibArchive_INCLUDE_DIRS "${_archive_prefix}/include")
set(LibArchive_LIBRARIES LibArchive::LibArchive)
set(LibArchive_VERSION "${PACKAGE_VERSION}")
EOF

  write_version_file "$dir/SQLite3/SQLite3ConfigVersion.cmake" "$(upstream sqlite3)"
  cat >"$dir/SQLite3/SQLite3Config.cmake" <<'EOF'
get_filename_component(_sqlite_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET SQLite::SQLite3)
  add_library(SQLite::SQLite3 STATIC IMPORTED)
  set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION "${_sqlite_prefix}/lib/libsqlite3.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_sqlite_prefix}/include")
endif()
set(SQLite3_FOUND TRUE)
set(SQLite3_INCLUDE_DIRS "${_sqlite_prefix}/include")
set(SQLite3_LIBRARIES SQLite::SQLite3)
EOF
}

upstream() { awk -v p="$1" '$1 == p { v = $2; sub(/-[^-]*$/, "", v); print v }' "$prefix/VERSIONS"; }

write_version_file() {
  cat >"$1" <<EOF
set(PACKAGE_VERSION "$2")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
}

log "building the Windows target's libraries into $final"
step sources fetch_all
# OpenSSL (a parallel make) beside the rest, whose configure checks and SQLite's
# one big file run one compiler at a time: both cores stay busy.
others() {
  step sqlite sqlite_build
  step googletest googletest_build
  step curl curl_build
  step libarchive libarchive_build
  step package-files write_package_files
  step boost-url boost_url_build
}
step openssl openssl_build &
openssl_pid=$!
others &
others_pid=$!
failed=0
wait "$openssl_pid" || failed=1
wait "$others_pid" || failed=1
((failed == 0)) || exit 1

# Installed text files (pkg-config, curl-config) name the scratch folder.
{ grep -rlI -F "$prefix" "$prefix" || true; } | xargs -r sed -i "s|$prefix|$final|g"
cp "$work/times" "$prefix/BUILD-TIMES"
touch "$prefix/.complete"
mv "$prefix" "$final"
rm -rf "$work"
# Other keys' folders unused for a month (each use touches its folder), and
# what runs interrupted more than a day ago left.
find "$base" -mindepth 1 -maxdepth 1 -type d ! -name "$key" \
  \( -name '[0-9a-f]*' -mtime +30 -o -name '.building-*' -mtime +1 \) -exec rm -rf {} +
log "done in $((SECONDS - started)) s"
echo "$final"
