"""Memory answers from the MALLOC and FREE rows: the peak of live bytes per process, who held it, what
was allocated where, what was never given back, and live bytes over time.

Everything is a query on the run's engine (tarvex.views.engines: SQLite, or DuckDB reading the file
through its SQLite scanner; the SQL is the same). Python only ever holds results of bounded size: groups cut to
``top``, a timeline of ``buckets`` points, and a handful of numbers per process.

How rows become blocks: the events of a process are put in (time, ID) order, and each MALLOC is
paired with the next event on the same address in the same pool. A block lives from its MALLOC up
to, not including, that event: its FREE, or a MALLOC at the same address (the service replaces a
block whose release it did not see, and does the same). Time and not ID orders the events because
each thread's events reach the table in batches: a block freed on another thread may be written
before its MALLOC, but its FREE is stamped after the allocator handed it out. A FREE that follows
no MALLOC (a block from before capture began) changes no live total and is counted apart. Live
bytes at an event are the sizes of the blocks live after it, so what is listed as live at the peak
adds up to the peak exactly.
"""

from __future__ import annotations

import heapq
import urllib.parse
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from tarvex.views.sql import attr_key, attr_text, hex_address, int_div

__all__ = ["memory_view", "MemoryBlocks", "decode", "OTHER_OWNERS", "NO_OWNER"]

# Owners drawn in the timeline before the rest are added up in one band under this key (owner
# tags always start with '@', so it never names a real owner).
TIMELINE_OWNERS = 24
OTHER_OWNERS = "other owners"
# How memory that no owner tag covered is shown.
NO_OWNER = "(no owner tag)"

# The memory rows with the Attr keys they need. The prepared Attr is made once per row (without
# MATERIALIZED, SQLite would make it again for every use of it).
_EVENTS = """
kv AS MATERIALIZED (
    SELECT "ID" AS id, "Process Id" AS pid, "Event Type" AS pool, "Ptr" AS ptr, "Timestamp(ns)" AS ts,
        "Event" AS event, {prepared} AS kv
    FROM "varnis_dump" WHERE "Event" IN ('MALLOC', 'FREE')
),
ev AS (SELECT id, pid, pool, ptr, ts, event, {size} AS size, {owner} AS owner, {caller} AS caller FROM kv)
""".format(
    prepared=attr_text(),
    size="CAST(NULLIF(%s, '') AS BIGINT)" % attr_key("size", "kv"),
    owner="COALESCE(%s, '')" % attr_key("owner", "kv"),
    caller="COALESCE(%s, '')" % attr_key("caller", "kv"),
)

# One row per MALLOC (kind 'M') with the position, time and ID of the event that ended its block
# (NULL while live at the end), and one per FREE that followed no MALLOC (kind 'U').
_BLOCKS = """
CREATE TABLE {table} AS
WITH {events},
ordered AS (
    SELECT *, ROW_NUMBER() OVER (PARTITION BY pid ORDER BY ts, id) AS seq FROM ev
),
paired AS (
    SELECT *,
        LAG(event) OVER (PARTITION BY pid, pool, ptr ORDER BY seq) AS before,
        LEAD(seq) OVER (PARTITION BY pid, pool, ptr ORDER BY seq) AS e_seq,
        LEAD(ts) OVER (PARTITION BY pid, pool, ptr ORDER BY seq) AS e_ts,
        LEAD(id) OVER (PARTITION BY pid, pool, ptr ORDER BY seq) AS e_id
    FROM ordered
)
SELECT CASE WHEN event = 'MALLOC' THEN 'M' ELSE 'U' END AS kind, pid, pool, ptr,
    seq AS a_seq, ts AS a_ts, id AS a_id, COALESCE(size, 0) AS size, owner, caller,
    CASE WHEN event = 'MALLOC' THEN e_seq END AS e_seq,
    CASE WHEN event = 'MALLOC' THEN e_ts END AS e_ts,
    CASE WHEN event = 'MALLOC' THEN e_id END AS e_id
FROM paired
WHERE event = 'MALLOC' OR before IS NULL OR before <> 'MALLOC'
"""

