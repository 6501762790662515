"""Memory events through the whole service: the trace switch and the settings start and stop capture,
the draining thread queues MALLOC/FREE rows into the run, and the rows are read back from tarvex.db.
Each case runs a real PyTorch program in a fresh interpreter."""

import importlib.util
import json

import pytest

from conftest import log_lines, only_run_dir, parse_attr, query, run_dirs, run_python

pytestmark = pytest.mark.skipif(importlib.util.find_spec("torch") is None, reason="needs PyTorch")

MEMORY_ROWS = """SELECT ID, Event, "Event Type", Ptr, Attr, "Process Id", "Thread Id", "Timestamp(ns)"
                 FROM varnis_dump WHERE Event IN ('MALLOC', 'FREE') ORDER BY ID"""

# torch is imported after tracing started, so its allocator library is found when it is loaded.
TRAINING_STEP = """\
import json, threading
import tarvex

tarvex.config(output="out")
tarvex.start()
import torch

def make_activations(n):
    return torch.empty(n, 1024)          # n KiB of float32

def worker(out):
    with tarvex.owner("loader"):
        out.append(make_activations(64))

with tarvex.owner("model"):
    kept = make_activations(256)
dropped = make_activations(512)
blocks = {"kept": kept.data_ptr(), "dropped": dropped.data_ptr()}
del dropped
box = []
thread = threading.Thread(target=worker, args=(box,))
thread.start()
thread.join()
blocks["loader"] = box[0].data_ptr()
tarvex.stop()
print("BLOCKS " + json.dumps(blocks))
"""


def blocks_of(proc):
    line = next(line for line in proc.stdout.splitlines() if line.startswith("BLOCKS "))
    return {name: "0x%x" % ptr for name, ptr in json.loads(line[len("BLOCKS ") :]).items()}


def test_rows_name_size_owner_caller_and_keep_the_live_total(tmp_path):
    proc = run_python(TRAINING_STEP, tmp_path, script=tmp_path / "step.py")
    blocks = blocks_of(proc)
    db = only_run_dir(tmp_path / "out") + "/tarvex.db"
    rows = query(db, MEMORY_ROWS)
    by_ptr = {}
    for _, event, pool, ptr, attr, _, tid, _ in rows:
        by_ptr.setdefault(ptr, []).append((event, pool, parse_attr(attr), tid))

    caller = query(db, "SELECT DISTINCT FuncInfo FROM python_trace WHERE FuncInfo LIKE 'make_activations %'")
    assert len(caller) == 1, caller
    kept, dropped, loader = (by_ptr[blocks[name]] for name in ("kept", "dropped", "loader"))
    assert [(e, p) for e, p, _, _ in kept] == [("MALLOC", "TORCH")]
    assert [(e, p) for e, p, _, _ in dropped] == [("MALLOC", "TORCH"), ("FREE", "TORCH")]
    assert kept[0][2]["size"] == str(256 * 4096) and dropped[1][2]["size"] == str(512 * 4096)
    assert loader[0][2]["size"] == str(64 * 4096)
    # The owner and the function come from the allocating thread, the worker's from its own.
    assert kept[0][2]["owner"] == "@model" and kept[0][2]["caller"] == caller[0][0]
    assert "owner" not in dropped[0][2] and dropped[0][2]["caller"] == caller[0][0]
    assert loader[0][2]["owner"] == "@loader" and loader[0][2]["caller"] == caller[0][0]
    assert loader[0][3] != kept[0][3]

    # `total` is the pool's live bytes right after each event: replayed in time order from the first
    # block known, it never disagrees (frees of blocks taken before capture are not rows).
    live = {}
    replay = sorted(rows, key=lambda row: (row[7], row[0]))
    base = None
    for _, event, _, ptr, attr, _, _, _ in replay:
        values = parse_attr(attr)
        size = int(values["size"])
        if event == "MALLOC":
            live[ptr] = size
        else:
            assert live.pop(ptr) == size
        if base is None:
            base = int(values["total"]) - sum(live.values())
        assert int(values["total"]) == base + sum(live.values())

    # The switch's rows enclose the memory rows in the table's order.
    starts = query(db, "SELECT ID FROM varnis_dump WHERE Event = 'TRACE' ORDER BY ID")
    assert starts[0][0] < rows[0][0] and rows[-1][0] < starts[-1][0]
    summary = [line for line in log_lines(only_run_dir(tmp_path / "out")) if "memory capture:" in line]
    assert len(summary) == 1 and "events lost: 0 " in summary[0], summary


