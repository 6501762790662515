"""Time and peak memory of the memory view and of the report's data on a large made-up run, on
SQLite and on DuckDB (its SQLite scanner over the same file), side by side with another revision of
the package on each engine.

The run is a training loop from tests/python/synthetic_run.py sized to about 10 million call rows
and 1 million memory rows (MALLOC and FREE), made once under /tmp/memview-bench and reused. Each
measurement runs in a fresh interpreter, so its peak resident size (ru_maxrss) is its own; the size
after imports and opening is given too, so what the work added can be read off. Rounds interleave
the revisions; each result is hashed, and the table says whether they all agree.

    python benchmarks/memory_view.py                 # make the run if missing, measure, 3 rounds
    python benchmarks/memory_view.py --rounds 1 --steps 2500 --calls-per-step 400   # smaller
    python benchmarks/memory_view.py --baseline ''   # this revision only
    python benchmarks/memory_view.py --clean         # delete the run afterwards
"""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests", "python")
FOLDER = "/tmp/memview-bench"

_CHILD = r"""
import hashlib, json, resource, sys, time
sys.path.insert(0, %(tests)r)
from engines import connect
engine, db, what = sys.argv[1:4]
con = connect(engine, db)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
if what == "memory":
    from tarvex.views.memory import memory_view
    result = memory_view(con)
else:
    from tarvex.views.report_data import report_data
    result = report_data([(db, con)])
took = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
digest = hashlib.sha256(json.dumps(result, sort_keys=True).encode()).hexdigest()
print(json.dumps({"seconds": took, "base_kib": base, "peak_kib": peak, "digest": digest}))
"""


def make(folder, steps, calls_per_step):
    sys.path.insert(0, TESTS)
    from synthetic_run import TrainingProcess, training_run

    run = os.path.join(folder, "run-%d-%d" % (steps, calls_per_step))
    db = os.path.join(run, "tarvex.db")
    if not os.path.exists(db):
        start = time.perf_counter()
        training_run(run + ".part", [TrainingProcess(4242, steps=steps, layers=8, calls_per_step=calls_per_step)])
        os.rename(run + ".part", run)
        print("made %s in %.0f s" % (db, time.perf_counter() - start), file=sys.stderr)
    return db


def counts(db):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        calls = con.execute('SELECT COUNT(*) FROM "python_trace"').fetchone()[0]
        memory = con.execute("SELECT COUNT(*) FROM \"varnis_dump\" WHERE \"Event\" IN ('MALLOC', 'FREE')").fetchone()[0]
        return calls, memory
    finally:
        con.close()


def baseline_package(rev, into):
    """The tarvex package of another revision, unpacked into `into`; returns the folder to put on
    PYTHONPATH."""
    root = os.path.dirname(HERE)
    archive = subprocess.run(["git", "-C", root, "archive", rev, "python/tarvex"], check=True, capture_output=True)
    subprocess.run(["tar", "-x", "-C", into], input=archive.stdout, check=True)
    return os.path.join(into, "python")


def measure(engine, db, what, package):
    env = dict(os.environ)
    env.pop("TARVEX_DUCKDB_MEMORY", None)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package, env.get("PYTHONPATH")) if p)
    out = subprocess.run(
        [sys.executable, "-c", _CHILD % {"tests": TESTS}, engine, db, what],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=25_600)
    parser.add_argument("--calls-per-step", type=int, default=390)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--engines", nargs="+", default=["sqlite", "duckdb"])
    parser.add_argument("--views", nargs="+", default=["memory", "report"])
    parser.add_argument("--baseline", default="main", help="git revision whose package is the baseline ('' for none)")
    parser.add_argument("--clean", action="store_true", help="delete the made-up run when done")
    args = parser.parse_args()

    os.makedirs(FOLDER, exist_ok=True)
    db = make(FOLDER, args.steps, args.calls_per_step)
    calls, memory = counts(db)
    print("run: %s, %.1f MB, %d call rows, %d memory rows" % (db, os.path.getsize(db) / 1e6, calls, memory))
    with tempfile.TemporaryDirectory(prefix="tarvex-memview-bench-") as scratch:
        packages = {}
        if args.baseline:
            packages["baseline"] = baseline_package(args.baseline, scratch)
        packages["this"] = os.path.join(os.path.dirname(HERE), "python")
        print(
            "%-7s %-7s %-9s %10s %10s %7s %10s %10s %7s"
            % ("engine", "view", "revision", "median s", "worst s", "ratio", "base MiB", "peak MiB", "ratio")
        )
        for engine in args.engines:
            for what in args.views:
                runs = {name: [] for name in packages}
                for _ in range(args.rounds):
                    for name, package in packages.items():  # interleaved, so that noise spreads over both
                        runs[name].append(measure(engine, db, what, package))
                ref = runs.get("baseline")
                for name in packages:
                    secs = statistics.median(r["seconds"] for r in runs[name])
                    peak = max(r["peak_kib"] for r in runs[name])
                    print(
                        "%-7s %-7s %-9s %10.2f %10.2f %7s %10.0f %10.0f %7s"
                        % (
                            engine,
                            what,
                            name if name == "this" else args.baseline,
                            secs,
                            max(r["seconds"] for r in runs[name]),
                            "%.2fx" % (secs / statistics.median(r["seconds"] for r in ref)) if ref else "-",
                            max(r["base_kib"] for r in runs[name]) / 1024,
                            peak / 1024,
                            "%.2fx" % (peak / max(r["peak_kib"] for r in ref)) if ref else "-",
                        ),
                        flush=True,
                    )
                digests = {r["digest"] for rs in runs.values() for r in rs}
                same = "the same in every run" if len(digests) == 1 else "DIFFERS"
                print("%-7s %-7s result %s" % (engine, what, same))
    if args.clean:
        shutil.rmtree(FOLDER)


if __name__ == "__main__":
    main()
