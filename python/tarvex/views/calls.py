"""Calls as a tree of call paths per thread, with the total time and number of calls of each path,
computed in SQL and cut to the heaviest paths (for the report's icicle).

A call's path is the functions of the calls around it on its thread, outermost first. Each call is
given a key for its path without ever building the path: sorted by time, a thread's call starts
and ends form a stack, and running sums over them give, at each start, the call's depth and two
sums of pseudo-random numbers drawn from (function, depth) for every call open then, itself
included. Equal paths have equal keys; different paths collide with a chance of about 2**-60 per
pair. The key of a path's parent is its own less its last call's numbers, so the tree needs no
join of calls to their callers.

Calls open at stop (end time 0) end at their process's latest recorded time, as in the summary;
returns without a recorded call (start time 0) carry no time and are left out. Equal start times
put the longer call outside; a call that ends at the instant another starts is not around it.
"""

from __future__ import annotations

from typing import Any, Dict, List, Tuple

__all__ = ["call_trees"]

_START = 'CAST(t."StartTime(ns)" AS BIGINT)'
_END = 'CAST(t."EndTime(ns)" AS BIGINT)'

# Two primes below 2**31: a number drawn for a (function, depth) is below them, and a sum over a
# stack of any plausible depth stays far inside 64 bits.
_P1, _P2 = 2147483647, 2147483629


def _draw(prime: int, mul: int, add: int) -> str:
    """SQL for a pseudo-random number below ``prime`` from the columns fid and depth: an affine
    map, then a square, both modulo the prime (no engine shares a hash function with the other)."""
    x = "((fid * %d + depth * %d + %d) %% %d)" % (mul, add, mul ^ add, prime)
    return "((%s * %s) %% %d)" % (x, x, prime)


_G1 = _draw(_P1, 2654435761, 40503)
_G2 = _draw(_P2, 2246822519, 97787)

_FUNCS = """
CREATE TEMP TABLE {funcs} AS
SELECT func, ROW_NUMBER() OVER (ORDER BY func) AS fid FROM (SELECT DISTINCT "FuncInfo" AS func FROM "python_trace") AS d
"""

# Every row once, its function as a number.
_ROWS = """
CREATE TEMP TABLE {rows} AS
SELECT t."Process Id" AS pid, t."Thread Id" AS tid, f.fid, {start} AS s, {end} AS e
FROM "python_trace" AS t JOIN {funcs} AS f ON f.func = t."FuncInfo"
"""

# The calls with a start: open calls closed at their process's latest time, an end before the
# start taken as the start. Then their starts and ends in stack order: at one instant, ends of
# earlier calls, then starts (the longer first), then ends of calls that took no time.
_DEPTHS = """
CREATE TEMP TABLE {depths} AS
WITH closes AS (SELECT pid, MAX(CASE WHEN e > s THEN e ELSE s END) AS close FROM {rows} GROUP BY pid),
calls AS (
    SELECT r.pid, r.tid, r.fid, r.s, CASE WHEN r.e = 0 THEN c.close WHEN r.e < r.s THEN r.s ELSE r.e END AS e
    FROM {rows} AS r JOIN closes AS c ON c.pid = r.pid WHERE r.s > 0
),
ev AS (
    SELECT pid, tid, fid, s, e, s AS t, 1 AS kind, 1 AS step FROM calls
    UNION ALL
    SELECT pid, tid, fid, s, e, e, CASE WHEN e > s THEN 0 ELSE 2 END, -1 FROM calls
)
SELECT pid, tid, fid, s, e, depth FROM (
    SELECT pid, tid, fid, s, e, kind, SUM(step) OVER ({order}) - 1 AS depth FROM ev
) AS d WHERE kind = 1
"""

_ORDER = "PARTITION BY pid, tid ORDER BY t, kind, e DESC, fid ROWS UNBOUNDED PRECEDING"

