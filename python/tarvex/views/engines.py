"""The query engines the views run on: DuckDB (the default where it is installed, reading the run's
SQLite file through its scanner) and SQLite (the standard library's, always there).

Both offer the views one small interface: `execute(sql, params)` with named parameters written
`$name` (or `?` with a sequence of values), whose result is read with `fetchone`, `fetchall` or
`fetchmany(n)` (streamed, so a large table is never held whole), and `close()`. The views' SQL
means the same on both.
"""

from __future__ import annotations

import importlib.metadata
import importlib.util
import os
import shutil
import sqlite3
import tempfile
import urllib.parse
from typing import Any, Iterator, Mapping, Optional, Sequence, Tuple, Type, Union

__all__ = [
    "ENGINE_ENV",
    "ENGINES",
    "MEMORY_ENV",
    "EngineError",
    "default_engine",
    "close_connection",
    "duckdb_connection",
    "duckdb_memory_limit",
    "text_literal",
    "engine_name",
    "open_engine",
    "runs_side_by_side",
]

#: Chooses the engine when the caller does not (tests run the views on each).
ENGINE_ENV = "TARVEX_ENGINE"
ENGINES = ("sqlite", "duckdb")
#: The memory DuckDB may hold before it spills to its temporary folder, in DuckDB's notation
#: ("2GB", "512MiB"); the default is set from the machine's memory (duckdb_memory_limit).
MEMORY_ENV = "TARVEX_DUCKDB_MEMORY"

GIB = 1 << 30

# Named ($name) or, for the views written with them, positional (?) parameters.
Params = Optional[Union[Mapping[str, Any], Sequence[Any]]]


def _bound(params: Params) -> Any:
    return list(params) if isinstance(params, (list, tuple)) else dict(params or {})


class EngineError(Exception):
    """The engine asked for cannot be used here; the message is one line."""


class SqliteEngine:
    name = "sqlite"
    # Where the views keep their working tables: the connection's own temporary schema.
    scratch = "temp"
    errors: Tuple[Type[BaseException], ...] = (sqlite3.Error,)
    # Errors of a query that needed more memory than the engine may use: none, SQLite spills sorts.
    out_of_memory: Tuple[Type[BaseException], ...] = ()

    def __init__(self, db_path: str) -> None:
        # Runs read side by side are each read on a thread of their own (one at a time per run).
        self._con = sqlite3.connect(
            "file:%s?mode=ro" % urllib.parse.quote(os.fsencode(db_path)), uri=True, check_same_thread=False
        )
        # The views' window functions sort the whole call table: let the sorter use helper threads
        # and sort larger runs in memory before it merges them from temporary files (the page cache
        # of a connection is also what bounds its sorter's memory).
        self._con.execute("PRAGMA threads = %d" % min(_cpus(), SQLITE_THREADS))
        try:
            self._con.execute("PRAGMA cache_size = -%d" % (SQLITE_CACHE >> 10))
        except sqlite3.DatabaseError:
            pass  # it reads the schema: a file that is not one is reported where its tables are looked up

    def execute(self, sql: str, params: Params = None) -> Any:
        return self._con.execute(sql, _bound(params))

    def close(self) -> None:
        self._con.close()


# The sorter's helper threads and the page cache of an SQLite connection, in bytes: each helper
# sorts up to a cache's worth in memory, so together they bound what a sort holds (about 200 MiB
# for the report of 10 million calls, against 40 MiB with none, for a sixth less time).
SQLITE_THREADS = 4
SQLITE_CACHE = 16 << 20


