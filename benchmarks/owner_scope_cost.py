"""What a SCOPE row costs an owner-tag change: the time of a loop of tag changes (enter and leave a
tag, as tag_modules does around each forward) with event tracing on and level 0 (a row per change),
over the same loop with level 1,2 (no row), and with tracing off. All cases run side by side in one
process, interleaved, and the best of several rounds is kept (the machines are noisy).

    python benchmarks/owner_scope_cost.py [--changes N] [--rounds R]
"""

import argparse
import tempfile
import time

import _tarvex

D = _tarvex._describer


def changes(n):
    began = time.perf_counter()
    for _ in range(n // 2):
        D.describe("MLP.body.0")
        D.undescribe("MLP.body.0")
    return time.perf_counter() - began


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--changes", type=int, default=200000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tarvex-scope-cost-") as out:
        _tarvex.config(output=out)
        D.describe("train")  # the rows carry an owner, as in a real loop
        cases = {
            "tracing off": ("0,1,2", False),
            "tracing, level 1,2": ("1,2", True),
            "tracing, level 0": ("0,1,2", True),
        }
        best = {}
        for _ in range(args.rounds):
            for name, (level, on) in cases.items():
                _tarvex.config(level=level)
                if on:
                    _tarvex.start()
                took = changes(args.changes)
                if on:
                    _tarvex.stop()
                best[name] = min(best.get(name, took), took)
        base = best["tracing off"]
        print("%-20s %12s %9s" % ("case", "ns/change", "ratio"))
        for name, took in best.items():
            print("%-20s %12.0f %8.2fx" % (name, took / args.changes * 1e9, took / base))


if __name__ == "__main__":
    main()
