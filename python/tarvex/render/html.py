"""The report page: one self-contained HTML file that opens from disk with no network.

Everything the page needs is inside it: plotly's own bundled script (read from the installed
``plotly`` package), the styles, and the data as JSON. Plotly draws the charts (the memory timeline
and the call icicle); the tables are plain HTML, written here, so they read the same with scripts
off. Every text that comes from the traced program (owner tags, tensor and function names, paths)
is escaped for where it goes: HTML text, JSON inside a script element, or plotly's labels, which
understand a few HTML tags of their own.

The data (what the report view produces; all ``*_ns`` times are nanoseconds since the Unix epoch,
as stored, and the page shows them relative to ``origin_ns``)::

    {"title": str, "runs": [str], "origin_ns": int,
     "processes": [{"pid": int, "label": str,
         "timeline": {"t_ns": [int], "total": [int], "by_owner": {owner: [int]}},
         "peak": {"bytes": int, "time_ns": int} | None,
         "at_peak": {"by_owner": [{"owner": str, "bytes": int, "blocks": int}],
                     "by_name": [{"name": str, "bytes": int, "blocks": int}],
                     "by_caller": [{"caller": str, "bytes": int, "blocks": int}]},
         "leaks": [{"caller": str, "bytes": int, "blocks": int}],
         "top_sites": [{"caller": str, "bytes": int, "blocks": int}],
         "steps": [int]}],
     "calls": [{"pid": int, "tid": int, "label": str,
                "nodes": [{"id": str, "parent": str, "name": str, "total_ns": int, "calls": int}]}],
     "watches": [{"pid": int, "name": str, "ptr": str, "size": int, "layout": str,
                  "dumps": [{"seq": int, "time_ns": int, "kind": "INITIAL" | "CHANGED",
                             "caller": str, "file": str, "step": str, "owner": str,
                             "change": str | None}]}],
     "notes": [str]}

The TypedDicts below say what each field means.
"""

from __future__ import annotations

import html
import importlib.util
import json
import os
import re
import zlib
from typing import IO, Any, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple

try:
    from typing import Literal, TypedDict
except ImportError:  # pragma: no cover - CPython 3.8 has both; kept for type checkers only
    from typing_extensions import Literal, TypedDict  # type: ignore

from tarvex import __version__
from tarvex.render.units import binary_unit, fmt_bytes, fmt_duration
from tarvex.views.memory import NO_OWNER

__all__ = ["ReportError", "write_report", "TOP_OWNERS"]


class Timeline(TypedDict):
    """Live bytes of one process at instants of the run, three lists of the same length.

    ``by_owner[o][i]`` is what owner ``o`` (an owner tag; ``""`` for memory no tag covered) held at
    ``t_ns[i]``, and the owners add up to ``total[i]``. A downsampled timeline keeps, for each time
    bucket, the instant with the highest total, so the peak is never smoothed away.
    """

    t_ns: List[int]
    total: List[int]
    by_owner: Dict[str, List[int]]


class Peak(TypedDict):
    """The highest live total of the process and when it was first reached."""

    bytes: int
    time_ns: int


class OwnerBytes(TypedDict):
    owner: str
    bytes: int
    blocks: int


class NameBytes(TypedDict):
    name: str  # the tensor name reported for the block's address; "" when none was
    bytes: int
    blocks: int


class CallerBytes(TypedDict):
    caller: str  # the innermost Python function when the block was allocated
    bytes: int
    blocks: int


class AtPeak(TypedDict):
    """The blocks live at the peak, grouped three ways, each sorted by bytes, largest first."""

    by_owner: List[OwnerBytes]
    by_name: List[NameBytes]
    by_caller: List[CallerBytes]


class ProcessMemory(TypedDict):
    """One process. Without memory rows the timeline lists are empty and ``peak`` is None."""

    pid: int
    label: str
    timeline: Timeline
    peak: Optional[Peak]
    at_peak: AtPeak
    leaks: List[CallerBytes]  # blocks still live when the run ended, by allocating function
    top_sites: List[CallerBytes]  # bytes and blocks allocated over the whole run, by function
    steps: List[int]  # times of step marks, may be empty


class CallNode(TypedDict):
    """One call path of a thread's call tree: ``parent`` is the ``id`` of the calling path, ``""``
    for a root; ``total_ns`` is the inclusive time of all ``calls`` made on that path."""

    id: str
    parent: str
    name: str
    total_ns: int
    calls: int


