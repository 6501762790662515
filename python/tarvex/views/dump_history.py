"""The history of a watched range: each dump the watcher wrote, with the function (or the checked
interval) that revealed the change, the step it fell in, and what changed against the range's
previous dump.

Rows: a ``WATCH ADD`` row opens a watch of its range (process, address) until a ``WATCH REMOVE``
of it or the next ``ADD``; the ``DUMP`` rows of the range in between are its changes. A tensor's
``ADD`` row may name its layout (Attr ``dtype``, ``shape``, ``stride``, ``offset``, ``itemsize``);
its dumps are then read back as that tensor and compared element by element, otherwise byte by
byte. Steps come from a DUMP row's own ``step`` key, else from the ``STEP`` rows: a change falls
in the first step whose mark comes at or after it.

Each dump file is read once, and only the previous dump of each range is held, so the history is
produced one change at a time (a generator) whatever the number of dumps.
"""

from __future__ import annotations

import bisect
import fnmatch
import os
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from tarvex.views.attr import parse_attr

__all__ = ["Watch", "watches_of", "history", "first_times", "step_marks", "steps_marked", "resolve_dump", "name_matches", "CHANGE_KEYS"]

# The keys of each change, in this order, as `tarvex dumps --json` prints them.
CHANGE_KEYS = (
    "pid",
    "watch",
    "ptr",
    "size",
    "seq",
    "kind",
    "time_ns",
    "since_start_ns",
    "step",
    "culprit",
    "interval",
    "owner",
    "py_stack",
    "file",
    "file_error",
    "nan_flag",
    "dtype",
    "shape",
    "elements",
    "elements_changed",
    "max_abs_change",
    "mean_abs_change",
    "nan_inf_appeared",
    "bytes_changed",
)

_ROWS = """
SELECT "Process Id", "Event", "Event Type", "Name", "Timestamp(ns)", "Ptr", "Attr" FROM "varnis_dump"
WHERE "Event" IN ({events}) ORDER BY "Process Id", "Timestamp(ns)", "ID"
"""

# Rows fetched at a time while streaming the dumps.
_BATCH = 512


class Watch:
    """One watch of a range: from its WATCH ADD row, with the tensor layout when it gave one."""

    def __init__(self, pid: int, ptr: str, name: str, attr: Dict[str, str]) -> None:
        self.pid = pid
        self.ptr = ptr
        self.name = name
        self.size = _int(attr.get("size"))
        self.error = attr.get("error") or None
        self.dtype = attr.get("dtype") or None
        self.shape = _sizes(attr.get("shape")) if self.dtype else None
        self.stride = _sizes(attr.get("stride")) if self.dtype else None
        self.offset = _int(attr.get("offset"))
        self.itemsize = _int(attr.get("itemsize"))

    def layout_text(self) -> str:
        """``float32 16x64`` for a typed tensor, '' for a raw range."""
        if not self.dtype:
            return ""
        return "%s %s" % (self.dtype, "x".join(str(s) for s in self.shape or ()) or "scalar")


def _int(text: Optional[str]) -> int:
    try:
        return int(text or 0)
    except ValueError:
        return 0


def _sizes(text: Optional[str]) -> Optional[Tuple[int, ...]]:
    """``16x64`` as (16, 64); '' as () (a 0-dim tensor); None when it is no such list."""
    if text is None:
        return None
    try:
        return tuple(int(part) for part in text.split("x")) if text else ()
    except ValueError:
        return None


def watches_of(con: Any) -> List[Watch]:
    """Every WATCH ADD row of the run, in the order of process and time."""
    return [
        Watch(int(pid), ptr or "", name or "", parse_attr(attr))
        for pid, _, kind, name, _, ptr, attr in con.execute(_ROWS.format(events="'WATCH'")).fetchall()
        if kind == "ADD"
    ]


def first_times(con: Any) -> Dict[int, int]:
    """Per process, its first recorded time (a call's start or an event): where its times count from."""
    # python_trace keeps its times as text
    start = 'CAST("StartTime(ns)" AS BIGINT)'
    rows = con.execute(
        'SELECT pid, MIN(t) FROM (SELECT "Process Id" AS pid, MIN({0}) AS t FROM "python_trace" WHERE {0} > 0 '
        'GROUP BY "Process Id" UNION ALL SELECT "Process Id", MIN("Timestamp(ns)") FROM "varnis_dump" '
        'WHERE "Timestamp(ns)" > 0 GROUP BY "Process Id") AS firsts GROUP BY pid'.format(start)
    ).fetchall()
    return {int(pid): int(t) for pid, t in rows if pid is not None and t is not None}


def step_marks(con: Any) -> Dict[int, Tuple[List[int], List[str]]]:
    """Per process, the times of its step marks in order and the step each one ends."""
    marks: Dict[int, Tuple[List[int], List[str]]] = {}
    for pid, _, _, name, ts, _, attr in con.execute(_ROWS.format(events="'STEP'")).fetchall():
        step = name or parse_attr(attr).get("step") or ""
        times, steps = marks.setdefault(int(pid), ([], []))
        times.append(int(ts))
        steps.append(step)
    return marks


