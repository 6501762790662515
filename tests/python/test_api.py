"""The tarvex package: tracing switch, settings, owner and module tags, optimizer names, watching,
and finishing runs in forked workers. Each case runs in a fresh interpreter: tracing is process-wide."""

import json
import os
import signal

import pytest

from conftest import log_lines, only_run_dir, query, run_dirs, run_python
from result_db import needs_call_tracer


def _result(proc):
    """The JSON a child program printed on its last line."""
    return json.loads(proc.stdout.strip().splitlines()[-1])


@needs_call_tracer
def test_trace_block_leaves_a_complete_database(tmp_path):
    proc = run_python(
        """
        import json, sqlite3, tarvex

        def traced_work(n):
            return sum(range(n))

        with tarvex.trace(output=%r) as t:
            assert tarvex.is_tracing()
            for _ in range(5):
                traced_work(1000)

        # Read at once, in this process: the rows must already be committed.
        con = sqlite3.connect(tarvex.run_dir() + "/tarvex.db")
        rows = con.execute(
            "SELECT \\"StartTime(ns)\\", \\"EndTime(ns)\\" FROM python_trace WHERE FuncInfo LIKE '%%traced_work%%'"
        ).fetchall()
        events = con.execute("SELECT \\"Event Type\\" FROM varnis_dump WHERE Event = 'TRACE' ORDER BY ID").fetchall()
        print(json.dumps({"rows": rows, "events": events, "flushed": t.flushed, "tracing": tarvex.is_tracing()}))
        """
        % str(tmp_path / "out"),
        cwd=tmp_path,
    )
    r = _result(proc)
    assert len(r["rows"]) == 5
    assert all(0 < int(s) <= int(e) for s, e in r["rows"])
    assert r["events"] == [["START"], ["STOP"]]
    assert r["flushed"] is True and r["tracing"] is False


@needs_call_tracer
def test_start_without_stop_is_stopped_at_exit(tmp_path):
    run_python(
        """
        import tarvex
        tarvex.config(output=%r)

        def traced_work():
            return sum(range(100))

        tarvex.start()
        traced_work()
        """
        % str(tmp_path / "out"),
        cwd=tmp_path,
    )
    db = os.path.join(only_run_dir(tmp_path / "out"), "tarvex.db")
    assert query(db, """SELECT COUNT(*) FROM python_trace WHERE "FuncInfo" LIKE '%traced_work%'""")[0][0] == 1
    # Only the tracer's stop hands over calls still running (end 0): the exit stop ran.
    assert query(db, """SELECT COUNT(*) FROM python_trace WHERE "EndTime(ns)" = '0'""")[0][0] >= 1
    assert query(db, """SELECT "Event Type" FROM varnis_dump WHERE "Event" = 'TRACE' ORDER BY "ID" """) == [
        ("START",),
        ("STOP",),
    ]


def test_nested_trace_is_a_no_op_and_start_twice_is_refused(tmp_path):
    proc = run_python(
        """
        import json, tarvex
        out = []

        @tarvex.trace(output=%r)
        def inner():
            out.append(tarvex.is_tracing())

        with tarvex.trace():
            inner()                       # an inner trace neither starts nor stops
            out.append(tarvex.is_tracing())
            try:
                tarvex.start()
            except RuntimeError as exc:
                out.append(str(exc))
        out.append(tarvex.is_tracing())
        inner()                           # on its own it traces and stops again
        out.append(tarvex.is_tracing())

        @tarvex.trace()
        def boom():
            raise ValueError("boom")

        try:
            boom()
        except ValueError:
            out.append(tarvex.is_tracing())  # stopped on the way out
        print(json.dumps(out))
        """
        % str(tmp_path / "out"),
        cwd=tmp_path,
    )
    assert _result(proc) == [
        True,
        True,
        "tarvex is already tracing; call tarvex.stop() first",
        False,
        True,
        False,
        False,
    ]


