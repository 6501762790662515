"""Memory capture under real PyTorch: the blocks of PyTorch's CPU allocator, seen through libc10.so's
imports, in fresh interpreters. Capture runs through the service's test entry points with a consumer
of their own, which keeps the rows as the writer will format them."""

import ctypes
import importlib.util
import json
import os
import textwrap

import pytest

import _tarvex
from conftest import parse_attr, run_python

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def find_testing_library():
    """A service library with the test entry points: the one beside the module in the sanitizer run,
    else the development build's (loaded by the child interpreters only: it is built for the main
    interpreter's version)."""
    beside = os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so")
    if hasattr(ctypes.CDLL(beside), "varnis_testing_capture_start"):
        return beside
    built = os.path.join(ROOT, "build", "dev", "liborvane_varnis.so")
    return built if os.path.exists(built) else None


LIB_PATH = find_testing_library()

pytestmark = [
    pytest.mark.skipif(importlib.util.find_spec("torch") is None, reason="needs PyTorch"),
    pytest.mark.skipif(LIB_PATH is None, reason="needs the test build of the service (make native)"),
]

PRELUDE = """\
import ctypes, json, os, sys, threading
LIB = ctypes.PyDLL(%r)  # keeps the interpreter lock: following Python calls needs it
LIB.varnis_testing_capture_rows.restype = ctypes.c_size_t
LIB.varnis_testing_capture_count.restype = ctypes.c_longlong
TORCH, HEAP = 1, 2

def start(pools=TORCH, heap_min=4096):
    assert LIB.varnis_testing_capture_start(pools, ctypes.c_ulonglong(heap_min), 0, 0, 1) == 0

def count(name):
    return LIB.varnis_testing_capture_count(name.encode())

def rows():
    \"\"\"The MALLOC and FREE rows recorded since the last call: (event, pool, ptr, attr, pid, tid).\"\"\"
    while True:
        n = LIB.varnis_testing_capture_rows(None, 0, 0)
        buf = ctypes.create_string_buffer(n + 65536)
        if LIB.varnis_testing_capture_rows(buf, len(buf), 1) < len(buf):
            break
    return [line.split("\\t") for line in buf.value.decode().splitlines()]

def report(**values):
    print("RESULT " + json.dumps(values), flush=True)
"""


def run(tmp_path, body, timeout=300):
    proc = run_python(PRELUDE % LIB_PATH + textwrap.dedent(body), tmp_path, timeout=timeout, script=tmp_path / "prog.py")
    merged = {}
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            merged.update(json.loads(line[len("RESULT ") :]))
    return merged


def blocks(rows, ptrs):
    """The rows about the given addresses, as (event, pool, ptr, attrs, pid, tid)."""
    wanted = {"0x%x" % p for p in ptrs}
    return [(e, pool, ptr, parse_attr(attr), int(pid), int(tid)) for e, pool, ptr, attr, pid, tid in rows if ptr in wanted]


# (dtype, element count, element size): each torch.empty is one block of exactly count * size bytes;
# PyTorch's CPU allocator does not round what it asks posix_memalign for.
SIZES = [("float32", 1000, 4), ("int8", 7, 1), ("float64", 3, 8), ("float16", 1 << 20, 2), ("int64", 12345, 8)]

EMPTY_TENSORS = """
def make_and_release():
    ptrs = []
    for dtype, n, _ in %r:
        t = torch.empty(n, dtype=getattr(torch, dtype))
        ptrs.append(t.data_ptr())
        del t
    return ptrs
""" % (SIZES,)


def check_one_block_each(found, ptrs):
    """One MALLOC of the exact size, then its FREE, per tensor in turn (an address may come back for
    the next tensor); the total rises by the block and falls back, nothing else being live between."""
    expected = []
    for (dtype, n, size), ptr in zip(SIZES, ptrs):
        expected += [("MALLOC", "TORCH", "0x%x" % ptr, str(n * size)), ("FREE", "TORCH", "0x%x" % ptr, str(n * size))]
    assert [(e, pool, ptr, attrs["size"]) for e, pool, ptr, attrs, _, _ in found] == expected
    for taken, given in zip(found[::2], found[1::2]):
        assert int(taken[3]["total"]) - int(given[3]["total"]) == int(taken[3]["size"])


@pytest.mark.parametrize("torch_first", [True, False], ids=["torch-imported-before", "torch-imported-after"])
def test_each_empty_tensor_is_one_block_of_its_size(tmp_path, torch_first):
    body = (
        """
if %r:
    import torch
start()
import torch
torch.set_num_threads(1)
"""
        % torch_first
        + EMPTY_TENSORS
        + """
rows()  # what importing and starting allocated
ptrs = make_and_release()
report(ptrs=ptrs, rows=rows(), unknown=count("unknown_torch"), live=count("live_torch"))
"""
    )
    result = run(tmp_path, body)
    check_one_block_each(blocks(result["rows"], result["ptrs"]), result["ptrs"])
    assert result["live"] >= 0


