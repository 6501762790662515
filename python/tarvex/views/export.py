"""The export view: the rows of a run, in the order stored, streamed in batches so that memory stays
flat whatever the size. The renderers in tarvex.render turn them into a Chrome trace or CSV.

A window [low, high] (ns since the epoch) keeps the calls that overlap it, whole (so a kept call's
callers are kept too; open calls reach to their process's close time), the events inside it, and
the returns without a call inside it.

Owner scopes are spans: each stretch a thread held an owner tag (tarvex.views.owner_scopes), kept
whole when it overlaps the window.

Beside them, per process that recorded memory events, its live bytes over time: a sample at each
event that changed them, exact (blocks paired as in tarvex.views.memory), per pool and per owner.
"""

from __future__ import annotations

import itertools
import os
from typing import Any, Dict, Generator, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Set, Tuple

from tarvex.views.attr import parse_attr
from tarvex.views.calls import ThreadTimes, calls_sql, close_times, thread_times, time_origin
from tarvex.views.engines import text_literal
from tarvex.views.memory import NO_OWNER, OTHER_OWNERS, MemoryBlocks, decode
from tarvex.views.owner_scopes import scope_threads, spans_sql
from tarvex.views.source import DUMP_COLUMNS, TRACE_COLUMNS, Run, row_counts

__all__ = [
    "event_label_args",
    "Batches",
    "Survey",
    "survey",
    "earliest",
    "window_ns",
    "call_batches",
    "event_batches",
    "table_batches",
    "csv_header",
    "copy_csv",
    "counter_batches",
    "scope_batches",
    "TABLES",
    "LIVE_BYTES",
    "BY_OWNER",
    "COUNTER_OWNERS",
]

#: Rows of a stream, a list at a time.
Batches = Generator[List[Tuple[Any, ...]], None, None]

TABLES = {"python_trace": TRACE_COLUMNS, "varnis_dump": DUMP_COLUMNS}

_BATCH = 5000

# The two counters of a process's memory: live bytes per pool, and per owner.
LIVE_BYTES = "live bytes"
BY_OWNER = "live bytes by owner"
_COUNTERS = (LIVE_BYTES, BY_OWNER)
#: Owners with a series of their own: those that held the most at the process's peak.
COUNTER_OWNERS = 8
_OVERLAPS = "(s > 0 AND s <= $high AND until >= $low) OR (s = 0 AND e BETWEEN $low AND $high)"


def _stored_order(run: Run, rowid: str) -> str:
    """The ORDER BY that keeps a table's rows in the order stored (``rowid``: the row id's column).
    None on DuckDB: it returns the rows of a scan, filtered or not, in the order the SQLite
    scanner reads them, which is row id order (its preserve_insertion_order, on by default), and
    a sort of a whole table would hold it all in memory."""
    return "" if run.engine.name == "duckdb" else " ORDER BY %s" % rowid


def _batches(run: Run, sql: str, **params: Any) -> Batches:
    with run.reading():
        cursor = run.execute(sql, **params)
        while True:
            rows = cursor.fetchmany(_BATCH)
            if not rows:
                return
            yield rows


class Survey(NamedTuple):
    """What an export needs to know of a run before streaming it."""

    times: ThreadTimes
    origin: Optional[int]  # the earliest time the run recorded (None: nothing)
    rows: int  # rows of both tables
    threads: List[Tuple[int, int]]  # every thread that left a row in either table


def survey(run: Run) -> Survey:
    with run.reading():
        times = thread_times(run)
        return Survey(times, time_origin(run, times), sum(row_counts(run)), _threads(run, times))


def earliest(surveys: Sequence[Survey]) -> Optional[int]:
    """The earliest time any of the runs recorded (None when none recorded anything)."""
    known = [s.origin for s in surveys if s.origin is not None]
    return min(known) if known else None


def window_ns(start: Optional[int], since: Optional[float], until: Optional[float]) -> Tuple[int, int]:
    """Absolute [low, high] ns bounds from seconds after `start` (open ends are unbounded)."""
    low, high = 0, 2**63 - 1
    if start is not None:
        if since is not None:
            low = start + int(round(since * 1e9))
        if until is not None:
            high = start + int(round(until * 1e9))
    return low, high


def _threads(run: Run, times: ThreadTimes) -> List[Tuple[int, int]]:
    keys = set(times)
    for p, t in run.execute('SELECT DISTINCT "Process Id", "Thread Id" FROM "varnis_dump"'):
        keys.add((int(p or 0), int(t or 0)))
    return sorted(keys)


