"""The two query engines the views run on, opened over a run's tarvex.db as the commands open them:
SQLite itself, and DuckDB with the file attached through its SQLite scanner (loaded from the
installed pip package, never downloaded)."""

import pytest

from tarvex.views.engines import EngineError, open_engine

ENGINES = ["sqlite", "duckdb"]


def connect(engine, db):
    """The engine ``engine`` open on the database file ``db``; the DuckDB half is skipped where its
    wheels are missing."""
    try:
        return open_engine(str(db), engine)
    except EngineError as exc:
        if engine == "duckdb":
            pytest.skip(str(exc))
        raise
