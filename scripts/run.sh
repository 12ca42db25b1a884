#!/usr/bin/env bash
# Installs what the program needs, builds it and starts its main job: MCP over
# standard input and output, with the data folder under the user's home.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
# Only the program: the tests and benchmarks are built by scripts/test.sh.
bash scripts/build.sh release nexadel >&2
exec build/release/nexadel stdio