def call_batches(run: Run, times: ThreadTimes, low: int, high: int) -> Batches:
    """python_trace rows that overlap the window, in row order: (func, pid, tid, s, e, until), the
    times as numbers (`until` as in tarvex.views.calls)."""
    sql = "SELECT func, pid, tid, s, e, until FROM %s WHERE %s%s" % (
        calls_sql(close_times(times)),
        _OVERLAPS,
        _stored_order(run, "id"),
    )
    return _batches(run, sql, low=low, high=high)


def event_batches(run: Run, low: int, high: int) -> Batches:
    """varnis_dump rows inside the window, in row order, with every column."""
    sql = 'SELECT %s FROM "varnis_dump" WHERE "Timestamp(ns)" BETWEEN $low AND $high%s' % (
        ", ".join('"%s"' % c for c in DUMP_COLUMNS),
        _stored_order(run, '"ID"'),
    )
    return _batches(run, sql, low=low, high=high)


def scope_batches(run: Run, times: ThreadTimes, low: int, high: int) -> Batches:
    """The spans in which a thread held an owner tag that overlap the window, per thread in time
    order: (pid, tid, tag, start, finish, open), open being 1 when the run ended inside it."""
    with run.reading():
        threads = scope_threads(run)
    if not threads:
        return
    sql = "SELECT pid, tid, tag, start, finish, open FROM (%s) AS spans WHERE start <= $high AND finish >= $low " % (
        spans_sql(times, threads)
    )
    yield from _batches(run, sql + "ORDER BY pid, tid, start, finish DESC, tag", low=low, high=high)


def _table_query(
    run: Run, table: str, times: Optional[ThreadTimes], low: int, high: int
) -> Tuple[str, str, Dict[str, int]]:
    """(the query of one table's rows, in its columns, with $low and $high bounding the window when
    ``times`` is given; the column of its row ids; the query's parameters)."""
    params = {} if times is None else {"low": low, "high": high}
    columns = ", ".join('"%s"' % c for c in TABLES[table])
    if table == "varnis_dump":
        where = "" if times is None else ' WHERE "Timestamp(ns)" BETWEEN $low AND $high'
        return 'SELECT %s FROM "varnis_dump"%s' % (columns, where), '"ID"', params
    if times is None:
        return 'SELECT %s FROM "python_trace"' % columns, "rowid", params
    sql = "SELECT %s FROM %s WHERE %s" % (columns, calls_sql(close_times(times), TRACE_COLUMNS), _OVERLAPS)
    return sql, "id", params


def table_batches(run: Run, table: str, times: Optional[ThreadTimes], low: int, high: int) -> Batches:
    """One table's rows as stored, in order; with `times`, only those of the window."""
    sql, rowid, params = _table_query(run, table, times, low, high)
    return _batches(run, sql + _stored_order(run, rowid), **params)


def csv_header(columns: Sequence[str]) -> str:
    """The header line of a table's CSV (names quoted only where they hold a comma or a quote)."""
    return ",".join('"%s"' % c if "," in c or '"' in c else c for c in columns) + "\n"


# The column types DuckDB's own CSV writer writes as tarvex.render.csv_table does: text quoted
# (quotes doubled), whole numbers bare.
_COPY_TEXT = ("VARCHAR",)
_COPY_NUMBERS = ("BIGINT", "INTEGER", "SMALLINT", "TINYINT", "HUGEINT", "UBIGINT", "UINTEGER")


