#!/usr/bin/python3
"""Runs several commands in turn, ROUNDS times over, and prints each one's best
wall time in seconds, a line each, in the order given. Taking turns spreads
every command's runs over the same stretch of time, so a passing slowdown of
the machine cannot fall on all runs of one command only. Each command's first
standard output is kept in its OUT file.
usage: best_times.py ROUNDS OUT command... [::: OUT command...]..."""
import subprocess
import sys
import time

rounds = int(sys.argv[1])
jobs, job = [], []
for arg in sys.argv[2:] + [":::"]:
    if arg == ":::":
        jobs.append((job[0], job[1:]))
        job = []
    else:
        job.append(arg)
best = [None] * len(jobs)
for r in range(rounds):
    for i, (out, cmd) in enumerate(jobs):
        t0 = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.PIPE, check=True)
        t = time.perf_counter() - t0
        best[i] = t if best[i] is None else min(best[i], t)
        if r == 0:
            with open(out, "wb") as f:
                f.write(done.stdout)
for t in best:
    print(f"{t:.4f}")