def _cpus() -> int:
    """The processors this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _machine_memory() -> Optional[int]:
    """Bytes of memory this process may use: the machine's, or its control group's limit when lower
    (a container's memory is often far below the machine's)."""
    sizes = []
    try:
        sizes.append(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES"))
    except (AttributeError, ValueError, OSError):
        pass
    for path in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        try:
            with open(path) as f:
                sizes.append(int(f.read().strip()))
        except (OSError, ValueError):  # absent, or "max"
            pass
    sizes = [n for n in sizes if n > 0]
    return min(sizes) if sizes else None


def duckdb_memory_limit(share: int = 1) -> str:
    """The memory limit DuckDB runs with: $TARVEX_DUCKDB_MEMORY, else a quarter of the memory this
    process may use, at least 1 GiB and at most 2 GiB, divided among the ``share`` connections that
    read runs side by side. The views need about 1 GiB for a run of 10 million calls and spill what
    does not fit; more makes them only slightly faster."""
    given = os.environ.get(MEMORY_ENV, "").strip()
    if given:
        return given
    memory = _machine_memory()
    limit = 2 * GIB if memory is None else min(2 * GIB, max(GIB, memory // 4))
    return "%dMiB" % (limit // share >> 20)


#: Runs read at once at most (each on its own connection, sharing the processors and memory).
SIDE_BY_SIDE = 4


def runs_side_by_side(runs: int) -> int:
    """How many of ``runs`` runs the views read at once: up to SIDE_BY_SIDE, never more than the
    processors, and one at a time when $TARVEX_DUCKDB_MEMORY sets the memory (it is then each
    connection's whole limit)."""
    if os.environ.get(MEMORY_ENV, "").strip():
        return 1
    return max(1, min(runs, SIDE_BY_SIDE, _cpus()))


def _duckdb_installed() -> bool:
    """Whether DuckDB and its scanner of the same version are installed (without importing DuckDB)."""
    try:
        version = importlib.metadata.version("duckdb")
        scanner = importlib.metadata.version("duckdb-extension-sqlite-scanner")
    except importlib.metadata.PackageNotFoundError:
        return False
    return version == scanner and importlib.util.find_spec("duckdb") is not None


def _sqlite_scanner(version: str) -> str:
    """The SQLite scanner extension shipped by the pip package of the same version as duckdb."""
    module = importlib.util.find_spec("duckdb_extension_sqlite_scanner")
    if module is None or module.origin is None:
        raise EngineError("the duckdb engine needs the package duckdb-extension-sqlite-scanner==%s" % version)
    path = os.path.join(os.path.dirname(module.origin), "extensions", "v" + version, "sqlite_scanner.duckdb_extension")
    if not os.path.isfile(path):
        raise EngineError(
            "the installed duckdb-extension-sqlite-scanner is not for duckdb %s (install the same version)" % version
        )
    return path


def text_literal(text: str) -> str:
    return "'%s'" % text.replace("'", "''")


class _DuckdbRows:
    """A DuckDB result read as an SQLite cursor is: fetched in parts, or iterated row by row."""

    def __init__(self, cursor: Any) -> None:
        self._cursor = cursor

    @property
    def description(self) -> Any:
        return self._cursor.description

    def fetchone(self) -> Any:
        return self._cursor.fetchone()

    def fetchall(self) -> Any:
        return self._cursor.fetchall()

    def fetchmany(self, size: int) -> Any:
        return self._cursor.fetchmany(size)

    def __iter__(self) -> Iterator[Any]:
        while True:
            rows = self._cursor.fetchmany(1000)
            if not rows:
                return
            yield from rows


def duckdb_module() -> Any:
    """The duckdb module, or EngineError saying which packages are missing."""
    try:
        import duckdb
    except ImportError:
        raise EngineError("the duckdb engine needs the packages duckdb and duckdb-extension-sqlite-scanner") from None
    return duckdb


def duckdb_connection(share: int = 1) -> Tuple[Any, Any, str]:
    """(the duckdb module, an in-memory connection with the SQLite scanner loaded, its spill folder).
    With ``share`` connections at work side by side, each takes that share of the processors and of
    the default memory limit (runs_side_by_side never shares a limit set in $TARVEX_DUCKDB_MEMORY).

    The extension is loaded from the installed pip package, never downloaded: automatic install
    and load are off. The connection holds at most duckdb_memory_limit() in memory, runs on as
    many threads as the process has processors, and spills the rest to a folder of its own that
    close_connection removes."""
    duckdb = duckdb_module()
    scanner = _sqlite_scanner(duckdb.__version__)
    limit = duckdb_memory_limit(share)
    spill = tempfile.mkdtemp(prefix="tarvex-duckdb-")
    con = None
    try:
        try:
            con = duckdb.connect(
                ":memory:",
                config={
                    "autoinstall_known_extensions": False,
                    "autoload_known_extensions": False,
                    "temp_directory": spill,
                    "memory_limit": limit,
                    "threads": max(1, _cpus() // share),
                },
            )
        except duckdb.Error as exc:
            if not os.environ.get(MEMORY_ENV, "").strip():
                raise
            raise EngineError("%s=%s is not a memory size DuckDB takes (%s)" % (MEMORY_ENV, limit, exc)) from None
        con.execute("LOAD %s" % text_literal(scanner))
        con.execute("SET enable_progress_bar = false")  # it would draw on standard output
    except BaseException:
        close_connection(con, spill)
        raise
    return duckdb, con, spill


def close_connection(con: Any, spill: Optional[str]) -> None:
    if con is not None:
        con.close()
    if spill is not None:
        shutil.rmtree(spill, ignore_errors=True)


class DuckdbEngine:
    """DuckDB reading the run's SQLite file through its scanner extension, attached read-only, on a
    connection made by duckdb_connection()."""

    name = "duckdb"
    # Where the views keep their working tables: the in-memory database, which every cursor of the
    # connection sees (a TEMP table would be seen by the cursor that made it only).
    scratch = "memory.main"

    def __init__(self, db_path: str, share: int = 1) -> None:
        try:
            db_path.encode("utf-8")
        except UnicodeEncodeError:
            raise EngineError("the duckdb engine opens only paths that are UTF-8") from None
        self._con, self._spill = None, None
        duckdb, self._con, self._spill = duckdb_connection(share)
        self.errors: Tuple[Type[BaseException], ...] = (duckdb.Error,)
        self.out_of_memory: Tuple[Type[BaseException], ...] = (duckdb.OutOfMemoryException,)
        try:
            self._con.execute("ATTACH %s AS run (TYPE sqlite, READ_ONLY)" % text_literal(db_path))
        except BaseException:
            self.close()
            raise

    def execute(self, sql: str, params: Params = None) -> Any:
        # A cursor per query, so that results can be read side by side; the attached run is the
        # default schema of each.
        cursor = self._con.cursor()
        cursor.execute("USE run")
        cursor.execute("SET enable_progress_bar = false")  # it would draw on standard output
        cursor.execute(sql, _bound(params))
        return _DuckdbRows(cursor)

    def close(self) -> None:
        close_connection(self._con, self._spill)


def default_engine() -> str:
    """DuckDB where it is installed, else SQLite."""
    return "duckdb" if _duckdb_installed() else "sqlite"


def engine_name(name: Optional[str] = None) -> str:
    """The engine to use: `name`, else the one $TARVEX_ENGINE names, else the default."""
    name = name or os.environ.get(ENGINE_ENV) or default_engine()
    if name not in ENGINES:
        raise EngineError("unknown query engine %r (%s: %s)" % (name, ENGINE_ENV, " or ".join(ENGINES)))
    return name


def open_engine(db_path: str, name: str, share: int = 1) -> Any:
    """The engine `name` reading `db_path` (``share``: see duckdb_connection). Raises EngineError
    when it is not installed, and the engine's own error when the file cannot be opened."""
    return SqliteEngine(db_path) if name == "sqlite" else DuckdbEngine(db_path, share)
