#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in build-fuzz and runs each
# for the given number of seconds (default 60), starting from its seed corpus. New inputs
# found go to build-fuzz/corpus/<target>; a crash leaves its input in build-fuzz/. Line tables
# are all a crash report needs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" -DQS_FUZZ=ON -DQS_BUILD_TESTS=OFF
cmake --build build-fuzz -j "$(nproc)"
for seeds in tests/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  mkdir -p "build-fuzz/corpus/$target"
  echo "== fuzz_$target: ${seconds}s"
  (cd build-fuzz && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "./tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "corpus/$target" "../$seeds")
done
