"""Cost of reading a large run: `tarvex summary` and `tarvex export` on a database of 2 million calls
nested 12 deep, on each query engine, side by side with another revision of the package.

The database is made up for the measurement, with the service's own table definitions: one main
thread of trees of calls 12 deep, written as the tracer writes them (each call at its return, the
outer frames still open at stop last), about 600 functions, some of them recursive.

Modes: "baseline" (the package at --baseline REV, run on SQLite), "sqlite" and "duckdb" (this
package with TARVEX_ENGINE set). Every command runs in a fresh interpreter, rounds interleave the
modes; the time is the best of the rounds (noise on a shared machine only adds), the memory the
largest resident size the command reached. Ratios are to the baseline.

    python benchmarks/bench_views.py                       # 2 rounds, summary and both exports
    python benchmarks/bench_views.py --baseline main --rounds 3 --commands summary
    python benchmarks/bench_views.py --scopes 200000 --commands summary,chrome   # with owner scopes

With --scopes N the main thread also leaves N SCOPE rows spread over its calls, as module tags make
them: a model's path held while its forward runs, swapped for a child's path inside it, and an owner
block around every few of them.
"""

import argparse
import hashlib
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from result_db import _schema  # noqa: E402  (the service's CREATE TABLE texts, read from its header)

DEPTH = 12
PID = 4242

COMMANDS = {
    "summary": ["summary", "--json", "{run}"],
    "csv": ["export", "{run}", "--format", "csv", "--table", "python_trace", "-o", "{out}/trace.csv"],
    "chrome": ["export", "{run}", "--format", "chrome", "-o", "{out}/trace.json"],
}


def _calls(total):
    """Rows (FuncInfo, start, end, tid, pid) in the order the tracer hands calls over."""
    clock = [1_800_000_000_000_000_000]
    made = [0]

    def call(depth, index):
        # 50 functions per depth, and one that recurses through depths 4 to 8
        name = "recurse (bench.py:7)" if 4 <= depth <= 8 and index % 3 == 0 else "fn%d_%d (bench.py:%d)" % (
            depth,
            index % 50,
            depth * 100 + index % 50,
        )
        start = clock[0]
        clock[0] += 200
        if depth < DEPTH:
            for child in range(2 if depth % 4 == 3 else 1):
                yield from call(depth + 1, index * 3 + child)
                clock[0] += 50
        clock[0] += 100
        made[0] += 1
        yield (name, str(start), str(clock[0]), PID, PID)

    root_start = clock[0]
    clock[0] += 20  # the outer frames' own time before the first tree
    tree = 0
    while made[0] < total - 2:
        yield from call(1, tree)
        tree += 1
    yield ("run (bench.py:1)", str(root_start + 10), "0", PID, PID)
    yield ("<module> (bench.py:1)", str(root_start), "0", PID, PID)


