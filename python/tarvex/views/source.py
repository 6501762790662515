"""Run folders as the views read them: finding the database a RUN names, checking that it is a
tarvex database, and the query engine that reads it.

Every check runs through the standard library's SQLite, whatever the engine, so a bad RUN ends in
the same one-line reason everywhere.
"""

from __future__ import annotations

import contextlib
import os
import sqlite3
import stat
from typing import Any, Iterator, Optional, Tuple

from tarvex.views.engines import ENGINE_ENV, MEMORY_ENV, EngineError, SqliteEngine, engine_name, open_engine

__all__ = [
    "RunOpenError",
    "Run",
    "open_run",
    "checked_database",
    "row_counts",
    "printable",
    "TRACE_COLUMNS",
    "DUMP_COLUMNS",
]

TRACE_COLUMNS = ("FuncInfo", "StartTime(ns)", "EndTime(ns)", "Thread Id", "Process Id")
DUMP_COLUMNS = (
    "ID",
    "Event",
    "Event Type",
    "Name",
    "Timestamp(ns)",
    "Process Id",
    "Thread Id",
    "Device Id",
    "Ptr",
    "Attr",
)


class RunOpenError(Exception):
    """RUN cannot be read as a run folder or a tarvex database; the message is one line."""


def printable(path: str) -> str:
    """A path as text that can be printed anywhere: bytes that are not UTF-8 show as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


class Run:
    """One opened run database (read-only) and the engine that queries it."""

    def __init__(self, given: str, db_path: str, engine: Any) -> None:
        self.given = printable(given)
        self.db_path = db_path
        self.folder = os.path.dirname(db_path)
        self.engine = engine
        #: Found in a folder of runs: when it cannot be read it is left out, named on standard error.
        self.in_folder = False

    def execute(self, sql: str, **params: Any) -> Any:
        """Runs a query with `$name` parameters; read its rows with fetchone/fetchall/fetchmany."""
        return self.engine.execute(sql, params)

    def close(self) -> None:
        self.engine.close()

    @contextlib.contextmanager
    def reading(self) -> Iterator[None]:
        """Turns a failure to read the database (damaged pages, say) into a RunOpenError."""
        try:
            yield
        except self.engine.errors as exc:
            if isinstance(exc, self.engine.out_of_memory):
                raise RunOpenError(
                    "%s: the query engine ran out of the memory it may use (raise %s, or set %s=sqlite)"
                    % (self.given, MEMORY_ENV, ENGINE_ENV)
                ) from None
            raise RunOpenError("%s: cannot be read: %s" % (self.given, _one_line(exc))) from None


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split())


def row_counts(run: Run) -> Tuple[int, int]:
    """Rows of python_trace and varnis_dump (rows are only appended, so the largest row ids count
    them without a scan). SQLite finds those in its index whatever the engine: DuckDB's scanner
    would read every row for them."""
    if run.engine.name != "sqlite":
        try:
            sqlite = SqliteEngine(run.db_path)
            try:
                return _largest_row_ids(sqlite)
            finally:
                sqlite.close()
        except sqlite3.Error:
            pass  # the engine's own error, then, for Run.reading to report
    return _largest_row_ids(run.engine)


def _largest_row_ids(engine: Any) -> Tuple[int, int]:
    t = engine.execute('SELECT COALESCE(MAX(rowid), 0) FROM "python_trace"').fetchone()[0]
    d = engine.execute('SELECT COALESCE(MAX("ID"), 0) FROM "varnis_dump"').fetchone()[0]
    return int(t), int(d)


def _columns(engine: SqliteEngine, table: str) -> Tuple[str, ...]:
    return tuple(row[1] for row in engine.execute('PRAGMA table_info("%s")' % table))


def _database_path(given: str) -> str:
    """The database file that RUN names; only a regular file (reading a FIFO or a device would
    block or never end)."""
    shown = printable(given)
    path = os.path.abspath(given)
    try:
        folder = stat.S_ISDIR(os.stat(path).st_mode)
        if folder:
            path = os.path.join(path, "tarvex.db")
            if not os.path.lexists(path):
                raise RunOpenError("%s: not a run folder (it holds no tarvex.db)" % shown)
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise RunOpenError("%s: no such run folder or database" % shown) from None
    except OSError as exc:
        raise RunOpenError("%s: cannot open: %s" % (shown, exc.strerror or exc)) from None
    if not stat.S_ISREG(mode):
        what = "not a run folder (its tarvex.db" if folder else "not a tarvex database (it"
        raise RunOpenError("%s: %s is not a regular file)" % (shown, what))
    return path


def _unread_log(db: str) -> Optional[str]:
    """Why a database whose tables are in its write-ahead log shows none here (None: not that)."""
    try:
        with open(db, "rb") as f:
            header = f.read(20)
    except OSError:
        return None
    # Bytes 18 and 19 of the header are the write and read versions: 2 for the WAL journal.
    if not header.startswith(b"SQLite format 3\0") or header[18:20] != b"\x02\x02":
        return None
    name = os.path.basename(db)
    try:
        logged = os.path.getsize(db + "-wal") > 0  # opening a WAL database may leave an empty one
    except OSError:
        logged = False
    if not logged:
        return "its tables are still in its write-ahead log %s-wal, which is missing or empty here" % name
    if not os.path.exists(db + "-shm") and not os.access(os.path.dirname(db), os.W_OK):
        return "reading its write-ahead log needs %s-shm made beside it, and the folder is read-only" % name
    return None


def _checked(db: str, shown: str) -> SqliteEngine:
    """The database opened with SQLite, once its two tables are found with their columns."""
    try:
        sqlite = SqliteEngine(db)
    except sqlite3.Error as exc:
        raise RunOpenError("%s: cannot open: %s" % (shown, exc)) from None
    try:
        columns = (_columns(sqlite, "python_trace"), _columns(sqlite, "varnis_dump"))
    except sqlite3.DatabaseError as exc:
        sqlite.close()
        # A WAL-mode database whose log cannot be read here fails as "unable to open" or "readonly".
        why = _unread_log(db)
        if why is None:
            notadb = str(exc) == "file is not a database"
            why = ("not a tarvex database (%s)" if notadb else "cannot be read: %s") % exc
        raise RunOpenError("%s: %s" % (shown, why)) from None
    if columns == (TRACE_COLUMNS, DUMP_COLUMNS):
        return sqlite
    sqlite.close()
    why = _unread_log(db) if not any(columns) else None
    if why is None:
        missing = [t for t, c in zip(("python_trace", "varnis_dump"), columns) if not c]
        why = "not a tarvex database (%s)" % ("no table " + " and ".join(missing) if missing else "unexpected columns")
    raise RunOpenError("%s: %s" % (shown, why))


def checked_database(given: str) -> str:
    """The tarvex.db that RUN names, once SQLite finds its two tables in it (RunOpenError if not)."""
    db = _database_path(given)
    _checked(db, printable(given)).close()
    return db


def open_run(given: str, engine: Optional[str] = None, share: int = 1) -> Run:
    """Opens RUN, a run folder (holding tarvex.db) or a tarvex.db file, read-only, for the query
    engine named (default: $TARVEX_ENGINE, else DuckDB where it is installed, else SQLite). The
    default falls back to SQLite for a file DuckDB does not open (a path that is not UTF-8).
    ``share``: how many runs are read side by side (tarvex.views.engines.duckdb_connection)."""
    shown = printable(given)
    chosen = engine or os.environ.get(ENGINE_ENV)
    try:
        name = engine_name(engine)
    except EngineError as exc:
        raise RunOpenError(str(exc)) from None
    db = _database_path(given)
    if not chosen and name == "duckdb" and not _utf8(db):
        name = "sqlite"  # DuckDB opens only UTF-8 paths
    sqlite = _checked(db, shown)
    if name == "sqlite":
        return Run(given, db, sqlite)
    sqlite.close()
    try:
        return Run(given, db, open_engine(db, name, share))
    except Exception as exc:  # the engine missing, or its own failure to open the file
        raise RunOpenError("%s: cannot open: %s" % (shown, _one_line(exc))) from None


def _utf8(path: str) -> bool:
    try:
        path.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True
