"""What `tarvex sql` and `tarvex export --format parquet` share: the runs the RUN arguments name,
checked one by one and attached together to one DuckDB connection (tarvex.views.job)."""

from __future__ import annotations

import contextlib
from typing import Iterator, List, Sequence

from tarvex.commands.files import skipped
from tarvex.commands.options import CliError
from tarvex.commands.runs import expand_job
from tarvex.views.engines import EngineError, duckdb_module
from tarvex.views.source import RunOpenError, checked_database, printable

__all__ = ["opened_job_connection"]


def _databases(paths: Sequence[str]) -> List[str]:
    """The tarvex.db of each run; one named on the command line that is not a run ends the command,
    one found in a folder of runs is named in one line and left out."""
    found = []
    for given in expand_job(paths):
        try:
            found.append(checked_database(given.path))
        except RunOpenError as exc:
            if not given.in_folder:
                raise CliError(str(exc)) from None
            skipped(str(exc))
    if not found:
        raise CliError("no run could be read in %s" % ", ".join(printable(p) for p in paths))
    return found


@contextlib.contextmanager
def opened_job_connection(paths: Sequence[str], what: str) -> Iterator["object"]:
    """The runs attached to one DuckDB connection (a tarvex.views.job.Job). Without DuckDB (no
    wheel for this Python) the command ends in one line saying ``what`` needs it."""
    try:
        duckdb_module()
    except EngineError:
        raise CliError(
            "%s needs DuckDB (pip install duckdb duckdb-extension-sqlite-scanner; CPython 3.10 or later)" % what
        ) from None
    from tarvex.views.job import Job, job_runs

    try:
        job = Job(job_runs(_databases(paths)))
    except EngineError as exc:
        raise CliError(str(exc)) from None
    except Exception as exc:  # DuckDB failing to attach a file the checks let through
        raise CliError("cannot open the runs: %s" % " ".join(str(exc).split())) from None
    with job:
        yield job