def test_owner_and_caller_come_from_the_thread_without_the_interpreter_lock(tmp_path):
    result = run(
        tmp_path,
        """
import torch
torch.set_num_threads(1)
start()
LIB.varnis_testing_follow_python_calls(1)
LIB.varnis_testing_set_thread_owner(b"@train@step")

def make_weights():
    # torch.empty lets go of the interpreter lock while it allocates
    return torch.empty(4096, dtype=torch.float32)

def train():
    w = make_weights()
    ptr = w.data_ptr()
    del w
    return ptr

ptr = train()  # called after following began, so known to the thread's stack
LIB.varnis_testing_follow_python_calls(0)
report(ptr=ptr, rows=rows())
""",
    )
    found = blocks(result["rows"], [result["ptr"]])
    assert [r[0] for r in found] == ["MALLOC", "FREE"]
    malloc_attrs = found[0][3]
    assert malloc_attrs["owner"] == "@train@step"
    assert malloc_attrs["caller"].startswith("make_weights (") and "prog.py:" in malloc_attrs["caller"]
    # The release happens in train, after make_weights returned.
    assert found[1][3]["caller"].startswith("train (")


@pytest.mark.fork
def test_forked_child_captures_its_own_blocks(tmp_path):
    result = run(
        tmp_path,
        """
import torch
torch.set_num_threads(1)
start()
inherited = torch.empty(1000, dtype=torch.float32)
inherited_ptr = inherited.data_ptr()
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    del inherited  # taken by the parent: not a row here
    own = torch.empty(250, dtype=torch.float64)
    own_ptr = own.data_ptr()
    del own
    out = json.dumps(dict(rows=rows(), own_ptr=own_ptr, pid=os.getpid(), unknown=count("unknown_torch")))
    os.write(write, out.encode())
    os._exit(0)
os.close(write)
child = json.loads(os.fdopen(read).read())
os.waitpid(pid, 0)
del inherited
report(child=child, parent_rows=rows(), inherited_ptr=inherited_ptr, parent_pid=os.getpid())
""",
    )
    child = result["child"]
    child_found = blocks(child["rows"], [child["own_ptr"], result["inherited_ptr"]])
    assert [(r[0], r[2], r[3]["size"], r[4]) for r in child_found] == [
        ("MALLOC", "0x%x" % child["own_ptr"], "2000", child["pid"]),
        ("FREE", "0x%x" % child["own_ptr"], "2000", child["pid"]),
    ]
    assert int(child_found[0][3]["total"]) == 2000  # the child's own total: nothing inherited
    assert child["unknown"] == 1
    parent_found = blocks(result["parent_rows"], [result["inherited_ptr"]])
    assert [(r[0], r[3]["size"], r[4]) for r in parent_found] == [
        ("MALLOC", "4000", result["parent_pid"]),
        ("FREE", "4000", result["parent_pid"]),
    ]
    assert all(int(r[4]) == result["parent_pid"] for r in result["parent_rows"])


def test_eight_threads_each_see_their_own_blocks(tmp_path):
    result = run(
        tmp_path,
        """
import torch
torch.set_num_threads(1)
start()
made = {}

def make(i):
    ptrs = []
    for _ in range(200):
        t = torch.empty(100 + i, dtype=torch.int8)
        ptrs.append(t.data_ptr())
        del t
    return ptrs

def worker(i):
    LIB.varnis_testing_follow_python_calls(1)
    LIB.varnis_testing_set_thread_owner(("@worker%d" % i).encode())
    made[i] = (threading.get_native_id(), make(i))

threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
report(made=made, rows=rows(), lost=count("lost"))
""",
    )
    assert result["lost"] == 0
    rows_by_tid = {}
    for e, pool, ptr, attr, pid, tid in result["rows"]:
        rows_by_tid.setdefault(int(tid), []).append((e, pool, ptr, parse_attr(attr)))
    for i, (tid, ptrs) in result["made"].items():
        mine = [r for r in rows_by_tid.get(tid, []) if r[1] == "TORCH" and r[3]["size"] == str(100 + int(i))]
        assert [r[0] for r in mine] == ["MALLOC", "FREE"] * 200, i
        assert [r[2] for r in mine[::2]] == ["0x%x" % p for p in ptrs]
        for _, _, _, attrs in mine:
            assert attrs["size"] == str(100 + int(i))
            assert attrs["owner"] == "@worker%s" % i
            assert attrs["caller"].startswith("make (")