class ThreadCalls(TypedDict):
    pid: int
    tid: int
    label: str
    nodes: List[CallNode]


class Dump(TypedDict):
    """One content dump of a watched range: ``caller`` is the function whose return revealed the
    change, or the checked interval it fell in (empty for the first dump), ``file`` the dump file
    relative to the run folder, ``step`` the marked step it fell in, ``owner`` the owner tag then,
    ``change`` what it changed against the previous dump (None: the dumps were not read)."""

    seq: int
    time_ns: int
    kind: Literal["INITIAL", "CHANGED"]
    caller: str
    file: str
    step: str
    owner: str
    change: Optional[str]


class Watch(TypedDict, total=False):
    pid: int
    name: str
    ptr: str  # the range start, "0x..." as stored
    size: int
    layout: str  # the tensor's dtype and shape ("float32 3x4"); empty or absent for a raw range
    dumps: List[Dump]


class ReportData(TypedDict):
    title: str
    runs: List[str]  # the run folders the page was made from
    origin_ns: int  # the start of the earliest run: time zero of the page
    processes: List[ProcessMemory]
    calls: List[ThreadCalls]
    watches: List[Watch]
    notes: List[str]  # how the data were gathered, aggregated and downsampled, one sentence each


class ReportError(Exception):
    """The page cannot be made (plotly is not installed); the message is one line."""


# Owners drawn as their own band of the timeline; the rest are added up as one band.
TOP_OWNERS = 8
# Levels of the icicle shown at once; clicking a box zooms into it and shows its deeper levels.
ICICLE_DEPTH = 10

_PEAK_COLOUR = "#c62828"
_OTHER_COLOUR = "#b0b6c0"
_OWNER_COLOURS = [
    "#4e79a7",
    "#f28e2b",
    "#59a14f",
    "#76b7b2",
    "#edc948",
    "#b07aa1",
    "#ff9da7",
    "#9c755f",
]
_FLAME_COLOURS = ["#e15759", "#f28e2b", "#edc948", "#ff9d5c", "#d37295", "#f1a340", "#e8a33d", "#c96f53"]
_FONT = 'system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif'


# ---------------------------------------------------------------- texts and units


