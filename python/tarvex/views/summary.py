"""The summary view: where the time went per thread and process and per owner tag, the peak of each
process's live memory, owners, named tensors, watches.

Everything is computed by the engine: per function its calls, total time and self time, in one
query; the memory peak by the memory view's own queries; the other sections are aggregates of the
event table. Python only ranks what comes back (one row per function of each thread).

The functions that `tarvex run` wraps the program in (runpy's and its own _runner module's) are
left out of the calls: their time is the program's top-level code's, which is listed. Taking them
out of the stream of calls before anything is counted keeps the numbers whole: what they called
becomes outermost, and the self times of the calls listed still add up to the thread's time in them.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple

from tarvex.views.attr import attr_sql, decode, parse_attr
from tarvex.views.calls import (
    END,
    START,
    ThreadTimes,
    calls_sql,
    close_times,
    run_wrapper_sql,
    thread_times,
    time_origin,
)
from tarvex.views.memory import MemoryBlocks
from tarvex.views.memory import decode as memory_text
from tarvex.views.owner_scopes import owner_times
from tarvex.views.source import Run, row_counts

__all__ = ["summarize", "FunctionTimes", "FUNCTION_TIMES_SQL", "STEPS"]

#: What summarize() works through, in order: it names each as it begins it.
STEPS = (
    "function times",
    "memory peak",
    "events",
    "owner tags",
    "owners",
    "named tensors",
    "watches",
    "time per owner",
)

#: Per process, per function: its calls, total_ns and self_ns over the process's threads.
FunctionTimes = Dict[int, Dict[str, Dict[str, int]]]

# The calls the summary counts: not the wrappers of `tarvex run` (a FuncInfo of NULL is kept).
_COUNTED = "CASE WHEN %s THEN 0 ELSE 1 END = 1" % run_wrapper_sql("func")

# Per thread and function: calls, calls open at stop, total time (the outermost of nested calls of
# the same function only, so recursion does not count twice), self time, first start, last end.
#
# Self time: each call's start (+1) and end (-1) make one event stream per thread, ordered by time
# with ends before starts, outer calls' starts before inner ones' and inner calls' ends before
# outer ones'. The running sum is the depth after each event, and the interval until the next
# event belongs to the innermost open call: the latest start at that depth so far. A call's self
# time is the sum of its intervals, so it is never negative and a thread's self times add up to
# the time it spent in calls. Calls of no length take no part (they have no time to give or take).
# Total time: a call is the outermost of its function when no call of that function started before
# it still runs at its start. Calls and functions meet again by grouping, not by joins, which
# SQLite would run without an index.
FUNCTION_TIMES_SQL = """
WITH timed AS (
  SELECT id, pid, tid, func, s, CASE WHEN until < s THEN s ELSE until END AS finish,
         CASE WHEN e = 0 THEN 1 ELSE 0 END AS open
  FROM {calls} WHERE s > 0 AND {counted}
),
events AS (
  SELECT pid, tid, id, func, s AS t, 1 AS delta, finish AS other FROM timed WHERE finish > s
  UNION ALL
  SELECT pid, tid, id, NULL, finish AS t, -1 AS delta, s AS other FROM timed WHERE finish > s
),
walked AS (
  SELECT pid, tid, func, delta, ROW_NUMBER() OVER w AS seq, SUM(delta) OVER w AS depth, LEAD(t) OVER w - t AS span
  FROM events
  WINDOW w AS (PARTITION BY pid, tid ORDER BY t, delta, other DESC, CASE WHEN delta = 1 THEN -id ELSE id END
               ROWS UNBOUNDED PRECEDING)
),
owned AS (
  SELECT pid, tid, func, span,
         MAX(CASE WHEN delta = 1 THEN seq END)
           OVER (PARTITION BY pid, tid, depth ORDER BY seq ROWS UNBOUNDED PRECEDING) AS owner
  FROM walked
),
self_by_call AS (
  SELECT pid, tid, MAX(func) AS func, SUM(span) AS self FROM owned WHERE owner IS NOT NULL GROUP BY pid, tid, owner
),
by_func AS (
  SELECT pid, tid, func, COUNT(*) AS calls, SUM(open) AS open, SUM(total) AS total, MIN(s) AS first, MAX(finish) AS last
  FROM (SELECT pid, tid, func, open, s, finish,
               CASE WHEN MAX(finish) OVER (PARTITION BY pid, tid, func ORDER BY s, finish DESC, id DESC
                                           ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) > s
                    THEN 0 ELSE finish - s END AS total
        FROM timed) AS outermost
  GROUP BY pid, tid, func
)
SELECT pid, tid, func, SUM(calls), SUM(open), SUM(total), SUM(self), MIN(first), MAX(last)
FROM (SELECT pid, tid, func, calls, open, total, 0 AS self, first, last FROM by_func
      UNION ALL
      SELECT pid, tid, func, 0, 0, 0, self, NULL, NULL FROM self_by_call) AS parts