# Changes of live bytes: + at a block's MALLOC, - at the event that ended it, and nothing at a FREE
# that followed no MALLOC (an instant of the timeline all the same).
_DELTAS = """
SELECT pid, pool, owner, a_seq AS seq, a_ts AS ts, a_id AS id, CASE WHEN kind = 'M' THEN size ELSE 0 END AS delta
FROM {table}
UNION ALL
SELECT pid, pool, owner, e_seq, e_ts, e_id, -size FROM {table} WHERE kind = 'M' AND e_seq IS NOT NULL
"""

_LIVE_AT = "kind = 'M' AND a_seq <= {seq} AND (e_seq IS NULL OR e_seq > {seq})"


def _part(first: int, last: int, buckets: int, column: str = "ts") -> str:
    """The part of [first, last] that a time falls in, as SQL: ``buckets`` parts of equal width."""
    return int_div("%s - %d" % (column, first), str((last - first) // buckets + 1))


def decode(text: Optional[str]) -> str:
    """An Attr value as the program's text (values are percent-encoded as stored). A lone surrogate
    of the program's comes back as itself; bytes that are no text at all (a damaged or hand-made
    row) as the surrogates that stand for undecodable bytes, never as an error."""
    if not text:
        return ""
    try:
        return urllib.parse.unquote(text, errors="surrogatepass")
    except UnicodeDecodeError:
        return urllib.parse.unquote(text, errors="surrogateescape")


def _groups(rows: Iterable[Tuple[Any, Any, Any]], key: str, encoded: bool = True) -> List[Dict[str, Any]]:
    return [
        {key: decode(text) if encoded else (text or ""), "bytes": int(size), "blocks": int(count)}
        for text, size, count in rows
    ]


class MemoryBlocks:
    """The paired blocks of a run's memory rows, made once as a working table of the engine's and
    queried for each answer; ``close()`` (or leaving the ``with`` block) drops the table."""

    def __init__(self, con: Any) -> None:
        self.con = con
        self.table = con.scratch + ".tarvex_memory_blocks"
        con.execute("DROP TABLE IF EXISTS %s" % self.table)
        con.execute(_BLOCKS.format(table=self.table, events=_EVENTS))

    def close(self) -> None:
        self.con.execute("DROP TABLE IF EXISTS %s" % self.table)

    def __enter__(self) -> "MemoryBlocks":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def _cursor(self, sql: str, params: Sequence[Any] = ()) -> Any:
        return self.con.execute(sql.format(table=self.table, deltas=_DELTAS.format(table=self.table)), params)

    def _rows(self, sql: str, params: Sequence[Any] = ()) -> List[Tuple[Any, ...]]:
        return self._cursor(sql, params).fetchall()

    # ------------------------------------------------------------ per process and pool

    def pools(self) -> Dict[int, List[Dict[str, Any]]]:
        """Per process, per pool: blocks allocated and their bytes, the pool's own peak, what was
        still live at the end, and FREEs that followed no MALLOC."""
        peaks = {
            (int(pid), pool): int(peak)
            for pid, pool, peak in self._rows(
                "SELECT pid, pool, MAX(live) FROM (SELECT pid, pool, SUM(delta) OVER "
                "(PARTITION BY pid, pool ORDER BY seq ROWS UNBOUNDED PRECEDING) AS live FROM ({deltas}) AS d) AS r "
                "GROUP BY pid, pool"
            )
        }
        out: Dict[int, List[Dict[str, Any]]] = {}
        for pid, pool, allocs, allocated, live_bytes, live_blocks, unpaired in self._rows(
            "SELECT pid, pool, SUM(CASE WHEN kind = 'M' THEN 1 ELSE 0 END), "
            "SUM(CASE WHEN kind = 'M' THEN size ELSE 0 END), "
            "SUM(CASE WHEN kind = 'M' AND e_seq IS NULL THEN size ELSE 0 END), "
            "SUM(CASE WHEN kind = 'M' AND e_seq IS NULL THEN 1 ELSE 0 END), "
            "SUM(CASE WHEN kind = 'U' THEN 1 ELSE 0 END) FROM {table} GROUP BY pid, pool ORDER BY pid, pool"
        ):
            out.setdefault(int(pid), []).append(
                {
                    "pool": pool or "",
                    "allocations": int(allocs),
                    "allocated_bytes": int(allocated),
                    "peak_bytes": peaks.get((int(pid), pool), 0),
                    "end_bytes": int(live_bytes),
                    "end_blocks": int(live_blocks),
                    "frees_without_malloc": int(unpaired),
                }
            )
        return out

    def spans(self) -> Dict[int, Tuple[int, int, int]]:
        """Per process: its first and last memory event times and its number of memory events."""
        return {
            int(pid): (int(first), max(int(last_a), int(last_e or 0)), max(int(seq_a), int(seq_e or 0)))
            for pid, first, last_a, last_e, seq_a, seq_e in self._rows(
                "SELECT pid, MIN(a_ts), MAX(a_ts), MAX(e_ts), MAX(a_seq), MAX(e_seq) FROM {table} GROUP BY pid"
            )
        }

    # ------------------------------------------------------------ over time

    def timeline(self, pid: int, first: int, last: int, buckets: int) -> List[Tuple[int, int, int, int, int]]:
        """The process's time span cut into ``buckets`` equal parts; for each part that saw a
        change, the instant with the most live bytes (the earliest of equals): (part, seq, time,
        ID, live bytes), in time order. The peak of the process is the largest of them."""
        part = _part(first, last, buckets)
        return [
            tuple(int(v) for v in row)  # type: ignore[misc]
            for row in self._rows(
                "SELECT part, seq, ts, id, live FROM (SELECT part, seq, ts, id, live, ROW_NUMBER() OVER "
                "(PARTITION BY part ORDER BY live DESC, seq) AS rank FROM (SELECT %s AS part, seq, ts, id, "
                "SUM(delta) OVER (ORDER BY seq ROWS UNBOUNDED PRECEDING) AS live FROM (SELECT seq, MIN(ts) AS ts, "
                "MIN(id) AS id, SUM(delta) AS delta FROM ({deltas}) AS d WHERE pid = ? GROUP BY seq) AS s) AS r) AS k "
                "WHERE rank = 1 ORDER BY seq" % part,
                (pid,),
            )
        ]

    def owner_timeline(
        self, pid: int, first: int, last: int, buckets: int, points: Sequence[Tuple[int, int]], keep: int
    ) -> Dict[str, List[int]]:
        """Live bytes of each owner at the timeline's instants (``points``: (part, seq) of each, in
        order, as timeline() gave them): the ``keep`` owners that held the most at any of them, and
        the others added up under OTHER_OWNERS. Owners that held nothing at any of them are left out.

        Point i takes the changes after point i-1 up to its own instant: those of its own part up
        to it, and those of the part before it that came after that part's point (a part without
        a point saw no change). The query sums them per owner and point, so Python holds one list
        per kept owner."""
        if not points:
            return {}
        # The points as a keyed table: SQLite then looks each change's part up instead of comparing
        # every change with every point.
        points_table = self.table + "_points"
        self.con.execute("DROP TABLE IF EXISTS %s" % points_table)
        self.con.execute("CREATE TABLE %s (part BIGINT PRIMARY KEY, upto BIGINT, point BIGINT)" % points_table)
        try:
            self.con.execute(
                "INSERT INTO %s VALUES %s"
                % (
                    points_table,
                    ", ".join("(%d, %d, %d)" % (int(part), int(seq), i) for i, (part, seq) in enumerate(points)),
                )
            )
            rows = self._rows(
                "SELECT d.owner, CASE WHEN d.seq <= p.upto THEN p.point ELSE p.point + 1 END AS pt, SUM(d.delta) "
                "FROM ({deltas}) AS d JOIN %s AS p ON p.part = %s WHERE d.pid = ? "
                "GROUP BY d.owner, CASE WHEN d.seq <= p.upto THEN p.point ELSE p.point + 1 END "
                "ORDER BY d.owner, pt" % (points_table, _part(first, last, buckets, "d.ts")),
                (pid,),
            )
        finally:
            self.con.execute("DROP TABLE IF EXISTS %s" % points_table)
        count = len(points)
        kept: List[Tuple[int, str, List[int]]] = []  # a heap of the owners that held the most
        others = [0] * count

        def finish(owner: Optional[str], changes: List[Tuple[int, int]]) -> None:
            if owner is None:
                return
            values, live, at = [0] * count, 0, 0
            for point, change in changes:
                if point >= count:  # after the last point: never shown
                    break
                for i in range(at, point):
                    values[i] = live
                live += change
                at = point
            for i in range(at, count):
                values[i] = live
            if not any(values):
                return  # nothing to draw: its blocks came and went between two points
            item = (max(values), owner, values)
            if len(kept) < keep:
                heapq.heappush(kept, item)
                return
            dropped = heapq.heappushpop(kept, item)[2]
            for i, v in enumerate(dropped):
                others[i] += v

        owner: Optional[str] = None
        changes: List[Tuple[int, int]] = []
        for text, point, change in rows:
            if text != owner:
                finish(owner, changes)
                owner, changes = text, []
            changes.append((int(point), int(change)))
        finish(owner, changes)
        out = {decode(o): values for _, o, values in sorted(kept, key=lambda k: (-k[0], k[1]))}
        if any(others):
            out[OTHER_OWNERS] = others
        return out

    # ------------------------------------------------------------ at one instant

    def live_groups(self, pid: int, seq: int, top: int) -> Dict[str, Any]:
        """Blocks live right after event ``seq``: their number and bytes, and their groups by owner
        and by allocating function."""
        where = _LIVE_AT.format(seq=int(seq))
        blocks, size = self._rows("SELECT COUNT(*), SUM(size) FROM {table} WHERE pid = ? AND %s" % where, (pid,))[0]
        out: Dict[str, Any] = {"blocks": int(blocks), "bytes": int(size or 0)}
        for key in ("owner", "caller"):
            out["by_" + key] = _groups(self.live_by(pid, seq, key, top), key)
        return out

    def live_by(self, pid: int, seq: int, column: str, top: int) -> List[Tuple[str, int, int]]:
        """Blocks live right after event ``seq`` grouped by ``column`` ("owner" or "caller"), the
        ``top`` largest: (text as stored, bytes, blocks)."""
        return self._rows(
            "SELECT %s, SUM(size) AS b, COUNT(*) AS n FROM {table} WHERE pid = ? AND %s "
            "GROUP BY %s ORDER BY b DESC, n DESC, %s LIMIT ?" % (column, _LIVE_AT.format(seq=int(seq)), column, column),
            (pid, top),
        )

    def owner_count(self, pid: int) -> int:
        """How many owners (untagged memory one of them) the process's blocks had."""
        return int(self._rows("SELECT COUNT(DISTINCT owner) FROM {table} WHERE pid = ? AND kind = 'M'", (pid,))[0][0])

    def changes(self, pid: int, owners: Sequence[str]) -> Any:
        """A cursor over the process's live bytes after each event that changed them, per pool
        and per owner: (seq, time, 0, pool, live bytes of the pool) and (seq, time, 1, owner,
        live bytes of the owner) rows in event order, only for the pools and owners the event
        changed. Owners not in ``owners`` (as stored) are added up under a NULL owner."""
        grouped = "CASE WHEN owner IN (%s) THEN owner END" % ", ".join("?" * len(owners)) if owners else "NULL"
        return self._cursor(
            "SELECT seq, ts, kind, series, SUM(SUM(delta)) OVER (PARTITION BY kind, series ORDER BY seq "
            "ROWS UNBOUNDED PRECEDING) FROM (SELECT seq, ts, 0 AS kind, COALESCE(pool, '') AS series, delta "
            "FROM ({deltas}) AS d WHERE pid = ? UNION ALL SELECT seq, ts, 1, %s, delta FROM ({deltas}) AS d "
            "WHERE pid = ?) AS c GROUP BY seq, ts, kind, series HAVING SUM(delta) <> 0 ORDER BY seq, kind" % grouped,
            [pid] + list(owners) + [pid],
        )

    def live_names(self, pid: int, seq: int, ts: int, id_: int, top: int) -> List[Dict[str, Any]]:
        """Blocks live right after event ``seq`` (at time ``ts``, row ``id_``), grouped by the
        tensor name that covers them: the latest TENSOR_NAME report made after the block's MALLOC
        and at or before that event whose address lies inside the block. Blocks live at one time
        never overlap, so a report can only lie in the live block with the highest start at or
        below it: one sort by address finds it."""
        return _groups(
            self._rows(
                """
WITH live AS (
    SELECT a_seq AS block, %(addr_block)s AS addr, size, a_ts, a_id FROM {table} WHERE pid = ? AND %(live)s
),
named AS (
    SELECT "ID" AS rid, "Timestamp(ns)" AS rts, "Name" AS name, %(addr_report)s AS addr FROM "varnis_dump"
    WHERE "Event" = 'ADDR_INFO' AND "Event Type" = 'TENSOR_NAME' AND "Process Id" = ?
        AND ("Timestamp(ns)" < ? OR ("Timestamp(ns)" = ? AND "ID" <= ?))
),
merged AS (
    SELECT addr, 0 AS kind, NULL AS rid, NULL AS rts, NULL AS name FROM live
    UNION ALL SELECT addr, 1, rid, rts, name FROM named
),
placed AS (
    SELECT addr, kind, rid, rts, name,
        MAX(CASE WHEN kind = 0 THEN addr END) OVER (ORDER BY addr, kind ROWS UNBOUNDED PRECEDING) AS start
    FROM merged
),
matched AS (
    SELECT l.block, p.name,
        ROW_NUMBER() OVER (PARTITION BY l.block ORDER BY p.rts DESC, p.rid DESC) AS rank
    FROM placed AS p JOIN live AS l ON l.addr = p.start
    WHERE p.kind = 1 AND p.addr < l.addr + l.size AND (p.rts > l.a_ts OR (p.rts = l.a_ts AND p.rid > l.a_id))
)
SELECT COALESCE(m.name, '') AS name, SUM(l.size) AS b, COUNT(*) AS n
FROM live AS l LEFT JOIN matched AS m ON m.block = l.block AND m.rank = 1
GROUP BY COALESCE(m.name, '') ORDER BY b DESC, n DESC, name LIMIT ?
"""
                % {
                    "addr_block": hex_address("ptr"),
                    "addr_report": hex_address('"Ptr"'),
                    "live": _LIVE_AT.format(seq=int(seq)),
                },
                (pid, pid, ts, ts, id_, top),
            ),
            "name",
            encoded=False,
        )

    # ------------------------------------------------------------ over the run

    def top_sites(self, pid: int, top: int) -> List[Dict[str, Any]]:
        """Bytes and blocks allocated over the whole run, by allocating function."""
        return _groups(
            self._rows(
                "SELECT caller, SUM(size) AS b, COUNT(*) AS n FROM {table} WHERE pid = ? AND kind = 'M' "
                "GROUP BY caller ORDER BY b DESC, n DESC, caller LIMIT ?",
                (pid, top),
            ),
            "caller",
        )

    def leaks(self, pid: int, after_ns: int, top: int) -> List[Dict[str, Any]]:
        """Blocks still live at the end that were allocated after ``after_ns``, by allocating
        function."""
        return _groups(
            self._rows(
                "SELECT caller, SUM(size) AS b, COUNT(*) AS n FROM {table} WHERE pid = ? AND kind = 'M' "
                "AND e_seq IS NULL AND a_ts > ? GROUP BY caller ORDER BY b DESC, n DESC, caller LIMIT ?",
                (pid, after_ns, top),
            ),
            "caller",
        )


def _marks(con: Any) -> Tuple[Dict[int, List[Tuple[str, int]]], set]:
    """Step marks per process (step text, time), in time order, and the processes that recorded
    the end of tracing."""
    steps: Dict[int, List[Tuple[str, int]]] = {}
    stopped = set()
    for pid, event, name, ts in con.execute(
        'SELECT "Process Id", "Event", "Name", "Timestamp(ns)" FROM "varnis_dump" '
        "WHERE (\"Event\" = 'STEP' AND \"Event Type\" = 'END') OR (\"Event\" = 'TRACE' AND \"Event Type\" = 'STOP') "
        'ORDER BY "Timestamp(ns)", "ID"'
    ).fetchall():
        if event == "STEP":
            steps.setdefault(int(pid), []).append((name or "", int(ts)))
        else:
            stopped.add(int(pid))
    return steps, stopped


def _share(groups: List[Dict[str, Any]], whole: int) -> List[Dict[str, Any]]:
    for g in groups:
        g["share"] = round(g["bytes"] / whole, 6) if whole > 0 else 0.0
    return groups


def memory_view(con: Any, top: int = 10, buckets: int = 60, after_step: Optional[str] = None) -> Dict[str, Any]:
    """The memory answers of every process in the database behind ``con``.

    Returns ``{"processes": [...], "notes": [...]}``, a process per pid that recorded memory
    events, in pid order::

        {"pid", "events", "first_ns", "last_ns", "peak_bytes", "peak_time_ns", "end_bytes",
         "pools": [{"pool", "allocations", "allocated_bytes", "peak_bytes", "end_bytes",
                    "end_blocks", "frees_without_malloc"}],
         "at_peak": {"blocks", "bytes", "by_owner": [{"owner", "bytes", "blocks", "share"}],
                     "by_name": [{"name", ...}], "by_caller": [{"caller", ...}]},
         "top_sites": [{"caller", "bytes", "blocks"}],
         "leaks": [{"caller", "bytes", "blocks"}], "leaks_after_ns", "leaks_after",
         "timeline": {"t_ns": [...], "total": [...], "by_owner": {owner: [...]}},
         "steps": [{"step", "time_ns"}], "stopped": bool}

    Groups are largest first and cut to ``top``; ``share`` is of the peak. Leak candidates are the
    blocks live at the end that were allocated after the first third of the process's memory
    events, or after the first mark of step ``after_step`` when given and recorded. The timeline
    has at most ``buckets`` points.
    """
    steps, stopped = _marks(con)
    notes: List[str] = []
    processes = []
    with MemoryBlocks(con) as blocks:
        pools = blocks.pools()
        for pid, (first, last, events) in sorted(blocks.spans().items()):
            points = blocks.timeline(pid, first, last, buckets)
            _, peak_seq, peak_ts, peak_id, peak_bytes = max(points, key=lambda p: (p[4], -p[1]))
            at_peak = blocks.live_groups(pid, peak_seq, top)
            at_peak["by_name"] = blocks.live_names(pid, peak_seq, peak_ts, peak_id, top)
            for key in ("by_owner", "by_name", "by_caller"):
                _share(at_peak[key], peak_bytes)
            cut, cut_text = first + (last - first) // 3, "the first third of the process's memory events"
            if after_step is not None:
                marked = [t for name, t in steps.get(pid, []) if name == after_step]
                if marked:
                    cut, cut_text = marked[0], "step %s" % after_step
                else:
                    notes.append(
                        "Process %d recorded no mark of step %s: its leak candidates are the blocks allocated "
                        "after the first third of its memory events." % (pid, after_step)
                    )
            proc_pools = pools.get(pid, [])
            processes.append(
                {
                    "pid": pid,
                    "events": events,
                    "first_ns": first,
                    "last_ns": last,
                    "peak_bytes": peak_bytes,
                    "peak_time_ns": peak_ts,
                    "end_bytes": sum(p["end_bytes"] for p in proc_pools),
                    "pools": proc_pools,
                    "at_peak": at_peak,
                    "top_sites": blocks.top_sites(pid, top),
                    "leaks": blocks.leaks(pid, cut, top),
                    "leaks_after_ns": cut,
                    "leaks_after": cut_text,
                    "timeline": {
                        "t_ns": [p[2] for p in points],
                        "total": [p[4] for p in points],
                        "by_owner": blocks.owner_timeline(
                            pid, first, last, buckets, [(p[0], p[1]) for p in points], TIMELINE_OWNERS
                        ),
                    },
                    "steps": [{"step": name, "time_ns": t} for name, t in steps.get(pid, [])],
                    "stopped": pid in stopped,
                }
            )
    for proc in processes:
        unpaired = sum(p["frees_without_malloc"] for p in proc["pools"])
        if unpaired:
            notes.append(
                "Process %d: %d FREE rows follow no MALLOC of their block (allocated before capture began); "
                "they change no live total." % (proc["pid"], unpaired)
            )
    if processes:
        notes.append(
            "Live bytes are the sizes of the blocks allocated and not yet freed, pairing each MALLOC with the "
            "next event on its address; the timeline keeps, for each of up to %d equal parts of a process's "
            "time, the instant with the most live bytes, so the peak is always one of its points." % buckets
        )
    return {"processes": processes, "notes": notes}
