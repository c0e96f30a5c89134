#!/bin/sh
# Runs a command on a virtual X display of its own, then stops the display.
# Xvfb chooses a free display number itself (-displayfd), so tests started in
# parallel never race for the same number (as `xvfb-run -a` can).
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/halcyra-display.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
# Large enough for the main window's default 1440 by 900.
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; exit 143' HUP INT TERM
tries=0
while ! grep -q '[0-9]' "$dir/display" 2>/dev/null; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$tries" -ge 500 ]; then
    echo "with-display.sh: Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    kill "$xvfb" 2>/dev/null
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.02
done
DISPLAY=":$(tr -dc '0-9' <"$dir/display")"
export DISPLAY
unset XAUTHORITY WAYLAND_DISPLAY
"$@"
status=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $status
