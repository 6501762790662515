"""The store under real faults and hostile surroundings: locked and full databases, unusable or
replaced output folders, idle runs, forks and exits, read back from disk."""

import glob
import os
import re
import shutil

import pytest

from conftest import log_lines, query, run_dirs, run_python
from result_db import needs_call_tracer

# A fresh interpreter with the service's C entry points, writing under OUT.
PRELUDE = r"""
import ctypes, glob, os, subprocess, sys, time
import _tarvex
OUT = %r
LIB = ctypes.CDLL(os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so"))
LIB.varnis_flush.argtypes = [ctypes.c_int]
LIB.varnis_last_error.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
LIB.varnis_last_error.restype = ctypes.c_size_t
LIB.varnis_testing_counter.argtypes = [ctypes.c_char_p]
LIB.varnis_testing_counter.restype = ctypes.c_longlong

def last_error():
    buf = ctypes.create_string_buffer(8192)
    n = LIB.varnis_last_error(buf, len(buf))
    text = buf.value.decode("utf-8", "backslashreplace")
    assert n == len(buf.value), (n, text)
    return text

def run_folders(out=None):
    return sorted(glob.glob(os.path.join(out or OUT, "tarvex_*")))

def leaf(i):
    return i

_tarvex.config(output=OUT)
"""

LOG_RECORD = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (debug|info|warn|error) pid=\d+ tid=\d+ \S+:\d+ .*")


def child(tmp_path, body, out=None, **kwargs):
    out = str(out or tmp_path / "out")
    return run_python(PRELUDE % out + body, tmp_path, **kwargs), out


def tarvex_lines(stderr, kind):
    return [line for line in stderr.splitlines() if line.startswith("[tarvex] %s:" % kind)]


def leaf_rows(run):
    return query(os.path.join(run, "tarvex.db"), """SELECT COUNT(*) FROM python_trace WHERE "FuncInfo" LIKE 'leaf (%'""")[0][0]


def events(run):
    return query(os.path.join(run, "tarvex.db"), 'SELECT "Event", "Event Type", "Name" FROM varnis_dump ORDER BY "ID"')


HOLD_LOCK = r"""
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
con.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
con.execute("COMMIT")
"""


# (seconds another connection holds the write lock, whether that is long enough to be said)
@needs_call_tracer
@pytest.mark.parametrize("hold, said", [(0.5, False), (3.0, True)])
def test_a_locked_database_loses_no_row_and_nothing_stops(tmp_path, hold, said):
    proc, out = child(
        tmp_path,
        r"""
_tarvex.start()
_tarvex._tracer.start()
leaf(-1)
assert LIB.varnis_flush(10000) == 0
(run,) = run_folders()
holder = subprocess.Popen([sys.executable, "-c", %r, run + "/tarvex.db", "%s"], stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline().strip() == "locked"
made = 0
while holder.poll() is None:       # every call meanwhile waits in memory, none is dropped
    leaf(made)
    made += 1
_tarvex._describer.describe_addr(4096, "after the lock")
_tarvex._tracer.stop()
_tarvex.stop()
print(made, LIB.varnis_flush(30000), repr(last_error()))
"""
        % (HOLD_LOCK, hold),
    )
    made, flushed, error = proc.stdout.strip().split(None, 2)
    assert flushed == "0"
    (run,) = run_dirs(out)
    assert leaf_rows(run) == int(made) + 1
    assert events(run) == [("TRACE", "START", ""), ("ADDR_INFO", "OWNER", "@after the lock"), ("TRACE", "STOP", "")]
    errors, infos = tarvex_lines(proc.stderr, "Error"), tarvex_lines(proc.stderr, "Info")
    if said:
        assert len(errors) == 1 and "database is locked" in errors[0], proc.stderr
        assert len(infos) == 1 and "is written again" in infos[0] and "0 rows were lost" in infos[0]
        assert "database is locked" in error
    else:
        assert errors == infos == [] and error == "''", proc.stderr


