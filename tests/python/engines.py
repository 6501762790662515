"""The two query engines the views run on, opened over a run's tarvex.db as the commands open them:
SQLite itself, and DuckDB with the file attached through its SQLite scanner (loaded from the
installed pip package, never downloaded)."""

import importlib.util

import pytest

from tarvex.views.engines import EngineError, open_engine

ENGINES = ["sqlite", "duckdb"]
HAVE_DUCKDB = all(importlib.util.find_spec(m) for m in ("duckdb", "duckdb_extension_sqlite_scanner"))
needs_duckdb = pytest.mark.skipif(not HAVE_DUCKDB, reason="no DuckDB wheel for this CPython")


def connect(engine, db):
    """The engine ``engine`` open on the database file ``db``; the DuckDB half is skipped where its
    wheels are missing."""
    try:
        return open_engine(str(db), engine)
    except EngineError as exc:
        if engine == "duckdb":
            pytest.skip(str(exc))
        raise
