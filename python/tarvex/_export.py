"""`tarvex export`: Chrome trace-event JSON or CSV, streamed row by row in bounded memory."""

from __future__ import annotations

import csv
import json
from typing import IO, Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from tarvex._results import (
    DUMP_COLUMNS,
    END,
    START,
    TRACE_COLUMNS,
    ResultRun,
    list_threads,
    parse_attr,
    thread_label,
)

__all__ = ["export_chrome", "export_csv"]

Progress = Callable[[int], None]
_BATCH = 5000
_NAME_CACHE_LIMIT = 1 << 18


def _stream(cursor: Any) -> Iterator[tuple]:
    while True:
        rows = cursor.fetchmany(_BATCH)
        if not rows:
            return
        yield from rows


def _us(rel_ns: int) -> str:
    # Exact decimal microseconds: a double cannot hold epoch nanoseconds, and nesting must survive.
    q, r = divmod(rel_ns, 1000)
    return "%d.%03d" % (q, r)


def _trace_rows(run: ResultRun, low: int, high: int) -> Any:
    """python_trace rows that may touch [low, high], in row order; open calls are checked later."""
    return run.con.execute(
        'SELECT "FuncInfo", s, e, "Process Id", "Thread Id" FROM '
        '(SELECT rowid AS r, "FuncInfo", %s AS s, %s AS e, "Process Id", "Thread Id" FROM "python_trace") '
        "WHERE (s > 0 AND s <= ? AND (e = 0 OR e >= ?)) OR (s = 0 AND e >= ? AND e <= ?) ORDER BY r"
        % (START, END),
        (high, low, low, high),
    )


def _dump_rows(run: ResultRun, low: int, high: int) -> Any:
    return run.con.execute(
        'SELECT %s FROM "varnis_dump" WHERE "Timestamp(ns)" >= ? AND "Timestamp(ns)" <= ? ORDER BY "ID"'
        % ", ".join('"%s"' % c for c in DUMP_COLUMNS),
        (low, high),
    )


def export_chrome(
    runs: Sequence[ResultRun],
    out: IO[str],
    origin: int,
    low: int,
    high: int,
    progress: Optional[Progress] = None,
) -> Dict[str, int]:
    """Writes one Chrome trace of all runs: a complete event ("X") per call, an instant event ("i")
    per varnis_dump row and per return without a recorded call, and names for processes and
    threads. Times are microseconds after `origin` (kept in otherData.tarvex_origin_ns).
    Calls still open at stop end at their process's last recorded time and carry args.open.
    Returns the number of events of each kind written.
    """
    counts = {"complete": 0, "instant": 0, "unmatched": 0, "metadata": 0}
    other = {"tarvex_origin_ns": origin, "runs": [r.db_path for r in runs]}
    out.write('{"displayTimeUnit":"ns","otherData":%s,"traceEvents":[\n' % json.dumps(other))
    first = True

    def emit(text: str) -> None:
        nonlocal first
        if first:
            out.write(text)
            first = False
        else:
            out.write(",\n" + text)

    for run in runs:
        named = set()
        for pid, tid in list_threads(run):
            if pid not in named:
                named.add(pid)
                emit(
                    json.dumps(
                        {"ph": "M", "name": "process_name", "pid": pid, "tid": 0, "args": {"name": "python %d" % pid}}
                    )
                )
                counts["metadata"] += 1
            emit(
                json.dumps(
                    {"ph": "M", "name": "thread_name", "pid": pid, "tid": tid, "args": {"name": thread_label(pid, tid)}}
                )
            )
            counts["metadata"] += 1

    for run in runs:
        close = run.close_times()
        names: Dict[str, str] = {}
        done = 0
        for name, s, e, pid, tid in _stream(_trace_rows(run, low, high)):
            done += 1
            if progress is not None and done % _BATCH == 0:
                progress(_BATCH)
            quoted = names.get(name)
            if quoted is None:
                if len(names) >= _NAME_CACHE_LIMIT:
                    names.clear()
                quoted = names[name] = json.dumps(name if name is not None else "")
            if s == 0:
                emit(
                    '{"ph":"i","s":"t","cat":"unmatched_return","name":%s,"pid":%d,"tid":%d,"ts":%s}'
                    % (quoted, pid, tid, _us(e - origin))
                )
                counts["unmatched"] += 1
                continue
            if e == 0:
                e = close.get(pid, s)
                if e < low:
                    continue
                tail = ',"args":{"open":true}}'
            else:
                tail = "}"
            if e < s:
                e = s
            emit(
                '{"ph":"X","cat":"python","name":%s,"pid":%d,"tid":%d,"ts":%s,"dur":%s%s'
                % (quoted, pid, tid, _us(s - origin), _us(e - s), tail)
            )
            counts["complete"] += 1
        if progress is not None:
            progress(done % _BATCH)
        done = 0
        for row in _stream(_dump_rows(run, low, high)):
            done += 1
            if progress is not None and done % _BATCH == 0:
                progress(_BATCH)
            ident, event, etype, name, ts, pid, tid, device, ptr, attr = row
            label = "%s %s" % (event, etype) + (": %s" % name if name else "")
            args: Dict[str, Any] = {"id": ident}
            if name:
                args["name"] = name
            if ptr:
                args["ptr"] = ptr
            if device:
                args["device"] = device
            args.update(parse_attr(attr))
            emit(
                '{"ph":"i","s":"t","cat":%s,"name":%s,"pid":%d,"tid":%d,"ts":%s,"args":%s}'
                % (
                    json.dumps((event or "").lower()),
                    json.dumps(label),
                    pid or 0,
                    tid or 0,
                    _us((ts or origin) - origin),
                    json.dumps(args, separators=(",", ":")),
                )
            )
            counts["instant"] += 1
        if progress is not None:
            progress(done % _BATCH)
    out.write("\n]}\n")
    return counts


