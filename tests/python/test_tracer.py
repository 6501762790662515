"""The call tracer end to end: real programs traced in fresh interpreters, rows read back from SQLite."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import query, run_dirs, run_python

# The tracer refuses interpreters older than 3.9, so what needs tracing on them is skipped there.
needs_39 = pytest.mark.skipif(sys.version_info < (3, 9), reason="the tracer refuses CPython older than 3.9")

WARN_BELOW_39 = "[tarvex] Warn: The current Python version is below 3.9, python trace cannot be enabled."
WARN_ACTIVE = "[tarvex] Warn: There is already an active PythonTracer. Refusing to register profile functions."
WARN_NOT_STARTED = "[tarvex] Warn: The tracer is not start."

# Prepended to every traced program: the service's hooks and a way to hand results back.
PRELUDE = """\
import ctypes, json, os, sys, threading
import _tarvex
LIB_PATH = os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so")
LIB = ctypes.PyDLL(LIB_PATH)  # keeps the interpreter lock: some hooks need it
LIB.varnis_run_dir.restype = ctypes.c_size_t
LIB.varnis_testing_counter.restype = ctypes.c_longlong

def flush():
    assert LIB.varnis_flush(60000) == 0

def run_dir():
    buf = ctypes.create_string_buffer(4096)
    LIB.varnis_run_dir(buf, 4096)
    return buf.value.decode()

def counter(name):
    return LIB.varnis_testing_counter(name.encode())

def report(**values):
    print("RESULT " + json.dumps(values), flush=True)
