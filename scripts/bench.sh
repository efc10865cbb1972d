#!/usr/bin/env bash
# Builds and runs the benchmarks (Release build in build-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_BUILD_TESTS=OFF -DQS_BUILD_BENCH=ON
cmake --build build-bench -j "$(nproc)" --target sync_bench
./build-bench/bench/sync_bench "$@"
