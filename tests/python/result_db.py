"""Result databases made by hand with the service's own table definitions, and the tarvex command."""

import os
import re
import shutil
import sqlite3
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA_HANDLER_H = os.path.join(REPO, "csrc", "host_interface", "data_handler.h")

# The call tracer refuses interpreters older than 3.9: tests that need its rows skip there.
needs_call_tracer = pytest.mark.skipif(
    sys.version_info < (3, 9), reason="the call tracer refuses CPython older than 3.9"
)


def _schema(name):
    """The CREATE TABLE text the service uses, read from its header so the two cannot drift."""
    with open(DATA_HANDLER_H, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"%s\s*=\s*(.*?);" % name, text, re.S)
    assert m, name
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1))
    return "".join(p.replace('\\"', '"') for p in parts)


def make_run(folder, trace_rows=(), dump_rows=()):
    """A run folder with tarvex.db holding the given rows.

    trace_rows: (FuncInfo, start_ns, end_ns, tid, pid), times stored as decimal text as the
    service does. dump_rows: (Event, Event Type, Name, ts, pid, tid, Device Id, Ptr, Attr).
    Either may be any iterable: rows are streamed into the file, never gathered in a list.
    """
    os.makedirs(folder, exist_ok=True)
    db = os.path.join(folder, "tarvex.db")
    con = sqlite3.connect(db)
    con.execute(_schema("PYTHON_TRACE_SCHEMA"))
    con.execute(_schema("VARNIS_DUMP_SCHEMA"))
    con.executemany(
        'INSERT INTO "python_trace" VALUES (?, ?, ?, ?, ?)',
        ((f, str(s), str(e), tid, pid) for f, s, e, tid, pid in trace_rows),
    )
    con.executemany(
        'INSERT INTO "varnis_dump" ("Event", "Event Type", "Name", "Timestamp(ns)", "Process Id", '
        '"Thread Id", "Device Id", "Ptr", "Attr") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
        iter(dump_rows),
    )
    con.commit()
    con.close()
    return folder


def wal_copy(dest, with_log=False):
    """A copy of a WAL-mode database whose tables are still only in its write-ahead log: the .db
    file alone (as a copy of a run folder's tarvex.db without its tarvex.db-wal would be), or with
    its log beside it but not the -shm file."""
    live = str(dest) + ".live"
    con = sqlite3.connect(live)
    try:
        con.execute("PRAGMA journal_mode=WAL")
        con.execute(_schema("PYTHON_TRACE_SCHEMA"))
        con.execute(_schema("VARNIS_DUMP_SCHEMA"))
        con.execute('INSERT INTO "python_trace" VALUES (\'f\', \'1\', \'2\', 1, 1)')
        con.commit()
        # Still open: nothing was copied back into the .db yet.
        shutil.copyfile(live, str(dest))
        if with_log:
            shutil.copyfile(live + "-wal", str(dest) + "-wal")
    finally:
        con.close()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(live + suffix):
            os.remove(live + suffix)


def damage_pages(db):
    """Overwrites the start of every page after the schema page, so the tables cannot be read."""
    size = os.path.getsize(db)
    with open(db, "r+b") as f:
        page_size = int.from_bytes(f.read(18)[16:18], "big")
        for page in range(1, size // page_size):
            f.seek(page * page_size)
            f.write(b"\xff" * 64)


def tarvex_cli(*args, cwd=None, env=None, timeout=300, stdin=None, stdout=subprocess.PIPE, preexec_fn=None):
    """Runs the tarvex command (as `python -m tarvex`) and returns the finished process."""
    full_env = dict(os.environ)
    full_env.pop("COLUMNS", None)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-m", "tarvex"] + [a if isinstance(a, bytes) else str(a) for a in args],
        cwd=None if cwd is None else str(cwd),
        env=full_env,
        stdout=stdout,
        stderr=subprocess.PIPE,
        text=True,
        timeout=timeout,
        stdin=stdin if stdin is not None else subprocess.DEVNULL,
        preexec_fn=preexec_fn,
    )


def trace_table(db):
    """(FuncInfo, start, end, tid, pid) rows with integer times, in row order."""
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        return [
            (f, int(s), int(e), tid, pid)
            for f, s, e, tid, pid in con.execute(
                'SELECT "FuncInfo", "StartTime(ns)", "EndTime(ns)", "Thread Id", "Process Id" '
                'FROM "python_trace" ORDER BY rowid'
            )
        ]
    finally:
        con.close()


# The functions `tarvex run` wraps the program in, by their file: runpy's (frozen into CPython from
# 3.11 on, a file of the standard library before) and those of the package's _runner module.
_RUN_WRAPPER = re.compile(r" \((<frozen runpy>|.*/runpy\.py|.*/tarvex/_runner\.py):\d+\)$")


def run_wrapper(func):
    """Whether a FuncInfo names one of the functions `tarvex run` wraps the program in."""
    return func is not None and _RUN_WRAPPER.search(func) is not None


def program_rows(rows):
    """python_trace rows (as trace_table gives them) less those of `tarvex run`'s wrappers."""
    return [r for r in rows if not run_wrapper(r[0])]


def self_times(rows, close):
    """Self time per (pid, tid, FuncInfo) by interval containment: a call's direct callees are the
    calls of its thread inside it with no other call between. Quadratic; for small runs only.
    Open calls (end 0) end at close[pid]; returns without a call (start 0) are left out."""
    calls = []
    for f, s, e, tid, pid in rows:
        if s == 0:
            continue
        calls.append((pid, tid, s, e if e else close[pid], f))
    out = {}
    for i, (pid, tid, s, e, f) in enumerate(calls):
        inside = [
            (cs, ce)
            for j, (cp, ct, cs, ce, _) in enumerate(calls)
            if j != i and cp == pid and ct == tid and s <= cs and ce <= e and (cs, ce) != (s, e)
        ]
        direct = [
            (cs, ce)
            for cs, ce in inside
            if not any(os_ <= cs and ce <= oe and (os_, oe) != (cs, ce) for os_, oe in inside)
        ]
        key = (pid, tid, f)
        out[key] = out.get(key, 0) + (e - s) - sum(ce - cs for cs, ce in direct)
    return out