def _clean(text: str) -> str:
    """The text, with lone surrogates (undecodable bytes of a tag) shown as escapes: the page is
    UTF-8 and they have no encoding there."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _h(text: str) -> str:
    """Program text as HTML text or attribute value."""
    return html.escape(_clean(text), quote=True)


def _plot_text(text: str) -> str:
    """Program text for a plotly label: plotly reads <b>, <br>, <a href> and entities in labels,
    so the markup characters go in as entities, which it shows as the characters themselves."""
    return _clean(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _short(text: str, limit: int = 48) -> str:
    """A long name cut in the middle, where paths and qualified names differ least."""
    if len(text) <= limit:
        return text
    keep = (limit - 1) // 2
    return text[:keep] + "\u2026" + text[-(limit - 1 - keep) :]


def _owner_label(owner: str) -> str:
    return owner if owner else NO_OWNER


def _count(n: int) -> str:
    return "{:,}".format(n)


def _plural(n: int, one: str, many: str) -> str:
    return "%s %s" % (_count(n), one if n == 1 else many)


# ---------------------------------------------------------------- HTML pieces


class _Col(NamedTuple):
    """A table column: its heading, the row field it shows, and how (text, code, owner, bytes,
    count, share of the whole, time since the origin)."""

    head: str
    field: str
    kind: str


def _cell(col: _Col, row: Dict[str, Any], whole: int, origin: int) -> str:
    value = row[col.field]
    if col.kind == "bytes":
        return '<td class="num" title="%s bytes">%s</td>' % (_count(value), fmt_bytes(value))
    if col.kind == "count":
        return '<td class="num">%s</td>' % _count(value)
    if col.kind == "share":
        share = 100.0 * value / whole if whole > 0 else 0.0
        return '<td class="num share" style="--share:%.1f%%">%.1f%%</td>' % (min(share, 100.0), share)
    if col.kind == "time":
        return '<td class="num">%s</td>' % fmt_duration(value - origin)
    if col.kind == "owner":
        return '<td class="text">%s</td>' % _h(_owner_label(value))
    text = _h(str(value)) if value != "" else '<span class="muted">\u2014</span>'
    return '<td class="%s">%s</td>' % ("code" if col.kind == "code" else "text", text)


def _table(caption: str, cols: Sequence[_Col], rows: Sequence[Dict[str, Any]], whole: int = 0, origin: int = 0) -> str:
    if not rows:
        return '<p class="caption">%s</p>%s' % (caption, _empty("None."))
    head = "".join(
        '<th scope="col" class="%s">%s</th>'
        % ("num" if c.kind in ("bytes", "count", "share", "time") else "text", c.head)
        for c in cols
    )
    body = "".join("<tr>%s</tr>" % "".join(_cell(c, row, whole, origin) for c in cols) for row in rows)
    return "<table><caption>%s</caption><thead><tr>%s</tr></thead><tbody>%s</tbody></table>" % (caption, head, body)


def _empty(sentence: str) -> str:
    return '<p class="empty">%s</p>' % sentence


def _selector(group: str, label: str, options: Sequence[Tuple[str, str]]) -> str:
    """A drop-down that shows one panel of ``group`` at a time; none when there is one panel."""
    if len(options) < 2:
        return ""
    opts = "".join('<option value="%s">%s</option>' % (value, _h(text)) for value, text in options)
    return '<p class="picker"><label for="pick-{0}">{1}</label> <select id="pick-{0}" data-panels="{0}">{2}</select></p>'.format(
        group, label, opts
    )


# ---------------------------------------------------------------- memory


_BYTES_COLS = [_Col("Bytes", "bytes", "bytes"), _Col("Blocks", "blocks", "count")]


def _owner_bands(timeline: Timeline) -> List[Tuple[str, List[int]]]:
    """The timeline's owners as bands: the TOP_OWNERS that held the most at any time, largest
    first, then one band adding up the others."""
    ranked = sorted(timeline["by_owner"].items(), key=lambda kv: (-max(kv[1], default=0), kv[0]))
    bands = [(_owner_label(owner), values) for owner, values in ranked[:TOP_OWNERS]]
    rest = ranked[TOP_OWNERS:]
    if rest:
        summed = [sum(column) for column in zip(*(values for _, values in rest))]
        bands.append((_plural(len(rest), "other owner", "other owners"), summed))
    return bands


def _timeline_figure(proc: ProcessMemory, origin: int) -> Dict[str, Any]:
    timeline = proc["timeline"]
    peak = proc["peak"]
    assert peak is not None
    # Seconds for runs of two seconds and more, else milliseconds; either to the microsecond.
    tunit, per, digits = ("s", 1e9, 6) if max(timeline["t_ns"]) - origin >= 2_000_000_000 else ("ms", 1e6, 3)

    def since(t: int) -> float:
        return round((t - origin) / per, digits)

    xs = [since(t) for t in timeline["t_ns"]]
    top = max(max(timeline["total"], default=0), peak["bytes"])
    yunit, size = binary_unit(top)

    def scaled(values: Iterable[int]) -> List[float]:
        return [round(v / size, 3) for v in values]

    value_fmt = "%{y:,.0f} B" if size == 1 else "%{y:,.2f} " + yunit
    data: List[Dict[str, Any]] = []
    for i, (label, values) in enumerate(_owner_bands(timeline)):
        other = i == TOP_OWNERS
        data.append(
            {
                "type": "scatter",
                "mode": "lines",
                "stackgroup": "owners",
                "line": {
                    "width": 0.5,
                    "shape": "hv",
                    "color": _OTHER_COLOUR if other else _OWNER_COLOURS[i % len(_OWNER_COLOURS)],
                },
                "name": _plot_text(_short(label)),
                "meta": _plot_text(label),
                "x": xs,
                "y": scaled(values),
                "hovertemplate": "%{meta}: " + value_fmt + "<extra></extra>",
            }
        )
    data.append(
        {
            "type": "scatter",
            "mode": "lines",
            "name": "total",
            "line": {"width": 1.5, "shape": "hv", "color": "#1d2330"},
            "x": xs,
            "y": scaled(timeline["total"]),
            "hovertemplate": "<b>total: " + value_fmt + "</b><extra></extra>",
        }
    )
    peak_x = since(peak["time_ns"])
    peak_y = round(peak["bytes"] / size, 3)
    peak_text = "peak %s at %s" % (fmt_bytes(peak["bytes"]), fmt_duration(peak["time_ns"] - origin))
    data.append(
        {
            "type": "scatter",
            "mode": "markers",
            "name": "peak",
            "showlegend": False,
            "marker": {"symbol": "diamond", "size": 11, "color": _PEAK_COLOUR, "line": {"color": "#fff", "width": 1}},
            "x": [peak_x],
            "y": [peak_y],
            "hovertemplate": "<b>" + peak_text + "</b><extra></extra>",
        }
    )
    if proc["steps"]:
        step_x: List[Optional[float]] = []
        step_y: List[Optional[float]] = []
        for t in proc["steps"]:
            x = since(t)
            step_x += [x, x, None]
            step_y += [0, round(top * 1.15 / size, 3), None]
        data.append(
            {
                "type": "scatter",
                "mode": "lines",
                "name": "step marks",
                "line": {"width": 1, "dash": "dot", "color": "#8a93a3"},
                "x": step_x,
                "y": step_y,
                "hoverinfo": "skip",
            }
        )
    layout = {
        "height": 420,
        "margin": {"l": 72, "r": 16, "t": 16, "b": 48},
        "font": {"family": _FONT, "size": 12, "color": "#1d2330"},
        "paper_bgcolor": "#ffffff",
        "plot_bgcolor": "#ffffff",
        "hovermode": "x unified",
        "xaxis": {
            "title": {"text": "time since the start of the run"},
            "hoverformat": ",.3f",
            "ticksuffix": " " + tunit,
            "showgrid": True,
            "gridcolor": "#eef0f3",
            "zeroline": False,
        },
        "yaxis": {
            "title": {"text": "live memory"},
            "ticksuffix": " " + yunit,
            "range": [0, round(top * 1.18 / size, 3) or 1],
            "gridcolor": "#eef0f3",
            "zeroline": False,
        },
        "legend": {"orientation": "v", "x": 1.0, "xanchor": "left", "y": 1.0, "font": {"size": 11}},
        "annotations": [
            {
                "x": peak_x,
                "y": peak_y,
                "text": "<b>%s</b>" % peak_text,
                "showarrow": True,
                "arrowhead": 2,
                "arrowcolor": _PEAK_COLOUR,
                "ax": 0,
                "ay": -28,
                "font": {"color": _PEAK_COLOUR, "size": 12},
                "bgcolor": "rgba(255,255,255,0.9)",
                "bordercolor": _PEAK_COLOUR,
                "borderpad": 3,
            }
        ],
    }
    return {"data": data, "layout": layout}


def _process_panel(proc: ProcessMemory, origin: int, figures: Dict[str, Any]) -> str:
    pid = int(proc["pid"])
    parts = ["<h3>%s</h3>" % _h(proc["label"])]
    peak = proc["peak"]
    if peak is None or not proc["timeline"]["t_ns"]:
        parts.append(
            _empty(
                "No memory events were recorded for this process: memory capture was off "
                "(<code>memory=off</code>, or level 2 left out), or the process allocated no "
                "captured memory while tracing."
            )
        )
        return "".join(parts)
    chart_id = "timeline-%d" % pid
    figures[chart_id] = _timeline_figure(proc, origin)
    points = len(proc["timeline"]["t_ns"])
    parts.append(
        '<p class="stat">Peak <strong>%s</strong> at <strong>%s</strong> '
        '<span class="muted">(%s bytes; %s on the timeline)</span></p>'
        % (
            fmt_bytes(peak["bytes"]),
            fmt_duration(peak["time_ns"] - origin),
            _count(peak["bytes"]),
            _plural(points, "point", "points"),
        )
    )
    parts.append(
        '<div class="chart timeline" id="%s" role="img" aria-label="Live memory over time by owner, '
        'peak %s at %s"></div>' % (chart_id, fmt_bytes(peak["bytes"]), fmt_duration(peak["time_ns"] - origin))
    )
    parts.append('<p class="hint">Drag to zoom, double-click to zoom out; click a legend entry to hide it.</p>')
    at = proc["at_peak"]
    whole = peak["bytes"]
    share = _Col("Share", "bytes", "share")
    parts.append("<h4>Live at the peak</h4>")
    parts.append('<div class="grid">')
    parts.append(_table("By owner", [_Col("Owner", "owner", "owner")] + _BYTES_COLS + [share], at["by_owner"], whole))
    parts.append(
        _table("By tensor name", [_Col("Tensor", "name", "text")] + _BYTES_COLS + [share], at["by_name"], whole)
    )
    parts.append("</div>")
    parts.append(
        _table(
            "By allocating function",
            [_Col("Function", "caller", "code")] + _BYTES_COLS + [share],
            at["by_caller"],
            whole,
        )
    )
    parts.append('<div class="grid">')
    parts.append("<div><h4>Leak candidates</h4>")
    if proc["leaks"]:
        parts.append('<p class="hint">Blocks still live when the run ended, by allocating function.</p>')
        parts.append(_table("Still live at the end", [_Col("Function", "caller", "code")] + _BYTES_COLS, proc["leaks"]))
    else:
        parts.append(_empty("None: every captured block was freed before the run ended."))
    parts.append("</div><div><h4>Top allocation sites</h4>")
    parts.append('<p class="hint">Bytes allocated over the whole run, by allocating function.</p>')
    parts.append(
        _table(
            "Allocated over the run",
            [
                _Col("Function", "caller", "code"),
                _Col("Bytes", "bytes", "bytes"),
                _Col("Allocations", "blocks", "count"),
            ],
            proc["top_sites"],
        )
    )
    parts.append("</div></div>")
    return "".join(parts)


def _memory_section(data: ReportData, figures: Dict[str, Any]) -> str:
    procs = data["processes"]
    parts = ['<section id="memory" aria-labelledby="memory-h"><h2 id="memory-h">Memory</h2>']
    if not procs:
        parts.append(_empty("No process recorded memory events."))
    parts.append(_selector("process", "Process", [("process-%d" % int(p["pid"]), p["label"]) for p in procs]))
    for i, proc in enumerate(procs):
        parts.append(
            '<div class="panel" data-group="process" id="process-%d"%s>%s</div>'
            % (int(proc["pid"]), " hidden" if i else "", _process_panel(proc, data["origin_ns"], figures))
        )
    parts.append("</section>")
    return "".join(parts)


# ---------------------------------------------------------------- calls


def _icicle_figure(thread: ThreadCalls) -> Dict[str, Any]:
    """The thread's call tree as an icicle of total time, under one root for the whole thread.

    Ids are renumbered so that the added root can never collide with one of the tree's own.
    """
    nodes = thread["nodes"]
    index = {node["id"]: "n%d" % i for i, node in enumerate(nodes)}
    under = [index.get(node["parent"], "root") for node in nodes]
    tops = [node for node, parent in zip(nodes, under) if parent == "root"]
    whole = sum(node["total_ns"] for node in tops)
    ids = ["root"] + [index[node["id"]] for node in nodes]
    parents = [""] + under
    labels = ["all calls"] + [_plot_text(node["name"]) for node in nodes]
    values = [whole] + [node["total_ns"] for node in nodes]
    # A function has the same colour wherever it appears, as in a flame graph.
    colours = ["#e4e8ee"] + [
        _FLAME_COLOURS[zlib.crc32(node["name"].encode("utf-8", "replace")) % len(_FLAME_COLOURS)] for node in nodes
    ]
    custom = [[fmt_duration(whole), _count(sum(node["calls"] for node in tops))]] + [
        [fmt_duration(node["total_ns"]), _count(node["calls"])] for node in nodes
    ]
    data = [
        {
            "type": "icicle",
            "ids": ids,
            "parents": parents,
            "labels": labels,
            "values": values,
            "customdata": custom,
            "branchvalues": "total",
            "maxdepth": ICICLE_DEPTH,
            "sort": False,
            "tiling": {"orientation": "v"},
            "pathbar": {"visible": True, "side": "top"},
            "texttemplate": "%{label}<br>%{customdata[0]}",
            "hovertemplate": "%{label}<br>total %{customdata[0]}, %{percentRoot:.1%} of the thread"
            "<br>calls: %{customdata[1]}<extra></extra>",
            "marker": {"colors": colours, "line": {"color": "#ffffff", "width": 1}},
        }
    ]
    layout = {
        "height": 560,
        "margin": {"l": 4, "r": 4, "t": 28, "b": 4},
        "font": {"family": _FONT, "size": 12, "color": "#1d2330"},
        "paper_bgcolor": "#ffffff",
    }
    return {"data": data, "layout": layout}


def _calls_section(data: ReportData, figures: Dict[str, Any]) -> str:
    threads = data["calls"]
    parts = ['<section id="calls" aria-labelledby="calls-h"><h2 id="calls-h">Calls</h2>']
    if not threads:
        parts.append(_empty("No calls were recorded: the call tracer was off for these runs."))
        return "".join(parts) + "</section>"
    parts.append(
        '<p class="hint">Total (inclusive) time of each call path, callers above callees. '
        "Click a box to zoom into it, and the bar above the chart to go back up.</p>"
    )
    panel_id = ["calls-%d-%d" % (int(t["pid"]), int(t["tid"])) for t in threads]
    parts.append(_selector("thread", "Thread", list(zip(panel_id, (t["label"] for t in threads)))))
    for i, thread in enumerate(threads):
        body = "<h3>%s</h3>" % _h(thread["label"])
        if thread["nodes"]:
            chart_id = "icicle-%d-%d" % (int(thread["pid"]), int(thread["tid"]))
            figures[chart_id] = _icicle_figure(thread)
            body += '<div class="chart icicle" id="%s" role="img" aria-label="Call tree of %s by total time"></div>' % (
                chart_id,
                _h(thread["label"]),
            )
        else:
            body += _empty("No finished call was recorded on this thread.")
        parts.append(
            '<div class="panel" data-group="thread" id="%s"%s>%s</div>' % (panel_id[i], " hidden" if i else "", body)
        )
    return "".join(parts) + "</section>"


# ---------------------------------------------------------------- watches and notes


_DUMP_COLS = [
    _Col("Seq", "seq", "count"),
    _Col("Time", "time_ns", "time"),
    _Col("Step", "step", "text"),
    _Col("Kind", "kind", "text"),
    _Col("Changed by (function that returned)", "caller", "code"),
    _Col("Owner", "owner", "owner"),
    _Col("What changed", "change", "text"),
    _Col("Dump file", "file", "code"),
]


def _dump_cols(dumps: Sequence[Dump]) -> List[_Col]:
    """The dump table's columns, without those no dump of the range has a value for."""
    always = ("seq", "time_ns", "kind", "file")
    return [c for c in _DUMP_COLS if c.field in always or any(d.get(c.field) for d in dumps)]


