"""Owner scopes: the spans in which a thread held each owner tag, and the time per owner.

The service writes a "varnis_dump" row `SCOPE` `ENTER` or `EXIT` (Name the tag) each time a thread's
tags change while tracing, with the thread's tags after the change in the Attr key `owner`.

A tag is held on a thread from the moment the running count of its ENTERs less its EXITs there turns
positive until it is back at zero, so an entry while the tag is already held adds no time of its
own. A tag held when tracing began leaves an EXIT first: it is held from the thread's first recorded
time. One still held when the run ends is held until the thread's last recorded time (its last call
or event).

Self time: between two SCOPE rows of a thread its innermost tag (the last one it added and still
holds) stays the same. After an ENTER it is the tag entered; after an EXIT it is the last tag of the
row's `owner` text, found by matching that text's end against the tags the thread's rows name (the
longest match, as a tag may hold '@'). Before the thread's first SCOPE row it is the tag that row
leaves (an EXIT) or the one below the tag it enters.

Everything is computed by the engine, in SQL that reads the same on SQLite and DuckDB.
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, List, Tuple

from tarvex.views.attr import attr_sql
from tarvex.views.calls import ThreadTimes
from tarvex.views.source import Run

__all__ = ["scope_threads", "thread_bounds_sql", "spans_sql", "owner_times"]


def _encoded(column: str) -> str:
    """SQL for a text as the service percent-encodes it in an Attr value (the bytes a sanitised tag
    can hold that need it)."""
    out = column
    for ch in "%,:{}":
        out = "replace(%s, '%s', '%%%02X')" % (out, ch, ord(ch))
    return out


# The SCOPE rows, with the delta each makes to its tag's count on its thread.
_SCOPE = (
    'SELECT "ID" AS id, "Process Id" AS pid, "Thread Id" AS tid, "Name" AS tag, "Timestamp(ns)" AS t, '
    "CASE WHEN \"Event Type\" = 'ENTER' THEN 1 ELSE -1 END AS delta, %s AS owner "
    "FROM \"varnis_dump\" WHERE \"Event\" = 'SCOPE' AND \"Event Type\" IN ('ENTER', 'EXIT') "
    'AND "Timestamp(ns)" > 0' % attr_sql("owner")
)


def scope_threads(run: Run) -> List[Tuple[int, int]]:
    """The threads that left SCOPE rows."""
    rows = run.execute(
        'SELECT DISTINCT "Process Id", "Thread Id" FROM "varnis_dump" WHERE "Event" = \'SCOPE\' '
        'AND "Timestamp(ns)" > 0'
    )
    return sorted((int(p or 0), int(t or 0)) for p, t in rows)


def thread_bounds_sql(times: ThreadTimes, threads: Iterable[Tuple[int, int]]) -> str:
    """A subquery (alias `bounds`: pid, tid, lo, hi) of the first and last time each of `threads`
    recorded, in either table; `times` gives those of python_trace."""

    def per_thread(index: int) -> str:
        known = [(k, v[index]) for k, v in sorted(times.items()) if k in wanted and v[index] is not None]
        if not known:
            return "NULL"
        return "CASE %s END" % " ".join("WHEN pid = %d AND tid = %d THEN %d" % (p, t, v) for (p, t), v in known)

    wanted = set(threads)
    lo, hi = per_thread(0), per_thread(1)
    return (
        "(SELECT pid, tid, CASE WHEN py_lo IS NOT NULL AND py_lo < lo THEN py_lo ELSE lo END AS lo, "
        "CASE WHEN py_hi IS NOT NULL AND py_hi > hi THEN py_hi ELSE hi END AS hi FROM "
        "(SELECT pid, tid, lo, hi, %s AS py_lo, %s AS py_hi FROM "
        '(SELECT "Process Id" AS pid, "Thread Id" AS tid, MIN("Timestamp(ns)") AS lo, MAX("Timestamp(ns)") AS hi '
        'FROM "varnis_dump" WHERE "Timestamp(ns)" > 0 GROUP BY "Process Id", "Thread Id") AS dumped) AS both_tables'
        ") AS bounds" % (lo, hi)
    )


# Per thread and tag: each span the tag was held (start, finish, and whether the run ended inside
# it). `edges` are the moments the count leaves zero (opens = 1) and comes back to it; they
# alternate, so the next edge after an opening one closes it.
_SPANS = """
WITH scope AS ({scope}),
walked AS (
  SELECT pid, tid, tag, id, t, delta,
         SUM(delta) OVER (PARTITION BY pid, tid, tag ORDER BY t, id ROWS UNBOUNDED PRECEDING) AS depth
  FROM scope
),
levels AS (
  SELECT pid, tid, tag, id, t, delta, depth, MIN(depth) OVER (PARTITION BY pid, tid, tag) AS low FROM walked
),
depths AS (
  SELECT pid, tid, tag, id, t, CASE WHEN low < 0 THEN -low ELSE 0 END AS held_before, depth - delta AS prior, depth
  FROM levels
),
edges AS (
  SELECT pid, tid, tag, 1 AS phase, t, id, 1 AS opens FROM depths
  WHERE held_before + prior = 0 AND held_before + depth > 0
  UNION ALL
  SELECT pid, tid, tag, 1, t, id, 0 FROM depths WHERE held_before + prior > 0 AND held_before + depth = 0
  UNION ALL
  SELECT DISTINCT pid, tid, tag, 0, NULL, NULL, 1 FROM depths WHERE held_before > 0
),
paired AS (
  SELECT pid, tid, tag, opens, t, LEAD(t) OVER (PARTITION BY pid, tid, tag ORDER BY phase, t, id) AS until FROM edges
)
SELECT paired.pid, paired.tid, paired.tag, COALESCE(paired.t, bounds.lo) AS start,
       COALESCE(paired.until, bounds.hi) AS finish, CASE WHEN paired.until IS NULL THEN 1 ELSE 0 END AS open