GROUP BY pid, tid, func
"""


# The same numbers on DuckDB, from the calls read once into a working table of numbers (_CodedCalls:
# each function a number, fid, and whether it is counted), so that its sorts move no text. The
# owner of an interval is found by its function directly: the last start's fid at that depth
# (only starts carry one), and self time is added up per function, not per call first.
DUCKDB_FUNCTION_TIMES_SQL = """
WITH timed AS MATERIALIZED (
  SELECT id, th, fid, s, CASE WHEN until < s THEN s ELSE until END AS finish,
         CAST(CASE WHEN e = 0 THEN 1 ELSE 0 END AS TINYINT) AS open
  FROM (SELECT id, th, fid, s, e, CASE WHEN e = 0 THEN {at_close} ELSE e END AS until
        FROM {calls} AS calls JOIN {threads} AS threads
        ON calls.pid IS NOT DISTINCT FROM threads.pid AND calls.tid IS NOT DISTINCT FROM threads.tid
        WHERE s > 0 AND counted = 1) AS calls
),
events AS (
  SELECT th, fid, s AS t, CAST(1 AS TINYINT) AS delta, finish AS other, -id AS tie FROM timed WHERE finish > s
  UNION ALL
  SELECT th, NULL, finish AS t, CAST(-1 AS TINYINT) AS delta, s AS other, id AS tie FROM timed WHERE finish > s
),
walked AS (
  SELECT th, fid, ROW_NUMBER() OVER w AS seq, CAST(SUM(delta) OVER w AS INTEGER) AS depth, LEAD(t) OVER w - t AS span
  FROM events
  WINDOW w AS (PARTITION BY th ORDER BY t, delta, other DESC, tie ROWS UNBOUNDED PRECEDING)
),
owned AS (
  SELECT th, span,
         LAST_VALUE(fid IGNORE NULLS) OVER (PARTITION BY th, depth ORDER BY seq ROWS UNBOUNDED PRECEDING) AS owner
  FROM walked
),
self_by_func AS (
  SELECT th, owner AS fid, SUM(span) AS self FROM owned WHERE owner IS NOT NULL GROUP BY th, owner
),
by_func AS (
  SELECT th, fid, COUNT(*) AS calls, SUM(open) AS open, SUM(total) AS total, MIN(s) AS first, MAX(finish) AS last
  FROM (SELECT th, fid, open, s, finish,
               CASE WHEN MAX(finish) OVER (PARTITION BY th, fid ORDER BY s, finish DESC, id DESC
                                           ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) > s
                    THEN 0 ELSE finish - s END AS total
        FROM timed) AS outermost
  GROUP BY th, fid
)
SELECT threads.pid, threads.tid, names.func, calls, open, total, COALESCE(self, 0), first, last
FROM by_func LEFT JOIN self_by_func USING (th, fid) JOIN {names} AS names USING (fid)
  JOIN {threads} AS threads USING (th)