def _watches_section(data: ReportData) -> str:
    parts = ['<section id="watches" aria-labelledby="watches-h"><h2 id="watches-h">Watched tensors</h2>']
    if not data["watches"]:
        parts.append(_empty("No tensor was watched in these runs."))
    else:
        parts.append(
            '<p class="hint">Each dump after the first is a change; <code>tarvex dumps RUN [NAME]</code> lists the '
            "same history with the Python stacks recorded, and <code>--json</code> for scripts.</p>"
        )
    for watch in data["watches"]:
        dumps = watch["dumps"]
        parts.append(
            '<details open><summary><strong>%s</strong> <span class="muted">%s, %s, process %d, %s</span></summary>'
            % (
                _h(watch["name"]) if watch["name"] else "(unnamed)",
                _h(watch["ptr"]),
                fmt_bytes(watch["size"]) + (", " + _h(watch["layout"]) if watch.get("layout") else ""),
                int(watch["pid"]),
                _plural(len(dumps), "dump", "dumps"),
            )
        )
        if dumps:
            cols = _dump_cols(dumps)
            parts.append(_table("Dumps of %s" % _h(watch["name"]), cols, dumps, origin=data["origin_ns"]))
        else:
            parts.append(_empty("No dump was written for this range."))
        parts.append("</details>")
    return "".join(parts) + "</section>"