def test_a_full_disk_is_said_once_and_the_program_is_not_held_up(tmp_path):
    # A file size limit makes writes fail as on a full disk (EFBIG instead of ENOSPC).
    proc, out = child(
        tmp_path,
        r"""
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
_tarvex.start()
for i in range(200):
    _tarvex._describer.describe_addr(4096 + i, "before")
assert LIB.varnis_flush(10000) == 0
resource.setrlimit(resource.RLIMIT_FSIZE, (2 << 20, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
for i in range(200000):            # far more than memory keeps: the late ones are dropped, and counted
    _tarvex._describer.describe_addr(8192 + i, "x" * 40)
_tarvex.stop()
print(LIB.varnis_flush(30000))
print(last_error())
""",
    )
    flushed, error = proc.stdout.splitlines()
    assert flushed == "2"
    assert "tarvex.db" in error and ("full" in error or "too large" in error), error
    errors = tarvex_lines(proc.stderr, "Error")
    first = [e for e in errors if "rows are kept in memory" in e]
    assert len(first) == 1 and first[0].startswith("[tarvex] Error: " + error), proc.stderr
    lost = [int(re.search(r"Error: (\d+)(?: more)? rows could not be stored in (.*) and are lost", e).group(1))
            for e in errors if "could not be stored" in e]
    assert lost and sum(lost) > 100000 and len(errors) == 1 + len(lost), proc.stderr
    # What was committed before the limit is intact.
    (run,) = run_dirs(out)
    assert query(os.path.join(run, "tarvex.db"), "PRAGMA integrity_check") == [("ok",)]
    names = [n for e, _, n in events(run) if e == "ADDR_INFO"]
    assert names[:200] == ["@before"] * 200


def test_a_store_that_recovers_keeps_every_row_and_says_so_on_one_line(tmp_path):
    # A line feed in the output path must not split a line of tarvex.log or of standard error.
    out = tmp_path / "line\nfeed"
    proc, out = child(
        tmp_path,
        r"""
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
_tarvex.start()
assert LIB.varnis_flush(10000) == 0
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, hard))
made = 0
while not last_error():            # until the writer failed and said so
    _tarvex._describer.describe_addr(4096 + made, "row %d" % made)
    made += 1
resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))
_tarvex.stop()
print(made, LIB.varnis_flush(30000))
""",
        out=out,
    )
    made, flushed = map(int, proc.stdout.split())
    assert flushed == 0
    (run,) = run_dirs(out)
    names = [n for e, _, n in events(run) if e == "ADDR_INFO"]
    assert names == ["@row %d" % i for i in range(made)]
    assert [e for e, t, _ in events(run)][-1:] == ["TRACE"]
    errors, infos = tarvex_lines(proc.stderr, "Error"), tarvex_lines(proc.stderr, "Info")
    assert len(errors) == 1 and len(infos) == 1, proc.stderr
    assert "line\\nfeed" in errors[0] and "0 rows were lost" in infos[0]
    assert all(line.startswith("[tarvex] ") for line in proc.stderr.splitlines() if line.strip())
    lines = log_lines(run)
    assert all(LOG_RECORD.fullmatch(line) for line in lines), lines
    written = [line for line in lines if "cannot write" in line]
    assert len(written) == 1 and " error " in written[0] and "line\\nfeed" in written[0]
    assert " run_store.cpp:" in written[0]


def file_in_place_of_a_folder(tmp_path):
    (tmp_path / "a_file").write_text("x")
    return str(tmp_path / "a_file" / "out"), ""


def dangling_link(tmp_path):
    os.symlink(str(tmp_path / "nowhere" / "out"), str(tmp_path / "link"))
    return str(tmp_path / "link"), ""


def under_proc(tmp_path):
    return "/proc/self/tarvex_out", ""


def no_room_for_a_byte(tmp_path):
    limit = "import resource, signal\nsignal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
    limit += "resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))\n"
    return str(tmp_path / "out"), limit


