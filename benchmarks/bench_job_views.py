"""The views on a large run, SQLite against DuckDB, side by side in one run: `tarvex summary`,
`tarvex memory` and the exports (CSV of the call table on each engine, and the Parquet dataset,
which only DuckDB writes), with the time, the largest resident memory and the size of what the
Parquet export wrote against the SQLite file it read.

The run is made up at the SQLite level with the service's table definitions: a training process
(tests/python/synthetic_run.py) of --calls call rows, 500 per step, with its memory events (about
30 per step: activations, gradients, the batch, a leak, a native block).

    python benchmarks/bench_job_views.py                  # 10 million calls, one round
    python benchmarks/bench_job_views.py --calls 1000000 --rounds 2
    python benchmarks/bench_job_views.py --ranks 4        # a job: 4 runs of 2.5 million calls

With --ranks N the calls are split over N run folders of one job folder (each with its
tarvex_process row), and `summary` and `memory` of the job folder are timed three ways: SQLite and
DuckDB reading the runs one at a time (TARVEX_DUCKDB_MEMORY set), and DuckDB reading them side by
side (the default: up to 4 at once, each with its share of the processors and memory).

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


PID = 4242
ONE_AT_A_TIME = "2048MiB"  # DuckDB's limit on this machine anyway; setting it reads runs one by one

JOB_MODES = {
    "sqlite, one at a time": {"TARVEX_ENGINE": "sqlite", "TARVEX_DUCKDB_MEMORY": ONE_AT_A_TIME},
    "duckdb, one at a time": {"TARVEX_ENGINE": "duckdb", "TARVEX_DUCKDB_MEMORY": ONE_AT_A_TIME},
    "duckdb, side by side": {"TARVEX_ENGINE": "duckdb"},
}


def make_run(folder, calls, rank=None, ranks=None):
    """The run folder; prints its call and event rows. With a rank, the process's tarvex_process
    row too, as `tarvex run` writes it."""
    import sqlite3

    from result_db import make_run as write
    from synthetic_run import TrainingProcess

    pid = PID + 2 * (rank or 0)
    # Each step holds CALLS_PER_STEP calls (the process adds 3 of its own).
    proc = TrainingProcess(pid, steps=max(1, calls // CALLS_PER_STEP), calls_per_step=CALLS_PER_STEP + 2)
    write(folder, proc.call_rows(), proc.memory_rows())
    con = sqlite3.connect(os.path.join(folder, "tarvex.db"))
    if rank is not None:
        con.execute(
            'CREATE TABLE "tarvex_process" ("Process Id" INTEGER, "Parent Id" INTEGER, "Command" TEXT, '
            '"Start(ns)" INTEGER, "Host" TEXT, "Rank" INTEGER, "Local Rank" INTEGER, "World Size" INTEGER, '
            '"Start Method" TEXT)'
        )
        con.execute(
            'INSERT INTO "tarvex_process" VALUES (?, 1, \'["train.py"]\', 0, \'node\', ?, ?, ?, \'spawn\')',
            (pid, rank, rank, ranks),
        )
        con.commit()
    print(*con.execute('SELECT (SELECT COUNT(*) FROM "python_trace"), (SELECT COUNT(*) FROM "varnis_dump")').fetchone())
    con.close()


def make(folder, calls, rank=None, ranks=None):
    """make_run in a child of its own, so that this process stays small (see bench_views._digest)."""
    words = [sys.executable, __file__, "--make", folder, "--calls", str(calls)]
    if rank is not None:
        words += ["--rank", str(rank), "--ranks", str(ranks)]
    return [int(n) for n in subprocess.run(words, check=True, capture_output=True, text=True).stdout.split()]


def bench_job(scratch, args, base):
    job = os.path.join(scratch, "job")
    began = time.perf_counter()
    made = [0, 0]
    for rank in range(args.ranks):
        rows = make(os.path.join(job, "tarvex_20260101-000000_%d" % (PID + 2 * rank)), args.calls // args.ranks,
                    rank, args.ranks)
        made = [a + b for a, b in zip(made, rows)]
    size = sum(os.path.getsize(os.path.join(job, d, "tarvex.db")) for d in os.listdir(job))
    print("job: %d runs, %d calls, %d events, %.0f MB, made in %.0f s"
          % (args.ranks, made[0], made[1], size / 1e6, time.perf_counter() - began))
    results = {}
    for _ in range(args.rounds):
        for command in ("summary", "memory"):
            for mode, env in JOB_MODES.items():
                out = os.path.join(scratch, "out")
                os.makedirs(out)
                took, rss = measure([command, "--json", job], dict(base, **env), os.path.join(out, "stdout"))
                shutil.rmtree(out)
                best = results.get((command, mode))
                results[(command, mode)] = (min(took, best[0]), max(rss, best[1])) if best else (took, rss)
    print("%-8s %-22s %9s %10s %12s" % ("command", "mode", "time (s)", "RSS (MB)", "speed-up"))
    for command in ("summary", "memory"):
        ref = results[(command, "sqlite, one at a time")][0]
        for mode in JOB_MODES:
            took, rss = results[(command, mode)]
            print("%-8s %-22s %9.1f %10.0f %11.1fx" % (command, mode, took, rss / 1024, ref / took))


def folder_size(path):
    return sum(os.path.getsize(os.path.join(here, f)) for here, _, files in os.walk(path) for f in files)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--commands", default=",".join(COMMANDS))
    parser.add_argument("--engines", default="sqlite,duckdb", help="the engines to time (default: both)")
    parser.add_argument("--scratch", default=None, help="folder for the run (default: a temporary one)")
    parser.add_argument("--ranks", type=int, default=0, help="split the calls over a job of this many runs")
    parser.add_argument("--make", metavar="FOLDER", help=argparse.SUPPRESS)
    parser.add_argument("--rank", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make:
        make_run(args.make, args.calls, args.rank, args.ranks)
        return

    scratch = tempfile.mkdtemp(prefix="tarvex-bench-job-", dir=args.scratch)
    try:
        base = dict(os.environ)
        for name in ("TARVEX_ENGINE", "TARVEX_DUCKDB_MEMORY"):
            base.pop(name, None)
        if args.ranks:
            bench_job(scratch, args, base)
            return
        run = os.path.join(scratch, "tarvex_20260101-000000_4242")
        began = time.perf_counter()
        made = make(run, args.calls)
        db_bytes = os.path.getsize(os.path.join(run, "tarvex.db"))
        print(
            "run: %s calls, %s events, %.0f MB, made in %.0f s"
            % (made[0], made[1], db_bytes / 1e6, time.perf_counter() - began)
        )
        results = {}
        sizes = []
        for _ in range(args.rounds):
            for command in args.commands.split(","):
                words, modes = COMMANDS[command]
                for mode in [m for m in modes if m in args.engines.split(",")]:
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
            for mode in [m for m in COMMANDS[command][1] if (command, m) in results]:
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