"""


class _CodedCalls:
    """DuckDB: python_trace read once, on every processor, into working tables: the functions
    (func, fid, counted) and the calls as numbers (id, pid, tid, fid, counted, s, e), which the
    summary's three passes over the calls then read instead of the run's file."""

    def __init__(self, run: Run) -> None:
        self.run = run
        self.names = run.engine.scratch + ".tarvex_summary_functions"
        self.calls = run.engine.scratch + ".tarvex_summary_calls"
        self.threads = run.engine.scratch + ".tarvex_summary_threads"
        self.close()
        run.execute(
            "CREATE TABLE %s AS SELECT func, CAST(ROW_NUMBER() OVER () AS INTEGER) AS fid, "
            "CAST(CASE WHEN %s THEN 0 ELSE 1 END AS TINYINT) AS counted "
            'FROM (SELECT DISTINCT "FuncInfo" AS func FROM "python_trace") AS distinct_names'
            % (self.names, run_wrapper_sql("func"))
        )
        # The order of the rows is of no use here: not keeping it lets the scan run in parallel.
        run.execute(
            "SET preserve_insertion_order = false; "
            "CREATE TABLE %s AS SELECT stored.rowid AS id, \"Process Id\" AS pid, \"Thread Id\" AS tid, fid, counted, "
            "%s AS s, %s AS e FROM \"python_trace\" AS stored JOIN %s AS names "
            'ON stored."FuncInfo" IS NOT DISTINCT FROM names.func; RESET preserve_insertion_order'
            % (self.calls, START, END, self.names)
        )

        # Each thread a number too, for the sorts to carry.
        run.execute(
            "CREATE TABLE %s AS SELECT pid, tid, CAST(ROW_NUMBER() OVER () AS INTEGER) AS th "
            "FROM (SELECT DISTINCT pid, tid FROM %s) AS distinct_threads" % (self.threads, self.calls)
        )

    def close(self) -> None:
        for table in (self.calls, self.names, self.threads):
            self.run.execute("DROP TABLE IF EXISTS %s" % table)

    def thread_times(self) -> ThreadTimes:
        """As tarvex.views.calls.thread_times."""
        rows = self.run.execute(
            "SELECT pid, tid, MIN(CASE WHEN s > 0 THEN s WHEN e > 0 THEN e END), "
            "MAX(CASE WHEN e > s THEN e ELSE s END) FROM %s GROUP BY pid, tid" % self.calls
        )
        return {(int(p or 0), int(t or 0)): (None if lo is None else int(lo), int(hi or 0)) for p, t, lo, hi in rows}

    def unmatched(self) -> Any:
        return self.run.execute(
            "SELECT pid, tid, COUNT(*) FROM %s WHERE s = 0 AND counted = 1 GROUP BY pid, tid" % self.calls
        )

    def function_times(self, close: Dict[int, int]) -> Any:
        at_close = "CASE calls.pid %s ELSE s END" % " ".join("WHEN %d THEN %d" % kv for kv in sorted(close.items()))
        return self.run.execute(
            DUCKDB_FUNCTION_TIMES_SQL.format(
                at_close=at_close if close else "s", calls=self.calls, names=self.names, threads=self.threads
            )
        )


def _top(funcs: List[Dict[str, Any]], key: str, n: int) -> List[Dict[str, Any]]:
    return sorted(funcs, key=lambda f: (-f[key], -f["calls"], f["function"]))[:n]


def _thread(
    pid: int, tid: int, unmatched: int, funcs: List[Dict[str, Any]], spans: List[int], top: int
) -> Dict[str, Any]:
    return {
        "pid": pid,
        "tid": tid,
        "calls": sum(f["calls"] for f in funcs),
        "open": sum(f["open"] for f in funcs),
        "unmatched": unmatched,
        "first_ns": spans[0],
        "last_ns": spans[1],
        "functions": len(funcs),
        "by_total": _top(funcs, "total_ns", top),
        "by_self": _top(funcs, "self_ns", top),
    }


def _thread_calls(
    run: Run, times: ThreadTimes, top: int, per_process: Optional[FunctionTimes], coded: Optional[_CodedCalls]
) -> List[Dict[str, Any]]:
    """Per thread: call counts and the top functions by total (inclusive) and self time; with
    ``per_process``, every function's numbers added up over each process's threads go into it.

    Calls open at stop (end time 0) end at their process's close time. Returns without a recorded
    call (start time 0) are counted apart and carry no time.
    """
    if coded is not None:
        unmatched_rows, function_rows = coded.unmatched(), coded.function_times(close_times(times))
    else:
        calls = calls_sql(close_times(times))
        unmatched_rows = run.execute(
            "SELECT pid, tid, COUNT(*) FROM %s WHERE s = 0 AND %s GROUP BY pid, tid" % (calls, _COUNTED)
        )
        function_rows = run.execute(FUNCTION_TIMES_SQL.format(calls=calls, counted=_COUNTED))
    unmatched: Dict[Tuple[int, int], int] = {(p, t): int(n) for p, t, n in unmatched_rows}
    funcs: Dict[Tuple[int, int], List[Dict[str, Any]]] = {}
    spans: Dict[Tuple[int, int], List[int]] = {}
    for pid, tid, name, n, opened, total, self_ns, first, last in function_rows:
        key = (pid, tid)
        funcs.setdefault(key, []).append(
            {"function": name, "calls": int(n), "total_ns": int(total), "self_ns": int(self_ns), "open": int(opened)}
        )
        if per_process is not None:
            sums = per_process.setdefault(pid, {}).setdefault(name, {"calls": 0, "total_ns": 0, "self_ns": 0})
            sums["calls"] += int(n)
            sums["total_ns"] += int(total)
            sums["self_ns"] += int(self_ns)
        span = spans.setdefault(key, [int(first), int(last)])
        span[0], span[1] = min(span[0], int(first)), max(span[1], int(last))
    threads = [_thread(p, t, unmatched.pop((p, t), 0), funcs[p, t], spans[p, t], top) for p, t in funcs]
    # threads that only left returns without a call
    threads += [_thread(p, t, n, [], [0, 0], top) for (p, t), n in unmatched.items()]
    threads.sort(key=lambda t: (t["pid"], -t["calls"], t["tid"]))
    return threads


def _addr_info(run: Run, kind: str, top: int) -> Dict[str, Any]:
    reports, names = run.execute(
        'SELECT COUNT(*), COUNT(DISTINCT "Name") FROM "varnis_dump" '
        "WHERE \"Event\" = 'ADDR_INFO' AND \"Event Type\" = $kind",
        kind=kind,
    ).fetchone()
    rows = run.execute(
        'SELECT named.name, named.reports, named.addresses, last."Ptr" FROM '
        '(SELECT "Name" AS name, COUNT(*) AS reports, COUNT(DISTINCT "Ptr") AS addresses, MAX("ID") AS last_id '
        " FROM \"varnis_dump\" WHERE \"Event\" = 'ADDR_INFO' AND \"Event Type\" = $kind GROUP BY \"Name\" "
        " ORDER BY reports DESC, name NULLS FIRST LIMIT $top) AS named "
        'JOIN "varnis_dump" AS last ON last."ID" = named.last_id '
        "ORDER BY named.reports DESC, named.name NULLS FIRST",
        kind=kind,
        top=top,
    )
    return {
        "reports": int(reports),
        "names": int(names),
        "top": [{"name": n, "reports": int(c), "addresses": int(a), "last_ptr": p} for n, c, a, p in rows],
    }


def _watches(run: Run, top: int, dumps: int) -> Dict[str, Any]:
    ranges = run.execute(
        "SELECT COUNT(DISTINCT \"Ptr\") FROM \"varnis_dump\" WHERE \"Event\" = 'WATCH' AND \"Event Type\" = 'ADD'"
    ).fetchone()[0]
    # The first watch of each address, in the order they were first watched; the dumps of that
    # address, and the function the last one names.
    rows = run.execute(
        """
        WITH adds AS (
          SELECT "Ptr" AS ptr, COUNT(*) AS watched, MIN("ID") AS first_id FROM "varnis_dump"
          WHERE "Event" = 'WATCH' AND "Event Type" = 'ADD' GROUP BY "Ptr" ORDER BY first_id LIMIT $top
        ),
        dumped AS (
          SELECT "Ptr" AS ptr, COUNT(*) AS dumps, MAX("ID") AS last_id,
                 SUM(CASE WHEN "Event Type" = 'INITIAL' THEN 1 ELSE 0 END) AS initial,
                 SUM(CASE WHEN "Event Type" = 'CHANGED' THEN 1 ELSE 0 END) AS changed
          FROM "varnis_dump" WHERE "Event" = 'DUMP' GROUP BY "Ptr"
        )
        SELECT adds.ptr, watch."Name", watch."Process Id", %s, %s, %s, adds.watched,
               (SELECT COUNT(*) FROM "varnis_dump" AS removal
                WHERE removal."Event" = 'WATCH' AND removal."Event Type" = 'REMOVE'
                  AND removal."Ptr" = adds.ptr AND removal."ID" > adds.first_id),
               COALESCE(dumped.initial, 0), COALESCE(dumped.changed, 0), COALESCE(dumped.dumps, 0), %s
        FROM adds
        JOIN "varnis_dump" AS watch ON watch."ID" = adds.first_id
        LEFT JOIN dumped ON dumped.ptr = adds.ptr
        LEFT JOIN "varnis_dump" AS last ON last."ID" = dumped.last_id
        ORDER BY adds.first_id
        """
        % (
            attr_sql("size", 'watch."Attr"'),
            attr_sql("dump_nums", 'watch."Attr"'),
            attr_sql("error", 'watch."Attr"'),
            attr_sql("caller", 'last."Attr"'),
        ),
        top=top,
    )
    listed = []
    for ptr, name, pid, size, limit, error, watched, removed, initial, changed, count, caller in rows:
        listed.append(
            {
                "name": name,
                "ptr": ptr,
                "pid": pid,
                "size": decode(size) or "",
                "dump_nums": decode(limit) or "",
                "error": decode(error) or "",
                "watched": int(watched),
                "removed": int(removed),
                "initial": int(initial),
                "changed": int(changed),
                "dumps": int(count),
                "last_caller": decode(caller) or "",
            }
        )
    return {"ranges": int(ranges), "dumps": dumps, "top": listed}


def _owner_context(run: Run, top: int) -> Dict[str, Any]:
    """Events per owner-tag text of the thread that recorded them (the Attr key "owner")."""
    counts: Dict[str, Dict[str, int]] = {}
    rows = run.execute(
        'SELECT owner, "Event", COUNT(*), MIN("ID") AS first_id FROM '
        '(SELECT "ID", "Event", %s AS owner FROM "varnis_dump" WHERE instr("Attr", \'owner:\') > 0) AS tagged '
        "WHERE owner <> '' GROUP BY owner, \"Event\" ORDER BY first_id" % attr_sql("owner")
    )
    for owner, event, n, _ in rows:
        per = counts.setdefault(decode(owner), {})
        per[event] = per.get(event, 0) + int(n)
    ranked = sorted(counts.items(), key=lambda kv: (-sum(kv[1].values()), kv[0]))[:top]
    return {
        "owners": len(counts),
        "top": [{"owner": o, "events": sum(c.values()), "by_event": c} for o, c in ranked],
    }


def _first_times(run: Run, times: ThreadTimes) -> Dict[int, int]:
    """Per process, the earliest time it recorded: a call's start or end, or an event."""
    first: Dict[int, int] = {}
    for (pid, _), (lo, _) in times.items():
        if lo is not None:
            first[pid] = min(first.get(pid, lo), lo)
    for pid, lo in run.execute(
        'SELECT "Process Id", MIN("Timestamp(ns)") FROM "varnis_dump" WHERE "Timestamp(ns)" > 0 GROUP BY "Process Id"'
    ):
        if pid is not None:
            first[int(pid)] = min(first.get(int(pid), int(lo)), int(lo))
    return first