"""


def run_traced(tmp_path, body, executable=None, check=True, timeout=300):
    """Runs PRELUDE + body as a script file (so code has a real file name) in `tmp_path`."""
    return run_python(
        PRELUDE + textwrap.dedent(body),
        tmp_path,
        timeout=timeout,
        check=check,
        executable=executable,
        script=tmp_path / "prog.py",
    )


def results(proc):
    """Every report(...) of the program, merged."""
    merged = {}
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            merged.update(json.loads(line[len("RESULT ") :]))
    return merged


def trace_rows(run_dir):
    """Rows of python_trace as (FuncInfo, start, end, tid, pid), in insertion order."""
    return query(
        os.path.join(run_dir, "tarvex.db"),
        'SELECT "FuncInfo", "StartTime(ns)", "EndTime(ns)", "Thread Id", "Process Id" FROM python_trace ORDER BY rowid',
    )


def named(rows, prefix):
    return [r for r in rows if r[0].startswith(prefix)]


@needs_39
def test_recursion_exceptions_and_generators_pair_up(tmp_path):
    proc = run_traced(
        tmp_path,
        """
        def fib(n):
            return n if n < 2 else fib(n - 1) + fib(n - 2)

        def fails():
            raise ValueError("no")

        def catches():
            try:
                fails()
            except ValueError:
                return len("caught")

        def gen():
            for i in range(3):
                yield abs(-i)

        class Box:
            def method(self):
                return [].append(1)

        def main():
            fib(5)
            catches()
            list(gen())
            Box().method()

        _tarvex._tracer.start()
        main()
        _tarvex._tracer.stop()
        flush()
        report(run=run_dir(), pid=os.getpid(), tid=threading.get_native_id())
        """,
    )
    r = results(proc)
    rows = trace_rows(r["run"])
    assert {(row[3], row[4]) for row in rows} == {(r["tid"], r["pid"])}
    path = str(tmp_path / "prog.py")

    fib = named(rows, "fib (%s:" % path)
    assert len(fib) == 15  # fib(5) makes 15 calls
    main = named(rows, "main (%s:" % path)
    assert len(main) == 1
    main_start, main_end = int(main[0][1]), int(main[0][2])
    for _, start, end, _, _ in rows[:-1]:  # all but the open stop() call ended inside main
        assert main_start <= int(start) <= int(end) <= main_end
    # The innermost calls finish first: every fib row's interval lies within a later fib row's or is the root.
    spans = [(int(s), int(e)) for _, s, e, _, _ in fib]
    assert spans[-1] == (min(s for s, _ in spans), max(e for _, e in spans))

    assert len(named(rows, "fails (")) == 1 and int(named(rows, "fails (")[0][2]) > 0
    assert len(named(rows, "catches (")) == 1
    assert len(named(rows, "gen (")) == 4  # three yields and the final return, each a resumption
    assert len(named(rows, "builtins.abs")) == 3
    assert len(named(rows, "builtins.len")) == 1
    assert len(named(rows, "list.append")) == 1
    method = "Box.method" if sys.version_info >= (3, 11) else "method"
    assert len(named(rows, "%s (%s:" % (method, path))) == 1

    # stop() itself was open when the tracer flushed: handed over with end time 0.
    assert rows[-1][0] == "_tarvex._tracer.stop" and rows[-1][2] == "0" and int(rows[-1][1]) > 0
    assert sum(1 for row in rows if row[2] == "0") == 1
    types = query(
        os.path.join(r["run"], "tarvex.db"),
        'SELECT DISTINCT typeof("StartTime(ns)"), typeof("EndTime(ns)"), typeof("Thread Id"), typeof("Process Id") '
        "FROM python_trace",
    )
    assert types == [("text", "text", "integer", "integer")]


@needs_39
def test_a_builtin_that_raises_still_pairs(tmp_path):
    proc = run_traced(
        tmp_path,
        """
        def lookup(d):
            try:
                return d.pop("missing")
            except KeyError:
                return None

        def outer():
            lookup({})
            return len("after")

        _tarvex._tracer.start()
        outer()
        _tarvex._tracer.stop()
        flush()
        report(run=run_dir())
        """,
    )
    rows = trace_rows(results(proc)["run"])
    # Only stop() was open when tracing stopped; no return went unmatched.
    assert [row[0] for row in rows if row[2] == "0"] == ["_tarvex._tracer.stop"]
    assert not [row for row in rows if row[1] == "0"]
    pop = named(rows, "dict.pop")
    assert len(pop) == 1 and int(pop[0][1]) <= int(pop[0][2])
    (look,) = named(rows, "lookup (")
    (out,) = named(rows, "outer (")
    assert int(out[1]) <= int(look[1]) <= int(pop[0][1]) <= int(pop[0][2]) <= int(look[2]) <= int(out[2])


@needs_39
def test_builtins_are_named_by_their_owner(tmp_path):
    proc = run_traced(
        tmp_path,
        """
        import math, time

        class MyList(list):
            pass

        def main():
            len("x")
            math.sqrt(4.0)
            time.perf_counter()
            MyList().append(1)
            dict.fromkeys("ab")
            "a,b".split(",")

        _tarvex._tracer.start()
        main()
        _tarvex._tracer.stop()
        flush()
        report(run=run_dir())
        """,
    )
    names = [row[0] for row in trace_rows(results(proc)["run"])]
    for expected in ("builtins.len", "math.sqrt", "time.perf_counter", "list.append", "dict.fromkeys", "str.split"):
        assert expected in names


@needs_39
@pytest.mark.parametrize(
    "calls, expected",
    [
        # A classmethod of a built-in type reached through a subclass, then through the type.
        ('MyDict.fromkeys("a"); dict.fromkeys("b")', {"dict.fromkeys": 2}),
        ('dict.fromkeys("b"); MyDict.fromkeys("a")', {"dict.fromkeys": 2}),
        # A method of the metaclass reached through a class.
        ("Plain.mro(); type.mro(int)", {"type.mro": 2}),
        # Every type's __new__ is bound from one shared definition.
        ("int.__new__(int); str.__new__(str); int.__new__(int)", {"int.__new__": 2, "str.__new__": 1}),
        ("MyList().append(1); [].append(2)", {"list.append": 2}),
    ],
    ids=["subclass-first", "type-first", "metaclass", "shared-definition", "instance"],
)
def test_builtins_bound_to_another_owner_name_the_defining_type(tmp_path, calls, expected):
    proc = run_traced(
        tmp_path,
        """
        class MyDict(dict):
            pass

        class MyList(list):
            pass

        class Plain:
            pass

        def main():
            %s

        _tarvex._tracer.start()
        main()
        _tarvex._tracer.stop()
        flush()
        report(run=run_dir())
        """
        % calls,
    )
    methods = {name.rsplit(".", 1)[1] for name in expected}
    seen = {}
    for row in trace_rows(results(proc)["run"]):
        if " (" not in row[0] and row[0].rsplit(".", 1)[-1] in methods:
            seen[row[0]] = seen.get(row[0], 0) + 1
    assert seen == expected


@needs_39
def test_keyboard_interrupts_at_frame_entry_leave_every_return_paired(tmp_path):
    # Signals reach the main thread at random points of these calls, so many at a frame's entry
    # (CPython 3.11 checks for them there before it reports the call): in plain calls, in recursion
    # (the same function, so the same first text, as the caller) and in a generator's resumption.
    proc = run_traced(
        tmp_path,
        """
        import random, signal, time

        def leaf(i):
            return i

        def mid(i):
            return leaf(i) + leaf(i)

        def rec(n):
            return 0 if n == 0 else rec(n - 1) + 1

        def gen():
            for i in range(3):
                yield i

        def outer():
            return mid(1) + rec(6) + sum(gen())

        ROUNDS = 1000
        armed, caught = threading.Event(), threading.Event()
        sys.setswitchinterval(1e-5)  # the signalling thread gets the interpreter lock soon

        def pester():
            main = threading.main_thread().ident
            for _ in range(ROUNDS):
                armed.wait()
                armed.clear()
                time.sleep(random.random() * 0.0002)
                signal.pthread_kill(main, signal.SIGINT)
                caught.wait()
                caught.clear()

        _tarvex._tracer.start()
        t = threading.Thread(target=pester)
        t.start()
        interrupts = 0
        while interrupts < ROUNDS:
            try:
                armed.set()
                while True:
                    outer()
            except KeyboardInterrupt:
                interrupts += 1
                caught.set()
        t.join()
        _tarvex._tracer.stop()
        flush()
        report(run=run_dir(), interrupts=interrupts)
        """,
    )
    r = results(proc)
    assert r["interrupts"] == 1000
    rows = trace_rows(r["run"])
    assert len(named(rows, "outer (")) > 1000
    unmatched = [row[0] for row in rows if row[1] == "0"]
    assert unmatched == []


@needs_39
def test_eight_threads_at_once_carry_their_kernel_thread_ids(tmp_path):
    proc = run_traced(
        tmp_path,
        """
        N = 8
        barrier = threading.Barrier(N)
        native = {}

        def leaf(i):
            return i

        def work(i):
            native[i] = threading.get_native_id()
            barrier.wait()  # all eight alive and traced at the same time
            for _ in range(200):
                leaf(i)

        _tarvex._tracer.start()
        threads = [threading.Thread(target=work, args=(i,)) for i in range(N)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        _tarvex._tracer.stop()
        flush()
        report(run=run_dir(), pid=os.getpid(), native=native, main=threading.get_native_id())
        """,
    )
    r = results(proc)
    rows = trace_rows(r["run"])
    tids = sorted(r["native"].values())
    assert len(set(tids)) == 8 and r["main"] not in tids
    assert {row[4] for row in rows} == {r["pid"]}
    for tid in tids:
        mine = [row for row in rows if row[3] == tid]
        assert len(named(mine, "leaf (")) == 200
        assert len(named(mine, "work (")) == 1
        assert len(named(mine, "Thread.run (" if sys.version_info >= (3, 11) else "run (")) == 1
        assert all(int(row[2]) >= int(row[1]) > 0 for row in mine)
    assert not any(row[3] == r["main"] for row in named(rows, "leaf ("))


@needs_39
def test_function_reaches_existing_and_new_threads_and_stop_removes_it_everywhere(tmp_path):
    proc = run_traced(
        tmp_path,
        """
        go = threading.Event()
        again = threading.Event()
        done = threading.Event()
        seen = {}

        def profiled():
            return LIB.varnis_testing_profiled_threads()

        def probe(tag):
            return tag

        def waiter():
            go.wait()
            probe("existing-thread")
            done.set()
            again.wait()
            probe("existing-after-stop")

        def mid():
            seen["mid"] = profiled()

        def late():
            seen["late"] = profiled()

        t = threading.Thread(target=waiter)
        t.start()  # started before tracing
        seen["before"] = profiled()
        _tarvex._tracer.start()
        seen["during"] = profiled()
        go.set()
        done.wait()
        m = threading.Thread(target=mid)
        m.start()
        m.join()
        _tarvex._tracer.stop()
        seen["after"] = profiled()
        again.set()
        t.join()
        t2 = threading.Thread(target=late)
        t2.start()
        t2.join()
        flush()
        report(run=run_dir(), hook=repr(threading._profile_hook), tid=t.native_id, **seen)
        """,
    )
    r = results(proc)
    assert (r["before"], r["during"], r["mid"], r["after"], r["late"]) == (0, 2, 3, 0, 0)
    assert r["hook"] == "None"
    rows = trace_rows(r["run"])
    probes = named(rows, "probe (")
    assert len(probes) == 1 and probes[0][3] == r["tid"]
    assert len(named(rows, "mid (")) == 1


# Profile functions of the program's own, set before or while tracing. Each program reports what its
# own function saw and what sys.getprofile() gave; `traced` lists functions that must have rows.
FOREIGN_PROFILERS = {
    "chained-on-every-thread": (
        """
        seen = {"main": [], "other": []}

        def recorder(key):
            def profile(frame, event, arg):
                if event in ("call", "return") and frame.f_code.co_name.startswith("work"):
                    seen[key].append(event + " " + frame.f_code.co_name)
            return profile

        def work_main():
            return 1

        def work_other():
            return 2

        ready, go, stopped = threading.Event(), threading.Event(), threading.Event()
        restored = {}

        def other():  # a thread that has its own profile function before tracing starts
            own = recorder("other")
            sys.setprofile(own)
            ready.set()
            go.wait()
            work_other()
            stopped.wait()
            restored["other"] = sys.getprofile() is own
            sys.setprofile(None)

        t = threading.Thread(target=other)
        t.start()
        ready.wait()
        own = recorder("main")
        sys.setprofile(own)
        _tarvex._tracer.start()
        work_main()
        go.set()
        deadline = time.time() + 30
        while len(seen["other"]) < 2 and time.time() < deadline:
            time.sleep(0.01)
        _tarvex._tracer.stop()
        restored["main"] = sys.getprofile() is own
        sys.setprofile(None)
        stopped.set()
        t.join()
        report(seen=seen, restored=restored)
        """,
        {"seen": {"main": ["call work_main", "return work_main"], "other": ["call work_other", "return work_other"]},
         "restored": {"main": True, "other": True}},
        ["work_main", "work_other"],
    ),
    "save-and-restore-while-tracing": (
        """
        def inside():
            return 1

        def after():
            return 2

        calls = []
        _tarvex._tracer.start()
        saved = sys.getprofile()
        sys.setprofile(lambda frame, event, arg: calls.append(event))
        inside()
        sys.setprofile(saved)
        after()
        _tarvex._tracer.stop()
        report(saved_is_none=saved is None, own_ran="call" in calls, after_stop=repr(sys.getprofile()))
        """,
        {"saved_is_none": False, "own_ran": True, "after_stop": "None"},
        ["after"],
    ),
    "threading-hook-runs-in-new-threads": (
        """
        names = []

        def hook(frame, event, arg):
            if event == "call":
                names.append(frame.f_code.co_name)

        def work():
            return 3

        threading.setprofile(hook)
        _tarvex._tracer.start()
        t = threading.Thread(target=work)
        t.start()
        t.join()
        _tarvex._tracer.stop()
        report(hook_saw_work="work" in names, hook_restored=threading._profile_hook is hook)
        """,
        {"hook_saw_work": True, "hook_restored": True},
        ["work"],
    ),
    "cprofile-keeps-counting": (
        """
        import cProfile, pstats

        def work():
            return 4

        prof = cProfile.Profile()
        prof.enable()
        _tarvex._tracer.start()
        work()
        _tarvex._tracer.stop()
        work()
        prof.disable()
        counts = {k[2]: v[1] for k, v in pstats.Stats(prof).stats.items()}
        report(work_calls=counts.get("work"))
        """,
        {"work_calls": 2},
        ["work"],
    ),
    "a-raising-profile-function-raises-as-without-tracing": (
        """
        class Refused(Exception):
            pass

        def refuse(frame, event, arg):
            if event == "call" and frame.f_code.co_name == "guarded":
                raise Refused()

        def guarded():
            return 5

        def later():
            return 6

        sys.setprofile(refuse)
        _tarvex._tracer.start()
        try:
            guarded()
            raised = False
        except Refused:
            raised = True
        removed = sys.getprofile() is not refuse
        later()
        _tarvex._tracer.stop()
        report(raised=raised, own_removed=removed, after_stop=repr(sys.getprofile()))
        """,
        {"raised": True, "own_removed": True, "after_stop": "None"},
        ["later"],
    ),
}


@needs_39
@pytest.mark.parametrize("case", sorted(FOREIGN_PROFILERS))
def test_profile_functions_of_the_program_keep_running_and_are_given_back(tmp_path, case):
    body, expected, traced = FOREIGN_PROFILERS[case]
    proc = run_traced(tmp_path, "import time\n" + textwrap.dedent(body) + "flush()\nreport(run=run_dir())\n")
    r = results(proc)
    rows = trace_rows(r.pop("run"))
    assert r == expected
    for name in traced:
        assert len(named(rows, name + " (")) == 1, name


@needs_39
def test_a_thread_taken_over_while_tracing_keeps_its_function_and_stop_says_so(tmp_path):
    proc = run_traced(
        tmp_path,
        """
        def before():
            return 1

        def after():
            return 2

        def own(frame, event, arg):
            pass

        _tarvex._tracer.start()
        before()
        sys.setprofile(own)
        after()
        _tarvex._tracer.stop()
        flush()
        report(run=run_dir(), kept=sys.getprofile() is own)
        """,
    )
    r = results(proc)
    assert r["kept"]
    rows = trace_rows(r["run"])
    assert len(named(rows, "before (")) == 1 and named(rows, "after (") == []
    warnings = [line for line in proc.stderr.splitlines() if line.startswith("[tarvex] Warn: ")]
    assert warnings == [
        "[tarvex] Warn: 1 thread(s) had another profile function set while tracing (sys.setprofile, "
        "cProfile.enable): their calls since are not in python_trace"
    ]


# Another profiler that ends by setting no profile function at all (torch.profiler's stack
# recording does so on every thread) takes the tracer off without knowing: the end of the next
# step puts it back on those threads, and each case says on standard error what is missing.
TAKEN_OFF = {
    "this thread, a step after": ("sys.setprofile(None)", True, "main"),
    "this thread, no step after": ("sys.setprofile(None)", False, "main"),
    "another thread, a step after": ("sys.setprofile(None)", True, "other"),
    "torch.profiler, a step after": ("torch_profiler()", True, "main"),
}
RETAKEN = "took the call tracer off 1 thread(s); it is back on from the end of step 0"
NOT_RETAKEN = "1 thread(s) had the call tracer taken off by another profiler"


@needs_39
@pytest.mark.parametrize("take, step, where", TAKEN_OFF.values(), ids=list(TAKEN_OFF))
def test_a_tracer_taken_off_by_another_profiler_is_put_back_at_the_next_step(tmp_path, take, step, where):
    if take.startswith("torch"):
        pytest.importorskip("torch")
    proc = run_traced(
        tmp_path,
        """
        LIB.varnis_step.restype = ctypes.c_longlong
        TAKE, STEP, WHERE = %r, %r, %r

        def torch_profiler():
            import torch
            from torch.profiler import profile, ProfilerActivity
            with profile(activities=[ProfilerActivity.CPU], with_stack=True):
                torch.ones(4).sum()

        def before():
            return 1

        def after():
            return 2

        def work(taken, stepped):
            before()
            eval(TAKE)
            taken.set()
            stepped.wait()
            after()

        _tarvex._tracer.start()
        taken, stepped = threading.Event(), threading.Event()
        if WHERE == "other":
            worker = threading.Thread(target=work, args=(taken, stepped))
            worker.start()
            taken.wait()
        else:
            before()
            eval(TAKE)
        if STEP:
            LIB.varnis_step()
        stepped.set()
        if WHERE == "other":
            worker.join()
        else:
            after()
        _tarvex._tracer.stop()
        flush()
        report(run=run_dir())
        """
        % (take, step, where),
    )
    rows = trace_rows(results(proc)["run"])
    assert len(named(rows, "before (")) == 1
    assert len(named(rows, "after (")) == (1 if step else 0)
    warnings = [line for line in proc.stderr.splitlines() if line.startswith("[tarvex] Warn: ")]
    assert len(warnings) == 1 and (RETAKEN if step else NOT_RETAKEN) in warnings[0], proc.stderr


@needs_39
def test_torch_dispatch_body_is_not_traced_but_its_own_call_is(tmp_path):
    pytest.importorskip("torch")
    proc = run_traced(
        tmp_path,
        """
        import torch
        from torch.utils._python_dispatch import TorchDispatchMode

        def inside_dispatch():
            return 1

        def after_dispatch():
            return 2

        class Recorder(TorchDispatchMode):
            def __torch_dispatch__(self, func, types, args=(), kwargs=None):
                inside_dispatch()
                return func(*args, **(kwargs or {}))

        x = torch.ones(4)
        _tarvex._tracer.start()
        with Recorder():
            y = x + 1
        after_dispatch()
        _tarvex._tracer.stop()
        flush()
        report(run=run_dir(), ok=bool((y == 2).all()))
        """,
    )
    r = results(proc)
    assert r["ok"]
    rows = trace_rows(r["run"])
    dispatch = named(rows, "Recorder.__torch_dispatch__ (")
    assert len(dispatch) >= 1
    assert all(int(row[2]) >= int(row[1]) > 0 for row in dispatch)
    assert named(rows, "inside_dispatch (") == []
    assert len(named(rows, "after_dispatch (")) == 1


@needs_39
def test_start_twice_and_stop_before_start_only_warn(tmp_path):
    proc = run_traced(
        tmp_path,
        """
        _tarvex._tracer.stop()
        assert _tarvex._tracer.start() is None
        assert _tarvex._tracer.start() is None
        assert _tarvex._tracer.stop() is None
        _tarvex._tracer.stop()
        report(register=counter("register"), unregister=counter("unregister"))
        """,
    )
    lines = [line for line in proc.stdout.splitlines() if not line.startswith("RESULT ")]
    assert lines == [WARN_NOT_STARTED, WARN_ACTIVE, WARN_NOT_STARTED]
    assert results(proc) == {"register": 1, "unregister": 1}


def test_version_gate_through_the_version_hook(tmp_path):
    proc = run_traced(
        tmp_path,
        """
        def set_version(*parts):
            arr = (ctypes.c_uint * max(len(parts), 1))(*parts)
            LIB.varnis_testing_set_py_version(arr, len(parts))

        def traced():
            return 1

        set_version(3, 8, 10)
        _tarvex._tracer.start()
        _tarvex._tracer.stop()
        set_version(3, 10)
        _tarvex._tracer.start()
        traced()
        _tarvex._tracer.stop()
        flush()
        report(run=run_dir(), register=counter("register"))
        """,
    )
    lines = [line for line in proc.stdout.splitlines() if not line.startswith("RESULT ")]
    assert lines == [WARN_BELOW_39, WARN_NOT_STARTED]
    r = results(proc)
    assert r["register"] == 1
    assert len(named(trace_rows(r["run"]), "traced (")) == 1


def _py38_interpreter():
    """An interpreter older than 3.9 that can import _tarvex: this one, or one named in TARVEX_PY38_PYTHON."""
    if sys.version_info < (3, 9):
        return sys.executable
    candidate = os.environ.get("TARVEX_PY38_PYTHON")
    if candidate and os.path.exists(candidate):
        ok = subprocess.run([candidate, "-c", "import _tarvex"], capture_output=True).returncode == 0
        if ok:
            return candidate
    return None


@pytest.mark.skipif(_py38_interpreter() is None, reason="needs _tarvex built for a CPython older than 3.9")
def test_below_39_warning_on_a_real_old_interpreter(tmp_path):
    proc = run_traced(
        tmp_path,
        """
        _tarvex._tracer.start()
        _tarvex._tracer.stop()
        report(version=list(sys.version_info[:2]), register=counter("register"))
        """,
        executable=_py38_interpreter(),
    )
    lines = [line for line in proc.stdout.splitlines() if not line.startswith("RESULT ")]
    assert lines == [WARN_BELOW_39, WARN_NOT_STARTED]
    r = results(proc)
    assert r["version"] < [3, 9] and r["register"] == 0
    assert run_dirs(tmp_path / "tarvex_output") == []


@needs_39
def test_start_stop_cycles_trace_only_inside_each_window(tmp_path):
    proc = run_traced(
        tmp_path,
        """
        def inside(i):
            return i

        def outside(i):
            return i

        for i in range(5):
            outside(i)
            _tarvex._tracer.start()
            inside(i)
            _tarvex._tracer.stop()
        outside(99)
        flush()
        report(run=run_dir(), register=counter("register"), unregister=counter("unregister"))
        """,
    )
    r = results(proc)
    rows = trace_rows(r["run"])
    assert r["register"] == 5 and r["unregister"] == 5
    assert len(named(rows, "inside (")) == 5
    assert named(rows, "outside (") == []
    assert len(named(rows, "_tarvex._tracer.stop")) == 5


@needs_39
def test_config_after_the_first_start_does_not_move_the_tracer(tmp_path):
    proc = run_traced(
        tmp_path,
        """
        def first():
            return 1

        def second():
            return 2

        _tarvex.config(output=os.path.abspath("first_out"))
        _tarvex._tracer.start()
        first()
        _tarvex._tracer.stop()
        _tarvex.config(output=os.path.abspath("second_out"))
        _tarvex._tracer.start()
        second()
        _tarvex._tracer.stop()
        flush()
        """,
    )
    (run,) = run_dirs(tmp_path / "first_out")
    rows = trace_rows(run)
    assert len(named(rows, "first (")) == 1 and len(named(rows, "second (")) == 1
    assert not (tmp_path / "second_out").exists() or run_dirs(tmp_path / "second_out") == [] or all(
        not trace_rows(d) for d in run_dirs(tmp_path / "second_out")
    )


# A deterministic workload: recursion, built-ins, a generator, handled exceptions in Python code.
COUNTED_WORKLOAD = """
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

def squares(n):
    for i in range(n):
        yield i * i

def may_fail(i):
    if i % 7 == 0:
        raise KeyError(i)
    return i

def workload(rounds):
    out = []
    for i in range(rounds):
        fib(12)
        out.append(sum(squares(20)))
        try:
            may_fail(i)
        except KeyError:
            len(out)
        sorted([3, 1, 2], key=abs)
    return out
"""


@needs_39
def test_rows_equal_call_events_counted_independently(tmp_path):
    # About 150 000 calls: enough to fill the writer's queue several times over.
    proc = run_traced(
        tmp_path,
        COUNTED_WORKLOAD
        + """
import gc
gc.disable()  # no collector-driven calls in either run
ROUNDS = 300
LIB.varnis_testing_set_profile(2)
workload(ROUNDS)
LIB.varnis_testing_set_profile(0)
counted = counter("profile_calls")

_tarvex._tracer.start()
workload(ROUNDS)
_tarvex._tracer.stop()
flush()
report(run=run_dir(), counted=counted)
""",
    )
    r = results(proc)
    assert r["counted"] > 100000
    db = os.path.join(r["run"], "tarvex.db")
    finished = query(db, 'SELECT count(*) FROM python_trace WHERE "EndTime(ns)" != \'0\'')[0][0]
    unmatched = query(db, 'SELECT count(*) FROM python_trace WHERE "StartTime(ns)" = \'0\'')[0][0]
    assert unmatched == 0
    assert finished == r["counted"]


@needs_39
def test_normal_exit_without_stop_commits_every_record(tmp_path):
    proc = run_traced(
        tmp_path,
        COUNTED_WORKLOAD
        + """
import gc
gc.disable()
LIB.varnis_testing_set_profile(2)
workload(200)
LIB.varnis_testing_set_profile(0)
report(counted=counter("profile_calls"), run=run_dir())
def end_of_workload():
    pass
_tarvex._tracer.start()
workload(200)
end_of_workload()
""",
    )
    r = results(proc)
    # Interpreter shutdown runs traced code too: count the rows handed over before the end marker's.
    db = os.path.join(r["run"], "tarvex.db")
    (marker,) = query(db, "SELECT rowid FROM python_trace WHERE \"FuncInfo\" LIKE 'end_of_workload (%'")
    rows = query(db, "SELECT count(*) FROM python_trace WHERE rowid < ?", marker)[0][0]
    assert rows == r["counted"]


@needs_39
@pytest.mark.parametrize("child_exit", ["os_exit_after_flush", "normal_exit", "stop_flush_os_exit"])
def test_fork_while_tracing_gives_the_child_its_own_run(tmp_path, child_exit):
    proc = run_traced(
        tmp_path,
        """
        MODE = %r

        def before_fork():
            return 1

        def in_child():
            return [abs(-i) for i in range(50)]

        def in_parent():
            return 3

        _tarvex._tracer.start()
        before_fork()
        parent_dir = run_dir()
        pid = os.fork()
        if pid == 0:
            in_child()
            with open("child.json", "w") as f:
                json.dump({"pid": os.getpid(), "tid": threading.get_native_id(), "run": run_dir()}, f)
            if MODE == "stop_flush_os_exit":
                # The calls open at fork belong to the parent: stop hands over only the child's own.
                _tarvex._tracer.stop()
            if MODE != "normal_exit":
                flush()
                os._exit(0)
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        in_parent()
        _tarvex._tracer.stop()
        flush()
        report(run=parent_dir, pid=os.getpid(), status=status)
        """
        % child_exit,
    )
    r = results(proc)
    assert r["status"] == 0
    with open(tmp_path / "child.json") as f:
        child = json.load(f)
    assert child["run"] != r["run"] and str(child["pid"]) in os.path.basename(child["run"])
    assert len(run_dirs(tmp_path / "tarvex_output")) == 2

    child_rows = trace_rows(child["run"])
    assert {(row[3], row[4]) for row in child_rows} == {(child["tid"], child["pid"])}
    assert len(named(child_rows, "in_child (")) == 1
    assert len(named(child_rows, "builtins.abs")) == 50
    assert named(child_rows, "before_fork (") == [] and named(child_rows, "in_parent (") == []

    parent_db = os.path.join(r["run"], "tarvex.db")
    assert query(parent_db, "PRAGMA integrity_check") == [("ok",)]
    parent_rows = trace_rows(r["run"])
    assert {row[4] for row in parent_rows} == {r["pid"]}
    assert len(named(parent_rows, "before_fork (")) == 1 and len(named(parent_rows, "in_parent (")) == 1
    assert named(parent_rows, "in_child (") == []
