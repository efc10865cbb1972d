#!/usr/bin/env bash
# One command from a fresh Debian machine to a running server: installs the
# packages, builds, installs into ./dist and starts the server there in the
# console (default port 9900). Extra arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_BUILD_TESTS=OFF
cmake --build build-run -j "$(nproc)"
cmake --install build-run --prefix dist
exec ./dist/QuillmereSync --no-gui "$@"
