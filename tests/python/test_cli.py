"""The tarvex command end to end: run, summary and export, through subprocesses on real databases."""

import csv
import ctypes
import io
import json
import os
import re
import resource
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import LIB_PATH, only_run_dir, parse_attr, query, run_dirs
from engines import needs_duckdb
from result_db import (
    damage_pages,
    make_run,
    needs_call_tracer,
    program_rows,
    run_wrapper,
    self_times,
    tarvex_cli,
    trace_table,
    wal_copy,
)
from synthetic_run import TrainingProcess, training_run

# ---------------------------------------------------------------------------------------------
# A parent and a forked child, written by hand with the service's schema, with every kind of row:
# nested calls, recursion, calls open at stop (end 0), a return without a call (start 0), a
# second thread, and each event family.

PARENT_PID, WORKER_TID, CHILD_PID = 100, 101, 200
PARENT_TRACE = [
    # in the order the tracer hands calls over: at their return, open ones last (innermost first)
    ("B", 1200, 2000, 100, 100),
    ("C", 2200, 2500, 100, 100),
    ("B", 2100, 3000, 100, 100),
    ("A", 1100, 5000, 100, 100),
    ("C", 1600, 1700, WORKER_TID, 100),
    ("W", 1500, 4000, WORKER_TID, 100),
    ("F", 5300, 6000, 100, 100),
    ("F", 5200, 8000, 100, 100),
    ("F", 5100, 9000, 100, 100),
    ("U", 0, 9050, 100, 100),
    ("S", 9100, 0, 100, 100),
    ("R", 1000, 0, 100, 100),
]
PARENT_DUMP = [
    ("TRACE", "START", "", 1000, 100, 100, "", "", "{}"),
    ("ADDR_INFO", "OWNER", "@model.fc1", 1300, 100, 100, "cpu", "0x10", "{}"),
    ("ADDR_INFO", "OWNER", "@model.fc1", 1400, 100, 100, "cpu", "0x20", "{}"),
    ("ADDR_INFO", "TENSOR_NAME", "fc1.weight", 2600, 100, 100, "cpu", "0x1000", "{}"),
    ("ADDR_INFO", "TENSOR_NAME", "fc1.weight", 4600, 100, 100, "cpu", "0x2000", "{}"),
    ("ADDR_INFO", "TENSOR_NAME", "fc1.bias", 4600, 100, 100, "cpu", "0x3000", "{}"),
    ("WATCH", "ADD", "w", 3000, 100, 100, "cpu", "0x1000", "{size:64,dump_nums:3,owner:@job%2C1}"),
    ("DUMP", "INITIAL", "dump/w_0.bin", 3000, 100, 100, "cpu", "0x1000", "{size:64,seq:0,caller:}"),
    ("DUMP", "CHANGED", "dump/w_1.bin", 4500, 100, 100, "cpu", "0x1000", "{size:64,seq:1,caller:step,owner:@job%2C1}"),
    ("WATCH", "REMOVE", "", 4700, 100, 100, "cpu", "0x1000", "{size:64,owner:@job%2C1@mlp.fc%3A1}"),
    ("TRACE", "STOP", "", 9200, 100, 100, "", "", "{}"),
]
CHILD_TRACE = [("G", 3000, 3500, CHILD_PID, CHILD_PID)]
CHILD_DUMP = [("TRACE", "STOP", "", 3600, CHILD_PID, CHILD_PID, "", "", "{}")]

# Hand-computed: R and S were open at stop and end at the process's last time, 9100 (S's start).
PARENT_MAIN_EXPECTED = {
    # function: (calls, total, self)
    "R": (1, 8100, 300),
    "A": (1, 3900, 2200),
    "B": (2, 1700, 1400),
    "C": (1, 300, 300),
    "F": (3, 3900, 3900),  # recursion: total counts the outermost call only
    "S": (1, 0, 0),
}


@pytest.fixture
def runs(tmp_path):
    parent = make_run(str(tmp_path / "out" / "tarvex_20250101-000000_100"), PARENT_TRACE, PARENT_DUMP)
    child = make_run(str(tmp_path / "out" / "tarvex_20250101-000000_200"), CHILD_TRACE, CHILD_DUMP)
    return parent, child


def _summary_json(*runs, top=20):
    proc = tarvex_cli("summary", "--json", "--top", str(top), *runs)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def _by_function(thread, key="by_total"):
    return {f["function"]: f for f in thread[key]}


def test_summary_numbers_on_known_rows(runs):
    parent, child = runs
    both = _summary_json(parent, child)
    s = both[0]
    assert s["python_trace_rows"] == len(PARENT_TRACE)
    assert s["varnis_dump_events"] == {"ADDR_INFO": 5, "DUMP": 2, "TRACE": 2, "WATCH": 2}
    (proc,) = s["processes"]
    main, worker = proc["threads"]
    assert (main["pid"], main["tid"], main["calls"], main["open"], main["unmatched"]) == (100, 100, 9, 2, 1)
    got = {n: (f["calls"], f["total_ns"], f["self_ns"]) for n, f in _by_function(main).items()}
    assert got == PARENT_MAIN_EXPECTED
    assert [f["function"] for f in main["by_self"]][:3] == ["F", "A", "B"]
    assert _by_function(main)["R"]["open"] == 1
    assert {n: (f["calls"], f["total_ns"], f["self_ns"]) for n, f in _by_function(worker).items()} == {
        "W": (1, 2500, 2400),
        "C": (1, 100, 100),
    }
    assert both[1]["processes"][0]["threads"][0]["by_total"][0]["function"] == "G"

    # owner tags of the recording thread, decoded from Attr
    assert s["owner_tags"]["top"] == [
        {"owner": "@job,1", "events": 2, "by_event": {"DUMP": 1, "WATCH": 1}},
        {"owner": "@job,1@mlp.fc:1", "events": 1, "by_event": {"WATCH": 1}},
    ]
    assert s["owners"]["top"] == [{"name": "@model.fc1", "reports": 2, "addresses": 2, "last_ptr": "0x20"}]
    tensors = {t["name"]: t for t in s["tensors"]["top"]}
    assert tensors["fc1.weight"] == {"name": "fc1.weight", "reports": 2, "addresses": 2, "last_ptr": "0x2000"}
    (w,) = s["watches"]["top"]
    assert (w["name"], w["ptr"], w["size"], w["dump_nums"]) == ("w", "0x1000", "64", "3")
    assert (w["dumps"], w["initial"], w["changed"], w["last_caller"], w["removed"]) == (2, 1, 1, "step", 1)