_NODES = """
CREATE TEMP TABLE {nodes} AS
WITH drawn AS (SELECT pid, tid, fid, s, e, depth, {g1} AS g1, {g2} AS g2 FROM {depths}),
ev AS (
    SELECT pid, tid, fid, s, e, depth, g1, g2, s AS t, 1 AS kind, 1 AS step FROM drawn
    UNION ALL
    SELECT pid, tid, fid, s, e, depth, g1, g2, e, CASE WHEN e > s THEN 0 ELSE 2 END, -1 FROM drawn
),
keyed AS (
    SELECT pid, tid, fid, s, e, depth, kind, g1, g2,
        SUM(step * g1) OVER ({order}) AS h1, SUM(step * g2) OVER ({order}) AS h2
    FROM ev
),
grouped AS (
    SELECT pid, tid, depth, fid, h1, h2, MIN(h1 - g1) AS p1, MIN(h2 - g2) AS p2,
        SUM(e - s) AS total, COUNT(*) AS calls
    FROM keyed WHERE kind = 1 GROUP BY pid, tid, depth, fid, h1, h2
)
SELECT *, ROW_NUMBER() OVER (PARTITION BY pid, tid ORDER BY total DESC, depth, fid, h1, h2) AS rank FROM grouped
"""


def _id(depth: Any, h1: Any, h2: Any) -> str:
    return "%d.%d.%d" % (int(depth), int(h1), int(h2))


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
    names = {
        "funcs": "tarvex_call_funcs",
        "rows": "tarvex_call_rows",
        "depths": "tarvex_call_depths",
        "nodes": "tarvex_call_nodes",
    }
    for table in names.values():
        con.execute("DROP TABLE IF EXISTS temp.%s" % table)
    try:
        con.execute(_FUNCS.format(**names))
        con.execute(_ROWS.format(start=_START, end=_END, **names))
        con.execute(_DEPTHS.format(order=_ORDER, **names))
        con.execute(_NODES.format(order=_ORDER, g1=_G1, g2=_G2, **names))
        kept = con.execute(
            "SELECT n.pid, n.tid, n.depth, n.h1, n.h2, n.p1, n.p2, f.func, n.total, n.calls FROM {nodes} AS n "
            "JOIN {funcs} AS f ON f.fid = n.fid WHERE n.rank <= ? ORDER BY n.pid, n.tid, n.depth, n.rank".format(
                **names
            ),
            (max_nodes,),
        ).fetchall()
        # The paths not kept, added up under their kept caller (depth -1: under the thread itself).
        folded = con.execute(
            "SELECT c.pid, c.tid, c.depth - 1, c.p1, c.p2, SUM(c.total), SUM(c.calls), COUNT(*) "
            "FROM {nodes} AS c LEFT JOIN {nodes} AS p ON p.pid = c.pid AND p.tid = c.tid AND p.depth = c.depth - 1 "
            "AND p.h1 = c.p1 AND p.h2 = c.p2 WHERE c.rank > ? AND (c.depth = 0 OR p.rank <= ?) "
            "GROUP BY c.pid, c.tid, c.depth, c.p1, c.p2 ORDER BY c.pid, c.tid, c.depth, SUM(c.total) DESC, c.p1, c.p2".format(
                **names
            ),
            (max_nodes, max_nodes),
        ).fetchall()
        threads: Dict[Tuple[int, int], Dict[str, Any]] = {
            (int(pid), int(tid)): {"pid": int(pid), "tid": int(tid), "first_ns": int(first), "paths": int(paths)}
            for pid, tid, first, paths in con.execute(
                "SELECT d.pid, d.tid, d.first, n.paths FROM (SELECT pid, tid, MIN(s) AS first FROM {depths} "
                "GROUP BY pid, tid) AS d JOIN (SELECT pid, tid, COUNT(*) AS paths FROM {nodes} GROUP BY pid, tid) "
                "AS n ON n.pid = d.pid AND n.tid = d.tid".format(**names)
            ).fetchall()
        }
    finally:
        for table in names.values():
            con.execute("DROP TABLE IF EXISTS temp.%s" % table)
    for thread in threads.values():
        thread.update(nodes=[], folded=0)
    for pid, tid, depth, h1, h2, p1, p2, func, total, calls in kept:
        threads[(int(pid), int(tid))]["nodes"].append(
            {
                "id": _id(depth, h1, h2),
                "parent": _id(int(depth) - 1, p1, p2) if int(depth) > 0 else "",
                "name": func or "",
                "total_ns": int(total),
                "calls": int(calls),
            }
        )
    for pid, tid, depth, p1, p2, total, calls, paths in folded:
        thread = threads[(int(pid), int(tid))]
        parent = _id(depth, p1, p2) if int(depth) >= 0 else ""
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
    return [threads[key] for key in sorted(threads)]
