"""Who a run folder's process was: its row of the "tarvex_process" table that `tarvex run` writes
beside the two tables (parent pid, command line, start time, host and distributed rank), or, for a
run without that table (older runs, or a program traced without `tarvex run`), what its rows and
folder name tell: the process id and nothing more.

Read with the standard library's SQLite: the table is one row, and every engine sees the same.
"""

from __future__ import annotations

import os
import re
import sqlite3
import urllib.parse
from typing import Any, Dict, List, Optional

__all__ = ["PROCESS_TABLE", "PROCESS_COLUMNS", "process_identity", "rank_label"]

PROCESS_TABLE = "tarvex_process"
#: Its columns and their types, as the views expose them (in DuckDB's names).
PROCESS_COLUMNS = (
    ("Process Id", "BIGINT"),
    ("Parent Id", "BIGINT"),
    ("Command", "VARCHAR"),
    ("Start(ns)", "BIGINT"),
    ("Host", "VARCHAR"),
    ("Rank", "BIGINT"),
    ("Local Rank", "BIGINT"),
    ("World Size", "BIGINT"),
    ("Start Method", "VARCHAR"),
)

# tarvex_<YYYYMMDD-hhmmss>_<pid>: the service's name for a run folder.
_FOLDER_PID = re.compile(r"^tarvex_\d{8}-\d{6}_(\d+)$")


def _connect(db_path: str) -> sqlite3.Connection:
    return sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(os.fsencode(db_path)), uri=True)


def table_columns(con: sqlite3.Connection, table: str) -> List[str]:
    return [row[1] for row in con.execute('PRAGMA table_info("%s")' % table)]


def _row_pid(con: sqlite3.Connection) -> Optional[int]:
    for table in ("python_trace", "varnis_dump"):
        row = con.execute('SELECT "Process Id" FROM "%s" WHERE "Process Id" IS NOT NULL LIMIT 1' % table).fetchone()
        if row is not None:
            return int(row[0])
    return None


def _integer(value: Any) -> Optional[int]:
    """A number of the row as an integer; None for what is none (SQLite keeps any type in any
    column, and a value that is not a number says nothing)."""
    try:
        return None if value is None else int(value)
    except (TypeError, ValueError):
        return None


def folder_pid(db_path: str) -> Optional[int]:
    match = _FOLDER_PID.match(os.path.basename(os.path.dirname(os.path.abspath(db_path))))
    return int(match.group(1)) if match else None


def process_identity(db_path: str) -> Dict[str, Any]:
    """The run's process as a dict with a key per PROCESS_COLUMNS name, values as stored (None
    where unknown); the process id from the table, else from the run folder's name, else from the
    first row."""
    out: Dict[str, Any] = {name: None for name, _ in PROCESS_COLUMNS}
    con = _connect(db_path)
    try:
        known = [c for c in table_columns(con, PROCESS_TABLE) if c in out]
        if known:
            row = con.execute(
                "SELECT %s FROM %s LIMIT 1" % (", ".join('"%s"' % c for c in known), PROCESS_TABLE)
            ).fetchone()
            if row is not None:
                out.update(zip(known, row))
        for name, kind in PROCESS_COLUMNS:
            out[name] = _integer(out[name]) if kind == "BIGINT" else out[name] if out[name] is None else str(out[name])
        if out["Process Id"] is None:
            out["Process Id"] = folder_pid(db_path)
        if out["Process Id"] is None:
            out["Process Id"] = _row_pid(con)
    finally:
        con.close()
    return out


def rank_label(identity: Dict[str, Any], hosts: int = 1) -> str:
    """How a process is named beside others: its rank when it has one, else its pid; with the host
    when the processes ran on more than one."""
    if identity.get("Rank") is not None:
        name = "rank %d" % identity["Rank"]
    else:
        name = "pid %s" % identity.get("Process Id")
    if hosts > 1 and identity.get("Host"):
        name = "%s %s" % (identity["Host"], name)
    return name
