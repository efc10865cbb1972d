#!/usr/bin/env bash
# Runs the Windows check program under Wine in a private prefix beside it, with a time limit.
# Exit 77 (skipped) only when Wine is not installed.
set -u
exe=$(realpath "$1") prefix=$(realpath -m "$2") wine=${3:-}
if [ -z "$wine" ] || [ ! -x "$wine" ]; then
  echo "wine64 is not installed: the Windows check is skipped"
  exit 77
fi
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
mkdir -p "$prefix"
# The first start of a prefix sets it up (slow); later starts reuse it.
if [ ! -f "$prefix/system.reg" ]; then
  timeout 240 "$wine" wineboot --init >/dev/null 2>&1 || { echo "wineboot failed or timed out"; exit 1; }
fi
timeout 120 "$wine" "$exe"
status=$?
timeout 30 "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
exit $status
