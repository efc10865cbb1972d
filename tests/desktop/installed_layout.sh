#!/bin/bash
# The desktop library loads the base helpers, never the server library, and an installed
# folder holds every library its program and the desktop library need.
# Usage: installed_layout.sh BUILD_DIR
set -u
build=$1
fail() { echo "FAIL: $*"; exit 1; }

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

needed "$build/bin/libtrayvane.so" | grep -qx 'libapp.so' && fail "libtrayvane.so needs libapp.so"
needed "$build/bin/libtrayvane.so" | grep -qx 'libqsbase.so' || fail "libtrayvane.so does not need libqsbase.so"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cmake --install "$build" --prefix "$dir" > /dev/null || fail "install"
for lib in "$dir"/*.so; do
  missing=$(ldd "$lib" | grep 'not found')
  [ -z "$missing" ] || fail "$(basename "$lib"): $missing"
done
"$dir/QuillmereSync" --help > /dev/null || fail "the installed program does not run"
echo "ok"