def copy_csv(run: Run, table: str, times: Optional[ThreadTimes], low: int, high: int, path: str) -> Optional[int]:
    """Writes the CSV of one table (as table_batches and tarvex.render.csv_table.write_csv would,
    byte for byte) to ``path`` with DuckDB's own writer, which reads the run on every processor and
    never passes a row through Python; returns the rows written. None, having written nothing,
    where that cannot be done: on SQLite, for a path DuckDB does not open, or for columns whose
    text DuckDB would write differently (a BLOB, say).

    DuckDB writes the header only quoted when its columns are, so it is written as the file's
    prefix; the writer ends the last row with the suffix instead of a line break, so the suffix is
    that line break (and is taken off again when there are no rows)."""
    if run.engine.name != "duckdb" or path == "-" or not os.path.isfile(path):
        return None  # standard output, or a device: written by Python, which reports its errors
    try:
        quoted_path = text_literal(os.fsdecode(path))
        quoted_path.encode("utf-8")
    except UnicodeError:
        return None
    sql, rowid, params = _table_query(run, table, times, low, high)
    with run.reading():
        types = [str(d[1]) for d in run.execute("SELECT * FROM (%s) AS rows LIMIT 0" % sql, **params).description]
        if not all(t in _COPY_TEXT or t in _COPY_NUMBERS for t in types):
            return None
        header = csv_header(TABLES[table])
        quoted = ", ".join('"%s"' % c for c, t in zip(TABLES[table], types) if t in _COPY_TEXT)
        # Written in place, into the owner-only file the caller made (not a new file moved over it).
        options = ["FORMAT csv", "USE_TMP_FILE false", "HEADER false", "PREFIX %s" % text_literal(header)]
        options.append("SUFFIX '\n'")
        if quoted:
            options.append("FORCE_QUOTE (%s)" % quoted)
        try:
            # Sorted by row id, the scan runs in parallel and the rows still come out as stored.
            (written,) = run.execute(
                "COPY (%s ORDER BY %s) TO %s (%s)" % (sql, rowid, quoted_path, ", ".join(options)), **params
            ).fetchone()
        except run.engine.errors as exc:
            if "Could not write file" in str(exc):  # said as the output's error, not the run's
                raise OSError(" ".join(str(exc).split())) from None
            raise
    if not written:
        os.truncate(path, len(header.encode("utf-8")))
    return int(written)


def counter_batches(run: Run, low: int, high: int, owners: int = COUNTER_OWNERS) -> Batches:
    """Live bytes of each process that recorded memory events, in pid order, as counter samples
    (pid, time, counter, ((series, bytes), ...)): LIVE_BYTES with a series per pool, BY_OWNER with
    a series for each of the ``owners`` owners that held the most at the process's peak and one
    for the rest (OTHER_OWNERS, when there are others). A counter has a sample, with every series,
    at each event in the window that changed it; when events before the window changed it, a
    sample at ``low`` carries the value the window starts with."""
    batch: List[Tuple[Any, ...]] = []
    with run.reading(), MemoryBlocks(run.engine) as blocks:
        pools = blocks.pools()
        for pid, (first, last, _) in sorted(blocks.spans().items()):
            peak_seq = blocks.timeline(pid, first, last, 1)[0][1]
            kept = [owner for owner, _, _ in blocks.live_by(pid, peak_seq, "owner", owners)]
            names: Tuple[Dict[Any, str], ...] = ({p["pool"]: p["pool"] for p in pools[pid] if p["allocations"]}, {})
            names[1].update((o, decode(o) or NO_OWNER) for o in kept)
            if blocks.owner_count(pid) > len(kept):
                names[1][None] = OTHER_OWNERS
            live = tuple(dict.fromkeys(n, 0) for n in names)
            for ts, changed in _in_window(blocks.changes(pid, kept), live, low, high):
                for counter in changed:
                    values = tuple((names[counter][k], v) for k, v in live[counter].items())
                    batch.append((pid, ts, _COUNTERS[counter], values))
                if len(batch) >= _BATCH:
                    yield batch
                    batch = []
    if batch:
        yield batch


def _in_window(
    changes: Iterable[Tuple[Any, ...]], live: Tuple[Dict[Any, int], ...], low: int, high: int
) -> Iterator[Tuple[int, List[int]]]:
    """Applies MemoryBlocks.changes rows to ``live`` (per counter, per series) one event at a time,
    and yields (time, the counters it changed) after each event in [low, high]. Those before low
    are applied unseen, and the counters they changed yielded once at low, before any later event."""
    entering: Set[int] = set()
    for (_, ts), rows in itertools.groupby(changes, key=lambda r: (r[0], r[1])):
        if entering and ts >= low:
            yield low, sorted(entering)
            entering = set()
        if ts > high:
            return
        changed = set()
        for _, _, counter, key, value in rows:
            live[counter][key] = int(value)
            changed.add(counter)
        if ts < low:
            entering |= changed
        else:
            yield ts, sorted(changed)
    if entering:
        yield low, sorted(entering)


def event_label_args(row: Tuple[Any, ...]) -> Tuple[str, Dict[str, Any]]:
    """The timeline text of a "varnis_dump" row (its Event, Event Type and Name) and its arguments:
    the row ID, the Name, Ptr and Device Id it has, and the items of its Attr."""
    ident, event, etype, name, _ts, _pid, _tid, device, ptr, attr = row
    label = "%s %s" % (event, etype) + (": %s" % name if name else "")
    args: Dict[str, Any] = {"id": ident}
    if name:
        args["name"] = name
    if ptr:
        args["ptr"] = ptr
    if device:
        args["device"] = device
    args.update(parse_attr(attr))
    return label, args
