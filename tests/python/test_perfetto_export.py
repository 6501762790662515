"""`tarvex export --format perfetto` read back with Perfetto's own trace message (the perfetto
package's generated perfetto_trace_pb2, on the protobuf runtime): the same calls, events, counters,
owner spans and names as the Chrome JSON of the same run, with no field the schema does not know."""

import decimal
import json
import subprocess
import sys
from collections import defaultdict

import pytest
from click.testing import CliRunner

from conftest import only_run_dir, run_python
from result_db import make_run, tarvex_cli
from tarvex.cli import cli
from tarvex.commands import export
from tarvex.render import perfetto_trace
from tarvex.render.chrome_trace import OWNER_TRACK
from tarvex.render.units import fmt_bytes

trace_pb2 = pytest.importorskip("perfetto.protos.perfetto.trace.perfetto_trace_pb2")
from google.protobuf.unknown_fields import UnknownFieldSet  # noqa: E402  (the runtime the package needs)

BEGIN, END, INSTANT, COUNTER = 1, 2, 3, 4

# Nested calls on two threads, tensors made and freed under owner tags, a watched tensor that
# changes, and calls still open when tracing stops.
PROGRAM = """
import threading, torch, tarvex

def leaf(n):
    return torch.ones(n)

def mid(n):
    return [leaf(n) for _ in range(3)]

def worker():
    with tarvex.owner("worker"):
        mid(64)

def bump(t):
    t.add_(1)

tarvex.config(output="out")
tarvex.start()
with tarvex.owner("model"):
    kept = mid(1024)
t = threading.Thread(target=worker, name="helper")
t.start()
t.join()
w = torch.zeros(16)
tarvex.watch(w, "w")
bump(w)
del kept
tarvex.stop()
"""


def _us_to_ns(value):
    return int(decimal.Decimal(value) * 1000)


def _from_json(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f, parse_float=decimal.Decimal)
    names = {}
    slices, owners, instants, counters = [], [], [], []
    for ev in doc["traceEvents"]:
        if ev["ph"] == "M":
            names[(ev["name"], ev["pid"], ev["tid"] if ev["name"] == "thread_name" else None)] = ev["args"]["name"]
    for ev in doc["traceEvents"]:
        ts = _us_to_ns(ev.get("ts", 0))
        if ev["ph"] == "X":
            where = names[("thread_name", ev["pid"], ev["tid"])]
            item = (ev["pid"], where, ev["name"], ts, _us_to_ns(ev["dur"]), bool(ev.get("args", {}).get("open")))
            (owners if ev["cat"] == "owner" else slices).append(item)
        elif ev["ph"] == "i":
            where = names[("thread_name", ev["pid"], ev["tid"])]
            args = json.loads(json.dumps(ev.get("args", {}), default=str))
            instants.append((ev["pid"], where, ev["cat"], ev["name"], ts, json.dumps(args, sort_keys=True)))
        elif ev["ph"] == "C":
            for series, value in ev["args"].items():
                counters.append((ev["pid"], "%s %s" % (ev["name"], series), ts, int(value)))
    processes = {pid: name for (kind, pid, _), name in names.items() if kind == "process_name"}
    # Owner tags have tracks of their own in both, named as the owner spans show.
    threads = {
        (pid, tid): name for (kind, pid, tid), name in names.items() if kind == "thread_name" and tid < OWNER_TRACK
    }
    return slices, owners, instants, counters, processes, threads


def _unknown_fields(message):
    count = len(UnknownFieldSet(message))
    for field, value in message.ListFields():
        if field.message_type is not None:
            for item in value if field.is_repeated else [value]:
                count += _unknown_fields(item)
    return count


def _from_protobuf(path):
    trace = trace_pb2.Trace()
    with open(path, "rb") as f:
        trace.ParseFromString(f.read())
    assert _unknown_fields(trace) == 0

    tracks, processes, threads = {}, {}, {}
    names, categories = {}, {}
    events = []  # (track, ts, order, event, name, categories) in file order
    for order, packet in enumerate(trace.packet):
        if packet.sequence_flags & 1:  # the interned state starts afresh
            names, categories = {}, {}
        for entry in packet.interned_data.event_names:
            names[entry.iid] = entry.name
        for entry in packet.interned_data.event_categories:
            categories[entry.iid] = entry.name
        if packet.HasField("track_descriptor"):
            d = packet.track_descriptor
            tracks[d.uuid] = d
            if d.HasField("process"):
                processes[d.process.pid] = d.process.process_name
            if d.HasField("thread"):
                threads[(d.thread.pid, d.thread.tid)] = d.thread.thread_name
        if packet.HasField("track_event"):
            ev = packet.track_event
            name = ev.name or names.get(ev.name_iid, "")
            cats = list(ev.categories) + [categories[i] for i in ev.category_iids]
            events.append((ev.track_uuid, packet.timestamp, order, ev, name, cats))

    def where(uuid):
        d = tracks[uuid]
        if d.HasField("thread"):
            return d.thread.pid, d.thread.thread_name
        return tracks[d.parent_uuid].process.pid, d.name

    slices, owners, instants, counters = [], [], [], []
    open_slices = defaultdict(list)
    # As a trace processor reads them: by time (ties in file order), a stack of open slices per track.
    for uuid, ts, _, ev, name, cats in sorted(events, key=lambda e: (e[1], e[2])):
        pid, label = where(uuid)
        if ev.type == BEGIN:
            args = {a.name: a.bool_value for a in ev.debug_annotations}
            open_slices[uuid].append((name, ts, cats, args.get("open", False)))
        elif ev.type == END:
            name, start, cats, still_open = open_slices[uuid].pop()
            (owners if "owner" in cats else slices).append((pid, label, name, start, ts - start, still_open))
        elif ev.type == INSTANT:
            args = {}
            for a in ev.debug_annotations:
                kind = a.WhichOneof("value")
                args[a.name] = getattr(a, kind)
            instants.append((pid, label, cats[0], name, ts, json.dumps(args, sort_keys=True)))
        elif ev.type == COUNTER:
            assert tracks[uuid].counter.unit == trace_pb2.CounterDescriptor.UNIT_SIZE_BYTES
            counters.append((pid, label, ts, ev.counter_value))
    assert not any(open_slices.values())
    return slices, owners, instants, counters, processes, threads


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    folder = tmp_path_factory.mktemp("perfetto")
    run_python(PROGRAM, cwd=folder)
    run = only_run_dir(folder / "out")
    paths = {}
    for fmt, name in (("perfetto", "trace.pftrace"), ("chrome", "trace.json")):
        proc = tarvex_cli("export", run, "--format", fmt, "--no-progress")
        assert proc.returncode == 0, proc.stderr
        paths[fmt] = "%s/%s" % (run, name)
    return _from_protobuf(paths["perfetto"]), _from_json(paths["chrome"])


