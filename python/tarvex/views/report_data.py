"""The data of the report page (the dict that tarvex.render.html documents), from one or more runs:
memory per process from the memory view, calls as a tree of call paths per thread, and the watched
tensors with their dumps. All of it is queried; what Python holds is bounded by the page's own
limits (timeline points, call paths kept, dumps listed)."""

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Sequence, Tuple

from tarvex.render.dump_history import change_text, culprit_text
from tarvex.views.call_paths import call_trees
from tarvex.views.dump_history import Watch, history
from tarvex.views.memory import memory_view

__all__ = ["report_data", "run_part", "assemble", "watches"]

# Dumps listed per watched range; a range dumped more often shows its first ones and says so.
DUMPS_LISTED = 200


def watches(con: Any, notes: List[str], dumps_in: Optional[str] = None) -> List[Dict[str, Any]]:
    """Each watch (a WATCH ADD row) with the dumps of its range that followed it, until the range
    was removed or watched again: the history `tarvex dumps` lists, with what each dump changed
    when the run folder ``dumps_in`` is given to read the dumps from."""
    out: List[Dict[str, Any]] = []
    current: Dict[Tuple[int, str], Dict[str, Any]] = {}

    def opened(watch: Watch) -> None:
        entry = {
            "pid": watch.pid,
            "name": watch.name,
            "ptr": watch.ptr,
            "size": watch.size,
            "layout": watch.layout_text(),
            "dumps": [],
        }
        current[(watch.pid, watch.ptr)] = entry
        out.append(entry)

    cut = [0]
    for change in history(con, dumps_in, per_watch=DUMPS_LISTED, skipped=cut, on_watch=opened):
        current[(change["pid"], change["ptr"])]["dumps"].append(
            {
                "seq": change["seq"],
                "time_ns": change["time_ns"],
                "kind": change["kind"],
                "caller": culprit_text(change) if change["kind"] == "CHANGED" else "",
                "file": change["file"],
                "step": change["step"] or "",
                "owner": change["owner"] or "",
                "change": change_text(change) if dumps_in is not None else None,
            }
        )
    if cut[0]:
        notes.append(
            "Each watched range lists its first %d dumps; %d later dumps are left out." % (DUMPS_LISTED, cut[0])
        )
    return out


def _thread_label(pid: int, tid: int) -> str:
    return "pid %d \u00b7 %s %d" % (pid, "main thread" if pid == tid else "thread", tid)


def _no_memory(pid: int, label: str) -> Dict[str, Any]:
    return {
        "pid": pid,
        "label": label,
        "timeline": {"t_ns": [], "total": [], "by_owner": {}},
        "peak": None,
        "at_peak": {"by_owner": [], "by_name": [], "by_caller": []},
        "leaks": [],
        "top_sites": [],
        "steps": [],
    }


def _plain(groups: List[Dict[str, Any]], key: str) -> List[Dict[str, Any]]:
    return [{key: g[key], "bytes": g["bytes"], "blocks": g["blocks"]} for g in groups]


def run_part(
    folder: str,
    con: Any,
    top: int = 20,
    buckets: int = 1000,
    max_nodes: int = 2000,
    after_step: Optional[str] = None,
    dumps_in: Optional[str] = None,
) -> Dict[str, Any]:
    """What one run adds to the report: its processes, threads' calls, watches, notes and the
    earliest time it recorded (None when it recorded none of these). Dumps are compared when the
    run folder that holds them is given as ``dumps_in``."""
    where = os.path.basename(os.path.normpath(folder)) or folder
    memory = memory_view(con, top=top, buckets=buckets, after_step=after_step)
    notes = list(memory["notes"])
    starts: List[int] = []
    processes = []
    for proc in memory["processes"]:
        starts.append(proc["first_ns"])
        notes.append(
            "Leak candidates of pid %d: the blocks still live at the end that were allocated after %s, %.3f s "
            "after its first memory event."
            % (proc["pid"], proc["leaks_after"], (proc["leaks_after_ns"] - proc["first_ns"]) / 1e9)
        )
        at = proc["at_peak"]
        processes.append(
            {
                "pid": proc["pid"],
                "label": "pid %d \u00b7 %s" % (proc["pid"], where),
                "timeline": proc["timeline"],
                "peak": {"bytes": proc["peak_bytes"], "time_ns": proc["peak_time_ns"]},
                "at_peak": {k: _plain(at[k], k[3:]) for k in ("by_owner", "by_name", "by_caller")},
                "leaks": proc["leaks"],
                "top_sites": proc["top_sites"],
                "steps": [s["time_ns"] for s in proc["steps"]],
            }
        )
    calls, folded = [], 0
    for thread in call_trees(con, max_nodes=max_nodes):
        starts.append(thread["first_ns"])
        folded += thread["folded"]
        calls.append(
            {
                "pid": thread["pid"],
                "tid": thread["tid"],
                "label": _thread_label(thread["pid"], thread["tid"]),
                "nodes": thread["nodes"],
            }
        )
    if calls:
        notes.append(
            "Calls are grouped by call path per thread; each path's time includes the calls it made. Up to "
            "%d paths per thread are drawn, the heaviest; the callees of a drawn path that were left out are "
            "added up in one box per caller (%d paths of %s)." % (max_nodes, folded, where)
        )
    watched = watches(con, notes, dumps_in)
    starts.extend(d["time_ns"] for w in watched for d in w["dumps"])
    with_memory = {p["pid"] for p in processes}
    for pid in sorted(({t["pid"] for t in calls} | {w["pid"] for w in watched}) - with_memory):
        processes.append(_no_memory(pid, "pid %d \u00b7 %s" % (pid, where)))
    return {
        "run": folder,
        "processes": processes,
        "calls": calls,
        "watches": watched,
        "notes": notes,
        "first_ns": min(starts) if starts else None,
    }


def assemble(parts: Sequence[Dict[str, Any]]) -> Dict[str, Any]:
    """The report data of the runs whose parts are given, in the order given."""
    names = [os.path.basename(os.path.normpath(p["run"])) or p["run"] for p in parts]
    notes: List[str] = []
    for part in parts:
        notes.extend(n for n in part["notes"] if n not in notes)
    starts = [p["first_ns"] for p in parts if p["first_ns"] is not None]
    return {
        "title": "tarvex report \u00b7 %s" % (names[0] if len(names) == 1 else "%d runs" % len(names)),
        "runs": [p["run"] for p in parts],
        "origin_ns": min(starts) if starts else 0,
        "processes": [proc for p in parts for proc in p["processes"]],
        "calls": [thread for p in parts for thread in p["calls"]],
        "watches": [w for p in parts for w in p["watches"]],
        "notes": notes,
    }


def report_data(runs: Sequence[Tuple[str, Any]], **options: Any) -> Dict[str, Any]:
    """The report of ``runs``: (run folder as shown, connection) pairs; options as run_part's."""
    return assemble([run_part(folder, con, **options) for folder, con in runs])