def test_summary_text_shows_the_same_numbers(runs):
    parent, _ = runs
    proc = tarvex_cli("summary", parent)
    assert proc.returncode == 0, proc.stderr
    rows = {}
    for line in proc.stdout.splitlines():
        cells = [c.strip() for c in re.split("[│|]", line)]
        if len(cells) == 4 and cells[0] in PARENT_MAIN_EXPECTED and cells[1].isdigit():
            rows.setdefault(cells[0], (int(cells[1]), cells[2], cells[3]))
    assert rows["A"] == (1, "3.90 \u00b5s", "2.20 \u00b5s")  # three digits in the unit that fits
    assert rows["F"] == (3, "3.90 \u00b5s", "3.90 \u00b5s")
    assert "Process 100: 11 calls on 2 threads" in proc.stdout
    assert "main thread 100 · 9 calls of 6 functions over 8.10 \u00b5s" in proc.stdout
    assert "calls still open at stop: 2" in proc.stdout
    assert "returns without a recorded call: 1" in proc.stdout
    assert "@model.fc1" in proc.stdout and "fc1.weight" in proc.stdout
    assert "Watched ranges: 1, dumps: 2" in proc.stdout


def _sections(text):
    """The titles of the summary's sections of events that a text shows."""
    titles = ("Events by the owner tags", "Address owners:", "Named tensors:", "Watched ranges:")
    return {t for t in titles for line in text.splitlines() if line.startswith(t)}


@pytest.mark.parametrize(
    "kind, sections",
    [
        ("calls only", set()),
        ("every event", {"Events by the owner tags", "Address owners:", "Named tensors:", "Watched ranges:"}),
        ("training with memory", {"Events by the owner tags", "Named tensors:", "Watched ranges:"}),
    ],
)
def test_summary_text_leaves_out_what_is_empty_and_heads_processes_with_their_memory(tmp_path, runs, kind, sections):
    from tarvex.render.units import fmt_bytes, fmt_duration

    if kind == "calls only":
        run = make_run(str(tmp_path / "run"), PARENT_TRACE)
    elif kind == "every event":
        run = runs[0]
    else:  # the second process records memory and no call
        run = training_run(
            tmp_path / "run", [TrainingProcess(100), TrainingProcess(300, steps=2, layers=2)], calls=False
        )
        con = sqlite3.connect(os.path.join(run, "tarvex.db"))
        con.executemany('INSERT INTO "python_trace" VALUES (?, ?, ?, ?, ?)', TrainingProcess(100).call_rows())
        con.commit()
        con.close()
    proc = tarvex_cli("summary", run)
    assert proc.returncode == 0, proc.stderr
    assert _sections(proc.stdout) == sections
    peaks = _summary_json(run)["memory"]
    assert bool(peaks) == (kind == "training with memory")
    heads = [line for line in proc.stdout.splitlines() if line.startswith("Process ")]
    memory = [line.strip() for line in proc.stdout.splitlines() if line.startswith("  Memory: ")]
    assert len(memory) == len(peaks)
    for p, line in zip(peaks, memory):
        owner = p["top_owner"]
        assert line == (
            "Memory: peak %s live, %s after the process's first record; the largest owner then: %s with %s (%.1f%%)"
        ) % (
            fmt_bytes(p["peak_bytes"]),
            fmt_duration(p["peak_after_ns"]),
            owner["owner"],
            fmt_bytes(owner["bytes"]),
            100 * owner["share"],
        )
    if peaks:
        assert heads[0].startswith("Process 100: ") and heads[1] == "Process 300: no calls recorded"
        # the times as people read them: tens of milliseconds here
        assert re.search(r"main thread 100 · \d+ calls of \d+ functions over \d+\.\d ms$", proc.stdout, re.M)


@pytest.mark.parametrize("command", ["summary", "memory"])
def test_owner_tags_that_are_not_text_are_shown_escaped(tmp_path, command):
    # a lone surrogate as the service writes one, and bytes that no program writes (a damaged row)
    rows = [
        ("MALLOC", "TORCH", "", 1000, 8, 8, "cpu", "0x3000", "{size:32,owner:@%ED%B3%BF}"),
        ("MALLOC", "TORCH", "", 1000, 9, 9, "cpu", "0x3000", "{size:32,owner:@%FF}"),
    ]
    proc = tarvex_cli(command, make_run(str(tmp_path / "run"), dump_rows=rows))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.count("@\\udcff") == 2


def _with_terminal_stderr(*args):
    """(status, standard output, what reached standard error) of a tarvex command whose standard
    error is a terminal (a pseudo-terminal read here) and standard output a pipe."""
    import pty

    env = dict(os.environ)
    env.pop("COLUMNS", None)  # as tarvex_cli runs it
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        [sys.executable, "-m", "tarvex"] + [str(a) for a in args],
        stdout=subprocess.PIPE,
        stderr=slave,
        stdin=subprocess.DEVNULL,
        env=env,
    )
    os.close(slave)
    out = proc.stdout.read()
    proc.wait(60)
    err = b""
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # the other end closed
            break
        if not chunk:
            break
        err += chunk
    os.close(master)
    return proc.returncode, out.decode(), err.decode("utf-8", "replace")


@pytest.mark.parametrize(
    "args, bar",
    [
        (["--json"], True),
        ([], True),
        (["--json", "--no-progress"], False),
        (["--no-progress"], False),
    ],
)
def test_summary_progress_only_on_a_terminal_standard_error(tmp_path, args, bar):
    run = training_run(tmp_path / "run", [TrainingProcess(100)])
    plain = tarvex_cli("summary", *args, run, run)  # standard error a pipe: never a bar
    assert (plain.returncode, plain.stderr) == (0, "")
    status, out, err = _with_terminal_stderr("summary", *args, run, run)
    assert status == 0
    # standard output is the same to the byte, the bar went to standard error alone
    assert out == plain.stdout
    if "--json" in args:
        assert [r["memory"][0]["pid"] for r in json.loads(out)] == [100, 100]
    from tarvex.views.summary import STEPS

    steps = 2 * len(STEPS)  # the bar counts each step of each run
    assert ("run 2/2: " in err and "%d/%d" % (steps, steps) in err) == bar
    assert (err == "") == (not bar)


