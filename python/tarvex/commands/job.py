"""What `tarvex sql` and `tarvex export --format parquet` share: the runs the RUN arguments name,
checked one by one and attached together to one DuckDB connection (tarvex.views.job)."""

from __future__ import annotations

import os
from typing import Callable, List, Sequence, Tuple, TypeVar

from tarvex.commands.files import skipped
from tarvex.commands.options import CliError
from tarvex.commands.runs import expand_job
from tarvex.views.engines import EngineError, duckdb_module
from tarvex.views.source import RunOpenError, checked_database, printable

__all__ = ["QueryError", "on_job"]

T = TypeVar("T")


class QueryError(Exception):
    """The user's query is wrong (syntax, names): the engine's message is the whole answer."""


def _databases(paths: Sequence[str]) -> List[Tuple[str, bool]]:
    """The tarvex.db of each run and whether it was found in a folder of runs; one named on the
    command line that is not a run ends the command, one found in a folder is named and left out."""
    found = []
    for given in expand_job(paths):
        try:
            found.append((checked_database(given.path), given.in_folder))
        except RunOpenError as exc:
            if not given.in_folder:
                raise CliError(str(exc)) from None
            skipped(str(exc))
    return found


def _unreadable(db: str) -> str:
    """Why SQLite cannot read the whole database ('' when it can)."""
    import sqlite3
    import urllib.parse

    try:
        con = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(os.fsencode(db)), uri=True)
        try:
            problems = [row[0] for row in con.execute("PRAGMA quick_check")]
        finally:
            con.close()
    except sqlite3.Error as exc:
        return str(exc)
    return "" if problems == ["ok"] else "; ".join(problems[:3])


def on_job(paths: Sequence[str], what: str, work: Callable[..., T]) -> T:
    """``work(job)`` on the runs attached to one DuckDB connection (a tarvex.views.job.Job).

    Without DuckDB (no wheel for this Python) the command ends in one line saying ``what`` needs
    it. When the engine fails on a run's file (damaged pages show only when read), the runs are
    checked: those found in a folder of runs that SQLite cannot read whole are named and left out,
    and the work is done again without them."""
    try:
        duckdb = duckdb_module()
    except EngineError:
        raise CliError(
            "%s needs DuckDB (pip install duckdb duckdb-extension-sqlite-scanner; CPython 3.10 or later)" % what
        ) from None
    from tarvex.views.job import Job, job_runs

    runs = _databases(paths)
    while True:
        if not runs:
            raise CliError("no run could be read in %s" % ", ".join(printable(p) for p in paths))
        job = None
        try:
            with Job(job_runs([db for db, _ in runs])) as job:
                return work(job)
        except EngineError as exc:
            raise CliError(str(exc)) from None
        except duckdb.Error as exc:
            # The SQLite scanner fails on a file with DuckDB's plain Error (or an IOException);
            # every other kind is about the query (syntax, names, conversions, memory).
            if type(exc) is not duckdb.Error and not isinstance(exc, duckdb.IOException):
                raise QueryError(str(exc).strip()) from None
            failed = [(db, why) for db, why in ((db, _unreadable(db)) for db, _ in runs) if why]
            named = {db for db, in_folder in runs if not in_folder}
            # Once output began, doing the work again would repeat it.
            started = job is not None and job.output_started
            if not failed or started or any(db in named for db, _ in failed):
                shown = failed[0] if failed else None
                raise CliError(
                    "%s: cannot be read: %s" % (printable(os.path.dirname(shown[0])), shown[1])
                    if shown
                    else "the query engine failed: %s" % " ".join(str(exc).split())
                ) from None
            for db, why in failed:
                skipped("%s: cannot be read: %s" % (printable(os.path.dirname(db)), why))
            runs = [(db, in_folder) for db, in_folder in runs if db not in {d for d, _ in failed}]