def test_settings_reach_the_service_whole_or_not_at_all(tmp_path):
    proc = run_python(
        """
        import ctypes, json, os, pathlib, tarvex
        from tarvex._native import SERVICE_PATH
        lib = ctypes.CDLL(SERVICE_PATH)
        lib.varnis_testing_config.restype = ctypes.c_size_t

        def settings():
            buf = ctypes.create_string_buffer(4096)
            lib.varnis_testing_config(buf, 4096)
            return dict(line.split("=", 1) for line in buf.value.decode().splitlines())

        tarvex.config(output=pathlib.Path("runs"), call_stack=(2, 3), level=[1], log_level="debug")
        good = settings()
        errors = []
        for bad in ({"level": "7"}, {"call_stack": "c:65", "log_level": "error"}):
            try:
                tarvex.config(**bad)
            except ValueError as exc:
                errors.append(str(exc))
        try:
            tarvex.config(level=object())
        except TypeError as exc:
            errors.append("TypeError")
        print(json.dumps({"good": good, "after": settings(), "errors": errors}))
        """,
        cwd=tmp_path,
    )
    r = _result(proc)
    assert os.path.realpath(r["good"].pop("output")) == os.path.realpath(str(tmp_path / "runs"))
    r["after"].pop("output")
    assert r["good"] == {
        "call_stack": "c:2,python:3",
        "level": "1",
        "log_level": "debug",
        "memory": "torch",
        "memory_min_bytes": "4096",
        "steps": "all",
        "skip_imports": "off",
        "include": "none",
        "exclude": "none",
        "max_depth": "0",
        "min_duration": "0",
        "max_disk": "0",
    }
    assert r["after"] == r["good"]
    assert r["errors"] == ["Set tarvex trace config failed!"] * 2 + ["TypeError"]


def _tag_log(run_dir):
    """The owner-registry lines of a run's log (duplicates, overflows and misses)."""
    keys = ("Cannot add duplicate tags", "The current thread label exceeds", "not found")
    # time, level, pid=, tid=, file:line, then the message
    return [line.split(" ", 5)[-1] for line in log_lines(run_dir) if any(k in line for k in keys)]


def test_owner_tags_are_added_and_removed_also_on_exceptions(tmp_path):
    proc = run_python(
        """
        import warnings, tarvex, _tarvex
        tarvex.config(output=%r)
        probe = _tarvex._describer

        with tarvex.owner("loader"):
            probe.describe("loader")          # held: the registry refuses the duplicate

        @tarvex.owner("step")
        def step():
            raise ValueError("boom")

        try:
            step()
        except ValueError:
            pass
        probe.undescribe("step")              # gone although the function raised
        probe.undescribe("loader")            # gone after the block

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with tarvex.owner("a"), tarvex.owner("b"), tarvex.owner("c"), tarvex.owner("d"):
                pass
        print(len(caught), caught[0].message if caught else "")
        tarvex.run_dir()                      # the log's records wait for a run folder
        """
        % str(tmp_path / "out"),
        cwd=tmp_path,
    )
    assert proc.stdout.split()[0] == "1" and "'d' not applied" in proc.stdout
    assert _tag_log(only_run_dir(tmp_path / "out")) == [
        "Cannot add duplicate tags loader",
        "Tag step not found",
        "Tag loader not found",
    ]


def test_module_tags_take_one_slot_and_make_no_log_noise(tmp_path):
    pytest.importorskip("torch")
    proc = run_python(
        """
        import warnings, torch, tarvex, _tarvex
        from torch import nn
        warnings.simplefilter("error", RuntimeWarning)   # a refused owner fails the program
        tarvex.config(output=%r)
        probe = _tarvex._describer

        class Probe(nn.Module):
            def forward(self, x):
                # innermost module: the thread holds its path and the two owners, nothing else
                for tag in ("net.0.0.0", "epoch", "step"):
                    probe.describe(tag)
                if x.sum() < 0:
                    raise RuntimeError("negative")
                return x * 2

        def deep(inner):
            return nn.Sequential(nn.Sequential(nn.Sequential(nn.ModuleDict({"probe": inner})["probe"])))

        net = deep(Probe())
        handle = tarvex.tag_modules(net, name="net")
        with tarvex.owner("epoch"), tarvex.owner("step"):
            for _ in range(3):
                net(torch.ones(4))
            try:
                net(-torch.ones(4))
            except RuntimeError:
                pass
            with tarvex.owner("third"):   # the module slot is free again outside the model
                pass
        for tag in ("net", "net.0.0.0"):
            probe.undescribe(tag)
        handle.remove()
        net(torch.ones(4))                # no hooks: nothing held, the probe's tags go in quietly
        print(sorted(handle.paths.values()))
        tarvex.run_dir()                  # the log's records wait for a run folder
        """
        % str(tmp_path / "out"),
        cwd=tmp_path,
    )
    assert "net.0.0.0" in proc.stdout
    lines = _tag_log(only_run_dir(tmp_path / "out"))
    held = ["Cannot add duplicate tags %s" % t for t in ("net.0.0.0", "epoch", "step")]
    # Four forwards with hooks (the fourth raises after the probe), then the module tags are gone
    # (also after the raise); the forward without hooks adds the probe's tags without a line.
    assert lines == held * 4 + ["Tag net not found", "Tag net.0.0.0 not found"]


