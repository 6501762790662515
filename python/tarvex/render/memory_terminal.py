"""`tarvex memory` in the terminal: per process the peak and when, what was live at it, the top
allocation sites, leak candidates, and a few lines of block characters for live bytes over time."""

from __future__ import annotations

from typing import Any, Dict, List, Sequence

from rich.text import Text

from tarvex.render.units import fmt_bytes, fmt_duration
from tarvex.views.memory import NO_OWNER

__all__ = ["render_memory", "chart_lines", "columns"]

# Longer program texts are cut in the middle of a cell, with their length.
_CELL_LIMIT = 200
_EIGHTHS = " \u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"


def _show(text: str, empty: str = "") -> Any:
    """Program text as a cell: never read as markup, lone surrogates (bytes of a tag that were not
    UTF-8) shown as escapes, very long texts cut."""
    if not text:
        return Text(empty, style="dim")
    text = text.encode("utf-8", "backslashreplace").decode("utf-8")
    if len(text) > _CELL_LIMIT:
        text = "%s\u2026 (%d characters)" % (text[:_CELL_LIMIT], len(text))
    return Text(text)


def chart_lines(values: Sequence[int], height: int = 4) -> List[str]:
    """Columns of block characters for ``values``, ``height`` lines tall, the largest reaching the
    top (eighths of a line: 8 * height levels)."""
    top = max(values, default=0)
    levels = [round(v * 8 * height / top) if top > 0 else 0 for v in values]
    return ["".join(_EIGHTHS[min(8, max(0, level - 8 * row))] for level in levels) for row in reversed(range(height))]


def _groups(console: Any, title: str, head: str, key: str, rows: List[Dict[str, Any]], empty: str, share: bool) -> None:
    from rich.table import Table

    console.print(Text(title + (":" if rows else ": none."), style="bold"))
    if not rows:
        return
    table = Table(show_edge=False, pad_edge=False)
    table.add_column(head, overflow="fold")
    table.add_column("Bytes", justify="right")
    table.add_column("Blocks", justify="right")
    if share:
        table.add_column("Of peak", justify="right")
    for g in rows:
        cells = [_show(g[key], empty), fmt_bytes(g["bytes"]), "{:,}".format(g["blocks"])]
        if share:
            cells.append("%.1f%%" % (100.0 * g["share"]))
        table.add_row(*cells)
    console.print(table)


def columns(proc: Dict[str, Any], width: int) -> List[int]:
    """The timeline as ``width`` columns of equal time: each the highest total of its points, a
    column without a point holding the one before (nothing changed in it)."""
    first, last = proc["first_ns"], proc["last_ns"]
    out: List[int] = []
    held = 0
    points = iter(zip(proc["timeline"]["t_ns"], proc["timeline"]["total"]))
    pending = next(points, None)
    for col in range(width):
        end = first + (last - first + 1) * (col + 1) // width  # the column covers times before this
        top = None
        while pending is not None and pending[0] < end:
            top = pending[1] if top is None else max(top, pending[1])
            pending = next(points, None)
        held = held if top is None else top
        out.append(held)
    return out


def _timeline(console: Any, proc: Dict[str, Any], width: int = 60) -> None:
    if not proc["timeline"]["total"]:
        return
    values = columns(proc, width)
    lines = chart_lines(values)
    first, last = proc["first_ns"], proc["last_ns"]
    peak_col = min(width - 1, (proc["peak_time_ns"] - first) * width // (last - first + 1))
    console.print(Text("Live bytes over time (each column the highest of its stretch of time):", style="bold"))
    pad = " " * 12
    console.print(Text("%s %s" % (fmt_bytes(max(values)).rjust(11), lines[0])))
    for line in lines[1:]:
        console.print(Text("%s%s" % (pad, line)))
    start, end = fmt_duration(0), fmt_duration(last - first)
    console.print(Text("%s%s%s" % (pad, start, end.rjust(max(1, width - len(start))))))
    console.print(Text("%s%s\u25b2 peak" % (pad, " " * peak_col)))


def _process(console: Any, proc: Dict[str, Any]) -> None:
    since = proc["peak_time_ns"] - proc["first_ns"]
    console.print(
        Text(
            "Process %d: %s memory events over %s"
            % (proc["pid"], "{:,}".format(proc["events"]), fmt_duration(proc["last_ns"] - proc["first_ns"])),
            style="bold cyan",
        )
    )
    at = proc["at_peak"]
    console.print(
        Text.assemble(
            "Peak ",
            (fmt_bytes(proc["peak_bytes"]), "bold"),
            " at %s after the first memory event (%s bytes in %s live blocks); %s still live at the end."
            % (
                fmt_duration(since),
                "{:,}".format(proc["peak_bytes"]),
                "{:,}".format(at["blocks"]),
                fmt_bytes(proc["end_bytes"]),
            ),
        )
    )
    for pool in proc["pools"]:
        console.print(
            "  pool %s: %s allocations, %s allocated, peak %s, %s live at the end%s"
            % (
                pool["pool"],
                "{:,}".format(pool["allocations"]),
                fmt_bytes(pool["allocated_bytes"]),
                fmt_bytes(pool["peak_bytes"]),
                fmt_bytes(pool["end_bytes"]),
                (
                    "; %d FREE rows of blocks allocated before capture began" % pool["frees_without_malloc"]
                    if pool["frees_without_malloc"]
                    else ""
                ),
            ),
            style="dim",
            highlight=False,
        )
    if not proc["stopped"]:
        console.print(
            "  (no record of tracing stopping: the process may still be running or was killed; "
            "these are the rows committed so far)",
            style="dim",
        )
    _timeline(console, proc)
    _groups(console, "Live at the peak, by owner", "Owner", "owner", at["by_owner"], NO_OWNER, True)
    _groups(console, "Live at the peak, by tensor name", "Tensor", "name", at["by_name"], "(no name reported)", True)
    _groups(
        console, "Live at the peak, by allocating function", "Function", "caller", at["by_caller"], "(unknown)", True
    )
    _groups(
        console, "Top allocation sites, over the whole run", "Function", "caller", proc["top_sites"], "(unknown)", False
    )
    _groups(
        console,
        "Leak candidates, live at the end and allocated after %s (%s in)"
        % (proc["leaks_after"], fmt_duration(proc["leaks_after_ns"] - proc["first_ns"])),
        "Function",
        "caller",
        proc["leaks"],
        "(unknown)",
        False,
    )


def render_memory(runs: Sequence[Dict[str, Any]], console: Any) -> None:
    """Prints each run's memory view: ``runs`` are ``{"run": shown path, **memory_view(...)}``."""
    for i, run in enumerate(runs):
        if i:
            console.print()
        console.print(Text("tarvex memory: %s" % run["run"], style="bold"))
        if run.get("empty"):
            console.print("The run holds no rows: nothing was recorded.")
            continue
        if not run["processes"]:
            console.print(
                "No memory events in this run: memory capture was off, or nothing was allocated while "
                "tracing. Its calls and events are in `tarvex summary`."
            )
            continue
        for proc in run["processes"]:
            console.print()
            _process(console, proc)
        for note in run["notes"]:
            console.print(Text(note, style="dim"))