def _memory_peaks(run: Run, first: Dict[int, int]) -> List[Dict[str, Any]]:
    """Per process with memory rows: the peak of its live bytes, when, and the owner that held the
    most then, as the memory view finds them (the earliest of equal peaks)."""
    has_rows = run.execute(
        "SELECT 1 FROM \"varnis_dump\" WHERE \"Event\" IN ('MALLOC', 'FREE') LIMIT 1"
    ).fetchone()
    if not has_rows:
        return []
    out = []
    with MemoryBlocks(run.engine) as blocks:
        for pid, (start, last, events) in sorted(blocks.spans().items()):
            # One part of time: its highest instant is the process's peak.
            ((_, seq, peak_ts, _, peak),) = blocks.timeline(pid, start, last, 1)
            owner = None
            if peak > 0:
                ((text, size, count),) = blocks.live_by(pid, seq, "owner", 1)
                owner = {
                    "owner": memory_text(text),
                    "bytes": int(size),
                    "blocks": int(count),
                    "share": round(int(size) / peak, 6),
                }
            began = min(first.get(pid, start), start)
            out.append(
                {
                    "pid": pid,
                    "events": events,
                    "peak_bytes": peak,
                    "peak_time_ns": peak_ts,
                    "process_first_ns": began,
                    "peak_after_ns": peak_ts - began,
                    "top_owner": owner,
                }
            )
    return out


