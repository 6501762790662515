"""What the max_disk setting costs while the limit is not reached: the same call-heavy program traced
with no limit and with a limit far above what it writes, side by side, alternating, best of several
rounds (the machines are noisy). The writer then checks the run folder's size once per round of
rows (two fstat calls); the traced threads only read one flag per call.

    python benchmarks/disk_limit_overhead.py [--calls N] [--rounds R]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

PROGRAM = """
import sys, tarvex
def f(i):
    return i + 1
settings = {"output": sys.argv[2]}
if sys.argv[3] != "none":
    settings["max_disk"] = sys.argv[3]
tarvex.config(**settings)
tarvex.start()
total = 0
for i in range(int(sys.argv[1])):
    total += f(i)
tarvex.stop()
"""


def traced(calls, limit, out):
    began = time.perf_counter()
    subprocess.run([sys.executable, "-c", PROGRAM, str(calls), out, limit], check=True, capture_output=True)
    return time.perf_counter() - began


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    cases = {"no limit": "none", "max_disk 100G": "100G"}
    best = {}
    with tempfile.TemporaryDirectory(prefix="tarvex-disk-limit-") as out:
        for _ in range(args.rounds):
            for name, limit in cases.items():
                folder = os.path.join(out, name.replace(" ", "_"))
                best[name] = min(best.get(name, float("inf")), traced(args.calls, limit, folder))
                subprocess.run(["rm", "-rf", folder], check=True)
    base = best["no limit"]
    for name, seconds in best.items():
        print("%-14s %7.3f s  %.3fx" % (name, seconds, seconds / base))


if __name__ == "__main__":
    main()
