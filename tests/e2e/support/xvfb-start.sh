#!/bin/bash
# Starts Xvfb on the first free display from :90 on, for at most MAX_SECONDS.
# usage: xvfb-start.sh DIR [MAX_SECONDS]   prints the display (":N"); stop with xvfb-stop.sh DIR
set -u
dir=$1 max=${2:-300}
mkdir -p "$dir"
for n in $(seq 90 140); do
  [ -e "/tmp/.X$n-lock" ] && continue
  timeout -s TERM "$max" Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
  echo $! > "$dir/xvfb.pid"
  for _ in $(seq 1 50); do DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 && { echo ":$n"; exit 0; }; sleep 0.1; done
  kill "$(cat "$dir/xvfb.pid")" 2>/dev/null
done
echo "Xvfb failed to start" >&2; cat "$dir/xvfb.log" >&2; exit 1