def _ranges(numbers: List[int]) -> List[List[int]]:
    """Consecutive runs of sorted numbers, as [first, last] pairs."""
    out: List[List[int]] = []
    for n in numbers:
        if out and n == out[-1][1] + 1:
            out[-1][1] = n
        else:
            out.append([n, n])
    return out


def _steps(run: Run) -> List[Dict[str, Any]]:
    """Per process: how many steps it ended, and the steps whose calls were recorded (None when its
    STEP rows do not say)."""
    rows = run.execute(
        'SELECT "Process Id", "Name", %s FROM "varnis_dump" WHERE "Event" = \'STEP\' AND "Event Type" = \'END\' '
        'ORDER BY "Process Id", "ID"' % attr_sql("calls")
    ).fetchall()
    out: Dict[int, Dict[str, Any]] = {}
    recorded: Dict[int, List[int]] = {}
    for pid, name, calls in rows:
        entry = out.setdefault(int(pid), {"pid": int(pid), "steps": 0, "calls_in": None})
        entry["steps"] += 1
        if calls is not None:
            entry["calls_in"] = []
            if decode(calls) == "1" and str(name).isdigit():
                recorded.setdefault(int(pid), []).append(int(name))
    for pid, numbers in recorded.items():
        out[pid]["calls_in"] = _ranges(sorted(numbers))
    return list(out.values())