def _chrome(tmp_path, *args):
    out = tmp_path / "trace.json"
    proc = tarvex_cli("export", *args, "--format", "chrome", "-o", out)
    assert proc.returncode == 0, proc.stderr
    with open(out) as f:
        return json.load(f)


def _ns(us):
    return int(round(float(us) * 1000))


def assert_nested(events):
    """Complete events of each thread form a tree: any two are disjoint or one holds the other."""
    by_thread = {}
    for ev in events:
        if ev["ph"] == "X":
            by_thread.setdefault((ev["pid"], ev["tid"]), []).append((_ns(ev["ts"]), _ns(ev["ts"]) + _ns(ev["dur"])))
    for spans in by_thread.values():
        spans.sort(key=lambda se: (se[0], -se[1]))
        stack = []
        for s, e in spans:
            while stack and stack[-1] <= s:
                stack.pop()
            assert not stack or e <= stack[-1], "call [%d, %d] crosses its caller's end %d" % (s, e, stack[-1])
            stack.append(e)
    return by_thread


def test_chrome_export_of_two_processes(runs, tmp_path):
    parent, child = runs
    doc = _chrome(tmp_path, parent, child)
    assert doc["otherData"]["tarvex_origin_ns"] == 1000
    events = doc["traceEvents"]
    complete = [e for e in events if e["ph"] == "X"]
    for ev in complete:
        assert {"pid", "tid", "ts", "dur", "name"} <= set(ev)
        assert _ns(ev["dur"]) >= 0
    assert_nested(events)
    # counts match the tables: one complete event per call row, one instant per event row and
    # per return without a call
    assert len(complete) == sum(1 for r in PARENT_TRACE + CHILD_TRACE if r[1] > 0)
    instants = [e for e in events if e["ph"] == "i"]
    assert len([e for e in instants if e["cat"] == "unmatched_return"]) == 1
    assert len([e for e in instants if e["cat"] != "unmatched_return"]) == len(PARENT_DUMP) + len(CHILD_DUMP)
    r = next(e for e in complete if e["name"] == "R")
    assert (_ns(r["ts"]), _ns(r["dur"]), r["args"]) == (0, 8100, {"open": True})
    g = next(e for e in complete if e["name"] == "G")
    assert (g["pid"], g["tid"], _ns(g["ts"]), _ns(g["dur"])) == (CHILD_PID, CHILD_PID, 2000, 500)
    dump = next(e for e in instants if e["name"] == "DUMP CHANGED: dump/w_1.bin")
    assert dump["args"]["owner"] == "@job,1"
    assert dump["args"]["caller"] == "step" and dump["args"]["ptr"] == "0x1000" and _ns(dump["ts"]) == 3500
    names = {(e["pid"], e["tid"]): e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    assert names == {(100, 100): "main thread 100", (100, 101): "thread 101", (200, 200): "main thread 200"}


def test_chrome_window_keeps_overlapping_calls_whole(runs, tmp_path):
    parent, child = runs
    # 2 to 4 us after the first event (1000 ns): [3000, 5000] ns
    doc = _chrome(tmp_path, parent, child, "--since", "0.000002", "--until", "0.000004")
    kept = sorted((e["name"], _ns(e["ts"]) + 1000) for e in doc["traceEvents"] if e["ph"] == "X")
    assert kept == [("A", 1100), ("B", 2100), ("G", 3000), ("R", 1000), ("W", 1500)]
    instants = sorted(e["name"] for e in doc["traceEvents"] if e["ph"] == "i")
    assert instants == [
        "ADDR_INFO TENSOR_NAME: fc1.bias",
        "ADDR_INFO TENSOR_NAME: fc1.weight",
        "DUMP CHANGED: dump/w_1.bin",
        "DUMP INITIAL: dump/w_0.bin",
        "TRACE STOP",
        "WATCH ADD: w",
        "WATCH REMOVE",
    ]


def _stored(db, table, order):
    rows = query(db, 'SELECT * FROM "%s" ORDER BY %s' % (table, order))
    return [["" if v is None else str(v) for v in row] for row in rows]


def test_csv_round_trip(runs, tmp_path):
    parent, _ = runs
    db = os.path.join(parent, "tarvex.db")
    out = tmp_path / "csv"
    proc = tarvex_cli("export", parent, "--format", "csv", "-o", out)
    assert proc.returncode == 0, proc.stderr
    for table, order in (("python_trace", "rowid"), ("varnis_dump", '"ID"')):
        with open(out / (table + ".csv"), newline="") as f:
            rows = list(csv.reader(f))
        header = [r[1] for r in query(db, 'PRAGMA table_info("%s")' % table)]
        assert rows[0] == header
        assert rows[1:] == _stored(db, table, order)

    # one table to standard output, with a window: calls overlapping it, events inside it
    window = ["--since", "0.000002", "--until", "0.000004"]
    proc = tarvex_cli("export", db, "--format", "csv", "--table", "python_trace", "-o", "-", *window)
    assert proc.returncode == 0, proc.stderr
    rows = list(csv.reader(io.StringIO(proc.stdout)))
    assert sorted(r[0] for r in rows[1:]) == ["A", "B", "R", "W"]


# Text that CSV must quote (commas, quotes, line breaks), NULLs beside empty text, and an empty table.
_AWKWARD_CALLS = [
    ('f "quoted", with comma (/a.py:1)', 100, 900, 7, 7),
    ("line\nbreak (/a.py:2)", 200, 300, 7, 7),
    ("", 400, 0, 8, 7),
    (None, 0, 500, 8, 7),
]
_AWKWARD_EVENTS = [
    ("MALLOC", "cpu", None, 150, 7, 7, "", "0x10", '{size:8,owner:@a"b}'),
    ("STEP", "END", "1", 250, 7, 7, None, None, None),
]


@pytest.mark.parametrize(
    "calls, events, args",
    [
        (_AWKWARD_CALLS, _AWKWARD_EVENTS, []),
        (_AWKWARD_CALLS, _AWKWARD_EVENTS, ["--since", "0.0000002", "--until", "0.0000003"]),
        ([], _AWKWARD_EVENTS, []),
        (_AWKWARD_CALLS, [], ["--since", "0.000001"]),
    ],
    ids=["whole", "window", "no calls", "empty window"],
)
@needs_duckdb
def test_csv_is_the_same_bytes_on_both_engines(tmp_path, calls, events, args):
    """DuckDB writes the CSV itself (COPY); its bytes must be those the rows streamed through
    Python make on SQLite, and the file owner-only as every result file."""
    run = make_run(str(tmp_path / "run"), calls, events)
    written = {}
    for engine in ("sqlite", "duckdb"):
        out = tmp_path / engine
        proc = tarvex_cli("export", run, "--format", "csv", "-o", out, *args, env={"TARVEX_ENGINE": engine})
        assert proc.returncode == 0, proc.stderr
        for table in ("python_trace", "varnis_dump"):
            path = out / (table + ".csv")
            assert os.stat(path).st_mode & 0o777 == 0o600
            written[engine, table] = path.read_bytes()
    for table in ("python_trace", "varnis_dump"):
        assert written["duckdb", table] == written["sqlite", table]
        assert written["duckdb", table].endswith(b"\n")
    if not args:  # and it was DuckDB's writer that wrote them, not the rows streamed through Python
        from tarvex.views.export import copy_csv
        from tarvex.views.source import open_run

        duck = open_run(run, "duckdb")
        try:
            for table, rows in (("python_trace", calls), ("varnis_dump", events)):
                target = tmp_path / ("direct_" + table)
                target.write_bytes(b"")
                assert copy_csv(duck, table, None, 0, 2**63 - 1, str(target)) == len(rows)
                assert target.read_bytes() == written["sqlite", table]
        finally:
            duck.close()


def _sqlite_file(path, sql):
    con = sqlite3.connect(str(path))
    con.execute(sql)
    con.commit()
    con.close()


def _damaged_run(p):
    make_run(str(p), [("f", i, i + 1, 1, 1) for i in range(1, 3000)])
    damage_pages(str(p / "tarvex.db"))


def _folder_with_fifo(p):
    p.mkdir()
    os.mkfifo(str(p / "tarvex.db"))


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: None, "no such run folder or database"),
        (lambda p: p.mkdir(), "not a run folder (it holds no tarvex.db)"),
        (lambda p: p.write_text("hello, not a database\n" * 100), "not a tarvex database"),
        (lambda p: p.write_bytes(b""), "not a tarvex database (no table python_trace and varnis_dump)"),
        (lambda p: _sqlite_file(p, "CREATE TABLE python_trace (x)"), "not a tarvex database"),
        (_damaged_run, "bad: cannot be read: database disk image is malformed"),
        (lambda p: os.mkfifo(str(p)), "bad: not a tarvex database (it is not a regular file)"),
        (_folder_with_fifo, "bad: not a run folder (its tarvex.db is not a regular file)"),
        (wal_copy, "bad: its tables are still in its write-ahead log bad-wal, which is missing or empty here"),
    ],
    ids=[
        "missing",
        "folder-without-db",
        "text-file",
        "empty-file",
        "other-sqlite",
        "damaged-pages",
        "fifo",
        "fifo-in-folder",
        "db-without-its-wal",
    ],
)
@pytest.mark.parametrize("command", [["summary"], ["export", "--format", "chrome"], ["export", "--format", "csv"]])
def test_bad_run_is_one_line_and_status_2(tmp_path, make, message, command):
    bad = tmp_path / "bad"
    make(bad)
    proc = tarvex_cli(*command, bad, cwd=tmp_path, timeout=60)
    assert proc.returncode == 2
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("tarvex: error: ") and message in lines[0]
    assert proc.stdout == ""
    written = [f for _, _, files in os.walk(str(tmp_path)) for f in files if f.endswith((".json", ".csv"))]
    assert written == []  # nothing half written is left behind