FROM paired JOIN {bounds} ON bounds.pid = paired.pid AND bounds.tid = paired.tid
WHERE paired.opens = 1
"""

# Per process and tag: the time its thread had it innermost, summed over threads.
_SELF = """
WITH scope AS ({scope}),
ordered AS (
  SELECT pid, tid, tag, delta, t, owner, {encoded} AS encoded,
         ROW_NUMBER() OVER (PARTITION BY pid, tid ORDER BY t, id) AS seq,
         LEAD(t) OVER (PARTITION BY pid, tid ORDER BY t, id) AS next_t
  FROM scope
),
held AS (
  SELECT pid, tid, seq, t AS since, next_t AS until,
         CASE WHEN delta = 1 THEN tag END AS known, CASE WHEN delta = -1 THEN owner END AS text
  FROM ordered
  UNION ALL
  SELECT pid, tid, 0, NULL, t, CASE WHEN delta = -1 THEN tag END,
         CASE WHEN delta = 1 AND length(owner) > length(encoded) + 1
              THEN substr(owner, 1, length(owner) - length(encoded) - 1) END
  FROM ordered WHERE seq = 1
),
candidates AS (SELECT DISTINCT pid, tid, tag, encoded FROM ordered),
matched AS (
  SELECT held.pid, held.tid, held.seq, held.since, held.until, candidates.tag,
         ROW_NUMBER() OVER (PARTITION BY held.pid, held.tid, held.seq ORDER BY length(candidates.encoded) DESC) AS pick
  FROM held JOIN candidates ON candidates.pid = held.pid AND candidates.tid = held.tid
  WHERE held.known IS NULL AND held.text IS NOT NULL AND length(held.text) > length(candidates.encoded)
    AND substr(held.text, length(held.text) - length(candidates.encoded)) = '@' || candidates.encoded
),
innermost AS (
  SELECT pid, tid, since, until, known AS tag FROM held WHERE known IS NOT NULL
  UNION ALL
  SELECT pid, tid, since, until, tag FROM matched WHERE pick = 1
)
SELECT innermost.pid, innermost.tag,
       SUM(COALESCE(innermost.until, bounds.hi) - COALESCE(innermost.since, bounds.lo)) AS self
FROM innermost JOIN {bounds} ON bounds.pid = innermost.pid AND bounds.tid = innermost.tid
GROUP BY innermost.pid, innermost.tag
"""


def spans_sql(times: ThreadTimes, threads: Iterable[Tuple[int, int]]) -> str:
    """A query of every span a thread held an owner tag: pid, tid, tag, start, finish, open (1 when
    the run ended inside it)."""
    return _SPANS.format(scope=_SCOPE, bounds=thread_bounds_sql(times, threads))


def owner_times(run: Run, times: ThreadTimes, top: int) -> List[Dict[str, Any]]:
    """Per process with SCOPE rows: its owner tags, each with its total and self time (ns), calls
    (ENTERs), threads and spans still open at the end, largest total first; at most `top` of them,
    with the number there are."""
    threads = scope_threads(run)
    if not threads:
        return []
    owners: Dict[Tuple[int, Any], Dict[str, Any]] = {}
    for pid, tag, total, held_threads, still_open in run.execute(
        "SELECT pid, tag, SUM(finish - start), COUNT(DISTINCT tid), SUM(open) FROM (%s) AS spans GROUP BY pid, tag"
        % spans_sql(times, threads)
    ):
        owners[int(pid), tag] = {
            "owner": tag,
            "total_ns": int(total),
            "self_ns": 0,
            "calls": 0,
            "threads": int(held_threads),
            "open": int(still_open),
        }
    for pid, tag, entered in run.execute(
        "SELECT pid, tag, SUM(CASE WHEN delta = 1 THEN 1 ELSE 0 END) FROM (%s) AS scope GROUP BY pid, tag" % _SCOPE
    ):
        if (int(pid), tag) in owners:
            owners[int(pid), tag]["calls"] = int(entered)
    bounds = thread_bounds_sql(times, threads)
    for pid, tag, self_ns in run.execute(_SELF.format(scope=_SCOPE, encoded=_encoded("tag"), bounds=bounds)):
        if (int(pid), tag) in owners:
            owners[int(pid), tag]["self_ns"] = int(self_ns)
    per_process: Dict[int, List[Dict[str, Any]]] = {}
    for (pid, _), owner in owners.items():
        per_process.setdefault(pid, []).append(owner)
    out = []
    for pid in sorted(per_process):
        ranked = sorted(per_process[pid], key=lambda o: (-o["total_ns"], -o["self_ns"], o["owner"] or ""))
        out.append({"pid": pid, "owners": len(ranked), "top": ranked[:top]})
    return out
