"""Calls as a tree of call paths per thread, with the total time and number of calls of each path,
computed in SQL and cut to the heaviest paths (for the report's icicle).

A call's path is the functions of the calls around it on its thread, outermost first. Each call is
given a key for its path without ever building the path: sorted by time, a thread's call starts
and ends form a stack; a running count over them gives each call's depth, and then a running sum
gives, at each start, the sum of pseudo-random numbers drawn from (function, depth) for every
call open then, itself included. Equal paths have equal keys; different paths collide with a
chance of about 2**-52 per pair (less for stacks deeper than a thousand calls, whose sums need
more room). The key of a path's parent is its own less its last call's number, so the tree needs
no join of calls to their callers. Each pass is one sort of the thread's starts and ends.

Calls open at stop (end time 0) end at their process's latest recorded time, as in the summary;
returns without a recorded call (start time 0) carry no time and are left out. Equal start times
put the longer call outside; a call that ends at the instant another starts is not around it.
"""

from __future__ import annotations

from typing import Any, Dict, List, Tuple

__all__ = ["call_trees"]

_START = 'CAST(t."StartTime(ns)" AS BIGINT)'
_END = 'CAST(t."EndTime(ns)" AS BIGINT)'

# A prime below 2**31 and a second one for the low bits; see _draw.
_P1, _P2 = 2147483647, 2147483629


def _square(prime: int, mul: int, add: int) -> str:
    """SQL for a pseudo-random number below ``prime`` from the columns fid and depth: an affine
    map, then a square, both modulo the prime (no engine shares a hash function with the other)."""
    x = "((fid * %d + depth * %d + %d) %% %d)" % (mul, add, mul ^ add, prime)
    return "((%s * %s) %% %d)" % (x, x, prime)


def _draw(deepest: int) -> str:
    """SQL for the number drawn for a (function, depth): 31 random bits above as many as leave room
    for adding up ``deepest + 1`` of them within 62 bits."""
    low = max(0, 31 - (deepest + 1).bit_length())
    return "(%s * %d + %s %% %d)" % (
        _square(_P1, 2654435761, 40503),
        1 << low,
        _square(_P2, 2246822519, 97787),
        1 << low,
    )


# The functions each thread ran, with the latest time its rows hold: one read of the calls for the
# two small tables below.
_SEEN = """
CREATE TABLE {seen} AS
SELECT t."Process Id" AS pid, t."Thread Id" AS tid, t."FuncInfo" AS func,
    MAX(CASE WHEN {end} > {start} THEN {end} ELSE {start} END) AS latest
FROM "python_trace" AS t GROUP BY t."Process Id", t."Thread Id", t."FuncInfo"
"""

# Functions and threads as small numbers: the two passes below sort 20 million starts and ends
# for a run of 10 million calls, and a sort is several times faster on a narrow key than on one
# that holds a process id and a thread id beside the time.
_FUNCS = """
CREATE TABLE {funcs} AS
SELECT func, CAST(ROW_NUMBER() OVER (ORDER BY func) AS INTEGER) AS fid FROM (SELECT DISTINCT func FROM {seen}) AS d
"""

# Each thread's number, in (pid, tid) order, and its process's latest recorded time, where the
# calls open at stop end.
_THREADS = """
CREATE TABLE {threads} AS
SELECT pid, tid, CAST(ROW_NUMBER() OVER (ORDER BY pid, tid) AS INTEGER) AS th,
    MAX(latest) OVER (PARTITION BY pid) AS close
FROM (SELECT pid, tid, MAX(latest) AS latest FROM {seen} GROUP BY pid, tid) AS d
"""

# The calls with a start: open calls closed at their process's latest time, an end before the
# start taken as the start. Then their starts and ends in stack order: at one instant, ends of
# earlier calls, then starts (the longer first), then ends of calls that took no time. The depth
# is cast to BIGINT because a sum is a 128-bit integer on DuckDB, where arithmetic on it (the path
# key draws from it) is many times slower.
_DEPTHS = """
CREATE TABLE {depths} AS
WITH calls AS MATERIALIZED (
    SELECT h.th, f.fid, {start} AS s,
        CASE WHEN {end} = 0 THEN h.close WHEN {end} < {start} THEN {start} ELSE {end} END AS e
    FROM "python_trace" AS t JOIN {funcs} AS f ON f.func = t."FuncInfo"
        JOIN {threads} AS h ON h.pid = t."Process Id" AND h.tid = t."Thread Id"
    WHERE {start} > 0
),
ev AS (
    SELECT th, fid, s, e, s AS t, 1 AS kind, 1 AS step FROM calls
    UNION ALL
    SELECT th, fid, s, e, e, CASE WHEN e > s THEN 0 ELSE 2 END, -1 FROM calls
)
SELECT th, fid, s, e, CAST(depth AS BIGINT) AS depth FROM (
    SELECT th, fid, s, e, kind, SUM(step) OVER ({order}) - 1 AS depth FROM ev
) AS d WHERE kind = 1
"""

_ORDER = "PARTITION BY th ORDER BY t, kind, e DESC, fid ROWS UNBOUNDED PRECEDING"
# The same order for the path keys, as one sequence: every call adds its number at its start and
# takes it away at its end, so a thread's sums start at 0 whatever the threads before it added.
# DuckDB aggregates the keys of one sequence faster; it writes the depths of partitions faster.
_ORDER_ALL = "ORDER BY th, t, kind, e DESC, fid ROWS UNBOUNDED PRECEDING"