def test_log_beside_a_read_only_copy_is_named(tmp_path):
    # A run copied into a folder the reader cannot write to, with its log but without the -shm file
    # that reading the log needs made. Root writes anywhere: as root, the reader goes without the
    # capabilities that let it.
    reader = []
    if os.geteuid() == 0:
        if shutil.which("setpriv") is None:
            pytest.skip("needs setpriv to read without root's file access")
        reader = ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]
    folder = tmp_path / "run"
    folder.mkdir()
    wal_copy(str(folder / "tarvex.db"), with_log=True)
    folder.chmod(0o555)
    try:
        proc = subprocess.run(
            reader + [sys.executable, "-m", "tarvex", "summary", str(folder)],
            capture_output=True,
            text=True,
            timeout=60,
        )
    finally:
        folder.chmod(0o755)
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr == (
        "tarvex: error: %s: reading its write-ahead log needs tarvex.db-shm made beside it, "
        "and the folder is read-only\n" % folder
    )
    assert sorted(os.listdir(str(folder))) == ["tarvex.db", "tarvex.db-wal"]


@pytest.mark.parametrize(
    "args, stdout, message",
    [
        (["export", "RUN", "--format", "chrome", "-o", "/dev/full"], None, "cannot write /dev/full: No space left"),
        (["export", "RUN", "--format", "csv", "--table", "varnis_dump", "-o", "/dev/full"], None, "cannot write /dev/full"),
        (["summary", "RUN"], "/dev/full", "cannot write to standard output: No space left on device"),
        (["summary", "--json", "RUN"], "/dev/full", "cannot write to standard output: No space left on device"),
        (["export", "RUN", "--format", "csv", "--table", "python_trace", "-o", "-"], "/dev/full", "standard output"),
        (["export", "RUN", "--format", "chrome", "--since", "nan"], None, "Invalid value for '--since'"),
        (["export", "RUN", "--format", "chrome", "--since", "1e300"], None, "Invalid value for '--since'"),
        (["export", "RUN", "--format", "csv", "--since", "-inf"], None, "Invalid value for '--since'"),
        (["export", "RUN", "--format", "csv", "--until", "inf"], None, "Invalid value for '--until'"),
        (["summary", "--top", str(10**30), "RUN"], None, "Invalid value for '--top'"),
        (["summary", "--threads", str(10**30), "RUN"], None, "Invalid value for '--threads'"),
        (["summary", "--colour", "RUN"], None, "No such option"),
        (["export", "RUN"], None, "Missing option '--format'"),
    ],
)
def test_bad_arguments_and_outputs_are_one_line_and_status_2(runs, tmp_path, args, stdout, message):
    parent, _ = runs
    args = [parent if a == "RUN" else a for a in args]
    if stdout is None:
        proc = tarvex_cli(*args, cwd=tmp_path, timeout=60)
        assert proc.stdout == ""
    else:
        with open(stdout, "w") as out:
            proc = tarvex_cli(*args, cwd=tmp_path, timeout=60, stdout=out)
    assert proc.returncode == 2
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("tarvex: error: ") and message in lines[0], lines[0]