def steps_marked(con: Any) -> bool:
    """Whether the run marked steps: STEP rows, or DUMP rows that name their step."""
    row = con.execute(
        "SELECT 1 FROM \"varnis_dump\" WHERE \"Event\" = 'STEP' OR (\"Event\" = 'DUMP' AND "
        "(instr(\"Attr\", ',step:') > 0 OR instr(\"Attr\", '{step:') > 0)) LIMIT 1"
    ).fetchone()
    return row is not None


def _step_at(marks: Optional[Tuple[List[int], List[str]]], ts: int) -> Optional[str]:
    if not marks:
        return None
    at = bisect.bisect_left(marks[0], ts)
    return marks[1][at] if at < len(marks[1]) else None


def name_matches(name: str, patterns: Sequence[str]) -> bool:
    """Whether a watch's name is one of ``patterns`` or matches one as a glob (any name without them)."""
    return not patterns or any(fnmatch.fnmatchcase(name, p) for p in patterns)


def _stack(text: Optional[str]) -> List[str]:
    return [frame for frame in (text or "").split(";") if frame]


def history(
    con: Any,
    folder: Optional[str],
    patterns: Sequence[str] = (),
    per_watch: Optional[int] = None,
    skipped: Optional[List[int]] = None,
    on_watch: Optional[Callable[[Watch], None]] = None,
) -> Iterator[Dict[str, Any]]:
    """The changes of the watched ranges whose name matches one of ``patterns`` (all when none),
    one dict per DUMP row (keys CHANGE_KEYS), in the order of process and time. Dump files are
    read under ``folder``. With ``per_watch``, a watch gives at most that many changes and the
    dumps left out are counted in ``skipped[0]`` without being read. ``on_watch`` is called with
    each watch as it begins, before its changes. With ``folder`` None no dump is read."""
    from tarvex.views.dump_compare import one_thread

    if folder is None:
        yield from _changes(con, None, patterns, per_watch, skipped, on_watch)
        return
    with one_thread():
        yield from _changes(con, folder, patterns, per_watch, skipped, on_watch)


def _rows(con: Any, events: str) -> Iterator[Tuple[Any, ...]]:
    """The rows of the given events, fetched a batch at a time."""
    cursor = con.execute(_ROWS.format(events=events))
    while True:
        batch = cursor.fetchmany(_BATCH)
        if not batch:
            return
        yield from batch


def _described(
    watch: Watch, kind: str, file: str, ts: int, values: Dict[str, str], start: int, step: Optional[str]
) -> Dict[str, Any]:
    """A change as the DUMP row and its watch tell it (what it changed is added by the comparer)."""
    return {
        "pid": watch.pid,
        "watch": watch.name,
        "ptr": watch.ptr,
        "size": watch.size,
        "seq": _int(values.get("seq")),
        "kind": kind,
        "time_ns": ts,
        "since_start_ns": ts - start,
        "step": values.get("step") or step,
        "culprit": values.get("caller") or None,
        "interval": values.get("check") or None,
        "owner": values.get("owner") or None,
        "py_stack": _stack(values.get("py_stack")),
        "file": file,
        "nan_flag": values.get("nan") == "1",
        "dtype": watch.dtype,
        "shape": list(watch.shape) if watch.shape is not None else None,
    }


def _changes(
    con: Any,
    folder: Optional[str],
    patterns: Sequence[str],
    per_watch: Optional[int],
    skipped: Optional[List[int]],
    on_watch: Optional[Callable[[Watch], None]],
) -> Iterator[Dict[str, Any]]:
    from tarvex.views.dump_compare import Comparer

    starts = first_times(con)
    marks = step_marks(con)
    current: Dict[Tuple[int, str], Watch] = {}
    listed: Dict[Tuple[int, str], int] = {}
    compare = Comparer(folder)
    for pid, event, kind, name, ts, ptr, attr in _rows(con, "'WATCH', 'DUMP'"):
        key = (int(pid), ptr or "")
        if event == "WATCH":
            if kind in ("ADD", "REMOVE"):
                current.pop(key, None)
                compare.forget(key)
            if kind == "ADD" and name_matches(name or "", patterns):
                current[key] = watch = Watch(key[0], key[1], name or "", parse_attr(attr))
                listed[key] = 0
                if on_watch is not None:
                    on_watch(watch)
            continue
        watch = current.get(key)
        if watch is None or kind not in ("INITIAL", "CHANGED"):
            continue
        if per_watch is not None and listed[key] >= per_watch:
            if skipped is not None:
                skipped[0] += 1
            continue
        listed[key] += 1
        values = parse_attr(attr)
        ts = int(ts)
        step = _step_at(marks.get(key[0]), ts)
        change = _described(watch, kind, name or "", ts, values, starts.get(key[0], ts), step)
        change.update(compare.next(key, watch, name or "", values.get("error")))
        yield {k: change.get(k) for k in CHANGE_KEYS}


def resolve_dump(folder: str, name: str) -> Optional[str]:
    """The dump file a DUMP row names, inside the run folder; None for a name that leads out of it."""
    path = os.path.normpath(os.path.join(folder, name))
    root = os.path.normpath(folder)
    if os.path.isabs(name) or not path.startswith(root + os.sep):
        return None
    return path