@needs_call_tracer
@pytest.mark.parametrize("output", [file_in_place_of_a_folder, dangling_link, under_proc, no_room_for_a_byte])
def test_an_unusable_output_is_tried_with_back_off_and_leaves_nothing(tmp_path, output):
    out, prepare = output(tmp_path)
    proc, _ = child(
        tmp_path,
        prepare
        + r"""
_tarvex.start()
buf = ctypes.create_string_buffer(8)
_tarvex._watcher.watch(ctypes.addressof(buf), name="w", length=8)   # its first dump waits for the folder
_tarvex._tracer.start()
for i in range(5000):
    leaf(i)
_tarvex._tracer.stop()
_tarvex.stop()
time.sleep(0.5)                     # the writer tries meanwhile, with back-off
print(LIB.varnis_testing_counter(b"store_failures"))
""",
        out=out,
    )
    # Nowhere a run folder, not even the one whose database never got its tables.
    assert not glob.glob(os.path.join(str(tmp_path), "**", "tarvex_*"), recursive=True)
    errors = tarvex_lines(proc.stderr, "Error")
    assert len([e for e in errors if "rows are kept in memory" in e]) == 1, proc.stderr
    lost = [e for e in errors if "could not be stored" in e]
    assert len(lost) == 1 and int(re.search(r"Error: (\d+) rows", lost[0]).group(1)) >= 5000
    # Once, and then with back-off: a handful of attempts, not one per row.
    assert 0 < int(proc.stdout) <= 20, proc.stdout


@pytest.mark.fork
def test_runs_end_with_everything_in_tarvex_db(tmp_path):
    proc, out = child(
        tmp_path,
        r"""
import multiprocessing, tarvex
tarvex.start(call_tracer=False)
for i in range(100):
    _tarvex._describer.describe_addr(4096 + i, "parent")
_tarvex._describer.describe_addr(1, "before the worker")
worker = multiprocessing.get_context("fork").Process(target=_tarvex._describer.describe_addr, args=(2, "worker"))
worker.start()                      # it ends with os._exit, after tarvex's flush
worker.join()
print(os.getpid())
""",
    )
    parent = int(proc.stdout.split()[-1])
    runs = run_dirs(out)
    assert len(runs) == 2, runs
    for run in runs:
        db = os.path.join(run, "tarvex.db")
        wal = db + "-wal"
        assert not os.path.exists(wal) or os.path.getsize(wal) == 0, run
        # tarvex.db alone, copied elsewhere, is the whole run.
        copy = str(tmp_path / ("copy_%s.db" % os.path.basename(run)))
        shutil.copyfile(db, copy)
        names = [n for (n,) in query(copy, 'SELECT "Name" FROM varnis_dump WHERE "Event" = \'ADDR_INFO\' ORDER BY "ID"')]
        assert names == (["@parent"] * 100 + ["@before the worker"] if run.endswith("_%d" % parent) else ["@worker"])


def test_idle_runs_give_back_their_threads_and_descriptors_and_come_back(tmp_path):
    proc, out = child(
        tmp_path,
        r"""
def threads():
    return len(os.listdir("/proc/self/task"))
def fds():
    return len(os.listdir("/proc/self/fd"))
threads0, fds0 = threads(), fds()
outputs = [os.path.join(OUT, "o%d" % i) for i in range(200)]
most = 0
for i, output in enumerate(outputs):
    _tarvex.config(output=output)
    _tarvex._describer.describe_addr(4096 + i, "first")
    most = max(most, threads() - threads0)
assert LIB.varnis_flush(30000) == 0
deadline = time.time() + 30
while (threads() > threads0 or fds() > fds0) and time.time() < deadline:
    time.sleep(0.1)
print(most, threads() - threads0, fds() - fds0)
_tarvex.config(output=outputs[7])       # the same run folder takes rows again
_tarvex._describer.describe_addr(8192, "again")
assert LIB.varnis_flush(10000) == 0
""",
    )
    most, threads, fds = map(int, proc.stdout.split())
    assert most <= 2 and threads == 0 and fds == 0, proc.stdout
    assert len(os.listdir(out)) == 200
    (run,) = run_dirs(os.path.join(out, "o7"))
    assert [n for _, _, n in events(run)] == ["@first", "@again"]


