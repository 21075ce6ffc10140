#!/bin/sh
# Runs a command under openbox on the X display named by DISPLAY (one that
# xvfb-run.sh made for this test alone): starts the window manager, waits until
# it manages the display, runs the command with CORVEL_TEST_WINDOW_MANAGER
# set, then stops openbox. The command's exit status is the script's.
set -u
root_managed() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"
}
if root_managed; then
  echo "openbox-run: display $DISPLAY already has a window manager" >&2
  exit 1
fi
openbox --sm-disable &
wm=$!
# openbox sets the root's check property once it manages the display.
tries=0
until root_managed; do
  if ! kill -0 "$wm" 2>/dev/null; then
    echo "openbox-run: openbox ended before it managed $DISPLAY" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ]; then
    echo "openbox-run: openbox did not manage $DISPLAY within 120 s" >&2
    kill "$wm"
    exit 1
  fi
  sleep 0.1
done
CORVEL_TEST_WINDOW_MANAGER=openbox "$@"
status=$?
kill "$wm" 2>/dev/null
wait "$wm" 2>/dev/null
exit "$status"
