"""Shared helpers: fresh interpreters for process-wide state, the service's C hooks, result files."""

import ctypes
import glob
import os
import sqlite3
import subprocess
import sys
import textwrap
import urllib.parse

import pytest

import _tarvex

LIB_PATH = os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so")

# The suite reaches inside the service through its test-only entry points (varnis_testing_*), which
# only a test build has: `make pytest` installs one.
TEST_ENTRY_POINTS = hasattr(ctypes.CDLL(LIB_PATH), "varnis_testing_counter")

# GCC's AddressSanitizer runtime takes no allocator locks around fork(), so a child forked while
# another thread allocates can hang in its first malloc. Plain builds are not affected.
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


def pytest_configure(config):
    if not TEST_ENTRY_POINTS:
        raise pytest.UsageError(
            "%s is a production build: it has none of the test-only entry points (varnis_testing_*) "
            "that the tests need. Install a test build: make pytest, or pip install . -C "
            "cmake.define.TARVEX_TESTS=ON." % LIB_PATH
        )


def pytest_runtest_setup(item):
    if UNDER_SANITIZER and item.get_closest_marker("fork"):
        pytest.skip("fork with running threads is not supported by the sanitizer runtime")


@pytest.fixture(scope="session")
def service():
    """The service library already loaded by _tarvex (same file, so the same instance), with its
    test-only entry points."""
    lib = ctypes.CDLL(LIB_PATH)
    lib.varnis_flush.argtypes = [ctypes.c_int]
    lib.varnis_run_dir.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.varnis_run_dir.restype = ctypes.c_size_t
    lib.varnis_testing_set_fault.argtypes = [ctypes.c_char_p, ctypes.c_longlong]
    lib.varnis_testing_counter.argtypes = [ctypes.c_char_p]
    lib.varnis_testing_counter.restype = ctypes.c_longlong
    lib.varnis_testing_config.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.varnis_testing_config.restype = ctypes.c_size_t
    lib.varnis_testing_owner_text.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.varnis_testing_owner_text.restype = ctypes.c_size_t
    lib.varnis_testing_last_report.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.varnis_testing_last_report.restype = ctypes.c_size_t
    return lib


def run_python(code, cwd, env=None, timeout=120, check=True, executable=None, script=None):
    """Runs `code` in a fresh interpreter (new process-wide singletons) and returns the result.

    With `script` (a path), the code is written there and run as that file, so its functions have a
    real file name.
    """
    full_env = dict(os.environ)
    full_env.update(env or {})
    code = textwrap.dedent(code)
    if script is not None:
        with open(str(script), "w") as f:
            f.write(code)
    proc = subprocess.run(
        [executable or sys.executable] + ([str(script)] if script is not None else ["-c", code]),
        cwd=str(cwd),
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            "child failed with %d\n--- stdout\n%s\n--- stderr\n%s" % (proc.returncode, proc.stdout, proc.stderr)
        )
    return proc


def run_dirs(output):
    """Run folders under an output folder, oldest first."""
    return sorted(glob.glob(os.path.join(str(output), "tarvex_*")), key=os.path.getmtime)


def only_run_dir(output):
    dirs = run_dirs(output)
    assert len(dirs) == 1, dirs
    return dirs[0]


def query(db_path, sql, params=()):
    """Reads a result database through its own connection, as another process would."""
    con = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True)
    try:
        return con.execute(sql, params).fetchall()
    finally:
        con.close()


def log_lines(run_dir):
    path = os.path.join(run_dir, "tarvex.log")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def parse_attr(text):
    """The {key:value,...} text of a varnis_dump row as a dict, values percent-decoded."""
    assert text.startswith("{") and text.endswith("}"), text
    body = text[1:-1]
    if not body:
        return {}
    out = {}
    for item in body.split(","):
        key, sep, value = item.partition(":")
        assert sep, "item without a colon in %r" % text
        assert key not in out, "repeated key %r in %r" % (key, text)
        out[key] = urllib.parse.unquote(value)
    return out


@pytest.fixture(scope="module")
def browser():
    """A headless Chromium window of 1280x800 for the pages tarvex writes."""
    from headless_browser import Browser, find_chromium

    if find_chromium() is None:
        pytest.skip("no chromium command: the page tests need Debian's chromium package (make test installs it)")
    with Browser(width=1280, height=800) as b:
        yield b