PARTS = ["slices", "owner spans", "instants", "counters", "process names", "thread names"]


@pytest.mark.parametrize("part", range(len(PARTS)), ids=PARTS)
def test_protobuf_holds_what_the_json_holds(exported, part):
    protobuf, chrome = exported
    if isinstance(chrome[part], dict):
        assert protobuf[part] == chrome[part]
    else:
        assert sorted(protobuf[part]) == sorted(chrome[part])
    assert chrome[part]  # the program made some of each


def test_the_run_has_what_the_comparison_needs(exported):
    slices, owners, instants, counters, _, threads = exported[0]
    assert {name.split(" ")[0] for _, _, name, _, _, _ in slices} >= {"leaf", "mid", "worker", "bump"}
    assert any(still_open for *_, still_open in slices)  # start() and stop() themselves
    assert {name for _, _, name, _, _, _ in owners} == {"model", "worker"}
    assert {cat for _, _, cat, _, _, _ in instants} >= {"malloc", "free", "watch", "dump"}
    assert any(value > 0 for *_, value in counters)
    assert len(threads) == 2


@pytest.mark.parametrize(
    "fmt, window, said",
    [
        ("chrome", [], "this Chrome trace is about "),  # estimated from rows before writing
        ("chrome", ["--since", "0"], "this Chrome trace is {size} "),  # a window: measured once written
        ("perfetto", [], None),
    ],
)
def test_json_too_large_for_browsers_is_said(tmp_path, monkeypatch, fmt, window, said):
    rows = [("f%d (a.py:1)" % (i % 7), 1000 + 10 * i, 1005 + 10 * i, 1, 1) for i in range(2000)]
    run = make_run(str(tmp_path / "run"), rows)
    monkeypatch.setattr(export, "JSON_LIMIT", 64 << 10)
    out = tmp_path / "trace"
    result = CliRunner().invoke(cli, ["export", run, "--format", fmt, "--no-progress", "-o", str(out)] + window)
    assert result.exit_code == 0, result.output
    warnings = [line for line in result.stderr.splitlines() if "browser viewers" in line]
    if said is None:
        assert warnings == []
    else:
        said = said.format(size=fmt_bytes(out.stat().st_size))
        assert len(warnings) == 1 and warnings[0].startswith("tarvex: warning: " + said), warnings
        assert "--format perfetto" in warnings[0] and "--since/--until" in warnings[0]
    if fmt == "perfetto":
        calls, *_ = _from_protobuf(str(out))
        assert sorted((name, start, dur) for _, _, name, start, dur, _ in calls) == sorted(
            (f, s - 1000, e - s) for f, s, e, _, _ in rows
        )


def test_protobuf_to_standard_output_is_the_file(tmp_path):
    folder = tmp_path / "run"
    make_run(str(folder), [("f (a.py:1)", 1000, 2000, 1, 1), ("g (a.py:2)", 1200, 1500, 1, 1)])
    to_file = tarvex_cli("export", folder, "--format", "perfetto", "--no-progress", "-o", tmp_path / "t.pftrace")
    assert to_file.returncode == 0, to_file.stderr
    piped = subprocess.run(
        [sys.executable, "-m", "tarvex", "export", str(folder), "--format", "perfetto", "-o", "-"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == (tmp_path / "t.pftrace").read_bytes()


@pytest.mark.parametrize("kept", [2, 5, 100000], ids=["names-cleared-often", "names-cleared", "names-kept"])
def test_interned_names_started_afresh_still_name_every_call(tmp_path, monkeypatch, kept):
    # Ten functions on two threads, interleaved: each restart of the interned names comes mid-batch.
    rows = [("f%d (a.py:%d)" % (i % 10, i % 10), 1000 + 10 * i, 1004 + 10 * i, 1 + i % 2, 1) for i in range(300)]
    run = make_run(str(tmp_path / "run"), rows)
    monkeypatch.setattr(perfetto_trace, "_NAMES_KEPT", kept)
    out = tmp_path / "t.pftrace"
    result = CliRunner().invoke(cli, ["export", run, "--format", "perfetto", "--no-progress", "-o", str(out)])
    assert result.exit_code == 0, result.output
    calls, *_ = _from_protobuf(str(out))
    assert sorted((label, name, start, dur) for _, label, name, start, dur, _ in calls) == sorted(
        ("main thread 1" if tid == 1 else "thread %d" % tid, f, s - 1000, e - s) for f, s, e, tid, _ in rows
    )