def test_long_module_paths_keep_their_inner_end(tmp_path):
    pytest.importorskip("torch")
    proc = run_python(
        """
        import json, torch, tarvex
        from torch import nn
        net = nn.Sequential()
        net.add_module("x" * 40, nn.Sequential())
        net[0].add_module("layer_with_a_rather_long_name", nn.Linear(2, 2))
        handle = tarvex.tag_modules(net, name="model")
        net(torch.ones(2))
        print(json.dumps(handle.paths))
        """,
        cwd=tmp_path,
    )
    paths = _result(proc)
    leaf = paths["x" * 40 + ".layer_with_a_rather_long_name"]
    assert len(leaf.encode()) == 64 and leaf.startswith("...") and leaf.endswith("xxxx.layer_with_a_rather_long_name")
    assert paths[""] == "model"


@pytest.mark.fork
def test_forked_child_keeps_the_owner_tags_of_its_thread(tmp_path):
    proc = run_python(
        """
        import os, tarvex, _tarvex
        tarvex.config(output=%r)
        with tarvex.owner("train"):
            pid = os.fork()
            if pid == 0:
                _tarvex._describer.describe("train")   # the child's thread holds it too
                tarvex.run_dir()                       # the log's records wait for a run folder
                os._exit(0)
            os.waitpid(pid, 0)
        print(pid)
        """
        % str(tmp_path / "out"),
        cwd=tmp_path,
    )
    child = only_run_dir_for(run_dirs(tmp_path / "out"), int(proc.stdout.split()[-1]))
    assert _tag_log(child) == ["Cannot add duplicate tags train"]


def test_optimizer_names_follow_each_step(tmp_path):
    pytest.importorskip("torch")
    proc = run_python(
        """
        import json, torch, tarvex
        from torch import nn
        tarvex.config(output=%r)
        model = nn.Sequential(nn.Linear(3, 4), nn.ReLU(), nn.Linear(4, 1))
        opt = torch.optim.Adam(model.parameters(), lr=0.1)
        names = tarvex.name_optimizer(opt, model, prefix="m.")
        expected = []
        for step in range(3):
            opt.zero_grad()
            model(torch.randn(8, 3)).sum().backward()
            opt.step()
            expected.append({n: "0x%%x" %% t.data_ptr() for n, t in names.tensors()})
        names.remove()
        opt.step()                       # no hook any more
        tarvex.flush()
        print(json.dumps({"expected": expected, "dir": tarvex.run_dir()}))
        """
        % str(tmp_path / "out"),
        cwd=tmp_path,
    )
    r = _result(proc)
    rows = query(
        os.path.join(r["dir"], "tarvex.db"),
        """SELECT "Name", "Ptr" FROM varnis_dump WHERE "Event Type" = 'TENSOR_NAME' ORDER BY "ID" """,
    )
    first = r["expected"][0]
    assert set(first) == {
        "m.%s.%s" % (layer, kind) + suffix
        for layer in (0, 2)
        for kind in ("weight", "bias")
        for suffix in ("", ".grad", ".exp_avg", ".exp_avg_sq", ".step")
    }
    # each step reports what is new or moved; replaying the rows gives every step's addresses
    latest = {}
    reported = iter(rows)
    for want in r["expected"]:
        changed = {n for n, p in want.items() if latest.get(n) != p}
        for _ in changed:
            name, ptr = next(reported)
            latest[name] = ptr
        assert latest == want
    assert next(reported, None) is None  # nothing after remove()


def test_watch_and_unwatch_a_parameter(tmp_path):
    pytest.importorskip("torch")
    proc = run_python(
        """
        import json, torch, tarvex
        tarvex.config(output=%r)
        p = torch.nn.Parameter(torch.arange(6, dtype=torch.float32))
        with tarvex.trace():
            tarvex.watch(p, name="p", dump_nums=2)
            tarvex.watch(p.data_ptr() + 8, name="raw", length=8)
            with torch.no_grad():
                p.add_(1)
            tarvex.unwatch(p)
            tarvex.unwatch(p.data_ptr() + 8, length=8)
        print(json.dumps({"ptr": "0x%%x" %% p.data_ptr(), "dir": tarvex.run_dir()}))
        """
        % str(tmp_path / "out"),
        cwd=tmp_path,
    )
    r = _result(proc)
    raw = "0x%x" % (int(r["ptr"], 16) + 8)
    rows = query(
        os.path.join(r["dir"], "tarvex.db"),
        """SELECT "Event Type", "Name", "Ptr", "Attr" FROM varnis_dump WHERE "Event" = 'WATCH' ORDER BY "ID" """,
    )
    assert [(t, n, p) for t, n, p, _ in rows] == [
        ("ADD", "p", r["ptr"]),
        ("ADD", "raw", raw),
        ("REMOVE", "", r["ptr"]),
        ("REMOVE", "", raw),
    ]
    assert "size:24" in rows[0][3] and "dump_nums:2" in rows[0][3] and "size:8" in rows[1][3]