def _file_size_limit(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails, it does not kill
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    return apply


def test_export_that_cannot_be_written_leaves_no_partial_file(tmp_path):
    run = make_run(str(tmp_path / "run"), [("f%d" % i, i + 1, i + 2, 1, 1) for i in range(5000)])
    proc = tarvex_cli(
        "export", run, "--format", "chrome", "-o", tmp_path / "trace.json", timeout=60, preexec_fn=_file_size_limit(65536)
    )
    assert proc.returncode == 2
    assert proc.stderr == "tarvex: error: cannot write %s: File too large\n" % (tmp_path / "trace.json")
    assert not (tmp_path / "trace.json").exists()


@pytest.mark.parametrize("engine", ["sqlite", pytest.param("duckdb", marks=needs_duckdb)])
def test_export_that_fails_among_the_memory_counters_is_one_line(tmp_path, engine):
    # More samples than one batch holds, so the writer fails while the counters are still open.
    run = training_run(tmp_path / "run", [TrainingProcess(100, steps=200)])
    whole = tmp_path / "whole.json"
    proc = tarvex_cli("export", run, "--format", "chrome", "-o", whole, env={"TARVEX_ENGINE": engine})
    assert proc.returncode == 0, proc.stderr
    # A limit that lets the calls and events through and stops the writer among the counters.
    limit = whole.read_text().index('"ph":"C"') + 20000
    out = tmp_path / "trace.json"
    proc = tarvex_cli(
        "export", run, "--format", "chrome", "-o", out, env={"TARVEX_ENGINE": engine}, preexec_fn=_file_size_limit(limit)
    )
    assert (proc.returncode, proc.stderr) == (2, "tarvex: error: cannot write %s: File too large\n" % out)
    assert not out.exists()


# Every file a command writes, relative to the output PATH given (None: PATH itself).
WRITTEN = [
    (["export", "--format", "chrome"], [None]),
    (["export", "--format", "csv"], ["python_trace.csv", "varnis_dump.csv"]),
    (["export", "--format", "csv", "--table", "varnis_dump"], [None]),
    (["report"], [None]),
]


@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
@pytest.mark.parametrize("command, files", WRITTEN, ids=lambda v: "-".join(v) if isinstance(v[0], str) else None)
def test_written_files_are_readable_by_their_owner_only(runs, tmp_path, command, files, existing):
    parent, _ = runs
    out = tmp_path / "written"
    paths = [out if f is None else out / f for f in files]
    if existing:
        if files != [None]:
            out.mkdir()
        for p in paths:
            p.write_text("x" * 10**6 + "old, world-readable")
            os.chmod(p, 0o644)
    proc = tarvex_cli(command[0], parent, *command[1:], "-o", out, preexec_fn=lambda: os.umask(0o022))
    assert proc.returncode == 0, proc.stderr
    for p in paths:
        assert oct(os.stat(p).st_mode & 0o777) == oct(0o600), p
        assert "old, world-readable" not in p.read_text()


def test_writing_to_a_pipe_leaves_its_mode(runs, tmp_path):
    # As `-o >(gzip > trace.json.gz)` does: the pipe is written as it is, neither chmodded nor truncated.
    parent, _ = runs
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo, 0o644)
    read = []
    reader = threading.Thread(target=lambda: read.append(fifo.read_bytes()))
    reader.start()
    proc = tarvex_cli("export", parent, "--format", "chrome", "-o", fifo, preexec_fn=lambda: os.umask(0o022))
    reader.join(60)
    assert proc.returncode == 0, proc.stderr
    assert len(json.loads(read[0])["traceEvents"]) > 0
    assert os.stat(fifo).st_mode & 0o777 == 0o644