def test_model_step_matches_the_profilers_memory_events(tmp_path):
    """The same deterministic training step under capture and under torch.profiler's memory profiling:
    the same number of blocks and the same bytes."""
    result = run(
        tmp_path,
        """
import torch
from torch import nn
torch.set_num_threads(1)

def step():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(32, 64), nn.ReLU(), nn.Linear(64, 1))
    opt = torch.optim.Adam(model.parameters(), lr=0.01)
    x = torch.randn(128, 32)
    y = torch.randn(128, 1)
    for _ in range(3):
        opt.zero_grad()
        loss = nn.functional.mse_loss(model(x), y)
        loss.backward()
        opt.step()

step()  # warm: lazy initialisation allocates once
start()
step()
captured = [r for r in rows() if r[1] == "TORCH" and r[0] == "MALLOC"]
LIB.varnis_testing_capture_stop()

from torch.profiler import ProfilerActivity, profile
with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
    step()
# Every allocation the profiler saw, in its own records (the function events fold some into their ops).
allocations = [e.nbytes() for e in prof.profiler.kineto_results.events() if e.name() == "[memory]" and e.nbytes() > 0]
report(captured_blocks=len(captured), captured_bytes=sum(int(r[3].split("size:")[1].split(",")[0]) for r in captured),
       profiled_blocks=len(allocations), profiled_bytes=sum(allocations))
""",
    )
    assert result["captured_blocks"] > 0
    assert (result["captured_blocks"], result["captured_bytes"]) == (result["profiled_blocks"], result["profiled_bytes"])


def test_restarts_and_repeated_imports_keep_one_row_per_block(tmp_path):
    result = run(
        tmp_path,
        """
import torch
torch.set_num_threads(1)
start()
slots = count("slots")
LIB.varnis_testing_capture_stop()
start()
import torch  # noqa: F811 (again: nothing new is loaded, nothing is redirected twice)
import importlib
importlib.import_module("torch")
rows()
t = torch.empty(64, dtype=torch.float32)
ptr = t.data_ptr()
del t
report(ptr=ptr, rows=rows(), slots=[slots, count("slots")])
""",
    )
    found = blocks(result["rows"], [result["ptr"]])
    assert [(r[0], r[3]["size"]) for r in found] == [("MALLOC", "256"), ("FREE", "256")]
    assert result["slots"][0] == result["slots"][1]


def test_heap_pool_under_a_million_small_objects(tmp_path):
    """With the heap pool too, a program that makes a million small objects (none of them recorded,
    each asked for its size once on release) keeps every tensor block and loses nothing."""
    result = run(
        tmp_path,
        """
import torch
torch.set_num_threads(1)
start(TORCH | HEAP, 4096)
rows()
small = [torch.empty(1) for _ in range(200000)]  # tensor blocks, and small native objects for each
strings = [str(i) * 3 for i in range(1000000)]
ptrs = set(t.data_ptr() for t in small)
del small, strings
big = torch.empty(100000, dtype=torch.uint8)  # a tensor block; the heap rows are not asked about
report(rows=rows(), tensors=len(ptrs), lost=count("lost"), big=big.data_ptr())
""",
        timeout=600,
    )
    assert result["lost"] == 0
    torch_rows = [r for r in result["rows"] if r[1] == "TORCH"]
    mallocs = [r for r in torch_rows if r[0] == "MALLOC"]
    assert len(mallocs) == 200000 + 1
    assert len([r for r in torch_rows if r[0] == "FREE"]) == 200000
    assert {parse_attr(r[3])["size"] for r in mallocs[:-1]} == {"4"}
    heap_sizes = [int(parse_attr(r[3])["size"]) for r in result["rows"] if r[1] == "HEAP" and r[0] == "MALLOC"]
    assert all(size >= 4096 // 2 for size in heap_sizes)


def test_capture_during_interpreter_exit(tmp_path):
    """Capture still on while the interpreter shuts down: tensors made by exit handlers and released
    with the modules, heap blocks released by static destructors. The program ends as it would
    untraced."""
    proc = run_python(
        PRELUDE % LIB_PATH
        + textwrap.dedent(
            """
import atexit
import torch
torch.set_num_threads(1)
start(TORCH | HEAP)
kept = [torch.empty(1000) for _ in range(1000)]  # released at shutdown

def at_exit():
    global late
    late = [torch.empty(100) for _ in range(5000)]

atexit.register(at_exit)
print("done", flush=True)
"""
        ),
        tmp_path,
        script=tmp_path / "prog.py",
    )
    assert proc.returncode == 0
    assert proc.stdout.strip().endswith("done")
    assert "Traceback" not in proc.stderr and "Sanitizer" not in proc.stderr
