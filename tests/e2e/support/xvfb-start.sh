#!/bin/bash
# Starts Xvfb on a display it picks itself (so tests starting at the same time
# never share one), for at most MAX_SECONDS.
# usage: xvfb-start.sh DIR [MAX_SECONDS]   prints the display (":N"); stop with xvfb-stop.sh DIR
set -u
dir=$1 max=${2:-300}
mkdir -p "$dir"
rm -f "$dir/display"
timeout -s TERM "$max" Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
echo $! > "$dir/xvfb.pid"
for _ in $(seq 1 100); do
  n=$(tr -d '\n' < "$dir/display" 2>/dev/null)
  if [ -n "$n" ] && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then echo ":$n"; exit 0; fi
  sleep 0.1
done
echo "Xvfb failed to start" >&2; cat "$dir/xvfb.log" >&2; exit 1
