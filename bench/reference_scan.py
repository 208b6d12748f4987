#!/usr/bin/python3
"""Reference detectors in numpy for the benchmark, written from the detection
rules: symmetric Hamming window, 2048-point real FFT, bins 46..558, the lowest
bin on a tie, (11025/2)*k/1025*(1+offset); a 40-entry history with -99999 for
windows at or below the threshold; a position agrees when |1 - H/P| < t or
> 100000; a detected set is re-armed after ignore_after seconds of audio.

usage: reference_scan.py loop|vector RECORDING TONES [THRESHOLD=500]
prints "<seconds> <description>" per detection, like quallis-scan.
"""
import configparser
import sys
import wave

import numpy as np

RATE, CHUNK, SILENCE = 11025, 2048, -99999.0


def windows_of(seconds):
    return max(0, int(round(seconds / 0.2)))  # round() goes half to even


def load_sets(path):
    cp = configparser.ConfigParser()
    cp.read(path)
    sets = []
    for name in cp.sections():
        s = cp[name]
        a, b = float(s["atone"]), float(s["btone"])
        al = min(max(float(s.get("atonelength", 0.6)), 0.2), 4)
        bl = min(max(float(s.get("btonelength", 0.6)), 0.2), 4)
        gap = float(s.get("gaplength", 0))
        pattern = [a] * windows_of(al) + [0.001] * windows_of(gap) + [b] * windows_of(bl)
        sets.append({"desc": s["description"], "pattern": np.array(pattern), "tol": float(s.get("tone_tolerance", 0.02)),
                     "ignore": max(float(s.get("ignore_after", -1)), 4.0)})
    return sets


def read(path):
    with wave.open(path) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


HAMMING = 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(CHUNK) / (CHUNK - 1))


def estimate(window):
    mags = np.abs(np.fft.rfft(window * HAMMING))
    mags[:46] = 0
    mags[559:] = 0
    return RATE / 2 * int(np.argmax(mags)) / 1025


def scan_loop(samples, sets, threshold):
    """One window at a time, as a live monitor must work."""
    history = [0.0] * max(40, max(len(s["pattern"]) for s in sets))
    armed_at = [0.0] * len(sets)
    found = []
    for w in range(len(samples) // CHUNK):
        window = samples[w * CHUNK:(w + 1) * CHUNK].astype(np.float64)
        end = (w + 1) * CHUNK / RATE
        history.pop(0)
        if np.max(np.abs(window)) <= threshold:
            history.append(SILENCE)
            continue
        history.append(estimate(window))
        for i, s in enumerate(sets):
            if end < armed_at[i]:
                continue
            p = s["pattern"]
            tail = history[-len(p):]
            if all(abs(1 - h / q) < s["tol"] or abs(1 - h / q) > 100000 for h, q in zip(tail, p)):
                found.append((end, s["desc"]))
                armed_at[i] = end + s["ignore"]
    return found


def scan_vector(samples, sets, threshold):
    """All windows at once: estimates for every window, then every pattern over
    the whole history, then the armed/disabled walk over the candidates."""
    n = len(samples) // CHUNK
    frames = samples[: n * CHUNK].reshape(n, CHUNK).astype(np.float64)
    loud = np.max(np.abs(frames), axis=1) > threshold
    mags = np.abs(np.fft.rfft(frames[loud] * HAMMING, axis=1))
    mags[:, :46] = 0
    mags[:, 559:] = 0
    est = np.full(n, SILENCE)
    est[loud] = RATE / 2 * np.argmax(mags, axis=1) / 1025
    pad = max(40, max(len(s["pattern"]) for s in sets))
    history = np.concatenate([np.zeros(pad - 1), est])
    found = []
    for s in sets:
        p = s["pattern"]
        m = len(p)
        view = np.lib.stride_tricks.sliding_window_view(history[pad - m:], m)
        r = np.abs(1 - view / p)
        ok = np.all((r < s["tol"]) | (r > 100000), axis=1)
        armed_at = 0.0
        for w in np.nonzero(ok)[0]:
            end = (w + 1) * CHUNK / RATE
            if end >= armed_at:
                found.append((end, s["desc"]))
                armed_at = end + s["ignore"]
    found.sort(key=lambda f: f[0])
    return found


def main():
    mode, recording, tones = sys.argv[1:4]
    threshold = int(sys.argv[4]) if len(sys.argv) > 4 else 500
    found = (scan_loop if mode == "loop" else scan_vector)(read(recording), load_sets(tones), threshold)
    for end, desc in found:
        print(f"{end:.3f} {desc}")


if __name__ == "__main__":
    main()
