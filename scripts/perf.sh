#!/usr/bin/env bash
# The performance table: builds in Release (build-perf), installs the server into a
# temporary folder and runs every case against it on loopback, each beside its reference.
# Options go to perf_run (--reps N, --wrk-seconds S, --settle-seconds S,
# --cases push,pull,small,transfer,hostile,search,storm,lockout).
# Takes about 15 minutes after the build; search,storm,lockout alone about 3.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the table goes to standard output; installs, builds and progress go to standard error.
bash scripts/install-deps.sh wrk >&2
cmake -S . -B build-perf -G Ninja -DCMAKE_BUILD_TYPE=Release -DQS_BUILD_TESTS=OFF -DQS_BUILD_BENCH=ON >&2
# Everything (not only the server) so that the install finds every installed file.
cmake --build build-perf -j "${QS_JOBS:-$(nproc)}" >&2
work=$(mktemp -d "${TMPDIR:-/tmp}/qs-perf-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install build-perf --prefix "$work/dist" >/dev/null
./build-perf/bench/perf_run --dist "$work/dist" --work "$work" "$@"
