"""The report's data on both engines: call-path trees against a stack replay of the calls in Python,
watches with their dumps, and the whole dict as the page's renderer takes it."""

import io
import os
import sqlite3

import pytest

from engines import ENGINES, connect
from result_db import make_run
from synthetic_run import ORIGIN_NS, TrainingProcess, training_run

from tarvex.views.call_paths import call_trees
from tarvex.views.report_data import DUMPS_LISTED, report_data

T = ORIGIN_NS


@pytest.fixture(params=ENGINES)
def engine(request):
    return request.param


def path_totals(db):
    """{(pid, tid): {path: [total_ns, calls]}} by a stack walk over each thread's calls sorted by
    start (longer first); open calls end at the process's latest recorded time."""
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    rows = [
        (f, int(s), int(e), tid, pid)
        for f, s, e, tid, pid in con.execute(
            'SELECT "FuncInfo", "StartTime(ns)", "EndTime(ns)", "Thread Id", "Process Id" FROM "python_trace"'
        )
    ]
    con.close()
    close = {}
    for _, s, e, _, pid in rows:
        close[pid] = max(close.get(pid, 0), s, e)
    out = {}
    calls = sorted(
        ((pid, tid, s, e if e else close[pid], f) for f, s, e, tid, pid in rows if s > 0),
        key=lambda c: (c[0], c[1], c[2], -c[3], c[4]),
    )
    stack = []
    thread = None
    for pid, tid, s, e, f in calls:
        if (pid, tid) != thread:
            thread, stack = (pid, tid), []
        e = max(e, s)
        while stack and stack[-1][0] <= s:
            stack.pop()
        path = (stack[-1][1] if stack else ()) + (f,)
        entry = out.setdefault(thread, {}).setdefault(path, [0, 0])
        entry[0] += e - s
        entry[1] += 1
        stack.append((e, path))
    return out


def node_paths(nodes):
    """{id: path} of a thread's nodes, paths rebuilt from the parent links."""
    by_id = {n["id"]: n for n in nodes}
    paths = {}

    def path(node):
        if node["id"] not in paths:
            parent = by_id.get(node["parent"])
            paths[node["id"]] = (path(parent) if parent else ()) + (node["name"],)
        return paths[node["id"]]

    for n in nodes:
        path(n)
    return paths


def tree_paths(nodes):
    """{path: [total_ns, calls]} of a thread's nodes."""
    paths = node_paths(nodes)
    return {paths[n["id"]]: [n["total_ns"], n["calls"]] for n in nodes}


RECURSIVE = [
    # Mutual recursion in both orders (the same functions on the paths, in another order), a call
    # that ends as the next starts, a call that took no time, equal starts, and an open call.
    ("main", 100, 0, 1, 1),
    ("f", 110, 200, 1, 1),
    ("g", 120, 190, 1, 1),
    ("h", 130, 140, 1, 1),
    ("g", 200, 300, 1, 1),  # starts as f ends: not inside it
    ("f", 210, 290, 1, 1),
    ("h", 220, 230, 1, 1),
    ("h", 230, 230, 1, 1),  # took no time
    ("wrap", 400, 500, 1, 1),
    ("inner", 400, 450, 1, 1),  # starts with its caller
    ("lost", 0, 420, 1, 1),  # a return without a call
    ("other", 150, 600, 2, 1),
]


@pytest.mark.parametrize("source", ["recursive", "training"])
def test_call_paths_match_a_stack_replay(engine, tmp_path, source):
    if source == "recursive":
        make_run(
            str(tmp_path / "run"),
            [(f, T + s if s else 0, T + e if e else 0, tid, pid) for f, s, e, tid, pid in RECURSIVE],
        )
    else:
        training_run(tmp_path / "run", [TrainingProcess(100, steps=4), TrainingProcess(200, steps=2, layers=2)])
    db = str(tmp_path / "run" / "tarvex.db")
    con = connect(engine, db)
    try:
        threads = call_trees(con, max_nodes=10**6)
    finally:
        con.close()
    want = path_totals(db)
    assert [(t["pid"], t["tid"]) for t in threads] == sorted(want)
    for t in threads:
        assert t["folded"] == 0
        assert tree_paths(t["nodes"]) == want[(t["pid"], t["tid"])]
        assert t["paths"] == len(want[(t["pid"], t["tid"])])
    if source == "recursive":
        paths = tree_paths(threads[0]["nodes"])
        assert paths[("main", "f", "g", "h")] == [10, 1]
        assert paths[("main", "g", "f", "h")] == [10 + 0, 2]
        assert threads[0]["first_ns"] == T + 100


