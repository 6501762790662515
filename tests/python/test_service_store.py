"""The service's run folder, tables, status rows, log and fork behaviour, read back from disk."""

import os
import re
import stat

import pytest

from conftest import log_lines, only_run_dir, query, run_dirs, run_python

PYTHON_TRACE_COLUMNS = [
    ("FuncInfo", "TEXT"),
    ("StartTime(ns)", "TEXT"),
    ("EndTime(ns)", "TEXT"),
    ("Thread Id", "INTEGER"),
    ("Process Id", "INTEGER"),
]
VARNIS_DUMP_COLUMNS = [
    ("ID", "INTEGER"),
    ("Event", "TEXT"),
    ("Event Type", "TEXT"),
    ("Name", "TEXT"),
    ("Timestamp(ns)", "INTEGER"),
    ("Process Id", "INTEGER"),
    ("Thread Id", "INTEGER"),
    ("Device Id", "TEXT"),
    ("Ptr", "TEXT"),
    ("Attr", "TEXT"),
]

FLUSH = """
import ctypes, os, _tarvex
lib = ctypes.CDLL(os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so"))
"""


def test_start_stop_leave_tables_and_status_rows(tmp_path):
    out = tmp_path / "out"
    proc = run_python(
        """
        import os, _tarvex
        _tarvex.config(output=%r)
        _tarvex.start()
        _tarvex.stop()
        print(os.getpid())
        """
        % str(out),
        cwd=tmp_path,
    )
    pid = int(proc.stdout)
    run = only_run_dir(out)
    assert re.fullmatch(r"tarvex_\d{8}-\d{6}_%d" % pid, os.path.basename(run))
    db = os.path.join(run, "tarvex.db")
    for table, columns in (("python_trace", PYTHON_TRACE_COLUMNS), ("varnis_dump", VARNIS_DUMP_COLUMNS)):
        info = query(db, 'PRAGMA table_info("%s")' % table)
        assert [(c[1], c[2]) for c in info] == columns
    assert query(db, "PRAGMA journal_mode") == [("wal",)]
    rows = query(db, 'SELECT "Event", "Event Type", "Process Id", "Thread Id" FROM varnis_dump ORDER BY "ID"')
    assert rows == [("TRACE", "START", pid, pid), ("TRACE", "STOP", pid, pid)]
    assert stat.S_IMODE(os.stat(run).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(str(out)).st_mode) == 0o700
    for name in os.listdir(run):
        path = os.path.join(run, name)
        if os.path.isfile(path):
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o600, name


def test_status_is_shared_between_module_and_service(service):
    import _tarvex

    _tarvex.start()
    assert service.varnis_testing_trace_status() == 0
    _tarvex.stop()
    assert service.varnis_testing_trace_status() == 1
    _tarvex.stop()
    assert service.varnis_testing_trace_status() == 1


def test_repeated_switches_each_leave_a_row(tmp_path):
    out = tmp_path / "out"
    run_python(
        """
        import _tarvex
        _tarvex.config(output=%r)
        _tarvex.stop(); _tarvex.start(); _tarvex.start(); _tarvex.stop()
        """
        % str(out),
        cwd=tmp_path,
    )
    db = os.path.join(only_run_dir(out), "tarvex.db")
    rows = query(db, 'SELECT "Event Type" FROM varnis_dump ORDER BY "ID"')
    assert [r[0] for r in rows] == ["STOP", "START", "START", "STOP"]


def test_default_output_is_under_the_current_folder(tmp_path):
    run_python("import _tarvex; _tarvex.start()", cwd=tmp_path)
    assert len(run_dirs(tmp_path / "tarvex_output")) == 1


def test_rows_are_readable_after_flush_while_the_process_lives(tmp_path):
    out = tmp_path / "out"
    proc = run_python(
        FLUSH
        + """
_tarvex.config(output=%r)
_tarvex.start()
assert lib.varnis_flush(5000) == 0
import sqlite3, glob
db = glob.glob(%r + "/tarvex_*/tarvex.db")[0]
print(sqlite3.connect(db).execute("SELECT COUNT(*) FROM varnis_dump").fetchone()[0])
"""
        % (str(out), str(out)),
        cwd=tmp_path,
    )
    assert proc.stdout.strip() == "1"


@pytest.mark.fork
def test_forked_child_writes_its_own_run_with_its_own_pid(tmp_path):
    out = tmp_path / "out"
    proc = run_python(
        FLUSH
        + """
_tarvex.config(output=%r)
_tarvex.start()            # the parent's pid and tid are cached from here on
pid = os.fork()
if pid == 0:
    _tarvex.stop()
    lib.varnis_flush(5000)
    os._exit(0)
os.waitpid(pid, 0)
_tarvex.stop()
print(os.getpid(), pid)
"""
        % str(out),
        cwd=tmp_path,
    )
    parent, child = map(int, proc.stdout.split())
    runs = {int(d.rsplit("_", 1)[1]): d for d in run_dirs(out)}
    assert set(runs) == {parent, child}
    parent_rows = query(os.path.join(runs[parent], "tarvex.db"),
                        'SELECT "Event Type", "Process Id", "Thread Id" FROM varnis_dump ORDER BY "ID"')
    child_rows = query(os.path.join(runs[child], "tarvex.db"),
                       'SELECT "Event Type", "Process Id", "Thread Id" FROM varnis_dump ORDER BY "ID"')
    assert parent_rows == [("START", parent, parent), ("STOP", parent, parent)]
    assert child_rows == [("STOP", child, child)]


def test_log_record_format_and_filtering(tmp_path):
    out = tmp_path / "out"
    run_python(
        """
        import _tarvex
        _tarvex.config(output=%r, log_level="error")
        for bad in ({"level": "9"}, {"call_stack": "c:1\\nforged line"}):
            try:
                _tarvex.config(**bad)
            except ValueError:
                pass
        _tarvex.start()   # a row, so that the run folder and its log are made
        """
        % str(out),
        cwd=tmp_path,
    )
    lines = log_lines(only_run_dir(out))
    assert len(lines) == 2, lines
    pattern = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z error pid=\d+ tid=\d+ config_manager\.cpp:\d+ .*"
    for line in lines:
        assert re.fullmatch(pattern, line), line
    assert "'level'" in lines[0]
    assert "1\\nforged line" in lines[1]


def test_unwritable_output_is_refused_not_crashed(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(ValueError):
        import _tarvex

        _tarvex.config(output=str(blocker))