def _notes_section(data: ReportData, figures: Dict[str, Any], plotly_version: str) -> str:
    own = [
        "Sizes are in binary units (1 KiB = 1,024 bytes, 1 MiB = 1,024 KiB); times are counted "
        "from the start of the earliest run."
    ]
    if any(chart.startswith("timeline-") for chart in figures):
        own.append(
            "The timeline draws the %d owners that held the most memory at any time as their own "
            "bands and adds up the others in one band; the table of what was live at the peak lists "
            "each owner." % TOP_OWNERS
        )
    own.append(
        "Charts drawn by plotly.js %s, which is inside this file: the page loads nothing from the "
        "network. Made by tarvex %s." % (_h(plotly_version), __version__)
    )
    items = "".join("<li>%s</li>" % _h(note) for note in data["notes"]) + "".join("<li>%s</li>" % note for note in own)
    return (
        '<section id="method" aria-labelledby="method-h"><h2 id="method-h">How this page was made</h2><ul>%s</ul></section>'
        % items
    )


# ---------------------------------------------------------------- the page


_JSON_ESCAPES = str.maketrans(
    {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}
)


def script_json(value: Any) -> str:
    """JSON safe to place inside a <script> element: no character of it can end the element or
    open markup, whatever the texts hold."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False).translate(_JSON_ESCAPES)


def _plotly_script() -> Tuple[str, str]:
    """plotly's own bundled script, from the installed package (not imported: only its file is
    needed), and its version."""
    package = importlib.util.find_spec("plotly")
    locations = list(package.submodule_search_locations or []) if package is not None else []
    for folder in locations:
        path = os.path.join(folder, "package_data", "plotly.min.js")
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                script = f.read()
            found = re.search(r"plotly\.js v([0-9][\w.+-]*)", script[:1000])
            # A script element ends at the first "</script" whatever the JavaScript around it;
            # "<\/" means the same inside JavaScript strings, comments and regular expressions.
            return re.sub(r"</(script)", r"<\\/\1", script, flags=re.IGNORECASE), found.group(1) if found else "?"
    raise ReportError("the report needs the plotly package (pip install plotly)")


_STYLE = """
:root{--fg:#1d2330;--muted:#5b6475;--line:#dde1e7;--soft:#f4f6f8;--accent:#1f5fbf;--peak:#c62828}
*{box-sizing:border-box}
html{scroll-padding-top:44px}
body{margin:0;font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:var(--fg);background:#fff}
header{padding:14px 32px 10px;background:var(--soft);border-bottom:1px solid var(--line)}
h1{font-size:20px;margin:0 0 2px}
h2{font-size:17px;margin:28px 0 8px;padding-bottom:4px;border-bottom:1px solid var(--line)}
h3{font-size:15px;margin:14px 0 4px}
h4{font-size:13px;margin:18px 0 6px;text-transform:uppercase;letter-spacing:.04em;color:var(--muted)}
p{margin:4px 0}
code,.code{font-family:ui-monospace,"SFMono-Regular",Menlo,Consolas,"DejaVu Sans Mono",monospace;font-size:12px}
.runs{color:var(--muted);font-size:12px;margin:0}
.runs code{overflow-wrap:anywhere}
.lead{margin-top:4px}
nav{position:sticky;top:0;z-index:10;background:#fff;border-bottom:1px solid var(--line);padding:8px 32px}
nav a{margin-right:20px;color:var(--accent);text-decoration:none;font-weight:600}
nav a:hover{text-decoration:underline}
main{max-width:1480px;margin:0 auto;padding:0 32px 48px}
.muted{color:var(--muted)}
.hint{color:var(--muted);font-size:12px}
.empty{color:var(--muted);font-style:italic}
.stat{font-size:15px}
.stat strong{color:var(--peak)}
.picker{margin:8px 0}
.picker select{font:inherit;padding:3px 6px;max-width:100%}
.chart{width:100%;min-height:120px}
.grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(420px,1fr));gap:4px 28px;align-items:start}
table{border-collapse:collapse;width:100%;margin:6px 0 14px;font-variant-numeric:tabular-nums}
caption,.caption{text-align:left;font-weight:600;padding:2px 0 4px}
.caption{margin:6px 0 0}
th,td{padding:3px 8px;border-bottom:1px solid var(--line);text-align:left;vertical-align:top}
th{font-size:12px;color:var(--muted);font-weight:600;background:var(--soft)}
.num{text-align:right;white-space:nowrap}
td.text,td.code{overflow-wrap:anywhere}
td.share{background:linear-gradient(to right,rgba(31,95,191,.16) var(--share),transparent var(--share))}
tbody tr:hover{background:#f9fafb}
details{margin:8px 0 12px}
summary{cursor:pointer;padding:2px 0}
a:focus-visible,select:focus-visible,summary:focus-visible{outline:2px solid var(--accent);outline-offset:2px}
"""

# Draws a chart when its panel is first shown (plotly measures its box, which a hidden panel does
# not have), switches panels from the drop-downs, and tags the peak's annotation so it can be
# found again after plotly redraws it (zoom, resize).
_SCRIPT = """
(function () {
  "use strict";
  var figures = JSON.parse(document.getElementById("tarvex-figures").textContent);
  // No button that sends the chart anywhere: the page stays on this machine.
  var config = {displaylogo: false, responsive: true, showSendToCloud: false, showEditInChartStudio: false,
                modeBarButtonsToRemove: ["select2d", "lasso2d", "autoScale2d"],
                toImageButtonOptions: {filename: "tarvex-report"}};
  function markPeak(chart) {
    var note = chart.querySelector(".annotation");
    if (note) { note.classList.add("peak-marker"); }
  }
  function draw(chart) {
    if (chart.hasAttribute("data-drawn")) { return; }
    chart.setAttribute("data-drawn", "");
    var figure = figures[chart.id];
    Plotly.newPlot(chart, figure.data, figure.layout, config).then(function (plot) {
      plot.on("plotly_afterplot", function () { markPeak(plot); });
      markPeak(plot);
    });
  }
  function drawShown() {
    document.querySelectorAll(".chart").forEach(function (chart) {
      if (chart.offsetParent !== null) { draw(chart); }
    });
  }
  document.querySelectorAll("select[data-panels]").forEach(function (select) {
    var group = select.getAttribute("data-panels");
    function show() {
      document.querySelectorAll('.panel[data-group="' + group + '"]').forEach(function (panel) {
        panel.hidden = panel.id !== select.value;
      });
      drawShown();
    }
    select.addEventListener("change", show);
    show();
  });
  drawShown();
})();
"""


_NAV = (
    '<nav aria-label="Sections"><a href="#memory">Memory</a><a href="#calls">Calls</a>'
    '<a href="#watches">Watched tensors</a><a href="#method">How this page was made</a></nav>\n'
)


def _header(data: ReportData, empty: bool) -> str:
    runs = ", ".join("<code>%s</code>" % _h(run) for run in data["runs"])
    parts = [
        "<header><h1>%s</h1>" % _h(data["title"]),
        '<p class="runs">%s %s</p>' % ("Run folder:" if len(data["runs"]) == 1 else "Run folders:", runs),
    ]
    if not empty:
        procs = data["processes"]
        peaks = [p["peak"]["bytes"] for p in procs if p["peak"] is not None]
        facts = [_plural(len(procs), "process", "processes")]
        if peaks:
            facts.append("highest peak %s" % fmt_bytes(max(peaks)))
        facts.append(_plural(len(data["calls"]), "thread with calls", "threads with calls"))
        facts.append(_plural(len(data["watches"]), "watched tensor", "watched tensors"))
        parts.append('<p class="lead">%s.</p>' % ", ".join(facts))
    return "".join(parts) + "</header>"


def write_report(data: ReportData, out: IO[str]) -> None:
    """Writes the page for ``data`` (see the module's description) to ``out``."""
    plotly_js, plotly_version = _plotly_script()
    figures: Dict[str, Any] = {}
    empty = not (data["processes"] or data["calls"] or data["watches"])
    if empty:
        nav = ""
        body = '<section id="nothing"><h2>Nothing to show</h2>%s</section>' % _empty(
            "%s no recorded data: no memory events, no calls and no watched tensors."
            % ("The run holds" if len(data["runs"]) == 1 else "These runs hold")
        )
    else:
        nav = _NAV
        body = _memory_section(data, figures) + _calls_section(data, figures) + _watches_section(data)
    out.write(
        '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
        "<title>%s</title>\n<style>%s</style>\n<script>" % (_h(data["title"]), _STYLE)
    )
    out.write(plotly_js)
    out.write(
        "</script>\n</head>\n<body>\n%s\n%s"
        "<main>\n<noscript><p>The charts need JavaScript; the tables hold the same figures.</p></noscript>\n"
        "%s\n%s\n</main>\n"
        '<script type="application/json" id="tarvex-figures">%s</script>\n'
        "<script>%s</script>\n</body>\n</html>\n"
        % (
            _header(data, empty),
            nav,
            body,
            _notes_section(data, figures, plotly_version),
            script_json(figures),
            _SCRIPT,
        )
    )
