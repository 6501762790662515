"""How many rows the workers of a `multiprocessing.Pool` keep under tracing.

`with Pool() as p:` ends its workers with SIGTERM when the block is left. Each repeat maps `work`
over a list in a traced program, inside such a block; every item is one call of `work` in some
worker, so the worker run folders should hold exactly one `work` row per item. The script counts
them and reports how many repeats lost rows and what share of the `work` rows was lost, with the
mean number of rows of all functions that the workers of one repeat kept (run it before and after
a change to compare that too).

    python benchmarks/pool_worker_rows.py [--repeats 50] [--items 200] [--workers 4]
"""

import argparse
import glob
import multiprocessing
import os
import sqlite3
import tempfile

import tarvex


def work(i):
    return os.getpid()


def worker_rows(output, pid):
    """(rows of `work`, rows of all functions) in the run folder of one worker."""
    (folder,) = glob.glob(os.path.join(output, "tarvex_*_%d" % pid))
    con = sqlite3.connect("file:%s?mode=ro" % os.path.join(folder, "tarvex.db"), uri=True)
    try:
        return con.execute(
            "SELECT SUM(\"FuncInfo\" LIKE 'work (%'), COUNT(*) FROM python_trace"
        ).fetchone()
    finally:
        con.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=50)
    parser.add_argument("--items", type=int, default=200)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()

    output = tempfile.mkdtemp(prefix="tarvex_pool_")
    ctx = multiprocessing.get_context("fork")
    workers_per_repeat = []
    with tarvex.trace(output=output):
        for _ in range(args.repeats):
            with ctx.Pool(args.workers) as pool:
                workers_per_repeat.append(set(pool.map(work, range(args.items), chunksize=1)))

    counts = [[worker_rows(output, pid) for pid in pids] for pids in workers_per_repeat]
    lost_per_repeat = [args.items - sum(work or 0 for work, _ in repeat) for repeat in counts]
    all_rows = sum(rows for repeat in counts for _, rows in repeat) / args.repeats
    lossy = sum(1 for lost in lost_per_repeat if lost)
    share = sum(lost_per_repeat) / (args.items * args.repeats)
    print("output: %s" % output)
    print(
        "%d repeats of %d items on %d workers: %d repeats lost rows; %.1f%% of the work rows lost "
        "(worst repeat: %d of %d); worker rows kept per repeat: %.0f"
        % (args.repeats, args.items, args.workers, lossy, 100 * share, max(lost_per_repeat), args.items, all_rows)
    )


if __name__ == "__main__":
    main()