def _scopes(total, first, last):
    """SCOPE rows (Event, Event Type, Name, ts, pid, tid, Device Id, Ptr, Attr) spread evenly from
    `first` to `last`: per forward, the model's path, then each of 4 layers' in its place."""
    step = max(1, (last - first) // max(1, total))
    t = first
    made = 0
    forward = 0
    while made < total:
        block = forward % 4 == 0
        held = ["step%d" % (forward % 7)] if block else []
        rows = []
        if block:
            rows.append(("ENTER", held[0]))
        rows.append(("ENTER", "MLP"))
        for layer in range(4):
            path = "MLP.body.%d" % layer
            rows += [("EXIT", "MLP"), ("ENTER", path), ("EXIT", path), ("ENTER", "MLP")]
        rows.append(("EXIT", "MLP"))
        if block:
            rows.append(("EXIT", held[0]))
        tags = list(held) if not block else []
        for kind, name in rows:
            if kind == "ENTER":
                tags.append(name)
            else:
                tags.remove(name)
            owner = "".join("@" + x for x in tags)
            yield ("SCOPE", kind, name, t, PID, PID, "", "", "{owner:%s}" % owner if owner else "{}")
            t += step
            made += 1
            if made == total:
                return
        forward += 1


def make_database(path, total, scopes=0):
    con = sqlite3.connect(path)
    con.execute(_schema("PYTHON_TRACE_SCHEMA"))
    con.execute(_schema("VARNIS_DUMP_SCHEMA"))
    con.executemany('INSERT INTO "python_trace" VALUES (?, ?, ?, ?, ?)', _calls(total))
    if scopes:
        first, last = con.execute(
            'SELECT MIN(CAST("StartTime(ns)" AS INTEGER)), MAX(CAST("EndTime(ns)" AS INTEGER)) FROM "python_trace"'
        ).fetchone()
        con.executemany(
            'INSERT INTO "varnis_dump" ("Event", "Event Type", "Name", "Timestamp(ns)", "Process Id", "Thread Id", '
            '"Device Id", "Ptr", "Attr") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
            _scopes(scopes, first, last),
        )
    con.commit()
    rows = con.execute('SELECT COUNT(*) FROM "python_trace"').fetchone()[0]
    con.close()
    return rows


def baseline_package(rev, into):
    """The tarvex package of another revision, unpacked into `into`; returns the folder to put on
    PYTHONPATH."""
    archive = subprocess.run(["git", "-C", ROOT, "archive", rev, "python/tarvex"], check=True, capture_output=True)
    subprocess.run(["tar", "-x", "-C", into], input=archive.stdout, check=True)
    return os.path.join(into, "python")


def measure(words, env, stdout):
    """(seconds, largest resident KiB) of one command in a fresh interpreter, its output to `stdout`."""
    with open(stdout, "wb") as out, tempfile.TemporaryFile() as err:
        began = time.perf_counter()
        proc = subprocess.Popen([sys.executable, "-m", "tarvex"] + words, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        took = time.perf_counter() - began
        if os.waitstatus_to_exitcode(status) != 0:
            err.seek(0)
            raise SystemExit("tarvex %s failed: %s" % (" ".join(words), err.read().decode()))
    return took, usage.ru_maxrss


def _digest(path):
    # Read in parts: a command forked from this process counts this process's memory as its own
    # until it execs.
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for part in iter(lambda: f.read(1 << 20), b""):
            digest.update(part)
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=2_000_000)
    parser.add_argument("--scopes", type=int, default=0, help="SCOPE rows of owner tags beside the calls")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--baseline", default="main", help="git revision whose package is the baseline ('' for none)")
    parser.add_argument("--commands", default="summary,csv,chrome")
    parser.add_argument("--modes", default="baseline,sqlite,duckdb")
    parser.add_argument("--make", metavar="DB", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make:
        print(make_database(args.make, args.calls, args.scopes))
        return

    with tempfile.TemporaryDirectory(prefix="tarvex-bench-views-") as scratch:
        db = os.path.join(scratch, "tarvex.db")
        began = time.perf_counter()
        # In a child of its own, so that this process stays small (see _digest).
        rows = int(
            subprocess.run(
                [sys.executable, __file__, "--make", db, "--calls", str(args.calls), "--scopes", str(args.scopes)],
                check=True,
                capture_output=True,
                text=True,
            ).stdout
        )
        took = time.perf_counter() - began
        print(
            "database: %d calls, %d scope rows, %.1f MB, made in %.1f s"
            % (rows, args.scopes, os.path.getsize(db) / 1e6, took)
        )
        base = dict(os.environ)
        base.pop("TARVEX_ENGINE", None)
        envs = {"sqlite": dict(base, TARVEX_ENGINE="sqlite"), "duckdb": dict(base, TARVEX_ENGINE="duckdb")}
        modes = [m for m in args.modes.split(",") if m != "baseline" or args.baseline]
        if "baseline" in modes:
            envs["baseline"] = dict(base, PYTHONPATH=baseline_package(args.baseline, scratch))
        results = {}
        outputs = {}
        for _ in range(args.rounds):
            for command in args.commands.split(","):
                for mode in modes:
                    words = [w.format(run=db, out=scratch) for w in COMMANDS[command]]
                    took, rss = measure(words, envs[mode], os.path.join(scratch, "stdout"))
                    best = results.get((command, mode))
                    if best:
                        took, rss = min(took, best[0]), max(rss, best[1])
                    results[(command, mode)] = (took, rss)
                    for name in ("stdout", "trace.csv", "trace.json"):
                        path = os.path.join(scratch, name)
                        if os.path.exists(path):
                            outputs.setdefault((command, name), {})[mode] = _digest(path)
                            os.remove(path)
        print("%-8s %-9s %9s %9s %10s %9s" % ("command", "mode", "time (s)", "ratio", "RSS (MB)", "ratio"))
        for command in args.commands.split(","):
            ref = results.get((command, "baseline"))
            for mode in modes:
                took, rss = results[(command, mode)]
                ratio_t = "%.2fx" % (took / ref[0]) if ref else "-"
                ratio_m = "%.2fx" % (rss / ref[1]) if ref else "-"
                print("%-8s %-9s %9.2f %9s %10.0f %9s" % (command, mode, took, ratio_t, rss / 1024, ratio_m))
            for (c, name), by_mode in outputs.items():
                if c != command:
                    continue
                groups = {}
                for mode, digest in by_mode.items():
                    groups.setdefault(digest, []).append(mode)
                same = "the same in every mode" if len(groups) == 1 else "DIFFERS: " + " | ".join(
                    ",".join(g) for g in groups.values()
                )
                print("%-8s output %s: %s" % (command, name, same))


if __name__ == "__main__":
    main()
