"""The processes of a job side by side on a terminal (tarvex.views.ranks): a row per rank, the
straggler and the memory outlier with their reasons, and the time per function across ranks."""

from __future__ import annotations

from typing import Any, Dict, Optional

from tarvex.render.units import fmt_bytes, fmt_duration

__all__ = ["print_ranks"]

# Ranks shown as columns of the time-per-function table; the rows above list them all.
_RANK_COLUMNS = 16


def _or_dash(value: Optional[int], fmt: Any) -> str:
    return "-" if value is None else fmt(value)


def print_ranks(view: Dict[str, Any], console: Any, with_time: bool = True) -> None:
    from rich.table import Table
    from rich.text import Text

    ranks = view["ranks"]
    console.print(Text("Across ranks: %d processes" % len(ranks), style="bold"))
    table = Table(show_edge=False, pad_edge=False)
    for name in ("Rank", "Host", "Pid", "Run"):
        table.add_column(name)
    if with_time:
        table.add_column("Calls", justify="right")
        table.add_column("Time", justify="right")
    table.add_column("Peak memory", justify="right")
    for r in ranks:
        row = [r["label"], r["host"] or "-", str(r["pid"]), r["run"]]
        if with_time:
            row += [str(r["calls"]), _or_dash(r["time_ns"], fmt_duration)]
        row.append(_or_dash(r["peak_bytes"], fmt_bytes))
        table.add_row(*row)
    console.print(table)
    if view["others"]:
        console.print(
            "Also traced, without a rank: %s" % ", ".join("%s (%s)" % (o["label"], o["run"]) for o in view["others"])
        )
    for key, title in (("straggler", "Straggler"), ("memory_outlier", "Memory outlier")):
        if key == "straggler" and not with_time:
            continue
        found = view.get(key)
        if found:
            console.print("%s: %s" % (title, found["reason"]), soft_wrap=True)  # one line, for grep
        elif key == "memory_outlier" and all(r["peak_bytes"] is None for r in ranks):
            console.print("%s: none (no memory events recorded)" % title)
        else:
            console.print("%s: none (the ranks agree)" % title)
    if not with_time or not view["functions"]:
        return
    shown = ranks[:_RANK_COLUMNS]
    console.print(Text("Time per function across ranks (total, over each process's threads)", style="bold"))
    table = Table(show_edge=False, pad_edge=False)
    table.add_column("Function", overflow="fold")
    for r in shown:
        table.add_column(r["label"], justify="right")
    for f in view["functions"]:
        # "-": the function never ran on that rank
        table.add_row(f["function"] or "", *(fmt_duration(t) if t else "-" for t in f["total_ns"][: len(shown)]))
    console.print(table)
    if len(ranks) > len(shown):
        console.print("  (%d more ranks; --json has them all)" % (len(ranks) - len(shown)), style="dim")
