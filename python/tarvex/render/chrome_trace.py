"""The export view as one Chrome trace-event JSON (Perfetto and chrome://tracing read it).

A complete event ("X") per call on its process and thread, one (category "owner") per stretch a
thread held an owner tag on a track of its own beside the thread's, an instant event ("i") per varnis_dump
row and per return without a recorded call, counter events ("C") of each process's live bytes, and
names for processes and threads. Times are
microseconds after the origin, written exactly (to the nanosecond) in decimal; the origin, in ns
since the epoch, is otherData.tarvex_origin_ns.
"""

from __future__ import annotations

import json
from typing import IO, Any, Callable, Dict, Iterable, List, Optional, Sequence, Set, Tuple

from tarvex.views.calls import thread_label
from tarvex.views.export import Batches, event_label_args

__all__ = ["write_chrome_trace", "OWNER_TRACK"]

#: Added to a thread's id to make the id of the track of its owner tags. A tag is entered and left
#: inside calls (the hooks of tag_modules, an owner block's __enter__), so its span never nests with
#: the thread's calls, as spans on one track must; kernel thread ids stay below 2**22.
OWNER_TRACK = 1 << 30

Progress = Callable[[int], None]

# Function names quoted once and kept: a run has thousands of functions, not millions.
_NAMES_KEPT = 100000


def _us(rel_ns: int) -> str:
    # Exact decimal microseconds: a double cannot hold epoch nanoseconds, and nesting must survive.
    q, r = divmod(rel_ns, 1000)
    return "%d.%03d" % (q, r)


class _Writer:
    """Trace events, comma-separated, into the traceEvents list."""

    def __init__(self, out: IO[str]) -> None:
        self.out = out
        self.first = True

    def emit(self, text: str) -> None:
        if self.first:
            self.out.write(text)
            self.first = False
        else:
            self.out.write(",\n" + text)


def _metadata(threads: Sequence[Tuple[int, int]]) -> List[str]:
    """Names of a run's processes and threads."""
    events = []
    named = set()
    for pid, tid in threads:
        if pid not in named:
            named.add(pid)
            process = {"ph": "M", "name": "process_name", "pid": pid, "tid": 0, "args": {"name": "python %d" % pid}}
            events.append(json.dumps(process))
        thread = {"ph": "M", "name": "thread_name", "pid": pid, "tid": tid, "args": {"name": thread_label(pid, tid)}}
        events.append(json.dumps(thread))
    return events


def _calls(rows: List[Tuple[Any, ...]], origin: int, names: Dict[Any, str]) -> Tuple[str, int]:
    """Trace events of a batch of calls, and how many were returns without a call."""
    texts = []
    unmatched = 0
    for func, pid, tid, s, e, until in rows:
        name = names.get(func)
        if name is None:
            if len(names) >= _NAMES_KEPT:
                names.clear()
            name = names[func] = json.dumps(func or "", ensure_ascii=False)
        if s == 0:
            unmatched += 1
            texts.append(
                '{"ph":"i","s":"t","cat":"unmatched_return","name":%s,"pid":%d,"tid":%d,"ts":%s}'
                % (name, pid or 0, tid or 0, _us(e - origin))
            )
        else:
            end = ',"args":{"open":true}}' if e == 0 else "}"
            texts.append(
                '{"ph":"X","cat":"python","name":%s,"pid":%d,"tid":%d,"ts":%s,"dur":%s%s'
                % (name, pid or 0, tid or 0, _us(s - origin), _us(max(until, s) - s), end)
            )
    return ",\n".join(texts), unmatched


def _event(row: Tuple[Any, ...], origin: int) -> str:
    event, ts, pid, tid = row[1], row[4], row[5], row[6]
    label, args = event_label_args(row)
    return '{"ph":"i","s":"t","cat":%s,"name":%s,"pid":%d,"tid":%d,"ts":%s,"args":%s}' % (
        json.dumps((event or "").lower()),
        json.dumps(label),
        pid or 0,
        tid or 0,
        _us((ts or origin) - origin),
        json.dumps(args, separators=(",", ":")),
    )