@pytest.mark.parametrize(
    "settings, pools",
    [
        ({}, {"TORCH"}),
        ({"level": "0,1"}, set()),
        ({"memory": "off"}, set()),
        ({"memory": "all", "memory_min_bytes": "65536"}, {"TORCH", "HEAP"}),
    ],
    ids=["default", "level-without-memory", "memory-off", "all-pools"],
)
def test_settings_choose_what_is_captured(tmp_path, settings, pools):
    code = """\
import tarvex, torch
tarvex.config(output="out", **%r)
tarvex.start(call_tracer=False)
tensors = [torch.empty(1 << 18) for _ in range(4)]
native = bytearray(1 << 20)
del tensors, native
tarvex.stop()
""" % (
        settings,
    )
    run_python(code, tmp_path)
    db = only_run_dir(tmp_path / "out") + "/tarvex.db"
    seen = query(db, 'SELECT DISTINCT "Event Type" FROM varnis_dump WHERE Event IN (\'MALLOC\', \'FREE\')')
    assert {pool for (pool,) in seen} == pools
    if "HEAP" in pools:
        sizes = query(db, "SELECT Attr FROM varnis_dump WHERE \"Event Type\" = 'HEAP'")
        assert min(int(parse_attr(attr)["size"]) for (attr,) in sizes) >= 65536
    if pools:
        torch_blocks = query(
            db, "SELECT COUNT(*) FROM varnis_dump WHERE Event = 'MALLOC' AND Attr LIKE '{size:1048576,%'"
        )
        assert torch_blocks[0][0] >= 4


def test_stopping_and_changing_settings_while_tracing(tmp_path):
    # Blocks made while stopped are no rows; a new output moves the rows that follow to its run.
    code = """\
import tarvex, torch
tarvex.config(output="first")
tarvex.start(call_tracer=False)
a = torch.empty(1 << 20)                  # 4 MiB, first run
tarvex.stop()
b = torch.empty(3 << 18)                  # 3 MiB, not traced
tarvex.start(call_tracer=False)
tarvex.config(output="second")
c = torch.empty(5 << 18)                  # 5 MiB, second run
tarvex.stop()
"""
    run_python(code, tmp_path)

    def sizes(output):
        rows = query(only_run_dir(tmp_path / output) + "/tarvex.db", MEMORY_ROWS)
        return {int(parse_attr(row[4])["size"]) for row in rows if row[1] == "MALLOC"}

    first, second = sizes("first"), sizes("second")
    assert 4 << 20 in first and 5 << 20 not in first
    assert 5 << 20 in second and 4 << 20 not in second
    assert 3 << 20 not in first | second


@pytest.mark.fork
def test_forked_child_records_into_its_own_run(tmp_path):
    code = """\
import os, tarvex, torch
tarvex.config(output="out")
tarvex.start(call_tracer=False)
parent = torch.empty(1 << 20)             # 4 MiB in the parent
pid = os.fork()
if pid == 0:
    child = torch.empty(3 << 18)          # 3 MiB in the child
    del child
    tarvex.stop()
    os._exit(0)
os.waitpid(pid, 0)
tarvex.stop()
print("CHILD", pid)
"""
    proc = run_python(code, tmp_path)
    child_pid = int(proc.stdout.split("CHILD")[1])
    folders = run_dirs(tmp_path / "out")
    assert len(folders) == 2, folders
    seen = {}
    for folder in folders:
        for row in query(folder + "/tarvex.db", MEMORY_ROWS):
            seen.setdefault(row[5], set()).add((row[1], int(parse_attr(row[4])["size"])))
    assert ("MALLOC", 3 << 20) in seen[child_pid] and ("FREE", 3 << 20) in seen[child_pid]
    parent_rows = set().union(*(rows for pid, rows in seen.items() if pid != child_pid))
    assert ("MALLOC", 4 << 20) in parent_rows and ("MALLOC", 3 << 20) not in parent_rows
