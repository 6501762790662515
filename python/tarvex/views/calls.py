"""The calls of "python_trace" as the views read them: times as numbers, and when a call still
open at stop is taken to end.

Two kinds of rows carry a 0 time. End 0: a call still open when tracing stopped; it ends at its
process's close time, the latest time that process recorded in python_trace (stop() hands the
open calls over right after the last return it saw). Start 0: a return whose call was not on the
thread's stack; its duration is unknown.
"""

from __future__ import annotations

from typing import Dict, Optional, Sequence, Tuple

from tarvex.views.source import Run

__all__ = [
    "START",
    "END",
    "ThreadTimes",
    "thread_times",
    "close_times",
    "time_origin",
    "calls_sql",
    "thread_label",
    "RUN_WRAPPER_FILES",
    "run_wrapper_sql",
]

# python_trace keeps its times as decimal text; compare and subtract them as 64-bit integers.
START = 'CAST("StartTime(ns)" AS BIGINT)'
END = 'CAST("EndTime(ns)" AS BIGINT)'

#: Per (pid, tid): the earliest time the thread recorded in python_trace (None if none), the latest.
ThreadTimes = Dict[Tuple[int, int], Tuple[Optional[int], int]]


def thread_times(run: Run) -> ThreadTimes:
    rows = run.execute(
        'SELECT "Process Id", "Thread Id", MIN(CASE WHEN s > 0 THEN s WHEN e > 0 THEN e END), '
        "MAX(CASE WHEN e > s THEN e ELSE s END) FROM "
        '(SELECT "Process Id", "Thread Id", %s AS s, %s AS e FROM "python_trace") AS stored '
        'GROUP BY "Process Id", "Thread Id"' % (START, END)
    )
    return {(int(p or 0), int(t or 0)): (None if lo is None else int(lo), int(hi or 0)) for p, t, lo, hi in rows}


def close_times(times: ThreadTimes) -> Dict[int, int]:
    """Per process, the time its calls still open at stop end at."""
    close: Dict[int, int] = {}
    for (pid, _), (_, last) in times.items():
        close[pid] = max(close.get(pid, 0), last)
    return close


def time_origin(run: Run, times: ThreadTimes) -> Optional[int]:
    """The earliest time recorded in the run, in ns since the epoch (None for an empty run)."""
    known = [lo for lo, _ in times.values() if lo is not None]
    first_event = run.execute('SELECT MIN("Timestamp(ns)") FROM "varnis_dump" WHERE "Timestamp(ns)" > 0').fetchone()[0]
    if first_event is not None:
        known.append(int(first_event))
    return min(known) if known else None


def calls_sql(close: Dict[int, int], stored: Sequence[str] = ()) -> str:
    """A subquery (alias `calls`) of every python_trace row: id (its rowid), pid, tid, func, s and e
    (the stored times as numbers), `until`: e, or for a call open at stop its process's close time
    (its own start when the process has none), and the `stored` columns as they are."""
    if close:
        at_close = "CASE pid %s ELSE s END" % " ".join("WHEN %d THEN %d" % kv for kv in sorted(close.items()))
    else:
        at_close = "s"
    kept = "".join(', "%s"' % c for c in stored)
    return (
        "(SELECT id, pid, tid, func, s, e, CASE WHEN e = 0 THEN %s ELSE e END AS until%s FROM "
        '(SELECT rowid AS id, "Process Id" AS pid, "Thread Id" AS tid, "FuncInfo" AS func, %s AS s, %s AS e%s '
        'FROM "python_trace") AS stored) AS calls' % (at_close, kept, START, END, kept)
    )


# What `tarvex run` puts between itself and the program: runpy's functions, frozen into the
# interpreter from CPython 3.11 on and a file of the standard library before, and the package's own
# _runner module. A FuncInfo of Python code ends in "(file:line)"; these GLOB patterns match the
# file part of those, and read the same on both engines (GLOB is case-sensitive on both).
RUN_WRAPPER_FILES = ("<frozen runpy>", "*/runpy.py", "*/tarvex/_runner.py")


def run_wrapper_sql(func: str) -> str:
    """SQL that is true when the FuncInfo ``func`` names a function of the wrappers `tarvex run`
    runs the program in (RUN_WRAPPER_FILES)."""
    return "(%s)" % " OR ".join("%s GLOB '* (%s:[0-9]*)'" % (func, f) for f in RUN_WRAPPER_FILES)


def thread_label(pid: int, tid: int) -> str:
    return "main thread %d" % tid if pid == tid else "thread %d" % tid
