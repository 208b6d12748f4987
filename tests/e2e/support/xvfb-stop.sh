#!/bin/bash
# Stops the Xvfb that xvfb-start.sh DIR started.
dir=$1
[ -f "$dir/xvfb.pid" ] || exit 0
pid=$(cat "$dir/xvfb.pid"); kill "$pid" 2>/dev/null
for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -9 "$pid" 2>/dev/null; rm -f "$dir/xvfb.pid"
