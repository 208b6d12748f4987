#!/bin/bash
# Stops what pulse-start.sh DIR started, and only that.
dir=$1
for f in keepalive.pid pid; do
  [ -f "$dir/$f" ] || continue
  pid=$(cat "$dir/$f"); kill "$pid" 2>/dev/null
  for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null; rm -f "$dir/$f"
done
rm -f "$dir/native"