DATALOADER_PROGRAM = """
import json, os, torch, tarvex
from torch.utils.data import DataLoader, Dataset

class Items(Dataset):
    def __len__(self):
        return 16
    def __getitem__(self, i):
        return load_item(i)

def load_item(i):
    return torch.full((2,), float(i))

tarvex.config(output=%r)
with tarvex.trace():
    loader = DataLoader(Items(), batch_size=4, num_workers=2, multiprocessing_context="fork")
    total = sum(float(b.sum()) for b in loader)
print(json.dumps({"total": total, "pid": os.getpid()}))
"""


@needs_call_tracer
@pytest.mark.fork
def test_dataloader_workers_finish_their_own_runs(tmp_path):
    pytest.importorskip("torch")
    proc = run_python(DATALOADER_PROGRAM % str(tmp_path / "out"), cwd=tmp_path)
    r = _result(proc)
    assert r["total"] == 2 * sum(range(16))
    dirs = run_dirs(tmp_path / "out")
    assert len(dirs) == 3, dirs
    workers = [d for d in dirs if not d.endswith("_%d" % r["pid"])]
    assert len(workers) == 2
    loads = 0
    for d in workers:
        db = os.path.join(d, "tarvex.db")
        pids = {p for (p,) in query(db, 'SELECT DISTINCT "Process Id" FROM python_trace')}
        assert len(pids) == 1 and pids != {r["pid"]}
        loads += query(db, """SELECT COUNT(*) FROM python_trace WHERE "FuncInfo" LIKE '%load_item%'""")[0][0]
        # Only tarvex's stop in the worker, run by its exit finalizer, writes this row.
        assert query(db, """SELECT "Process Id" FROM varnis_dump WHERE "Event" = 'TRACE'""") == [(pids.pop(),)]
    assert loads == 16
    parent_db = os.path.join(only_run_dir_for(dirs, r["pid"]), "tarvex.db")
    assert query(parent_db, """SELECT COUNT(*) FROM python_trace WHERE "FuncInfo" LIKE '%load_item%'""")[0][0] == 0


def only_run_dir_for(dirs, pid):
    (d,) = [d for d in dirs if d.endswith("_%d" % pid)]
    return d


SIGTERM_PROGRAM = """
import os, signal, sys, threading, time, tarvex

def theirs(signum, frame):
    print("their handler", flush=True)
    os._exit(7)  # skips every exit handler: tarvex finishes the run first

%s
tarvex.config(output=%r)
tarvex.start()

def last_call():
    return 1

def ending():
    last_call()
%s

ending()
print("went on", signal.getsignal(signal.SIGTERM) == signal.SIG_IGN, flush=True)
"""

# What each case's program does before start() and where its SIGTERM comes from.
_SELF_SIGTERM = """
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(1)
"""
_SIGTERM_WHILE_MAIN_WAITS = """
    held = threading.Lock()
    held.acquire()
    def other():
        time.sleep(0.3)  # the main thread waits by now
        signal.pthread_kill(threading.get_ident(), signal.SIGTERM)

    # Taken by another thread, while the main thread waits for a lock that nothing releases.
    threading.Thread(target=other).start()
    held.acquire()
"""


