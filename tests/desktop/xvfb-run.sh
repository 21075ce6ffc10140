#!/bin/sh
# Runs a command on an X server of its own: xvfb-run.sh GEOMETRY COMMAND...
# Xvfb picks a free display number itself and names it (-displayfd), so
# that tests started at once never race for one number. DISPLAY names it
# while the command runs, with a session bus of its own (dbus-run-session):
# without one, the first client that asks for the bus on this display
# launches a daemon that outlives the test. The bus and the server are
# stopped after. The command's exit status is the script's.
set -u
geometry=$1
shift
dir=$(mktemp -d)
mkfifo "$dir/display"
# -noreset: by default the server resets each time its last client leaves,
# and a client that connects during the reset fails.
Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/log" &
server=$!
# The number comes once the server takes connections; end of file when it
# ended first.
read -r number <"$dir/display" || number=""
if [ -z "$number" ]; then
  echo "xvfb-run.sh: Xvfb did not start:" >&2
  cat "$dir/log" >&2
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$dir"
  exit 1
fi
DISPLAY=":$number" dbus-run-session -- "$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit "$status"
