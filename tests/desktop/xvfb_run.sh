#!/usr/bin/env bash
# Runs a test program on a private virtual X display; with --tray, a small system tray
# program runs on that display too. Usage: xvfb_run.sh [--tray] PROGRAM [ARGS...]
set -euo pipefail
with_tray=0
if [ "${1:-}" = "--tray" ]; then with_tray=1; shift; fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the given descriptor.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
export QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY

if [ "$with_tray" = 1 ]; then
  trayer --edge top --align right --widthtype pixel --width 200 --height 24 >"$work/trayer.log" 2>&1 &
  pids+=($!)
  export QS_EXPECT_TRAY=1  # the tests wait for the tray and fail without it
fi

"$@"
