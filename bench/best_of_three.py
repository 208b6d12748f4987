#!/usr/bin/python3
"""Runs a command three times; prints the best wall time in seconds and keeps
the first run's standard output in OUT.   usage: best_of_three.py OUT command..."""
import subprocess
import sys
import time

out, cmd = sys.argv[1], sys.argv[2:]
best = None
for i in range(3):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, check=True)
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
    if i == 0:
        with open(out, "wb") as f:
            f.write(r.stdout)
print(f"{best:.4f}")
