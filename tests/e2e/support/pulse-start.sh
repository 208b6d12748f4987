#!/bin/bash
# Starts a private PulseAudio server with a null sink whose monitor is the
# default source, plus a silent low-latency keep-alive stream (without it the
# idle null sink works in 2 s blocks and the first capture read stalls).
# usage: pulse-start.sh DIR [MAX_SECONDS]   (socket: DIR/native; stop with pulse-stop.sh DIR)
set -u
dir=$1 max=${2:-900}
export XDG_RUNTIME_DIR="$dir" PULSE_SERVER="unix:$dir/native"
mkdir -p "$dir" && chmod 700 "$dir" && rm -f "$dir/native"
cat > "$dir/test.pa" <<PA
load-module module-null-sink sink_name=test_sink rate=44100 channels=2
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
set-default-sink test_sink
set-default-source test_sink.monitor
PA
timeout -s TERM "$max" pulseaudio --daemonize=no --exit-idle-time=-1 --system=false -n -F "$dir/test.pa" \
  --use-pid-file=no --log-target=file:"$dir/pulse.log" --log-level=notice </dev/null >/dev/null 2>&1 &
echo $! > "$dir/pid"
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
if ! pactl info >/dev/null 2>&1; then echo "pulseaudio failed to start" >&2; cat "$dir/pulse.log" >&2; exit 1; fi
timeout -s TERM "$max" pacat --playback --latency-msec=20 --format=s16le --rate=44100 --channels=2 \
  --client-name=keepalive </dev/zero >/dev/null 2>&1 &
echo $! > "$dir/keepalive.pid"
sleep 2.2
echo "pulseaudio up in $dir"
