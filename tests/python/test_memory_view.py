"""The memory view on both engines, every number checked against a replay of the same rows in
Python (memory_replay.py), on made-up runs whose answers are known."""

import os

import pytest

from engines import ENGINES, connect
from memory_replay import replay
from result_db import make_run
from synthetic_run import LEAK_CALLER, ORIGIN_NS, TrainingProcess, attr, training_run

from tarvex.views.memory import OTHER_OWNERS, TIMELINE_OWNERS, memory_view

T = ORIGIN_NS


def mem(event, pool, ts, ptr, size, tid=7, pid=7, **keys):
    return (event, pool, "", T + ts, pid, tid, "cpu", ptr, attr(size=size, total=0, **keys))


def name(ts, ptr, text, pid=7):
    return ("ADDR_INFO", "TENSOR_NAME", text, T + ts, pid, pid, "cpu", ptr, "{}")


# Rows in the order the writer stored them. Times in ns after T.
EDGE_ROWS = [
    mem("FREE", "TORCH", 1, "0x1000", 64),  # allocated before capture began
    mem("MALLOC", "TORCH", 2, "0xa000", 1000, owner="@a,b", caller="f:1 {x}"),
    name(3, "0xb000", "stale"),  # an earlier block at 0xb000, gone before the one below
    mem("MALLOC", "HEAP", 4, "0xb000", 500),
    name(5, "0xa010", "inner"),  # inside the block at 0xa000
    name(6, "0xa3e8", "outside"),  # one past its end
    # Freed on another thread and written first, though stamped after its MALLOC.
    mem("FREE", "TORCH", 9, "0xc000", 300, tid=8),
    mem("MALLOC", "TORCH", 7, "0xc000", 300, owner="@loader", caller="collate"),
    mem("MALLOC", "TORCH", 8, "0xd000", 2000, owner="@big", caller="grow"),  # the peak: 3800
    name(10, "0xd000", "late"),  # after the peak
    mem("MALLOC", "TORCH", 11, "0xd000", 100, caller="grow"),  # replaces the block whose FREE was not seen
    mem("FREE", "TORCH", 12, "0xa000", 1000),
    # Another process, same address.
    mem("MALLOC", "TORCH", 3, "0xa000", 5000, pid=9, tid=9, caller="other"),
    mem("FREE", "TORCH", 5, "0xa000", 5000, pid=9, tid=9),
]


@pytest.fixture(scope="module")
def edge_run(tmp_path_factory):
    return os.path.join(make_run(str(tmp_path_factory.mktemp("edge") / "run"), dump_rows=EDGE_ROWS), "tarvex.db")


@pytest.fixture(scope="module")
def training_db(tmp_path_factory):
    folder = tmp_path_factory.mktemp("training") / "run"
    training_run(folder, [TrainingProcess(100), TrainingProcess(200, steps=3, layers=3, seed=1)])
    return os.path.join(str(folder), "tarvex.db")


@pytest.fixture(params=ENGINES)
def engine(request):
    return request.param


def view(engine, db, **kw):
    con = connect(engine, db)
    try:
        return memory_view(con, **kw)
    finally:
        con.close()


def without_share(groups):
    return [{k: v for k, v in g.items() if k != "share"} for g in groups]


def test_edge_cases_known_answers(engine, edge_run):
    """FREE of a block never seen, two pools, two processes, a block freed on another thread and
    written before its MALLOC, a block replaced without its FREE, names inside, outside, before
    and after a block's life, and texts that need percent-decoding."""
    result = view(engine, edge_run, top=10)
    procs = {p["pid"]: p for p in result["processes"]}
    assert sorted(procs) == [7, 9]
    p = procs[7]
    assert (p["peak_bytes"], p["peak_time_ns"]) == (3800, T + 8)
    assert p["events"] == 8
    at = p["at_peak"]
    assert (at["blocks"], at["bytes"]) == (4, 3800)
    assert without_share(at["by_owner"]) == [
        {"owner": "@big", "bytes": 2000, "blocks": 1},
        {"owner": "@a,b", "bytes": 1000, "blocks": 1},
        {"owner": "", "bytes": 500, "blocks": 1},
        {"owner": "@loader", "bytes": 300, "blocks": 1},
    ]
    assert [g["share"] for g in at["by_owner"]] == [round(b / 3800, 6) for b in (2000, 1000, 500, 300)]
    assert without_share(at["by_name"]) == [
        {"name": "", "bytes": 2800, "blocks": 3},
        {"name": "inner", "bytes": 1000, "blocks": 1},
    ]
    assert [g["caller"] for g in at["by_caller"]] == ["grow", "f:1 {x}", "", "collate"]
    pools = {q["pool"]: q for q in p["pools"]}
    assert pools["TORCH"]["peak_bytes"] == 3300 and pools["HEAP"]["peak_bytes"] == 500
    assert pools["TORCH"]["frees_without_malloc"] == 1
    assert (pools["TORCH"]["end_bytes"], pools["TORCH"]["end_blocks"]) == (100, 1)
    assert p["end_bytes"] == 600
    # The cut is a third of the way from 1 to 12: the HEAP block at 4 is before it.
    assert p["leaks_after_ns"] == T + 4
    assert p["leaks"] == [{"caller": "grow", "bytes": 100, "blocks": 1}]
    assert p["stopped"] is False
    assert procs[9]["peak_bytes"] == 5000 and procs[9]["leaks"] == []
    assert any("Process 7: 1 FREE rows follow no MALLOC" in n for n in result["notes"])