@needs_call_tracer
@pytest.mark.fork
def test_a_child_forked_from_a_thread_ends_with_its_thread(tmp_path):
    proc, out = child(
        tmp_path,
        r"""
import threading
_tarvex.start()
_tarvex._tracer.start()
forked = {}
def work():
    pid = os.fork()
    if pid == 0:
        for i in range(1000):
            leaf(i)
        return                      # the child's only thread ends here, and with it the child
    forked["pid"] = pid
thread = threading.Thread(target=work)
thread.start()
thread.join()
pid = forked["pid"]
deadline = time.time() + 30
ended = False
while not ended and time.time() < deadline:
    ended = os.waitpid(pid, os.WNOHANG)[0] == pid
    time.sleep(0.02)
if not ended:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
_tarvex._tracer.stop()
print(pid, ended)
""",
    )
    pid, ended = proc.stdout.split()
    assert ended == "True"
    (run,) = [r for r in run_dirs(out) if r.endswith("_" + pid)]
    assert leaf_rows(run) == 1000


@needs_call_tracer
@pytest.mark.fork
def test_a_child_that_execs_at_once_leaves_no_run_folder(tmp_path):
    proc, out = child(
        tmp_path,
        r"""
_tarvex.start()
_tarvex._tracer.start()
leaf(0)
for _ in range(3):
    subprocess.run(["true"], preexec_fn=lambda: leaf(1), check=True)   # traced Python in the child
_tarvex._tracer.stop()
_tarvex.stop()
print(os.getpid())
""",
    )
    runs = run_dirs(out)
    assert [os.path.basename(r).rsplit("_", 1)[1] for r in runs] == [proc.stdout.strip()]


@pytest.mark.fork
@pytest.mark.parametrize("imports", ["_tarvex", "tarvex"])
def test_fork_makes_nothing_that_was_not_used(tmp_path, imports):
    proc = run_python(
        r"""
import ctypes, os
import %s, _tarvex
lib = ctypes.CDLL(os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so"))
lib.varnis_testing_counter.argtypes = [ctypes.c_char_p]
lib.varnis_testing_counter.restype = ctypes.c_longlong
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
print(lib.varnis_testing_counter(b"built"), lib.varnis_testing_counter(b"dumper_built"))
"""
        % imports,
        tmp_path,
    )
    assert proc.stdout.split() == ["0", "0"]


# (mode of the output folder, its owner, whether tarvex warns)
@pytest.mark.parametrize(
    "mode, owner, warned",
    [(0o700, None, False), (0o1777, None, False), (0o777, None, True), (0o770, None, True), (0o700, 12345, True)],
)
def test_an_output_folder_others_can_change_is_warned_about(tmp_path, mode, owner, warned):
    out = tmp_path / "shared"
    out.mkdir()
    os.chmod(str(out), mode)
    if owner is not None:
        if os.geteuid() != 0:
            pytest.skip("giving a folder to another user needs root")
        os.chown(str(out), owner, -1)
    proc, _ = child(tmp_path, "_tarvex.start()\nassert LIB.varnis_flush(10000) == 0\n", out=out)
    warnings = tarvex_lines(proc.stderr, "Warn")
    (run,) = run_dirs(out)
    logged = [line for line in log_lines(run) if " warn " in line and "output folder" in line]
    if warned:
        assert len(warnings) == 1 and str(out) in warnings[0] and len(logged) == 1, proc.stderr
    else:
        assert warnings == [] and logged == []


