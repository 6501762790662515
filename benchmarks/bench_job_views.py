"""The views on a large run, SQLite against DuckDB, side by side in one run: `tarvex summary`,
`tarvex memory` and the exports (CSV of the call table on each engine, and the Parquet dataset,
which only DuckDB writes), with the time, the largest resident memory and the size of what the
Parquet export wrote against the SQLite file it read.

The run is made up at the SQLite level with the service's table definitions: a training process
(tests/python/synthetic_run.py) of --calls call rows, 500 per step, with its memory events (about
30 per step: activations, gradients, the batch, a leak, a native block).

    python benchmarks/bench_job_views.py                  # 10 million calls, one round
    python benchmarks/bench_job_views.py --calls 1000000 --rounds 2

Every command runs in a fresh interpreter; with more rounds the time is the best of them. The
scratch folder (a few GB at the default size) is removed at the end.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))

from bench_views import measure  # noqa: E402  (time and largest resident size of one command)

CALLS_PER_STEP = 500

COMMANDS = {
    "summary": (["summary", "--json", "--no-progress", "{run}"], ("sqlite", "duckdb")),
    "memory": (["memory", "--json", "{run}"], ("sqlite", "duckdb")),
    "export csv": (
        ["export", "{run}", "--format", "csv", "--table", "python_trace", "--no-progress", "-o", "{out}/trace.csv"],
        ("sqlite", "duckdb"),
    ),
    "export parquet": (["export", "{run}", "--format", "parquet", "-o", "{out}/dataset"], ("duckdb",)),
}


def make_run(folder, calls):
    """The run folder; prints its call and event rows."""
    from result_db import make_run as write
    from synthetic_run import TrainingProcess

    # Each step holds CALLS_PER_STEP calls (the process adds 3 of its own).
    proc = TrainingProcess(4242, steps=max(1, calls // CALLS_PER_STEP), calls_per_step=CALLS_PER_STEP + 2)
    write(folder, proc.call_rows(), proc.memory_rows())
    import sqlite3

    con = sqlite3.connect(os.path.join(folder, "tarvex.db"))
    print(*con.execute('SELECT (SELECT COUNT(*) FROM "python_trace"), (SELECT COUNT(*) FROM "varnis_dump")').fetchone())
    con.close()


def folder_size(path):
    return sum(os.path.getsize(os.path.join(here, f)) for here, _, files in os.walk(path) for f in files)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--commands", default=",".join(COMMANDS))
    parser.add_argument("--scratch", default=None, help="folder for the run (default: a temporary one)")
    parser.add_argument("--make", metavar="FOLDER", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make:
        make_run(args.make, args.calls)
        return

    scratch = tempfile.mkdtemp(prefix="tarvex-bench-job-", dir=args.scratch)
    try:
        run = os.path.join(scratch, "tarvex_20260101-000000_4242")
        began = time.perf_counter()
        made = subprocess.run(
            [sys.executable, __file__, "--make", run, "--calls", str(args.calls)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split()
        db_bytes = os.path.getsize(os.path.join(run, "tarvex.db"))
        print(
            "run: %s calls, %s events, %.0f MB, made in %.0f s"
            % (made[0], made[1], db_bytes / 1e6, time.perf_counter() - began)
        )
        base = dict(os.environ)
        base.pop("TARVEX_ENGINE", None)
        results = {}
        sizes = []
        for _ in range(args.rounds):
            for command in args.commands.split(","):
                words, modes = COMMANDS[command]
                for mode in modes:
                    out = os.path.join(scratch, "out")
                    os.makedirs(out)
                    took, rss = measure(
                        [w.format(run=run, out=out) for w in words],
                        dict(base, TARVEX_ENGINE=mode),
                        os.path.join(out, "stdout"),
                    )
                    if command == "export parquet":
                        sizes.append(folder_size(os.path.join(out, "dataset")))
                    shutil.rmtree(out)
                    best = results.get((command, mode))
                    if best:
                        took, rss = min(took, best[0]), max(rss, best[1])
                    results[(command, mode)] = (took, rss)
        print("%-15s %-7s %9s %10s %12s" % ("command", "engine", "time (s)", "RSS (MB)", "speed-up"))
        for command in args.commands.split(","):
            ref = results.get((command, "sqlite")) or results.get(("export csv", "sqlite"))
            for mode in COMMANDS[command][1]:
                took, rss = results[(command, mode)]
                faster = "%.1fx" % (ref[0] / took) if ref and mode != "sqlite" else ""
                print("%-15s %-7s %9.1f %10.0f %12s" % (command, mode, took, rss / 1024, faster))
        if sizes:
            print(
                "parquet dataset: %.0f MB, %.1fx smaller than the SQLite file (%.0f MB)"
                % (sizes[-1] / 1e6, db_bytes / sizes[-1], db_bytes / 1e6)
            )
            print("(export parquet is compared with the SQLite engine's CSV export of the call table)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
