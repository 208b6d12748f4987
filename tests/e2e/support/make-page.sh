#!/bin/bash
# Makes a scanner recording: lead-in, A tone, gap, B tone, pause, a spoken
# message and a quiet tail; mono 16-bit 11025 Hz WAV. B_HZ=0 makes a long tone
# of A_HZ lasting A_S seconds.
# usage: make-page.sh OUT.wav A_HZ B_HZ [A_S=1] [B_S=3] [GAP_S=0] [TEXT] [LEVEL=0.5]
set -euo pipefail
out=$1 a=$2 b=$3 as=${4:-1} bs=${5:-3} gap=${6:-0} text=${7:-"Engine one, structure fire, 100 Main Street"} lvl=${8:-0.5}
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
r=11025
quiet() { sox -n -r $r -c 1 -b 16 "$1" trim 0 "$2"; }
tone() { sox -n -r $r -c 1 -b 16 "$1" synth "$2" sine "$3" vol "$lvl"; }
quiet "$tmp/lead.wav" 0.5
if [ "$b" = 0 ]; then
  tone "$tmp/tones.wav" "$as" "$a"
else
  tone "$tmp/a.wav" "$as" "$a"; quiet "$tmp/gap.wav" "$gap"; tone "$tmp/b.wav" "$bs" "$b"
  sox "$tmp/a.wav" "$tmp/gap.wav" "$tmp/b.wav" "$tmp/tones.wav"
fi
quiet "$tmp/pause.wav" 0.5
espeak-ng -w "$tmp/voice_raw.wav" "$text"
sox "$tmp/voice_raw.wav" -r $r -c 1 -b 16 "$tmp/voice.wav"
quiet "$tmp/tail.wav" 2
sox "$tmp/lead.wav" "$tmp/tones.wav" "$tmp/pause.wav" "$tmp/voice.wav" "$tmp/tail.wav" "$out"