@needs_call_tracer
@pytest.mark.parametrize(
    "before, send, status, stdout, switch, ending",
    [
        # stopped by the signal: ending() was still running, and is handed over as a call open at stop
        ("", _SELF_SIGTERM, -signal.SIGTERM, "", ["START", "STOP"], [(1,)]),
        ("", _SIGTERM_WHILE_MAIN_WAITS, -signal.SIGTERM, "", ["START", "STOP"], [(1,)]),
        # the program's handler ends it through os._exit, which finishes the run first
        ("signal.signal(signal.SIGTERM, theirs)", _SELF_SIGTERM, 7, "their handler\n", ["START", "STOP"], [(1,)]),
        # ignored: the program goes on, and is stopped at exit
        ("signal.signal(signal.SIGTERM, signal.SIG_IGN)", _SELF_SIGTERM, 0, "went on True\n", ["START", "STOP"], [(0,)]),
    ],
    ids=["no-handler", "taken-by-another-thread", "program-handler", "ignored"],
)
def test_sigterm_keeps_the_rows_and_the_programs_own_answer(tmp_path, before, send, status, stdout, switch, ending):
    out = tmp_path / "out"
    proc = run_python(SIGTERM_PROGRAM % (before, str(out), send), cwd=tmp_path, check=False, timeout=60)
    assert (proc.returncode, proc.stdout) == (status, stdout), proc.stderr
    db = os.path.join(only_run_dir(out), "tarvex.db")
    assert query(db, """SELECT COUNT(*) FROM python_trace WHERE "FuncInfo" LIKE 'last_call (%'""") == [(1,)]
    assert [t for (t,) in query(db, """SELECT "Event Type" FROM varnis_dump WHERE "Event" = 'TRACE'""")] == switch
    assert query(db, """SELECT "EndTime(ns)" = '0' FROM python_trace WHERE "FuncInfo" LIKE 'ending (%'""") == ending


# A process that leaves without exit handlers: os._exit, or replaced by exec (os.execv and the
# functions built on it). What it recorded before is committed first; an exec that fails goes on
# traced.
LEAVING_PROGRAM = """
import os, sys, tarvex
tarvex.config(output=%r)
tarvex.start()

def work(i):
    return [i] * 100

def ending():
    for i in range(500):
        work(i)
    %s

ending()
for i in range(500, 600):
    work(i)
print("went on", flush=True)
"""


@needs_call_tracer
@pytest.mark.parametrize(
    "leave, status, stdout, works, switch",
    [
        ("os._exit(3)", 3, "", 500, ["START", "STOP"]),
        ("os.execv(sys.executable, [sys.executable, '-c', 'print(42)'])", 0, "42\n", 500, ["START", "STOP"]),
        ("os.execlp('sh', 'sh', '-c', 'echo 43')", 0, "43\n", 500, ["START", "STOP"]),
        ("os.execve(sys.executable, [sys.executable, '-c', 'print(44)'], dict(os.environ))", 0, "44\n", 500,
         ["START", "STOP"]),
        # failed: the program goes on, traced again into the same run folder
        ("try:\n        os.execv('/nonexistent/program', ['x'])\n    except OSError:\n        pass", 0,
         "went on\n", 600, ["START", "STOP", "START", "STOP"]),
    ],
    ids=["os._exit", "execv", "execlp", "execve", "exec-fails"],
)
def test_leaving_without_exit_handlers_keeps_every_row(tmp_path, leave, status, stdout, works, switch):
    out = tmp_path / "out"
    proc = run_python(LEAVING_PROGRAM % (str(out), leave), cwd=tmp_path, check=False, timeout=60)
    assert (proc.returncode, proc.stdout) == (status, stdout), proc.stderr
    db = os.path.join(only_run_dir(out), "tarvex.db")
    assert query(db, """SELECT COUNT(*) FROM python_trace WHERE "FuncInfo" LIKE 'work (%'""") == [(works,)]
    assert [t for (t,) in query(db, """SELECT "Event Type" FROM varnis_dump WHERE "Event" = 'TRACE'""")] == switch


POOL_PROGRAM = """
import glob, json, multiprocessing, os, tarvex

def work(i):
    return os.getpid()

if __name__ == "__main__":
    ctx = multiprocessing.get_context("fork")
    workers = []
    with tarvex.trace(output=%r):
        for _ in range(%d):
            # Leaving the block terminates the workers with SIGTERM.
            with ctx.Pool(3) as pool:
                workers.append(sorted(set(pool.map(work, range(60), chunksize=1))))
    print(json.dumps(workers))
"""


@needs_call_tracer
@pytest.mark.fork
def test_pool_workers_ended_by_sigterm_keep_every_row(tmp_path):
    repeats, items = 25, 60
    out = tmp_path / "out"
    proc = run_python(POOL_PROGRAM % (str(out), repeats), cwd=tmp_path, script=tmp_path / "pool.py", timeout=300)
    workers = _result(proc)
    dirs = run_dirs(out)
    lost = []
    for pids in workers:
        rows = 0
        for pid in pids:
            db = os.path.join(only_run_dir_for(dirs, pid), "tarvex.db")
            rows += query(db, """SELECT COUNT(*) FROM python_trace WHERE "FuncInfo" LIKE 'work (%'""")[0][0]
            assert query(db, """SELECT "Event Type" FROM varnis_dump WHERE "Event" = 'TRACE'""") == [("STOP",)]
        lost.append(items - rows)
    assert len(lost) == repeats and lost == [0] * repeats
