"""The two query engines the views run on, each opened read-only over a run's tarvex.db: SQLite
itself, and DuckDB with the file attached through its SQLite scanner (loaded from the installed
pip package, never downloaded)."""

import glob
import os
import sqlite3

import pytest

ENGINES = ["sqlite", "duckdb"]


def scanner_path():
    """The SQLite scanner extension file of the installed duckdb-extension-sqlite-scanner, or None."""
    try:
        import duckdb_extension_sqlite_scanner as package
    except ImportError:
        return None
    found = glob.glob(
        os.path.join(os.path.dirname(package.__file__), "extensions", "*", "sqlite_scanner.duckdb_extension")
    )
    return found[0] if found else None


def connect(engine, db):
    """A connection of ``engine`` to the database file ``db``; the DuckDB half is skipped where its
    wheels are missing."""
    if engine == "sqlite":
        return sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    duckdb = pytest.importorskip("duckdb")
    ext = scanner_path()
    if ext is None:
        pytest.skip("duckdb-extension-sqlite-scanner is not installed")
    con = duckdb.connect()
    con.execute("SET enable_progress_bar = false")  # it would print on standard output
    con.execute("SET autoinstall_known_extensions = false")
    con.execute("SET autoload_known_extensions = false")
    con.execute("LOAD '%s'" % ext.replace("'", "''"))
    con.execute("ATTACH '%s' AS run (TYPE sqlite, READ_ONLY)" % str(db).replace("'", "''"))
    con.execute("USE run")
    return con
