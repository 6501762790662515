"""How much a killed program loses: a traced child prints each finished call's number and finish
time, and is killed with SIGKILL at a random moment; its database is then read back. The age of a
lost row is the time from the finish of the first printed call missing from the database to the
kill. Each trial also reports how large the write-ahead log had grown.

    python benchmarks/kill_loss.py [--trials N] [--min-s A] [--max-s B] [--inner K] [--compare SITE]

`--inner` is the number of small calls each numbered call makes, which sets how fast rows arrive
(about a million rows a second per process at the default on a typical machine), so the writer and
the log's checkpoints are under load when the kill comes. `--compare SITE` runs the same trials,
interleaved, with another build of tarvex: SITE holds its `tarvex` package, `_tarvex` and
`liborvane_varnis.so` (as `make sanitize` lays them out), so both see the same machine load.
"""

import argparse
import glob
import json
import os
import random
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CHILD = r"""
import sys, time
import tarvex

def leaf(x):
    return x + 1

def tick(inner):
    total = 0
    for _ in range(inner):
        total = leaf(total)
    return total

tarvex.config(output=sys.argv[1])
tarvex.start()
inner = int(sys.argv[2])
out = sys.stdout.buffer
i = 0
while True:
    tick(inner)
    out.write(b"%d %d\n" % (i, time.time_ns()))
    out.flush()
    i += 1
"""


def one_trial(workdir, inner, delay, site=None):
    output = tempfile.mkdtemp(prefix="kill_", dir=workdir)
    script = os.path.join(workdir, "child.py")
    with open(script, "w") as f:
        f.write(CHILD)
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = os.pathsep.join([site] + [p for p in [env.get("PYTHONPATH")] if p])
    proc = subprocess.Popen([sys.executable, script, output, str(inner)], stdout=subprocess.PIPE, env=env)
    finished = []

    def read():
        for line in proc.stdout:
            finished.append(tuple(map(int, line.split())))

    reader = threading.Thread(target=read)
    reader.start()
    while not finished:  # tracing has begun once the first call is back
        time.sleep(0.001)
    time.sleep(delay)
    killed_at = time.time_ns()
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait()
    reader.join()
    (run,) = glob.glob(os.path.join(output, "tarvex_*"))
    db = os.path.join(run, "tarvex.db")
    wal = os.path.getsize(db + "-wal") if os.path.exists(db + "-wal") else 0
    con = sqlite3.connect(db)
    stored = con.execute("SELECT COUNT(*) FROM python_trace WHERE FuncInfo LIKE 'tick %'").fetchone()[0]
    con.close()
    printed = len(finished)
    # One thread's rows are committed in the order they finished, so the stored ticks are a prefix.
    lost_ms = (killed_at - finished[stored][1]) / 1e6 if stored < printed else 0.0
    return {"printed": printed, "stored": stored, "lost_age_ms": lost_ms, "wal_mib": wal / 2**20}


def summarise(results):
    ages = sorted(r["lost_age_ms"] for r in results)
    return {
        "trials": len(ages),
        "median_ms": statistics.median(ages),
        "p90_ms": ages[int(0.9 * (len(ages) - 1))],
        "max_ms": ages[-1],
        "over_50ms": sum(a > 50 for a in ages),
        "over_100ms": sum(a > 100 for a in ages),
        "max_wal_mib": max(r["wal_mib"] for r in results),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=30)
    parser.add_argument("--min-s", type=float, default=0.5)
    parser.add_argument("--max-s", type=float, default=4.0)
    parser.add_argument("--inner", type=int, default=2000)
    parser.add_argument("--compare", metavar="SITE")
    parser.add_argument("--seed", type=int, default=1, help="of the random kill moments")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    builds = {"installed": None}
    if args.compare:
        builds["compared"] = os.path.abspath(args.compare)
    results = {name: [] for name in builds}
    with tempfile.TemporaryDirectory(prefix="tarvex_kill_") as workdir:
        for n in range(args.trials):
            delay = rng.uniform(args.min_s, args.max_s)
            for name, site in builds.items():  # the same kill moment for each build, back to back
                r = one_trial(workdir, args.inner, delay, site)
                results[name].append(r)
                print("trial %2d %-9s: %6d printed, %6d stored, oldest lost row %6.1f ms before the kill, "
                      "WAL %6.1f MiB" % (n, name, r["printed"], r["stored"], r["lost_age_ms"], r["wal_mib"]),
                      flush=True)
    summaries = {name: summarise(rs) for name, rs in results.items()}
    if args.json:
        print(json.dumps(summaries))
        return
    for name, s in summaries.items():
        print("%-9s: median %.1f ms, p90 %.1f ms, max %.1f ms, %d of %d trials over 50 ms, %d over 100 ms, "
              "largest WAL %.1f MiB" % (name, s["median_ms"], s["p90_ms"], s["max_ms"], s["over_50ms"],
                                        s["trials"], s["over_100ms"], s["max_wal_mib"]))


if __name__ == "__main__":
    main()