# When the run folder is replaced by a link: while the run is writing, or while it idles (closed).
@pytest.mark.parametrize("idle", [False, True])
def test_a_run_folder_replaced_by_a_link_redirects_nothing(tmp_path, idle):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    proc, out = child(
        tmp_path,
        r"""
_tarvex.start()
buf = ctypes.create_string_buffer(b"secret!!", 8)
assert LIB.varnis_flush(10000) == 0
(run,) = run_folders()
os.rename(run, run + ".moved")
os.symlink(%r, run)
if %r:
    time.sleep(3)                   # the run idles and closes its folder
_tarvex._watcher.watch(ctypes.addressof(buf), name="w", length=8)   # a dump, at once
try:
    _tarvex.config(bogus="1")       # a log record
except ValueError:
    pass
_tarvex.stop()
print(LIB.varnis_flush(10000))
"""
        % (str(elsewhere), idle),
    )
    assert os.listdir(str(elsewhere)) == []
    (moved,) = glob.glob(os.path.join(out, "*.moved"))
    if idle:
        # Opened again by path only if the path still names the same folder: it does not.
        assert any("cannot open run folder" in e for e in tarvex_lines(proc.stderr, "Error")), proc.stderr
        assert proc.stdout.split() == ["2"]
    else:
        assert proc.stdout.split() == ["0"]
        assert os.listdir(os.path.join(moved, "dump")) == ["w_000000.bin"]
        assert any("'bogus'" in line for line in log_lines(moved))
        assert [e for e, _, _ in events(moved)] == ["TRACE", "WATCH", "DUMP", "TRACE"]


@needs_call_tracer
def test_the_log_file_stays_bounded_while_rows_pour_in(tmp_path):
    # About 4 million rows, some 270 MB of log pages: the log restarts instead of holding them all.
    proc, out = child(
        tmp_path,
        r"""
def tick():
    for i in range(1000):
        leaf(i)
_tarvex._tracer.start()
leaf(-1)
assert LIB.varnis_flush(10000) == 0
(run,) = run_folders()
wal = run + "/tarvex.db-wal"
largest = 0
for n in range(4000):
    tick()
    if n % 50 == 0:
        largest = max(largest, os.path.getsize(wal) if os.path.exists(wal) else 0)
_tarvex._tracer.stop()
assert LIB.varnis_flush(60000) == 0
print(largest >> 20, os.path.getsize(wal) if os.path.exists(wal) else 0)
""",
    )
    largest_mib, wal_at_end = map(int, proc.stdout.split())
    assert largest_mib < 192 and wal_at_end == 0, proc.stdout
    (run,) = run_dirs(out)
    assert leaf_rows(run) == 4000 * 1000 + 1


@needs_call_tracer
def test_a_dump_folder_that_cannot_be_made_is_tried_again_only_now_and_then(tmp_path):
    proc, out = child(
        tmp_path,
        r"""
_tarvex.start()
assert LIB.varnis_flush(10000) == 0
(run,) = run_folders()
open(os.path.join(run, "dump"), "w").close()      # a file where dump/ goes
buf = ctypes.create_string_buffer(b"initial!", 8)
_tarvex._tracer.start()
_tarvex._watcher.watch(ctypes.addressof(buf), name="w", length=8)   # its INITIAL dump waits
for i in range(20000):               # every traced return looks at the waiting dump
    leaf(i)
attempts = LIB.varnis_testing_counter(b"dump_folder_attempts")
os.remove(os.path.join(run, "dump"))
time.sleep(1.2)                      # the next try comes after a while, and then succeeds
leaf(-1)
_tarvex._tracer.stop()
assert LIB.varnis_flush(10000) == 0
print(attempts)
""",
    )
    assert 1 <= int(proc.stdout) <= 5, proc.stdout
    (run,) = run_dirs(out)
    said = [line for line in log_lines(run) if "nothing is dumped until the dump folder can be had" in line]
    assert len(said) == 1 and "Not a directory" in said[0], said
    assert [(e, t, n) for e, t, n in events(run) if e == "DUMP"] == [("DUMP", "INITIAL", "dump/w_000000.bin")]
    with open(os.path.join(run, "dump", "w_000000.bin"), "rb") as f:
        assert f.read() == b"initial!"
