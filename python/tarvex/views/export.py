"""`tarvex export`: Chrome trace-event JSON or CSV, streamed row by row in bounded memory."""

from __future__ import annotations

import json
from typing import IO, Any, Callable, Dict, Iterator, Optional, Sequence

from tarvex.views.source import (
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


def _us_sql(expr: str) -> str:
    """SQL text of a non-negative ns expression as exact decimal microseconds."""
    return "printf('%%d.%%03d', (%s) / 1000, (%s) %% 1000)" % (expr, expr)


def _close_case(close: Dict[int, int], start: str) -> str:
    """SQL for the end of a call open at stop: its process's close time (else its own start)."""
    if not close:
        return start
    return 'CASE "Process Id" %s ELSE %s END' % (" ".join("WHEN %d THEN %d" % kv for kv in close.items()), start)


def _chrome_trace_lines(run: ResultRun, origin: int, low: int, high: int) -> Any:
    """python_trace rows as finished trace-event texts, made by SQLite, in row order.

    Each result row is (text, is_unmatched). Calls are kept when they overlap [low, high];
    returns without a call when they fall inside it.
    """
    o = "%d" % origin
    complete = (
        """'{"ph":"X","cat":"python","name":' || json_quote(COALESCE("FuncInfo", '')) || """
        """',"pid":' || COALESCE("Process Id", 0) || ',"tid":' || COALESCE("Thread Id", 0) || """
        """',"ts":' || %s || ',"dur":' || %s || """
        """CASE WHEN e = 0 THEN ',"args":{"open":true}}' ELSE '}' END"""
        % (_us_sql("s - " + o), _us_sql("MAX(ee, s) - s"))
    )
    unmatched = (
        """'{"ph":"i","s":"t","cat":"unmatched_return","name":' || json_quote(COALESCE("FuncInfo", '')) || """
        """',"pid":' || COALESCE("Process Id", 0) || ',"tid":' || COALESCE("Thread Id", 0) || """
        """',"ts":' || %s || '}'""" % _us_sql("e - " + o)
    )
    return run.con.execute(
        "SELECT CASE WHEN s = 0 THEN %s ELSE %s END, s = 0 FROM ("
        '  SELECT *, CASE WHEN e = 0 THEN %s ELSE e END AS ee FROM ('
        '    SELECT rowid AS r, "FuncInfo", "Process Id", "Thread Id", %s AS s, %s AS e FROM "python_trace"))'
        " WHERE (s > 0 AND s <= ? AND ee >= ?) OR (s = 0 AND e >= ? AND e <= ?) ORDER BY r"
        % (unmatched, complete, _close_case(run.close_times(), "s"), START, END),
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
        with run.reading():
            threads = list_threads(run)
        for pid, tid in threads:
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
        with run.reading():
            cursor = _chrome_trace_lines(run, origin, low, high)
            while True:
                rows = cursor.fetchmany(_BATCH)
                if not rows:
                    break
                unmatched = sum(row[1] for row in rows)
                counts["unmatched"] += unmatched
                counts["complete"] += len(rows) - unmatched
                body = ",\n".join(row[0] for row in rows)
                if first:
                    out.write(body)
                    first = False
                else:
                    out.write(",\n" + body)
                if progress is not None:
                    progress(len(rows))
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


def _csv_field(column: str) -> str:
    """SQL text of one CSV field: numbers bare, text quoted (quotes doubled), NULL empty."""
    c = '"%s"' % column
    return (
        "CASE WHEN %s IS NULL THEN '' WHEN typeof(%s) IN ('integer', 'real') THEN CAST(%s AS TEXT) "
        "ELSE '\"' || replace(%s, '\"', '\"\"') || '\"' END" % (c, c, c, c)
    )


def _csv_line(columns: Sequence[str]) -> str:
    return " || ',' || ".join(_csv_field(c) for c in columns)


def export_csv(
    run: ResultRun,
    table: str,
    out: IO[str],
    low: int,
    high: int,
    windowed: bool,
    progress: Optional[Progress] = None,
) -> int:
    """Writes one table as CSV: a header of its column names, then its rows as stored, in order.

    Text values are quoted (so an empty text and a NULL, which is an empty field, stay apart).
    With a window: the calls that overlap it (open ones up to their process's close time), and
    the events and returns without a call inside it.
    """
    if table == "python_trace":
        columns = TRACE_COLUMNS
        where = ""
        if windowed:
            where = (
                " WHERE (%s > 0 AND %s <= :high AND (CASE WHEN %s = 0 THEN %s ELSE %s END) >= :low)"
                " OR (%s = 0 AND %s BETWEEN :low AND :high)"
                % (START, START, END, _close_case(run.close_times(), START), END, START, END)
            )
        sql = 'SELECT %s FROM "python_trace"%s ORDER BY rowid' % (_csv_line(columns), where)
    else:
        columns = DUMP_COLUMNS
        where = ' WHERE "Timestamp(ns)" BETWEEN :low AND :high' if windowed else ""
        sql = 'SELECT %s FROM "varnis_dump"%s ORDER BY "ID"' % (_csv_line(columns), where)
    out.write(",".join('"%s"' % c if "," in c or '"' in c else c for c in columns) + "\n")
    cursor = run.con.execute(sql, {"low": low, "high": high})
    n = 0
    while True:
        rows = cursor.fetchmany(_BATCH)
        if not rows:
            break
        out.write("\n".join(row[0] for row in rows))
        out.write("\n")
        n += len(rows)
        if progress is not None:
            progress(len(rows))
    return n
