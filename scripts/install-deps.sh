#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Safe to run again: it only calls apt-get when something is missing. Extra package names
# given as arguments are installed too (the benchmark command asks for its own tools).
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libsqlite3-dev libcpp-httplib-dev nlohmann-json3-dev libcli11-dev
  libkainjow-mustache-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl sqlite3
  chromium fonts-noto-cjk fonts-noto-color-emoji nodejs
  qt6-base-dev
  g++-mingw-w64-x86-64-posix wine64
  clang libclang-rt-14-dev
  # the desktop window's tests: a virtual display, a small system tray
  xvfb xauth trayer
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm comes with some nodejs builds and is a package of its own with Debian's.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
