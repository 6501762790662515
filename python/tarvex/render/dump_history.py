"""The change history of watched ranges as lines of text, written as each change is read, and the
one-cell description of a change that the report page shares."""

from __future__ import annotations

from typing import IO, Any, Dict, Iterable, List, Optional

from tarvex.render.units import fmt_bytes, fmt_duration

__all__ = ["change_text", "culprit_text", "write_history", "watch_line"]


def _number(value: float) -> str:
    return "%.4g" % value


def change_text(change: Dict[str, Any]) -> str:
    """What a change did, in a few words: elements or bytes changed, by how much, NaN/Inf."""
    if change.get("file_error"):
        return change["file_error"]
    if change["kind"] == "INITIAL":
        return "first dump"
    if change.get("elements_changed") is not None:
        parts = ["%d of %d elements" % (change["elements_changed"], change["elements"])]
        if change["max_abs_change"] is not None and change["elements_changed"]:
            parts.append(
                "max |d| %s, mean |d| %s" % (_number(change["max_abs_change"]), _number(change["mean_abs_change"]))
            )
        if change["nan_inf_appeared"]:
            parts.append("NaN/Inf appeared in %d" % change["nan_inf_appeared"])
        return ", ".join(parts)
    if change.get("bytes_changed") is not None:
        return "%d of %d bytes" % (change["bytes_changed"], change["size"])
    return "no earlier dump to compare"


def culprit_text(change: Dict[str, Any]) -> str:
    """The function whose return revealed the change, or the checked interval it fell in."""
    if change.get("culprit"):
        return change["culprit"]
    if change.get("interval"):
        return "during %s" % change["interval"]
    return "(watch began)" if change["kind"] == "INITIAL" else ""


_HEAD = ("time", "step", "watch", "seq", "change", "changed by")


def _line(cells: List[str], widths: List[int]) -> str:
    return "  ".join(c.ljust(w) for c, w in zip(cells[:-1], widths)) + "  " + cells[-1]


def write_history(
    changes: Iterable[Dict[str, Any]], out: IO[str], watch_names: Iterable[str], steps: bool
) -> int:
    """Writes one line per change (the time since the process's first record, the step when steps
    were marked, the watch, the dump's number, what changed, and who changed it with the owner
    tag), then the Python stack below it when it was recorded. Returns the number of changes."""
    widths = [9, 6 if steps else 0, max([5] + [len(n) for n in watch_names]), 4, 52]
    head = list(_HEAD)
    if not steps:
        del head[1], widths[1]
    written = 0
    pid: Optional[int] = None
    for change in changes:
        if change["pid"] != pid:
            pid = change["pid"]
            out.write("%sProcess %d\n" % ("\n" if written else "", pid))
            out.write(_line(head, widths).rstrip() + "\n")
        who = culprit_text(change)
        if change.get("owner"):
            who += "  [%s]" % change["owner"]
        if change.get("nan_flag"):
            who += "  (NaN/Inf first seen)"
        cells = [
            fmt_duration(change["since_start_ns"]),
            change["step"] or "",
            change["watch"],
            str(change["seq"]),
            change_text(change),
            who,
        ]
        if not steps:
            del cells[1]
        out.write(_line(cells, widths).rstrip() + "\n")
        if change["py_stack"]:
            out.write("    stack: %s\n" % " < ".join(change["py_stack"]))
        written += 1
    return written


def watch_line(watch: Any, dumps: Optional[int] = None) -> str:
    """One watched range: its name, address, size and tensor layout."""
    text = "%s: %s, %s" % (watch.name or "(unnamed)", watch.ptr, fmt_bytes(watch.size))
    if watch.dtype:
        text += ", " + watch.layout_text()
    if watch.error:
        text += " (not watched: %s)" % watch.error
    return text if dumps is None else "%s, %d dumps" % (text, dumps)