def _disk_limits(run: Run, first: Optional[int]) -> List[Dict[str, Any]]:
    """The steps at which the run reached its disk limit (TRACE DISK_LIMIT rows): what stopped then
    ("calls" or "all"), the limit and the bytes in use, and when (ns after the run's first record)."""
    rows = run.execute(
        'SELECT "Timestamp(ns)", "Process Id", "Attr" FROM "varnis_dump" '
        "WHERE \"Event\" = 'TRACE' AND \"Event Type\" = 'DISK_LIMIT' ORDER BY \"ID\""
    ).fetchall()
    limits = []
    for ts, pid, attr in rows:
        values = parse_attr(attr)
        limits.append(
            {
                "pid": int(pid or 0),
                "at_ns": int(ts or 0) - first if first is not None and ts else None,
                "stopped": values.get("stopped", ""),
                "max_disk": int(values.get("max_disk", 0) or 0),
                "used": int(values.get("used", 0) or 0),
            }
        )
    return limits


def summarize(
    run: Run,
    top: int = 10,
    step: Optional[Callable[[str], None]] = None,
    functions: Optional[FunctionTimes] = None,
) -> Dict[str, Any]:
    """One run's summary as plain data (times in ns), as `tarvex summary --json` prints it.

    ``step``, when given, is called with the name of each of STEPS as its work begins; into
    ``functions``, when given, go the calls, total and self time of every function per process
    (over its threads), which the side-by-side view of ranks compares.
    """
    begin = step or (lambda name: None)
    begin(STEPS[0])
    if run.engine.name == "duckdb":
        coded = _CodedCalls(run)
        try:
            times = coded.thread_times()
            threads = _thread_calls(run, times, top, functions, coded)
        finally:
            coded.close()
    else:
        times = thread_times(run)
        threads = _thread_calls(run, times, top, functions, None)
    begin(STEPS[1])
    memory = _memory_peaks(run, _first_times(run, times))
    begin(STEPS[2])
    events = {
        k: int(v)
        for k, v in run.execute(
            'SELECT "Event", COUNT(*) FROM "varnis_dump" GROUP BY "Event" ORDER BY "Event" NULLS FIRST'
        ).fetchall()
    }
    processes: Dict[int, Dict[str, Any]] = {}
    for t in threads:
        p = processes.setdefault(t["pid"], {"pid": t["pid"], "calls": 0, "threads": []})
        p["calls"] += t["calls"]
        p["threads"].append(t)
    begin(STEPS[3])
    owner_tags = _owner_context(run, top)
    begin(STEPS[4])
    owners = _addr_info(run, "OWNER", top)
    begin(STEPS[5])
    tensors = _addr_info(run, "TENSOR_NAME", top)
    begin(STEPS[6])
    watches = _watches(run, top, events.get("DUMP", 0))
    begin(STEPS[7])
    scoped = owner_times(run, times, top) if events.get("SCOPE") else []
    return {
        "run": run.given,
        "database": run.db_path,
        "python_trace_rows": row_counts(run)[0],
        "varnis_dump_events": events,
        "processes": list(processes.values()),
        "owner_tags": owner_tags,
        "owners": owners,
        "tensors": tensors,
        "watches": watches,
        "memory": memory,
        "owner_times": scoped,
        "steps": _steps(run) if events.get("STEP") else [],
        "disk_limit": _disk_limits(run, time_origin(run, times)) if events.get("TRACE") else [],
    }
