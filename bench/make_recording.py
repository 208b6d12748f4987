#!/usr/bin/python3
"""Makes a long scanner recording for the benchmark: voice and noise with pages
every few minutes, the tone file of 50 tone sets, and the list of pages put in.

usage: make_recording.py OUT_DIR [MINUTES=60] [SEED=7]
writes OUT_DIR/recording.wav (mono, 16-bit, 11025 Hz), OUT_DIR/tones.cfg,
OUT_DIR/pages.txt ("<seconds> <description>" per page, the start of its B tone)
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 11025


def voice_clip(rng):
    """Speech from espeak-ng when present, else speech-like formant bursts."""
    try:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "v.wav")
            subprocess.run(["espeak-ng", "-w", path, "Engine one, structure fire, 100 Main Street, cross street Oak"],
                           check=True, capture_output=True)
            with wave.open(path) as w:
                rate, data = w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
        t = np.arange(int(len(data) * RATE / rate)) * rate / RATE
        return np.interp(t, np.arange(len(data)), data.astype(np.float64)) / 32768.0
    except (OSError, subprocess.CalledProcessError):
        n = RATE * 4
        t = np.arange(n) / RATE
        env = (np.sin(2 * np.pi * 3 * t) > 0).astype(float)
        return 0.3 * env * (np.sin(2 * np.pi * 500 * t) + 0.5 * np.sin(2 * np.pi * 1500 * t + rng.random()))


def main():
    out_dir = sys.argv[1]
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    rng = np.random.default_rng(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    os.makedirs(out_dir, exist_ok=True)
    n = int(minutes * 60 * RATE)
    audio = rng.normal(0, 0.004, n)  # scanner hiss, below the threshold
    voice = voice_clip(rng)

    # Radio traffic: voice on about half of the time.
    pos = 0
    while pos < n:
        pos += int(rng.uniform(2, 20) * RATE)
        end = min(n, pos + len(voice))
        audio[pos:end] += 0.6 * voice[: end - pos]
        pos = end

    sets = []
    with open(os.path.join(out_dir, "tones.cfg"), "w") as f:
        for i in range(50):
            a, b = 320 + 37.0 * i, 2300 - 29.0 * i
            sets.append((f"Station {i + 1}", a, b))
            f.write(f"[Tone{i + 1}]\ndescription = Station {i + 1}\natone = {a}\nbtone = {b}\n"
                    f"atonelength = 1\nbtonelength = 3\nignore_after = 60\n\n")

    pages = []
    t = 90.0
    while t < minutes * 60 - 30:
        desc, a, b = sets[int(rng.integers(0, len(sets)))]
        start = int(t * RATE)
        na, nb = RATE, 3 * RATE
        k = np.arange(na + nb)
        tone = np.where(k < na, np.sin(2 * np.pi * a * k / RATE), np.sin(2 * np.pi * b * k / RATE)) * 0.5
        audio[start:start + na + nb] = tone + rng.normal(0, 0.004, na + nb)  # the page replaces the traffic
        pages.append((t + 1.0, desc))
        t += rng.uniform(150, 240)

    pcm = np.clip(np.round(audio * 32767), -32768, 32767).astype("<i2")
    with wave.open(os.path.join(out_dir, "recording.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())
    with open(os.path.join(out_dir, "pages.txt"), "w") as f:
        for when, desc in pages:
            f.write(f"{when:.3f} {desc}\n")


if __name__ == "__main__":
    main()
