"""The summary on a terminal: rich tables, times and sizes in the units that read best. A section
with nothing in it is left out."""

from __future__ import annotations

import os
import sys
from typing import Any, Dict, Optional, Sequence

from tarvex.render.units import fmt_bytes, fmt_duration
from tarvex.views.calls import thread_label
from tarvex.views.memory import NO_OWNER

__all__ = ["print_summaries"]


def new_console() -> Any:
    from rich.console import Console

    if sys.stdout.isatty():
        return Console()
    # Piped: plain text, wide enough that function names stay on one line.
    return Console(width=int(os.environ.get("COLUMNS", "160")), no_color=True, highlight=False)


def print_summaries(
    summaries: Sequence[Dict[str, Any]], max_threads: int, ranks: Optional[Dict[str, Any]] = None
) -> None:
    """Prints each run's summary on standard output, a blank line between runs, then the processes
    side by side when ``ranks`` (tarvex.views.ranks) is given."""
    console = new_console()
    for i, summary in enumerate(summaries):
        if i:
            console.print()
        _print_summary(summary, console, max_threads)
    if ranks is not None:
        from tarvex.render.ranks_terminal import print_ranks

        console.print()
        print_ranks(ranks, console)


# Longest text put in a table cell: laying out a huge one (a damaged or hand-made row) would take
# the terminal renderer minutes. The JSON keeps every value whole.
_CELL_LIMIT = 300


def _cell(text: Optional[str]) -> str:
    if not text:
        return ""
    if len(text) <= _CELL_LIMIT:
        return text
    return "%s… (%d characters)" % (text[:_CELL_LIMIT], len(text))


def _memory_line(peak: Dict[str, Any]) -> str:
    line = "  Memory: peak %s live, %s after the process's first record" % (
        fmt_bytes(peak["peak_bytes"]),
        fmt_duration(peak["peak_after_ns"]),
    )
    owner = peak["top_owner"]
    if owner:
        # an owner tag's bytes that were not UTF-8 come as lone surrogates: shown as escapes
        name = owner["owner"].encode("utf-8", "backslashreplace").decode("utf-8")
        line += "; the largest owner then: %s with %s (%.1f%%)" % (
            _cell(name) or NO_OWNER,
            fmt_bytes(owner["bytes"]),
            100.0 * owner["share"],
        )
    return line


def _print_owner_times(owned: Dict[str, Any], console: Any) -> None:
    """The time per owner tag of one process: held (total) and innermost (self), over its threads."""
    from rich.table import Table
    from rich.text import Text

    console.print(Text("  Time per owner: %d owner tags" % owned["owners"], style="bold"))
    table = Table(show_edge=False, pad_edge=False)
    table.add_column("Owner", overflow="fold")
    table.add_column("Calls", justify="right")
    table.add_column("Total", justify="right")
    table.add_column("Self", justify="right")
    table.add_column("Threads", justify="right")
    for o in owned["top"]:
        name = (o["owner"] or "").encode("utf-8", "backslashreplace").decode("utf-8")
        total = fmt_duration(o["total_ns"]) + (" (open at end)" if o["open"] else "")
        table.add_row(_cell(name), str(o["calls"]), total, fmt_duration(o["self_ns"]), str(o["threads"]))
    console.print(table)
    if owned["owners"] > len(owned["top"]):
        console.print("  (%d more owner tags; --top N shows more)" % (owned["owners"] - len(owned["top"])), style="dim")


def _steps_text(steps: Dict[str, Any]) -> str:
    text = "Steps: %d ended" % steps["steps"]
    if steps["calls_in"] is not None:
        windows = ", ".join("%d-%d" % (a, b) if a != b else "%d" % a for a, b in steps["calls_in"])
        text += "; calls recorded in steps %s" % (windows or "none (every step was outside the call windows)")
    return text


def _disk_limit_line(limit: Dict[str, Any]) -> str:
    what = "call rows stopped" if limit["stopped"] == "calls" else "events and dumps stopped too"
    when = " at %s" % fmt_duration(limit["at_ns"]) if limit["at_ns"] is not None else ""
    return "Disk limit reached%s: %s (max_disk %s, %s in use)" % (
        when,
        what,
        fmt_bytes(limit["max_disk"]),
        fmt_bytes(limit["used"]),
    )


def _print_summary(summary: Dict[str, Any], console: Any, max_threads: int) -> None:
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
    for limit in summary.get("disk_limit", []):
        console.print(Text(_disk_limit_line(limit), style="bold yellow"))
    peaks = {m["pid"]: m for m in summary.get("memory", [])}
    by_pid = {p["pid"]: p for p in summary["processes"]}
    owned = {o["pid"]: o for o in summary.get("owner_times", [])}
    steps = {s["pid"]: s for s in summary.get("steps", [])}
    for pid in sorted(set(by_pid) | set(peaks) | set(owned)):
        proc = by_pid.get(pid)
        threads = proc["threads"] if proc else []
        console.print()
        if proc:
            head = "Process %d: %d calls on %d thread%s" % (
                pid,
                proc["calls"],
                len(threads),
                "" if len(threads) == 1 else "s",
            )
        else:
            head = "Process %d: no calls recorded" % pid
        console.print(Text(head, style="bold cyan"))
        if pid in steps:
            console.print("  " + _steps_text(steps[pid]))
        if pid in peaks:
            console.print(Text(_memory_line(peaks[pid])))
        for t in threads[:max_threads]:
            span = t["last_ns"] - t["first_ns"] if t["calls"] else 0
            console.print(
                Text(
                    "  %s · %d calls of %d functions over %s"
                    % (thread_label(t["pid"], t["tid"]), t["calls"], t["functions"], fmt_duration(span)),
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
                table.add_column("Total", justify="right")
                table.add_column("Self", justify="right")
                for f in t[key]:
                    table.add_row(
                        _cell(f["function"]), str(f["calls"]), fmt_duration(f["total_ns"]), fmt_duration(f["self_ns"])
                    )
                console.print(table)
        if len(threads) > max_threads:
            console.print("  (%d more threads; --threads N shows more)" % (len(threads) - max_threads), style="dim")
        if pid in owned:
            _print_owner_times(owned[pid], console)

    tags = summary["owner_tags"]
    if tags["top"]:
        console.print()
        console.print(Text("Events by the owner tags of their thread: %d owners" % tags["owners"], style="bold cyan"))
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
        if info["top"]:
            console.print()
            console.print(
                Text("%s: %d reports of %d %ss" % (title, info["reports"], info["names"], what), style="bold cyan")
            )
            table = Table(show_edge=False, pad_edge=False)
            table.add_column(what.capitalize(), overflow="fold")
            table.add_column("Reports", justify="right")
            table.add_column("Addresses", justify="right")
            table.add_column("Last address")
            for row in info["top"]:
                table.add_row(_cell(row["name"]), str(row["reports"]), str(row["addresses"]), _cell(row["last_ptr"]))
            console.print(table)

    w = summary["watches"]
    if w["ranges"] or w["dumps"]:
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