def _scopes(rows: List[Tuple[Any, ...]], origin: int, named: Set[Tuple[int, int]]) -> Tuple[str, int]:
    """Complete events of the spans in which threads held owner tags, each on the owner track of its
    thread (named on its first span: `named` holds the tracks named so far), and how many names."""
    texts = []
    names = 0
    for pid, raw_tid, tag, start, finish, still_open in rows:
        pid, tid = pid or 0, OWNER_TRACK + (raw_tid or 0)
        if (pid, tid) not in named:
            named.add((pid, tid))
            names += 1
            label = {"name": "owner tags of %s" % thread_label(pid, raw_tid or 0)}
            texts.append(json.dumps({"ph": "M", "name": "thread_name", "pid": pid, "tid": tid, "args": label}))
        end = ',"args":{"open":true}}' if still_open else "}"
        texts.append(
            '{"ph":"X","cat":"owner","name":%s,"pid":%d,"tid":%d,"ts":%s,"dur":%s%s'
            % (
                json.dumps(tag or "", ensure_ascii=False),
                pid,
                tid,
                _us(start - origin),
                _us(finish - start),
                end,
            )
        )
    return ",\n".join(texts), names


def _counter(row: Tuple[Any, ...], origin: int, names: Dict[str, str]) -> str:
    # A process has a few counters and series, and their names are quoted once.
    pid, ts, name, series = row
    quoted = [names.get(n) or names.setdefault(n, json.dumps(n)) for n in (name,) + tuple(s for s, _ in series)]
    return '{"ph":"C","cat":"memory","name":%s,"pid":%d,"ts":%s,"args":{%s}}' % (
        quoted[0],
        pid,
        _us(ts - origin),
        ",".join("%s:%d" % (q, v) for q, (_, v) in zip(quoted[1:], series)),
    )


def write_chrome_trace(
    out: IO[str],
    origin: int,
    databases: Sequence[str],
    threads: Iterable[Sequence[Tuple[int, int]]],
    streams: Iterable[Tuple[Batches, Batches, Batches, Batches]],
    progress: Optional[Progress] = None,
) -> Dict[str, int]:
    """Writes the trace of runs whose databases are `databases`: first the names of each run's
    `threads`, then, for each run, its (call batches, event batches, counter batches, owner scope
    batches) from the export view. Returns the number of events of each kind written."""
    counts = {"complete": 0, "instant": 0, "unmatched": 0, "metadata": 0, "counter": 0, "owner": 0}
    other = {"tarvex_origin_ns": origin, "runs": list(databases)}
    out.write('{"displayTimeUnit":"ns","otherData":%s,"traceEvents":[\n' % json.dumps(other))
    writer = _Writer(out)
    for run_threads in threads:
        for text in _metadata(run_threads):
            writer.emit(text)
            counts["metadata"] += 1
    names: Dict[Any, str] = {}
    series: Dict[str, str] = {}
    owner_tracks: Set[Tuple[int, int]] = set()
    for calls, events, counters, scopes in streams:
        for rows in calls:
            text, unmatched = _calls(rows, origin, names)
            writer.emit(text)
            counts["unmatched"] += unmatched
            counts["complete"] += len(rows) - unmatched
            if progress is not None:
                progress(len(rows))
        for rows in events:
            for row in rows:
                writer.emit(_event(row, origin))
            counts["instant"] += len(rows)
            if progress is not None:
                progress(len(rows))
        for rows in counters:
            writer.emit(",\n".join(_counter(row, origin, series) for row in rows))
            counts["counter"] += len(rows)
        for rows in scopes:
            text, named = _scopes(rows, origin, owner_tracks)
            writer.emit(text)
            counts["owner"] += len(rows)
            counts["metadata"] += named
    out.write("\n]}\n")
    return counts
