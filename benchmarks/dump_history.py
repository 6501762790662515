"""What listing a watched range's history costs: `tarvex dumps` over a real run with many dumps,
against only reading the same dump files (the floor any comparison pays), side by side in one
process, best of several rounds.

    python benchmarks/dump_history.py [--steps N] [--rounds R]

The run: a traced loop changes one 1 MiB float32 tensor and sixteen 4 KiB tensors at every step,
so each step writes 17 dumps. The history is read twice: as today's rows (bytes compared) and with
the tensor layout added to the WATCH ADD rows (elements compared as tensors). The run folder is
removed at the end.
"""

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

PROGRAM = r"""
import sys, torch, tarvex
tarvex.config(output=sys.argv[1], memory="off")
big = torch.zeros(512, 512)
small = [torch.zeros(32, 32) for _ in range(16)]

def update(t, k):
    t.mul_(0.5).add_(k)

with tarvex.trace():
    tarvex.watch(big, name="big")
    for i, t in enumerate(small):
        tarvex.watch(t, name="small%d" % i)
    for step in range(int(sys.argv[2])):
        update(big, step)
        for t in small:
            update(t, step)
print(tarvex.run_dir())
"""


def make_run(where, steps):
    out = subprocess.run(
        [sys.executable, "-c", PROGRAM, where, str(steps)], capture_output=True, text=True, check=True
    ).stdout
    return out.strip().splitlines()[-1]


def add_layouts(folder):
    con = sqlite3.connect(os.path.join(folder, "tarvex.db"))
    with con:
        for name, shape in [("big", "512x512")] + [("small%d" % i, "32x32") for i in range(16)]:
            stride = "512x1" if name == "big" else "32x1"
            con.execute(
                "UPDATE varnis_dump SET \"Attr\" = substr(\"Attr\", 1, length(\"Attr\") - 1) || "
                "',dtype:float32,shape:%s,stride:%s,offset:0,itemsize:4}' WHERE \"Event\" = 'WATCH' AND \"Name\" = ?"
                % (shape, stride),
                (name,),
            )
    con.close()


def read_files(folder):
    total = 0
    for name in sorted(os.listdir(os.path.join(folder, "dump"))):
        with open(os.path.join(folder, "dump", name), "rb") as f:
            total += len(f.read())
    return total


def list_history(folder):
    from tarvex.views.dump_history import history
    from tarvex.views.source import open_run

    run = open_run(folder)
    try:
        return sum(1 for change in history(run.engine, run.folder) if json.dumps(change))
    finally:
        run.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    where = tempfile.mkdtemp(prefix="tarvex_bench_history_")
    try:
        raw = make_run(where, args.steps)
        typed = raw + "_typed"
        shutil.copytree(raw, typed)
        add_layouts(typed)
        dumps = len(os.listdir(os.path.join(raw, "dump")))
        size = sum(os.path.getsize(os.path.join(raw, "dump", n)) for n in os.listdir(os.path.join(raw, "dump")))
        cases = [
            ("read the dump files only", lambda: read_files(raw)),
            ("tarvex dumps, bytes compared", lambda: list_history(raw)),
            ("tarvex dumps, as tensors", lambda: list_history(typed)),
        ]
        list_history(typed)  # imports torch and the engine once, outside the timings
        best = {name: float("inf") for name, _ in cases}
        for _ in range(args.rounds):
            for name, case in cases:
                began = time.perf_counter()
                case()
                best[name] = min(best[name], time.perf_counter() - began)
        floor = best[cases[0][0]]
        print("%d dumps, %.1f MiB; best of %d rounds" % (dumps, size / 2**20, args.rounds))
        for name, _ in cases:
            print(
                "  %-32s %8.1f ms  %6.3f ms/dump  %5.1fx the file reads"
                % (name, best[name] * 1e3, best[name] * 1e3 / dumps, best[name] / floor)
            )
    finally:
        shutil.rmtree(where, ignore_errors=True)


if __name__ == "__main__":
    main()