def _csv_trace(run: ResultRun, low: int, high: int, windowed: bool) -> Tuple[List[str], Any]:
    cols = ", ".join('"%s"' % c for c in TRACE_COLUMNS)
    if not windowed:
        return list(TRACE_COLUMNS), run.con.execute('SELECT %s FROM "python_trace" ORDER BY rowid' % cols)
    close = run.close_times()
    cursor = run.con.execute(
        'SELECT %s, s, e FROM (SELECT rowid AS r, %s, %s AS s, %s AS e FROM "python_trace") '
        "WHERE (s > 0 AND s <= ? AND (e = 0 OR e >= ?)) OR (s = 0 AND e >= ? AND e <= ?) ORDER BY r"
        % (cols, cols, START, END),
        (high, low, low, high),
    )

    class _Filtered:
        # Open calls end at their process's close time, known only here.
        def fetchmany(self, n: int) -> List[tuple]:
            while True:
                rows = cursor.fetchmany(n)
                if not rows:
                    return []
                kept = [r[:-2] for r in rows if not (r[-2] > 0 and r[-1] == 0 and close.get(r[4], 0) < low)]
                if kept:
                    return kept

    return list(TRACE_COLUMNS), _Filtered()


def _csv_dump(run: ResultRun, low: int, high: int, windowed: bool) -> Tuple[List[str], Any]:
    cols = ", ".join('"%s"' % c for c in DUMP_COLUMNS)
    if not windowed:
        return list(DUMP_COLUMNS), run.con.execute('SELECT %s FROM "varnis_dump" ORDER BY "ID"' % cols)
    return list(DUMP_COLUMNS), _dump_rows(run, low, high)


def export_csv(
    run: ResultRun,
    table: str,
    out: IO[str],
    low: int,
    high: int,
    windowed: bool,
    progress: Optional[Progress] = None,
) -> int:
    """Writes one table as CSV with its own column names as the header; values as stored
    (NULL as an empty field). With a window, calls that overlap it and events inside it."""
    header, cursor = (_csv_trace if table == "python_trace" else _csv_dump)(run, low, high, windowed)
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(header)
    n = 0
    while True:
        rows = cursor.fetchmany(_BATCH)
        if not rows:
            break
        writer.writerows(rows)
        n += len(rows)
        if progress is not None:
            progress(len(rows))
    return n
