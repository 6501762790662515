"""`tarvex summary`: where the time went per thread and process, owners, named tensors, watches.

The database is read with SQL: aggregates for the event table, and for calls one pass over
"python_trace" sorted by SQLite (thread, start time), holding only the open-call stack of the
current thread and one record per distinct function.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

from tarvex.views.source import END, START, ResultRun, attr_value, thread_label

__all__ = ["summarize", "render"]


class _Func:
    __slots__ = ("calls", "total", "self_ns", "open")

    def __init__(self) -> None:
        self.calls = 0
        self.total = 0
        self.self_ns = 0
        self.open = 0


def _top(funcs: Dict[str, _Func], key: str, n: int) -> List[Dict[str, Any]]:
    attr = "self_ns" if key == "self" else "total"
    ranked = sorted(funcs.items(), key=lambda kv: (-getattr(kv[1], attr), -kv[1].calls, kv[0]))[:n]
    return [
        {"function": name, "calls": f.calls, "total_ns": f.total, "self_ns": f.self_ns, "open": f.open}
        for name, f in ranked
    ]


def _thread_calls(run: ResultRun, top: int) -> List[Dict[str, Any]]:
    """Per thread: call counts and the top functions by total (inclusive) and self time.

    Calls open at stop (end time 0) end at their process's last recorded time. A call's total
    time is counted once for the outermost of nested calls of the same function, so recursion
    does not count time twice. Returns without a recorded call (start time 0) are counted apart
    and carry no time.
    """
    close = run.close_times()
    unmatched: Dict[Tuple[int, int], int] = {
        (int(p), int(t)): int(n)
        for p, t, n in run.con.execute(
            'SELECT "Process Id", "Thread Id", COUNT(*) FROM "python_trace" WHERE %s = 0 '
            'GROUP BY "Process Id", "Thread Id"' % START
        )
    }
    rows = run.con.execute(
        'SELECT "Process Id", "Thread Id", "FuncInfo", s, e FROM '
        '(SELECT "Process Id", "Thread Id", "FuncInfo", %s AS s, %s AS e FROM "python_trace") '
        "WHERE s > 0 ORDER BY 1, 2, s, e = 0 DESC, e DESC" % (START, END)
    )
    threads: List[Dict[str, Any]] = []

    key: Optional[Tuple[int, int]] = None
    funcs: Dict[str, _Func] = {}
    active: Dict[str, int] = {}
    stack: List[list] = []  # [name, end, dur, children's time]
    stats = [0, 0, 0, 0]  # calls, open, first start, last end

    def pop() -> None:
        name, _, dur, children = stack.pop()
        funcs[name].self_ns += dur - children
        active[name] -= 1

    def finish() -> None:
        while stack:
            pop()
        if key is None:
            return
        threads.append(
            {
                "pid": key[0],
                "tid": key[1],
                "calls": stats[0],
                "open": stats[1],
                "unmatched": unmatched.pop(key, 0),
                "first_ns": stats[2],
                "last_ns": stats[3],
                "functions": len(funcs),
                "by_total": _top(funcs, "total", top),
                "by_self": _top(funcs, "self", top),
            }
        )

    for pid, tid, name, s, e in rows:
        if (pid, tid) != key:
            finish()
            key = (pid, tid)
            funcs, active, stack = {}, {}, []
            stats = [0, 0, s, 0]
        is_open = e == 0
        if is_open:
            e = close.get(pid, s)
        if e < s:
            e = s
        while stack and stack[-1][1] <= s:
            pop()
        if stack:
            parent = stack[-1]
            if e > parent[1]:
                e = parent[1]  # clocks that stepped back: keep the call inside its caller
            parent[3] += e - s
        dur = e - s
        f = funcs.get(name)
        if f is None:
            f = funcs[name] = _Func()
        f.calls += 1
        if is_open:
            f.open += 1
            stats[1] += 1
        depth = active.get(name, 0)
        if depth == 0:
            f.total += dur
        active[name] = depth + 1
        stack.append([name, e, dur, 0])
        stats[0] += 1
        if e > stats[3]:
            stats[3] = e
    finish()
    for (pid, tid), n in unmatched.items():  # threads that only left unmatched returns
        threads.append(
            {
                "pid": pid,
                "tid": tid,
                "calls": 0,
                "open": 0,
                "unmatched": n,
                "first_ns": 0,
                "last_ns": 0,
                "functions": 0,
                "by_total": [],
                "by_self": [],
            }
        )
    threads.sort(key=lambda t: (t["pid"], -t["calls"], t["tid"]))
    return threads


def _addr_info(run: ResultRun, kind: str, top: int) -> Dict[str, Any]:
    total, names = run.con.execute(
        'SELECT COUNT(*), COUNT(DISTINCT "Name") FROM "varnis_dump" '
        "WHERE \"Event\" = 'ADDR_INFO' AND \"Event Type\" = ?",
        (kind,),
    ).fetchone()
    # With a single max() aggregate, SQLite takes the bare "Ptr" from the row holding it: the last one.
    rows = run.con.execute(
        'SELECT "Name", COUNT(*), COUNT(DISTINCT "Ptr"), "Ptr", MAX("ID") FROM "varnis_dump" '
        "WHERE \"Event\" = 'ADDR_INFO' AND \"Event Type\" = ? GROUP BY \"Name\" "
        'ORDER BY 2 DESC, 1 LIMIT ?',
        (kind, top),
    )
    return {
        "reports": int(total),
        "names": int(names),
        "top": [
            {"name": n, "reports": int(c), "addresses": int(a), "last_ptr": p} for n, c, a, p, _ in rows
        ],
    }


def _watches(run: ResultRun, top: int) -> Dict[str, Any]:
    con = run.con
    dumps: Dict[str, Dict[str, Any]] = {}
    # With a single max() aggregate, SQLite takes the bare "Attr" from the row holding it: the last dump.
    for ptr, initial, changed, count, attr, _ in con.execute(
        'SELECT "Ptr", SUM("Event Type" = \'INITIAL\'), SUM("Event Type" = \'CHANGED\'), COUNT(*), '
        '"Attr", MAX("ID") FROM "varnis_dump" WHERE "Event" = \'DUMP\' GROUP BY "Ptr"'
    ):
        dumps[ptr] = {
            "initial": int(initial or 0),
            "changed": int(changed or 0),
            "dumps": int(count),
            "last_caller": attr_value(attr, "caller") or "",
        }
    ranges = []
    count = con.execute(
        "SELECT COUNT(DISTINCT \"Ptr\") FROM \"varnis_dump\" WHERE \"Event\" = 'WATCH' AND \"Event Type\" = 'ADD'"
    ).fetchone()[0]
    for ptr, adds, first_id in con.execute(
        'SELECT "Ptr", COUNT(*), MIN("ID") FROM "varnis_dump" '
        "WHERE \"Event\" = 'WATCH' AND \"Event Type\" = 'ADD' GROUP BY \"Ptr\" ORDER BY 3 LIMIT ?",
        (top,),
    ):
        name, attr, pid = con.execute(
            'SELECT "Name", "Attr", "Process Id" FROM "varnis_dump" WHERE "ID" = ?', (first_id,)
        ).fetchone()
        removed = con.execute(
            "SELECT COUNT(*) FROM \"varnis_dump\" WHERE \"Event\" = 'WATCH' AND \"Event Type\" = 'REMOVE' "
            'AND "Ptr" = ? AND "ID" > ?',
            (ptr, first_id),
        ).fetchone()[0]
        d = dumps.get(ptr, {"initial": 0, "changed": 0, "dumps": 0, "last_caller": ""})
        ranges.append(
            {
                "name": name,
                "ptr": ptr,
                "pid": pid,
                "size": attr_value(attr, "size") or "",
                "dump_nums": attr_value(attr, "dump_nums") or "",
                "error": attr_value(attr, "error") or "",
                "watched": int(adds),
                "removed": int(removed),
                **d,
            }
        )
    total_dumps = sum(d["dumps"] for d in dumps.values())
    return {"ranges": int(count), "dumps": total_dumps, "top": ranges}


def _owner_context(run: ResultRun, top: int) -> Dict[str, Any]:
    """Events per owner-tag text of the thread that recorded them (the Attr key "owner")."""
    counts: Dict[str, Dict[str, int]] = {}
    rows = run.con.execute(
        'SELECT "Event", "Attr" FROM "varnis_dump" WHERE "Attr" LIKE \'%owner:%\' ORDER BY "ID"'
    )
    while True:
        batch = rows.fetchmany(5000)
        if not batch:
            break
        for event, attr in batch:
            owner = attr_value(attr, "owner")
            if owner:
                per = counts.setdefault(owner, {})
                per[event] = per.get(event, 0) + 1
    ranked = sorted(counts.items(), key=lambda kv: (-sum(kv[1].values()), kv[0]))[:top]
    return {
        "owners": len(counts),
        "top": [{"owner": o, "events": sum(c.values()), "by_event": c} for o, c in ranked],
    }


def summarize(run: ResultRun, top: int = 10) -> Dict[str, Any]:
    con = run.con
    calls = con.execute('SELECT COALESCE(MAX(rowid), 0) FROM "python_trace"').fetchone()[0]
    events = dict(
        con.execute('SELECT "Event", COUNT(*) FROM "varnis_dump" GROUP BY "Event" ORDER BY 1').fetchall()
    )
    threads = _thread_calls(run, top)
    processes: Dict[int, Dict[str, Any]] = {}
    for t in threads:
        p = processes.setdefault(t["pid"], {"pid": t["pid"], "calls": 0, "threads": []})
        p["calls"] += t["calls"]
        p["threads"].append(t)
    return {
        "run": run.given,
        "database": run.db_path,
        "python_trace_rows": int(calls),
        "varnis_dump_events": {k: int(v) for k, v in events.items()},
        "processes": list(processes.values()),
        "owner_tags": _owner_context(run, top),
        "owners": _addr_info(run, "OWNER", top),
        "tensors": _addr_info(run, "TENSOR_NAME", top),
        "watches": _watches(run, top),
    }


# Longest text put in a table cell: laying out a huge one (a damaged or hand-made row) would take
# the terminal renderer minutes. The JSON keeps every value whole.
_CELL_LIMIT = 300


def _cell(text: Optional[str]) -> str:
    if not text:
        return ""
    if len(text) <= _CELL_LIMIT:
        return text
    return "%s… (%d characters)" % (text[:_CELL_LIMIT], len(text))


def _ms(ns: int) -> str:
    return "%.3f" % (ns / 1e6)


def render(summary: Dict[str, Any], console: Any, max_threads: int) -> None:
    """Prints one run's summary with rich tables."""
    from rich.table import Table
    from rich.text import Text

    console.print(Text("tarvex summary: %s" % _cell(summary["run"]), style="bold"))
    ev = summary["varnis_dump_events"]
    console.print(
        "python_trace: %d rows · varnis_dump: %s"
        % (
            summary["python_trace_rows"],
            ", ".join("%s %d" % (k, v) for k, v in ev.items()) if ev else "no events",
        )
    )
    for proc in summary["processes"]:
        threads = proc["threads"]
        console.print()
        console.print(
            Text(
                "Process %d: %d calls on %d thread%s"
                % (proc["pid"], proc["calls"], len(threads), "" if len(threads) == 1 else "s"),
                style="bold cyan",
            )
        )
        for t in threads[:max_threads]:
            span = (t["last_ns"] - t["first_ns"]) / 1e9 if t["calls"] else 0.0
            console.print(
                Text(
                    "  %s · %d calls of %d functions over %.3f s"
                    % (thread_label(t["pid"], t["tid"]), t["calls"], t["functions"], span),
                    style="bold",
                )
            )
            notes = []
            if t["open"]:
                notes.append("calls still open at stop: %d, timed to the process's last record" % t["open"])
            if t["unmatched"]:
                notes.append("returns without a recorded call: %d, not timed" % t["unmatched"])
            for note in notes:
                console.print("  (%s)" % note, style="dim")
            for key, title in (("by_total", "Top functions by total time"), ("by_self", "Top functions by self time")):
                if not t[key]:
                    continue
                table = Table(title=title, title_justify="left", show_edge=False, pad_edge=False)
                table.add_column("Function", overflow="fold")
                table.add_column("Calls", justify="right")
                table.add_column("Total (ms)", justify="right")
                table.add_column("Self (ms)", justify="right")
                for f in t[key]:
                    table.add_row(_cell(f["function"]), str(f["calls"]), _ms(f["total_ns"]), _ms(f["self_ns"]))
                console.print(table)
        if len(threads) > max_threads:
            console.print("  (%d more threads; --threads N shows more)" % (len(threads) - max_threads), style="dim")

    tags = summary["owner_tags"]
    console.print()
    console.print(Text("Events by the owner tags of their thread: %d owners" % tags["owners"], style="bold cyan"))
    if tags["top"]:
        table = Table(show_edge=False, pad_edge=False)
        table.add_column("Owner tags", overflow="fold")
        table.add_column("Events", justify="right")
        table.add_column("Of which", overflow="fold")
        for row in tags["top"]:
            table.add_row(
                _cell(row["owner"]),
                str(row["events"]),
                _cell(", ".join("%s %d" % kv for kv in sorted(row["by_event"].items()))),
            )
        console.print(table)

    for key, title, what in (("owners", "Address owners", "owner"), ("tensors", "Named tensors", "name")):
        info = summary[key]
        console.print()
        console.print(
            Text("%s: %d reports of %d %ss" % (title, info["reports"], info["names"], what), style="bold cyan")
        )
        if info["top"]:
            table = Table(show_edge=False, pad_edge=False)
            table.add_column(what.capitalize(), overflow="fold")
            table.add_column("Reports", justify="right")
            table.add_column("Addresses", justify="right")
            table.add_column("Last address")
            for row in info["top"]:
                table.add_row(_cell(row["name"]), str(row["reports"]), str(row["addresses"]), _cell(row["last_ptr"]))
            console.print(table)

    w = summary["watches"]
    console.print()
    console.print(Text("Watched ranges: %d, dumps: %d" % (w["ranges"], w["dumps"]), style="bold cyan"))
    if w["top"]:
        table = Table(show_edge=False, pad_edge=False)
        for col, just in (
            ("Name", "left"),
            ("Address", "left"),
            ("Bytes", "right"),
            ("Dump limit", "right"),
            ("Dumps", "right"),
            ("Changed", "right"),
            ("Last changed by", "left"),
            ("Removed", "right"),
        ):
            table.add_column(col, justify=just, overflow="fold")  # type: ignore[arg-type]
        for r in w["top"]:
            limit = r["dump_nums"]
            table.add_row(
                _cell(r["name"]),
                _cell(r["ptr"]),
                _cell(r["size"]),
                "none" if limit in ("-1", "") else _cell(limit),
                str(r["dumps"]),
                str(r["changed"]),
                _cell(r["last_caller"] or ("error: " + r["error"] if r["error"] else "")),
                "yes" if r["removed"] else "no",
            )
        console.print(table)