# Each path's calls and total time, and the earliest start on it (its thread's first call is the
# earliest of these), so that nothing but this small table is read again.
_NODES = """
CREATE TABLE {nodes} AS
WITH ev AS (
    SELECT th, fid, e, depth, {g} AS g, s AS t, 1 AS kind FROM {depths}
    UNION ALL
    SELECT th, fid, e, depth, -{g}, e, CASE WHEN e > s THEN 0 ELSE 2 END FROM {depths}
),
keyed AS (SELECT th, fid, e, depth, kind, t, g, CAST(SUM(g) OVER ({order}) AS BIGINT) AS h FROM ev),
grouped AS (
    SELECT th, depth, fid, h, MIN(h - g) AS p, SUM(e - t) AS total, COUNT(*) AS calls, MIN(t) AS first
    FROM keyed WHERE kind = 1 GROUP BY th, depth, fid, h
)
SELECT *, ROW_NUMBER() OVER (PARTITION BY th ORDER BY total DESC, depth, fid, h) AS rank FROM grouped
"""


def _id(depth: Any, key: Any) -> str:
    return "%d.%d" % (int(depth), int(key))


def call_trees(con: Any, max_nodes: int = 2000) -> List[Dict[str, Any]]:
    """Per thread with a call that has a start: ``{"pid", "tid", "first_ns", "nodes": [{"id",
    "parent", "name", "total_ns", "calls"}], "paths", "folded"}``, threads in (pid, tid) order;
    ``first_ns`` is the thread's earliest call.

    ``nodes`` are the ``max_nodes`` call paths of the thread with the most total time (a caller is
    never lighter than its callees, so every kept path's callers are kept), parents before their
    callees; the callees of a kept path that were not kept are added up in one node per caller,
    named ``(N more call paths)``. ``paths`` counts all paths of the thread, ``folded`` those
    added up.
    """
    parts = ("seen", "funcs", "threads", "depths", "nodes")
    names = {part: "%s.tarvex_call_%s" % (con.scratch, part) for part in parts}
    for table in names.values():
        con.execute("DROP TABLE IF EXISTS %s" % table)
    try:
        con.execute(_SEEN.format(start=_START, end=_END, **names))
        con.execute(_FUNCS.format(**names))
        con.execute(_THREADS.format(**names))
        con.execute(_DEPTHS.format(start=_START, end=_END, order=_ORDER, **names))
        deepest = con.execute("SELECT MAX(depth) FROM %s" % names["depths"]).fetchone()[0]
        con.execute(_NODES.format(order=_ORDER_ALL, g=_draw(int(deepest or 0)), **names))
        kept = con.execute(
            "SELECT n.th, n.depth, n.h, n.p, f.func, n.total, n.calls FROM {nodes} AS n "
            "JOIN {funcs} AS f ON f.fid = n.fid WHERE n.rank <= ? ORDER BY n.th, n.depth, n.rank".format(**names),
            (max_nodes,),
        ).fetchall()
        # The paths not kept, added up under their kept caller (depth -1: under the thread itself).
        folded = con.execute(
            "SELECT c.th, c.depth - 1, c.p, SUM(c.total), SUM(c.calls), COUNT(*) "
            "FROM {nodes} AS c LEFT JOIN {nodes} AS p ON p.th = c.th AND p.depth = c.depth - 1 "
            "AND p.h = c.p WHERE c.rank > ? AND (c.depth = 0 OR p.rank <= ?) "
            "GROUP BY c.th, c.depth, c.p ORDER BY c.th, c.depth, SUM(c.total) DESC, c.p".format(**names),
            (max_nodes, max_nodes),
        ).fetchall()
        threads: Dict[int, Dict[str, Any]] = {
            int(th): {"pid": int(pid), "tid": int(tid), "first_ns": int(first), "paths": int(paths)}
            for th, pid, tid, first, paths in con.execute(
                "SELECT n.th, h.pid, h.tid, n.first, n.paths FROM (SELECT th, MIN(first) AS first, COUNT(*) AS paths "
                "FROM {nodes} GROUP BY th) AS n JOIN {threads} AS h ON h.th = n.th".format(**names)
            ).fetchall()
        }
    finally:
        for table in names.values():
            con.execute("DROP TABLE IF EXISTS %s" % table)
    for thread in threads.values():
        thread.update(nodes=[], folded=0)
    for th, depth, key, parent_key, func, total, calls in kept:
        threads[int(th)]["nodes"].append(
            {
                "id": _id(depth, key),
                "parent": _id(int(depth) - 1, parent_key) if int(depth) > 0 else "",
                "name": func or "",
                "total_ns": int(total),
                "calls": int(calls),
            }
        )
    for th, depth, parent_key, total, calls, paths in folded:
        thread = threads[int(th)]
        parent = _id(depth, parent_key) if int(depth) >= 0 else ""
        thread["nodes"].append(
            {
                "id": "more:" + (parent or "top"),
                "parent": parent,
                "name": "(%d more call path%s)" % (int(paths), "" if int(paths) == 1 else "s"),
                "total_ns": int(total),
                "calls": int(calls),
            }
        )
        thread["folded"] += int(paths)
    return [threads[th] for th in sorted(threads)]