def test_paths_cut_to_the_heaviest_and_the_rest_folded(engine, tmp_path):
    training_run(tmp_path / "run", [TrainingProcess(100, steps=4)])
    db = str(tmp_path / "run" / "tarvex.db")
    con = connect(engine, db)
    try:
        full = call_trees(con, max_nodes=10**6)[0]
        cut = call_trees(con, max_nodes=5)[0]
    finally:
        con.close()
    all_paths = tree_paths(full["nodes"])
    kept = [n for n in cut["nodes"] if not n["id"].startswith("more:")]
    kept_paths = tree_paths(kept)
    assert kept_paths == dict(sorted(all_paths.items(), key=lambda kv: (-kv[1][0], len(kv[0])))[:5])
    # The paths left out under each kept caller (or at the top) are added up in one node there.
    paths = node_paths(cut["nodes"])
    folded = {paths[n["id"]][:-1]: n for n in cut["nodes"] if n["id"].startswith("more:")}
    for caller in list(kept_paths) + [()]:
        left_out = [p for p in all_paths if p[:-1] == caller and p not in kept_paths]
        if not left_out:
            assert caller not in folded
            continue
        node = folded[caller]
        assert node["total_ns"] == sum(all_paths[p][0] for p in left_out)
        assert node["calls"] == sum(all_paths[p][1] for p in left_out)
        assert node["name"] == "(%d more call path%s)" % (len(left_out), "" if len(left_out) == 1 else "s")
    assert cut["folded"] == sum(int(n["name"].split()[0][1:]) for n in folded.values())
    assert cut["paths"] == len(all_paths)


def test_watches_and_their_dumps(engine, tmp_path):
    rows = [
        ("WATCH", "ADD", "w", T + 1, 5, 5, "cpu", "0x100", "{size:64,dump_nums:-1}"),
        ("DUMP", "INITIAL", "dump/w_0.bin", T + 2, 5, 5, "cpu", "0x100", "{size:64,seq:0}"),
    ]
    rows += [
        (
            "DUMP",
            "CHANGED",
            "dump/w_%d.bin" % k,
            T + 2 + k,
            5,
            5,
            "cpu",
            "0x100",
            "{size:64,seq:%d,caller:step%%2C %d}" % (k, k),
        )
        for k in range(1, DUMPS_LISTED + 5)
    ]
    rows += [
        ("WATCH", "REMOVE", "", T + 900, 5, 5, "cpu", "0x100", "{}"),
        ("DUMP", "CHANGED", "dump/stray.bin", T + 901, 5, 5, "cpu", "0x100", "{size:64,seq:9}"),  # after the remove
        ("WATCH", "ADD", "again", T + 950, 5, 5, "cpu", "0x100", "{size:32,dump_nums:1}"),
        ("WATCH", "ERROR", "", T + 960, 5, 5, "cpu", "0x100", "{error:gone}"),
    ]
    db = os.path.join(make_run(str(tmp_path / "run"), dump_rows=rows), "tarvex.db")
    con = connect(engine, db)
    try:
        data = report_data([("runs/one", con)])
    finally:
        con.close()
    first, again = data["watches"]
    assert (first["name"], first["ptr"], first["size"], first["pid"]) == ("w", "0x100", 64, 5)
    assert len(first["dumps"]) == DUMPS_LISTED
    assert first["dumps"][0] == {
        "seq": 0,
        "time_ns": T + 2,
        "kind": "INITIAL",
        "caller": "",
        "file": "dump/w_0.bin",
        "step": "",
        "owner": "",
        "change": None,  # no run folder to read the dumps from
    }
    assert first["dumps"][3]["caller"] == "step, 3"
    assert (again["name"], again["size"], again["dumps"]) == ("again", 32, [])
    assert "Each watched range lists its first %d dumps; 5 later dumps are left out." % DUMPS_LISTED in data["notes"]
    # A process with a watch and no memory rows is listed without a timeline.
    assert [(p["pid"], p["peak"]) for p in data["processes"]] == [(5, None)]
    assert data["origin_ns"] == T + 2


def test_a_two_process_report_renders(engine, tmp_path):
    pytest.importorskip("plotly")
    from tarvex.render.html import write_report

    training_run(tmp_path / "a", [TrainingProcess(100, steps=4)])
    training_run(tmp_path / "b", [TrainingProcess(300, steps=3, start_ns=T + 5_000_000)], calls=False)
    cons = [(str(tmp_path / d), connect(engine, str(tmp_path / d / "tarvex.db"))) for d in ("a", "b")]
    try:
        data = report_data(cons, buckets=50, max_nodes=20)
    finally:
        for _, con in cons:
            con.close()
    assert data["title"] == "tarvex report \u00b7 2 runs"
    assert data["runs"] == [str(tmp_path / "a"), str(tmp_path / "b")]
    assert data["origin_ns"] == T
    procs = {p["pid"]: p for p in data["processes"]}
    assert sorted(procs) == [100, 300]
    assert procs[100]["label"] == "pid 100 \u00b7 a"
    assert len(procs[100]["timeline"]["t_ns"]) <= 50
    assert procs[100]["peak"]["bytes"] == max(procs[100]["timeline"]["total"])
    assert set(procs[100]["at_peak"]["by_owner"][0]) == {"owner", "bytes", "blocks"}
    assert [(t["pid"], t["tid"]) for t in data["calls"]] == [(100, 100), (100, 101)]
    assert all(len(t["nodes"]) <= 20 + 20 for t in data["calls"])
    page = io.StringIO()
    write_report(data, page)
    assert "timeline-100" in page.getvalue() and "timeline-300" in page.getvalue()


def test_an_empty_run(engine, tmp_path):
    db = os.path.join(make_run(str(tmp_path / "run")), "tarvex.db")
    con = connect(engine, db)
    try:
        data = report_data([(str(tmp_path / "run"), con)])
    finally:
        con.close()
    assert (data["processes"], data["calls"], data["watches"], data["origin_ns"]) == ([], [], [], 0)