def test_runs_under_paths_that_are_not_utf8(runs, tmp_path):
    parent, _ = runs
    folder = os.path.join(os.fsencode(str(tmp_path)), b"caf\xe9")  # Latin-1, not UTF-8
    shutil.copytree(os.fsencode(parent), folder)
    shown = str(tmp_path) + "/caf\\xe9"
    proc = tarvex_cli("summary", folder, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("tarvex summary: %s\n" % shown)
    assert json.loads(tarvex_cli("summary", "--json", folder).stdout)["python_trace_rows"] == len(PARENT_TRACE)
    out = os.path.join(folder, b"tr\xe4ce.json")
    proc = tarvex_cli("export", folder, "--format", "chrome", "-o", out, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.startswith("tarvex: wrote %s/tr\\xe4ce.json: " % shown)
    with open(out) as f:
        assert len([e for e in json.load(f)["traceEvents"] if e["ph"] == "X"]) == 11
    proc = tarvex_cli("export", folder, "--format", "csv", timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert os.path.exists(os.path.join(folder, b"python_trace.csv"))
    proc = tarvex_cli("summary", os.path.join(folder, b"missing\xff"))
    assert (proc.returncode, proc.stderr) == (2, "tarvex: error: %s/missing\\xff: no such run folder or database\n" % shown)


def test_summary_of_huge_attr_values_finishes(tmp_path):
    # Rows no service writes, as a damaged or hand-made database may hold: 50 MB values.
    huge = 50 * 1000 * 1000
    run = make_run(
        str(tmp_path / "run"),
        [("f", 1, 2, 1, 1)],
        [
            ("WATCH", "ADD", "w", 1, 1, 1, "cpu", "0x10", "{size:8,owner:" + "a" * huge + "}"),
            ("DUMP", "CHANGED", "dump/w_1.bin", 2, 1, 1, "cpu", "0x10", "{size:8,seq:1,caller:" + "b" * huge + "}"),
        ],
    )
    proc = tarvex_cli("summary", run, timeout=60)
    assert proc.returncode == 0, proc.stderr
    # the owner and the caller, each cut short in its cell
    assert proc.stdout.count("… (%d characters)" % huge) == 2 and len(proc.stdout) < 20000
    s = json.loads(tarvex_cli("summary", "--json", run, timeout=60).stdout)
    assert s["owner_tags"]["top"] == [{"owner": "a" * huge, "events": 1, "by_event": {"WATCH": 1}}]
    assert s["watches"]["top"][0]["last_caller"] == "b" * huge


# ---------------------------------------------------------------------------------------------
# tarvex run


def _program(tmp_path, name, body):
    path = tmp_path / name
    path.write_text(textwrap.dedent(body))
    return path


def _run_folder(proc):
    """The run folder `tarvex run` said it wrote."""
    for line in proc.stderr.splitlines():
        if line.startswith("tarvex: results in "):
            return line[len("tarvex: results in ") :].split(" (")[0]
    raise AssertionError("no results line in:\n" + proc.stderr)


def _funcs(db, like):
    return query(
        db,
        'SELECT "StartTime(ns)", "EndTime(ns)" FROM python_trace WHERE "FuncInfo" LIKE ? ORDER BY rowid',
        ("%" + like + "%",),
    )


def _trace_switch(db):
    return [t for (t,) in query(db, "SELECT \"Event Type\" FROM varnis_dump WHERE \"Event\" = 'TRACE' ORDER BY \"ID\"")]


SCRIPT = """
import sys

def step(i):
    return sum(range(i * 100))

def main():
    for i in range(3):
        step(i)
    print("args", sys.argv[1:], __name__)
    mode = sys.argv[1]
    if mode == "raise":
        fail()
    if mode == "exit":
        sys.exit(3)

def fail():
    raise ValueError("boom")

main()
"""


@needs_call_tracer
@pytest.mark.parametrize(
    "mode, status",
    [("ok", 0), ("raise", 1), ("exit", 3)],
)
def test_run_finishes_the_run_and_keeps_the_status(tmp_path, mode, status):
    script = _program(tmp_path, "prog.py", SCRIPT)
    proc = tarvex_cli("run", "-o", tmp_path / "out", script, mode, "--flag", cwd=tmp_path)
    assert proc.returncode == status, proc.stderr
    assert "args ['%s', '--flag'] __main__" % mode in proc.stdout
    folder = _run_folder(proc)
    assert os.path.realpath(os.path.join(str(tmp_path), folder)) == os.path.realpath(only_run_dir(tmp_path / "out"))
    db = os.path.join(str(tmp_path), folder, "tarvex.db")
    steps = _funcs(db, "step (")
    assert len(steps) == 3 and all(0 < int(s) <= int(e) for s, e in steps)
    assert _trace_switch(db) == ["START", "STOP"]
    if mode == "raise":
        # the traceback is the program's, without tarvex's or runpy's frames
        assert "ValueError: boom" in proc.stderr and 'prog.py", line' in proc.stderr
        assert "_runner.py" not in proc.stderr and "runpy" not in proc.stderr
        (fail,) = _funcs(db, "fail (")
        assert 0 < int(fail[0]) <= int(fail[1])
    else:
        assert "Traceback" not in proc.stderr
    assert "tarvex: next: tarvex summary " + folder in proc.stderr
    assert "all committed)" in proc.stderr and "warning" not in proc.stderr


@needs_call_tracer
def test_run_module_with_its_arguments(tmp_path):
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    _program(pkg, "job.py", SCRIPT)
    proc = tarvex_cli("run", "--output", tmp_path / "out", "-m", "pkg.job", "ok", "-o", "x", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "args ['ok', '-o', 'x'] __main__" in proc.stdout  # options after the module are its own
    db = os.path.join(only_run_dir(tmp_path / "out"), "tarvex.db")
    assert len(_funcs(db, "step (")) == 3


@needs_call_tracer
def test_run_stops_and_flushes_on_ctrl_c(tmp_path):
    script = _program(
        tmp_path,
        "loop.py",
        """
        import time

        def tick():
            time.sleep(0.01)

        print("ready", flush=True)
        while True:
            tick()
        """,
    )
    proc = subprocess.Popen(
        [sys.executable, "-m", "tarvex", "run", "-o", str(tmp_path / "out"), str(script)],
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130, err
    assert "KeyboardInterrupt" in err and "tarvex: results in" in err
    db = os.path.join(only_run_dir(tmp_path / "out"), "tarvex.db")
    assert len(_funcs(db, "tick (")) >= 5
    assert _trace_switch(db) == ["START", "STOP"]


@needs_call_tracer
def test_run_traces_threads_to_their_end_and_can_skip_the_call_tracer(tmp_path):
    script = _program(
        tmp_path,
        "threads.py",
        """
        import threading, time

        def background():
            time.sleep(0.2)
            late()

        def late():
            return 1

        threading.Thread(target=background).start()
        """,
    )
    proc = tarvex_cli("run", "-o", tmp_path / "a", script, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    db = os.path.join(only_run_dir(tmp_path / "a"), "tarvex.db")
    (late,) = query(db, 'SELECT "Thread Id", "Process Id" FROM python_trace WHERE "FuncInfo" LIKE \'late (%\'')
    assert late[0] != late[1]  # on the other thread

    proc = tarvex_cli("run", "--no-call-tracer", "-o", tmp_path / "b", script, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    db = os.path.join(only_run_dir(tmp_path / "b"), "tarvex.db")
    assert query(db, "SELECT COUNT(*) FROM python_trace") == [(0,)]
    assert _trace_switch(db) == ["START", "STOP"]


@needs_call_tracer
def test_program_that_traces_itself_runs_traced_throughout(tmp_path):
    script = _program(
        tmp_path,
        "self_traced.py",
        """
        import tarvex

        def before():
            pass

        def inside():
            pass

        def after():
            pass

        before()
        with tarvex.trace():
            inside()
        tarvex.start()
        tarvex.stop()
        after()
        """,
    )
    proc = tarvex_cli("run", "-o", tmp_path / "out", script, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    db = os.path.join(only_run_dir(tmp_path / "out"), "tarvex.db")
    for name in ("before (", "inside (", "after ("):
        assert len(_funcs(db, name)) == 1, name
    assert _trace_switch(db) == ["START", "STOP"]


# The service reports a refused setting itself, and logs it into a run folder that it makes then;
# it makes run folders only for rows once the store reports its errors (varnis_last_error).
_STORE_REPORTS_ERRORS = hasattr(ctypes.CDLL(LIB_PATH), "varnis_last_error")
_makes_folder_for_its_log = pytest.mark.xfail(
    not _STORE_REPORTS_ERRORS, reason="this service makes a run folder to log the refusal", strict=True
)


@pytest.mark.parametrize(
    "args, line",
    [
        (["missing.py"], "tarvex: error: can't open file 'missing.py': no such file"),
        (["-m"], "tarvex: error: -m needs a module name"),
        ([], "tarvex: error: nothing to run: give a script or -m module"),
        (["-m", "no_such_module", "x"], "tarvex: error: no module named 'no_such_module'"),
        (["-m", "no_such_package.job"], "tarvex: error: no module named 'no_such_package.job'"),
        (["-o", "/proc/forbidden", "prog.py"], "tarvex: error: cannot make or write the output folder /proc/forbidden: "),
        (["-o", "blocker/out", "prog.py"], "tarvex: error: cannot make or write the output folder blocker/out: "),
        (["-o", b"caf\xe9", "prog.py"], "tarvex: error: output folder caf\\xe9: settings are UTF-8 text"),
        pytest.param(
            ["--call-stack", "c:99", "prog.py"],
            "[tarvex] Error: tarvex setting 'call_stack' refused: ",
            marks=_makes_folder_for_its_log,
        ),
        pytest.param(
            ["-o", "out", "--level", "0,7", "prog.py"],
            "[tarvex] Error: tarvex setting 'level' refused: ",
            marks=_makes_folder_for_its_log,
        ),
    ],
)
def test_run_refuses_bad_input_in_one_line_before_anything_runs(tmp_path, args, line):
    _program(tmp_path, "prog.py", SCRIPT)
    (tmp_path / "blocker").write_text("a file where a folder is wanted")
    proc = tarvex_cli("run", *args, cwd=tmp_path)
    assert proc.returncode == 2
    assert len(proc.stderr.splitlines()) == 1 and proc.stderr.startswith(line), proc.stderr
    assert proc.stdout == ""  # the program did not run
    assert sorted(os.listdir(str(tmp_path))) == ["blocker", "prog.py"]  # and nothing was made


def test_an_output_folder_made_at_the_same_moment_by_another_run_is_shared(tmp_path, monkeypatch):
    # Two `tarvex run` started together into a new output: the one whose mkdir finds the folder made
    # since it looked takes it as it is; a folder a run made stays for the run, and goes only when
    # the run is refused before it starts.
    from tarvex import _runner

    shared = tmp_path / "new" / "out"
    real_mkdir = os.mkdir

    def other_run_first(path, mode=0o777):
        real_mkdir(path, mode)
        if os.fspath(path) in (str(shared.parent), str(shared)):
            raise FileExistsError(17, "File exists", path)

    monkeypatch.setattr(os, "mkdir", other_run_first)
    assert _runner._check_output(str(shared)) == []
    monkeypatch.undo()
    assert shared.is_dir()

    own = tmp_path / "own" / "out"
    made = _runner._check_output(str(own))
    assert made == [str(own.parent), str(own)] and own.is_dir()
    _runner._remove_made(made)
    assert sorted(os.listdir(str(tmp_path))) == ["new"]


@needs_call_tracer
@pytest.mark.xfail(not _STORE_REPORTS_ERRORS, reason="this service does not tell a write failure apart", strict=True)
def test_run_says_when_rows_could_not_be_stored(tmp_path):
    script = _program(
        tmp_path,
        "many.py",
        """
        def f(i):
            return i + 1

        for i in range(200000):
            f(i)
        print("done")
        """,
    )
    # The database outgrows the largest file the process may write.
    proc = tarvex_cli("run", "-o", "out", script, cwd=tmp_path, timeout=120, preexec_fn=_file_size_limit(1 << 20))
    assert (proc.returncode, proc.stdout) == (0, "done\n")  # the program itself is not disturbed
    lines = proc.stderr.splitlines()
    # The failure itself is said once, with its reason; the lines after it count the rows it cost.
    errors = [line for line in lines if line.startswith("[tarvex] Error: ")]
    assert errors[0].startswith("[tarvex] Error: cannot write ") and "disk I/O error" in errors[0], proc.stderr
    losses = [re.match(r"\[tarvex\] Error: (\d+)( more)? rows could not be stored in .* and are lost", e) for e in errors[1:]]
    assert losses and all(losses), proc.stderr
    assert [bool(m.group(2)) for m in losses] == [False] + [True] * (len(losses) - 1), proc.stderr
    assert re.search(r"^tarvex: error: not every row could be stored: \S", proc.stderr, re.M), proc.stderr
    assert "not every row was committed" not in proc.stderr and "all committed" not in proc.stderr


LOOP = """
import time

def tick():
    time.sleep(0.01)

print("ready", flush=True)
while True:
    tick()
"""


@needs_call_tracer
@pytest.mark.parametrize("timeout_args, status", [([], 124), (["--preserve-status"], 128 + signal.SIGTERM)])
def test_run_ended_by_sigterm_finishes_the_run(tmp_path, timeout_args, status):
    script = _program(tmp_path, "loop.py", LOOP)
    proc = subprocess.run(
        ["timeout", "-s", "TERM"] + timeout_args + ["3", sys.executable, "-m", "tarvex", "run", "-o", "out", str(script)],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == status, proc.stderr
    assert proc.stdout == "ready\n"
    db = os.path.join(str(tmp_path), _run_folder(proc), "tarvex.db")
    assert _trace_switch(db) == ["START", "STOP"]
    assert len(_funcs(db, "tick (")) >= 10
    # the program's own frames were still running: handed over as calls open at stop
    assert [s for s, e in _funcs(db, "<module> (") if e == "0"]
    assert "all committed)" in proc.stderr


@needs_call_tracer
def test_summary_and_export_of_a_real_run_agree_with_sql(tmp_path):
    script = _program(
        tmp_path,
        "work.py",
        """
        import threading

        def leaf(n):
            return sum(range(n))

        def middle():
            return [leaf(2000) for _ in range(3)]

        def recurse(n):
            return recurse(n - 1) + leaf(100) if n else 0

        def top():
            middle()
            recurse(4)

        t = threading.Thread(target=top)
        t.start()
        top()
        t.join()
        """,
    )
    proc = tarvex_cli("run", "-o", tmp_path / "out", script, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    run = only_run_dir(tmp_path / "out")
    db = os.path.join(run, "tarvex.db")
    rows = trace_table(db)

    s = _summary_json(run, top=1000)  # every function
    close = {}
    for _, st, en, _, pid in rows:
        close[pid] = max(close.get(pid, 0), st, en)
    # tarvex run's wrappers (runpy, its runner) ran the script, and are left out
    assert any(run_wrapper(f) for f, *_ in rows)
    ref_self = self_times(program_rows(rows), close)
    threads = [t for p in s["processes"] for t in p["threads"]]
    assert len(threads) == 2
    for t in threads:
        key = (t["pid"], t["tid"])
        counts = {
            name: n
            for name, n in query(
                db,
                'SELECT "FuncInfo", COUNT(*) FROM python_trace WHERE "Process Id" = ? AND "Thread Id" = ? '
                'AND CAST("StartTime(ns)" AS INTEGER) > 0 GROUP BY 1',
                key,
            )
            if not run_wrapper(name)
        }
        assert t["calls"] == sum(counts.values())
        listed = dict(_by_function(t), **_by_function(t, "by_self"))
        for name, f in listed.items():
            assert f["calls"] == counts[name]
            assert f["self_ns"] == ref_self[key + (name,)], name
        assert listed == _by_function(t) and len(listed) == t["functions"]
        for name in ("leaf (", "middle (", "top ("):
            (f,) = [f for n, f in listed.items() if n.startswith(name)]
            total = query(
                db,
                'SELECT SUM(CAST("EndTime(ns)" AS INTEGER) - CAST("StartTime(ns)" AS INTEGER)) FROM python_trace '
                'WHERE "Process Id" = ? AND "Thread Id" = ? AND "FuncInfo" LIKE ?',
                key + (name + "%",),
            )[0][0]
            assert f["total_ns"] == total
        # five nested calls: the outermost one's time only
        (rec,) = [f for n, f in listed.items() if n.startswith("recurse (")]
        outer = query(
            db,
            'SELECT MAX(CAST("EndTime(ns)" AS INTEGER) - CAST("StartTime(ns)" AS INTEGER)) FROM python_trace '
            'WHERE "Process Id" = ? AND "Thread Id" = ? AND "FuncInfo" LIKE \'recurse (%\'',
            key,
        )[0][0]
        assert (rec["calls"], rec["total_ns"]) == (5, outer)

    doc = _chrome(tmp_path, run)
    events = doc["traceEvents"]
    complete = [e for e in events if e["ph"] == "X"]
    assert all({"pid", "tid", "ts", "dur"} <= set(e) for e in complete)
    by_thread = assert_nested(events)
    assert len(by_thread) == 2
    assert len(complete) == sum(1 for r in rows if r[1] > 0)
    assert len([e for e in events if e.get("cat") == "unmatched_return"]) == sum(1 for r in rows if r[1] == 0)
    assert len([e for e in events if e["ph"] == "i" and e["cat"] != "unmatched_return"]) == query(
        db, "SELECT COUNT(*) FROM varnis_dump"
    )[0][0]


@needs_call_tracer
@pytest.mark.fork
def test_demo_leaves_a_run_folder_per_process(tmp_path):
    pytest.importorskip("torch")
    example = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(__file__))), "examples", "train_mlp.py")
    proc = tarvex_cli("run", "-o", tmp_path / "out", example, "--epochs", "1", "--samples", "512", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "final accuracy" in proc.stdout
    parent = os.path.join(str(tmp_path), _run_folder(proc))
    folders = run_dirs(tmp_path / "out")
    workers = [f for f in folders if os.path.realpath(f) != os.path.realpath(parent)]
    assert len(workers) == 2
    assert sum(line.startswith("tarvex: and from process ") for line in proc.stderr.splitlines()) == 2

    pids = set()
    for folder in [parent] + workers:
        db = os.path.join(folder, "tarvex.db")
        (pid,) = [p for (p,) in query(db, 'SELECT DISTINCT "Process Id" FROM python_trace')]
        assert folder.endswith("_%d" % pid)
        pids.add(pid)
        loads = query(db, "SELECT COUNT(*) FROM python_trace WHERE \"FuncInfo\" LIKE 'Spirals.__getitem__ (%'")[0][0]
        assert (loads == 0) == (folder == parent)
    assert len(pids) == 3

    db = os.path.join(parent, "tarvex.db")
    watched = query(
        db, "SELECT \"Name\", \"Ptr\" FROM varnis_dump WHERE \"Event\" = 'WATCH' AND \"Event Type\" = 'ADD' ORDER BY 1"
    )
    assert [n for n, _ in watched] == ["mlp.body.1.running_mean", "mlp.head.bias"]
    for _, ptr in watched:
        # dump_nums=4: the first content, then three changes (training changes both every step)
        dumps = "SELECT \"Event Type\" FROM varnis_dump WHERE \"Event\" = 'DUMP' AND \"Ptr\" = ? ORDER BY \"ID\""
        assert [t for (t,) in query(db, dumps, (ptr,))] == ["INITIAL"] + ["CHANGED"] * 3
    named = "SELECT \"Name\", \"Attr\" FROM varnis_dump WHERE \"Event Type\" = 'TENSOR_NAME'"
    names = {}
    for name, attr in query(db, named):
        names.setdefault(name, set()).add(parse_attr(attr).get("owner"))
    expected = {"mlp.head.bias", "mlp.head.bias.grad", "mlp.head.bias.exp_avg", "mlp.body.0.weight.exp_avg_sq"}
    assert expected <= set(names)
    # reported on the training thread right after each step, inside the epoch and step owners
    assert names["mlp.head.bias.grad"] == {"@epoch0@step"}