@pytest.mark.parametrize("run", ["edge_run", "training_db"])
def test_every_number_matches_a_replay(engine, run, request):
    db = request.getfixturevalue(run)
    result = view(engine, db, top=1000, buckets=25)
    expected = replay(db, top=1000, buckets=25)
    assert [p["pid"] for p in result["processes"]] == sorted(expected)
    for p in result["processes"]:
        want = expected[p["pid"]]
        for key in ("peak_bytes", "peak_time_ns", "end_bytes", "first_ns", "last_ns", "events", "leaks_after_ns"):
            assert p[key] == want[key], key
        for key in ("by_owner", "by_name", "by_caller"):
            assert without_share(p["at_peak"][key]) == want["at_peak"][key], key
        assert (p["at_peak"]["blocks"], p["at_peak"]["bytes"]) == (want["at_peak"]["blocks"], want["at_peak"]["bytes"])
        assert p["top_sites"] == want["top_sites"]
        assert p["leaks"] == want["leaks"]
        pools = {q.pop("pool"): q for q in p["pools"]}
        assert sum(q.pop("frees_without_malloc") for q in pools.values()) == want["unpaired"]
        assert pools == want["pools"]
        assert p["timeline"] == want["timeline"]
        assert p["steps"] == want["steps"]


def test_training_answers(engine, training_db):
    """The training loop's peak is in its last forward pass, the layers' activations under their
    module owners, the Adam state under its names, and the kept tensors first among leaks."""
    p = view(engine, training_db)["processes"][0]
    assert p["pid"] == 100 and p["stopped"] is True
    owners = {g["owner"]: g for g in p["at_peak"]["by_owner"]}
    for i in range(4):
        assert owners["@MLP.body.%d" % i]["bytes"] == 256 * 1024 * (i + 1)
    names = {g["name"] for g in p["at_peak"]["by_name"]}
    assert {"mlp.body.3.exp_avg", "mlp.body.3.exp_avg_sq"} <= names
    assert p["leaks"][0] == {"caller": LEAK_CALLER, "bytes": 5 * 512 * 1024, "blocks": 5}  # steps 1 to 5
    assert p["peak_time_ns"] > p["steps"][-2]["time_ns"]


def test_leaks_after_a_named_step(engine, training_db):
    after = view(engine, training_db, top=1000, after_step="1")
    want = replay(training_db, top=1000, after_step="1")
    p = after["processes"][0]
    assert p["leaks_after"] == "step 1"
    assert p["leaks"] == want[100]["leaks"]
    assert p["leaks"][0]["blocks"] == 4  # steps 2 to 5 each kept one
    # Process 200 ran three steps, 0 to 2: it has a step 1 too. Step 7 neither has.
    missing = view(engine, training_db, after_step="7")
    assert [n for n in missing["notes"] if "no mark of step 7" in n] == [
        "Process %d recorded no mark of step 7: its leak candidates are the blocks allocated after the first "
        "third of its memory events." % pid
        for pid in (100, 200)
    ]
    assert missing["processes"][0]["leaks_after"] == "the first third of the process's memory events"


def test_top_cuts_every_list(engine, training_db):
    full = view(engine, training_db, top=1000)["processes"][0]
    cut = view(engine, training_db, top=2)["processes"][0]
    for key in ("by_owner", "by_name", "by_caller"):
        assert cut["at_peak"][key] == full["at_peak"][key][:2]
        assert len(full["at_peak"][key]) > 2
    assert cut["top_sites"] == full["top_sites"][:2] and cut["leaks"] == full["leaks"][:2]


def test_timeline_folds_owners_past_the_kept_ones(engine, tmp_path):
    """Owners past TIMELINE_OWNERS are added up as one band; every point still adds up."""
    owners = TIMELINE_OWNERS + 6
    rows = []
    for k in range(owners):
        rows.append(mem("MALLOC", "TORCH", 10 * k, hex(0x10000 * (k + 1)), 1000 + k, owner="@o%02d" % k))
    for k in range(owners):
        rows.append(mem("FREE", "TORCH", 1000 + 10 * k, hex(0x10000 * (k + 1)), 1000 + k))
    db = os.path.join(make_run(str(tmp_path / "run"), dump_rows=rows), "tarvex.db")
    timeline = view(engine, db, buckets=8)["processes"][0]["timeline"]
    by_owner = timeline["by_owner"]
    assert len(by_owner) == TIMELINE_OWNERS + 1
    kept = sorted(o for o in by_owner if o != OTHER_OWNERS)
    assert kept == ["@o%02d" % k for k in range(6, owners)]  # the larger blocks
    for i, total in enumerate(timeline["total"]):
        assert sum(values[i] for values in by_owner.values()) == total
    assert max(timeline["total"]) == sum(1000 + k for k in range(owners))


@pytest.mark.parametrize(
    "rows",
    [
        [],
        [name(1, "0x10", "w"), ("TRACE", "START", "", T, 7, 7, "cpu", "", "{}")],
    ],
    ids=["empty", "no-memory-rows"],
)
def test_runs_without_memory_rows(engine, tmp_path, rows):
    db = os.path.join(make_run(str(tmp_path / "run"), [("f", T, T + 5, 7, 7)], rows), "tarvex.db")
    assert view(engine, db) == {"processes": [], "notes": []}


def test_the_temporary_table_is_dropped(engine, edge_run):
    con = connect(engine, edge_run)
    try:
        memory_view(con)
        memory_view(con)  # again on the same connection
        if engine == "sqlite":
            left = con.execute("SELECT name FROM sqlite_temp_master").fetchall()
        else:
            left = con.execute("SELECT table_name FROM duckdb_tables() WHERE database_name = 'memory'").fetchall()
        assert left == []
    finally:
        con.close()
