"""Faults inside the native code, made real with a preloaded shim: the program lives, each call answers
as a refused one, and each failure is said once on standard error."""

import json
import os
import shutil
import subprocess

import pytest

from conftest import UNDER_SANITIZER, query, run_dirs, run_python

needs_cc = pytest.mark.skipif(shutil.which("cc") is None or shutil.which("c++") is None, reason="needs C and C++ compilers")

# Thread creation fails as it does under a process limit (RLIMIT_NPROC, a cgroup's pids.max). The
# interpreter itself needs no thread here; the service's writer does.
THREADS_SHIM = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    (void)thread; (void)attr; (void)start; (void)arg;
    return EAGAIN;
}
"""

# The n-th C++ allocation of the calling thread after shim_fail_allocation(n) throws std::bad_alloc,
# as it would when memory runs out there; shim_disarm() tells whether it did.
ALLOCATION_SHIM = r"""
#include <cstdlib>
#include <new>
static thread_local long t_countdown = 0;
static thread_local bool t_fired = false;
static void* Allocate(std::size_t size) {
    if (t_countdown > 0 && --t_countdown == 0) {
        t_fired = true;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
extern "C" void shim_fail_allocation(long n) { t_countdown = n; t_fired = false; }
extern "C" int shim_disarm() { t_countdown = 0; return t_fired; }
"""


def build_shim(tmp_path, source, compiler, suffix):
    src = tmp_path / ("shim" + suffix)
    src.write_text(source)
    lib = tmp_path / "libshim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(lib), str(src)], check=True)
    # Keep what is preloaded already (a sanitizer runtime must stay first).
    return ":".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lib)]))


def failures_said(stderr):
    """The lines that say an entry point failed (a refused setting has lines of its own, one per call)."""
    return [line for line in stderr.splitlines() if line.startswith("[tarvex] Error: ") and " failed: " in line]


@needs_cc
def test_failing_thread_creation_never_ends_the_program(tmp_path):
    preload = build_shim(tmp_path, THREADS_SHIM, "cc", ".c")
    proc = run_python(
        """
        import _tarvex

        def outcome(call):
            try:
                return repr(call())
            except Exception as e:
                return "%s: %s" % (type(e).__name__, e)

        def fib(n):
            return n if n < 2 else fib(n - 1) + fib(n - 2)

        for _ in range(2):  # the second time round, nothing more is said
            print(outcome(_tarvex.start))
            print(outcome(lambda: _tarvex.config(bogus="1")))
            print(outcome(lambda: _tarvex._describer.describe_addr(4096, "owner")))
            print(outcome(lambda: _tarvex._report_tensor.report_tensor([(4096, "name")])))
            print(outcome(lambda: _tarvex._watcher.watch(4096, name="w", length=8)))
            print(outcome(lambda: _tarvex._watcher.remove(4096, length=8)))
            print(outcome(_tarvex._tracer.start))
            print(fib(10))
            print(outcome(_tarvex._tracer.stop))
            print(outcome(_tarvex.stop))
        """,
        tmp_path,
        env={"LD_PRELOAD": preload},
    )
    refused = "ValueError: Set tarvex trace config failed!"
    answers = [line for line in proc.stdout.splitlines() if not line.startswith("[tarvex] Warn: ")]  # 3.8's
    assert answers == 2 * ["None", refused, "None", "None", "None", "None", "None", "55", "None", "None"]
    said = failures_said(proc.stderr)
    assert len(said) == len(set(said)), proc.stderr  # each failure once
    assert all("Resource temporarily unavailable" in line for line in said), proc.stderr
    # Only the store's writer needs a thread; no entry point fails for it, and the rows kept in
    # memory are written at exit by the exiting thread.
    assert [line.split(" failed: ")[0] for line in said] == ["[tarvex] Error: starting the writer thread"]
    (run,) = run_dirs(tmp_path / "tarvex_output")
    events = query(os.path.join(run, "tarvex.db"), 'SELECT "Event", "Event Type" FROM varnis_dump ORDER BY "ID"')
    assert events.count(("TRACE", "START")) == 2 and events.count(("ADDR_INFO", "OWNER")) == 2, events


# Every entry point, called again and again with its n-th C++ allocation failing, n = 1, 2, ... until
# one call makes fewer allocations: each answer must be the normal or the refused one.
ALLOCATION_SWEEP = r"""
import ctypes, json, os, sys
import _tarvex
SHIM = ctypes.CDLL(os.environ["SHIM_PATH"])
LIB = ctypes.PyDLL(os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so"))
LIB.varnis_testing_owner_text.restype = ctypes.c_size_t
D, R, W, T = _tarvex._describer, _tarvex._report_tensor, _tarvex._watcher, _tarvex._tracer
REFUSED = "ValueError: Set tarvex trace config failed!"

def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

def traced():
    T.start()
    # New code objects each time, so the tracer makes new texts.
    value = eval(compile("(lambda n: fib(n) + len(str(n)))(12)", "<sweep>", "eval"))
    T.stop()
    return value

ENTRIES = [
    ("start", _tarvex.start, ["None"]),
    ("config", lambda: _tarvex.config(output="out", log_level="info"), ["None", REFUSED]),
    ("config refused", lambda: _tarvex.config(bogus="1"), [REFUSED]),
    ("describe", lambda: D.describe("owner"), ["None"]),
    ("undescribe", lambda: D.undescribe("owner"), ["None"]),
    ("describe_addr", lambda: D.describe_addr(4096, "owner"), ["None"]),
    ("report_tensor", lambda: R.report_tensor([(4096, "a"), (8192, "b")]), ["None"]),
    ("watch", lambda: W.watch(4096, name="w", length=8), ["None"]),
    ("remove", lambda: W.remove(4096, length=8), ["None"]),
    ("tracer", traced, ["146"]),
    ("stop", _tarvex.stop, ["None"]),
]

def outcome(call):
    try:
        return repr(call())
    except Exception as e:
        return "%s: %s" % (type(e).__name__, e)

result = {}
for name, call, allowed in ENTRIES:
    n = 0
    while True:
        n += 1
        SHIM.shim_fail_allocation(n)
        got = outcome(call)
        fired = SHIM.shim_disarm()
        assert got in allowed, (name, n, got)
        if not fired:
            break
        D.undescribe("owner")  # whatever a failed describe left: the next round starts clean
    result[name] = n - 1
# Afterwards everything works: the failures left nothing broken behind.
assert outcome(lambda: _tarvex.config(output="after")) == "None"
D.describe("after")
buf = ctypes.create_string_buffer(64)
n = LIB.varnis_testing_owner_text(buf, 64)
result["owner"] = buf.raw[:n].decode()
result["traced"] = traced()
result["flushed"] = LIB.varnis_flush(30000) == 0
print("RESULT " + json.dumps(result))
"""


@needs_cc
@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer runtime's own operator new comes first")
def test_failing_allocations_at_every_point_never_end_the_program(tmp_path):
    preload = build_shim(tmp_path, ALLOCATION_SHIM, "c++", ".cpp")
    proc = run_python(
        ALLOCATION_SWEEP, tmp_path, env={"LD_PRELOAD": preload, "SHIM_PATH": str(tmp_path / "libshim.so")},
        timeout=600,
    )
    (line,) = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")]
    result = json.loads(line[len("RESULT ") :])
    # Each entry met its failure at one allocation or more: the sweep did reach into the native code.
    assert all(result[name] > 0 for name in ("start", "config", "describe", "describe_addr", "watch", "tracer"))
    assert result["owner"] == "@after" and result["traced"] == 146 and result["flushed"]
    said = failures_said(proc.stderr)
    assert said and len(said) == len(set(said)), proc.stderr
    assert all("std::bad_alloc" in line for line in said), proc.stderr
