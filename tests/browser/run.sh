#!/bin/sh
# Runs the console's browser test from its folder in the build tree, installing the pinned
# playwright-core there first when it is missing.
# Usage: run.sh <browser test folder> <QuillmereSync> <screenshot folder>
set -eu
dir=$1
shift
if ! command -v node >/dev/null 2>&1; then
  echo "console_browser: node (20 or newer) is required" >&2
  exit 1
fi
if [ ! -d "$dir/node_modules/playwright-core" ]; then
  (cd "$dir" && npm ci --no-audit --no-fund)
fi
exec node "$dir/console_browser.js" "$@"
