#!/usr/bin/python3
"""Wall time of shell commands run in turn, round after round.

    bench/interleaved.py ROUNDS 'command A' 'command B' ...

Each command runs once to warm the caches, then every round runs each
command once, in the order given; the medians (and minimums) come out in
seconds. On a shared machine the load drifts between one command's runs
and the next's; interleaving spreads that drift over all of them, where
hyperfine, which runs all of one command's runs first, puts it on one.
A command that fails stops the script.
"""
import statistics
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 3 or not sys.argv[1].isdigit() or int(sys.argv[1]) < 1:
        sys.exit(__doc__)
    rounds, commands = int(sys.argv[1]), sys.argv[2:]
    times = {c: [] for c in commands}
    for c in commands:
        subprocess.run(c, shell=True, check=True)
    for _ in range(rounds):
        for c in commands:
            start = time.perf_counter()
            subprocess.run(c, shell=True, check=True)
            times[c].append(time.perf_counter() - start)
    for c in commands:
        print(f"{statistics.median(times[c]):7.3f} s  (min {min(times[c]):.3f})  {c}")


if __name__ == "__main__":
    main()
