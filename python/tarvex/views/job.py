"""Many runs read at once: every run's tarvex.db attached read-only to one DuckDB connection, and
their tables seen as one view each (python_trace, varnis_dump, tarvex_process) with a `run` column,
the run folder's name. DuckDB scans the attached files on all its threads; `tarvex sql` queries
the views and `tarvex export --format parquet` writes them out as a dataset partitioned by host
and process.

A run without a tarvex_process table (older runs) still has a row in that view: its process id
from the folder's name or its rows, the rest NULL.
"""

from __future__ import annotations

import os
from typing import Any, Dict, List, NamedTuple, Sequence, Tuple

from tarvex.views.engines import EngineError, close_connection, duckdb_connection, text_literal
from tarvex.views.process import PROCESS_COLUMNS, PROCESS_TABLE, process_identity
from tarvex.views.source import DUMP_COLUMNS, TRACE_COLUMNS

__all__ = ["JobRun", "Job", "TABLES", "UNKNOWN_HOST"]

#: The views of a job, in the order the dataset is written.
TABLES = ("python_trace", "varnis_dump", PROCESS_TABLE)
#: The host partition of a process whose host was not recorded.
UNKNOWN_HOST = "unknown"

# python_trace keeps times as decimal text; the dataset stores them as integers (TRY_CAST: a damaged
# value becomes NULL instead of failing the whole export).
_TYPED = {"StartTime(ns)": "BIGINT", "EndTime(ns)": "BIGINT"}


class JobRun(NamedTuple):
    """A run of a job: the name its rows carry in the `run` column, its database, its process."""

    name: str
    db_path: str
    identity: Dict[str, Any]


def job_runs(db_paths: Sequence[str]) -> List[JobRun]:
    """The runs with their names: each run folder's name, or its path when two share a name."""
    names = [os.path.basename(os.path.dirname(os.path.abspath(p))) for p in db_paths]
    out = []
    for path, name in zip(db_paths, names):
        if names.count(name) > 1:
            name = os.path.dirname(os.path.abspath(path))
        out.append(JobRun(name, path, process_identity(path)))
    return out


def _quoted(name: str) -> str:
    return '"%s"' % name.replace('"', '""')


class Job:
    """The runs attached to one DuckDB connection as r0, r1, ..., with the union views made."""

    def __init__(self, runs: Sequence[JobRun]) -> None:
        for run in runs:
            try:
                run.db_path.encode("utf-8")
            except UnicodeEncodeError:
                raise EngineError("DuckDB opens only paths that are UTF-8: %r" % run.db_path) from None
        self.runs = list(runs)
        #: Set by a command once it wrote some of its output (it is not done again then).
        self.output_started = False
        self._duckdb, self.con, self._spill = duckdb_connection()
        self.errors: Tuple[type, ...] = (self._duckdb.Error,)
        try:
            for i, run in enumerate(self.runs):
                self.con.execute("ATTACH %s AS r%d (TYPE sqlite, READ_ONLY)" % (text_literal(run.db_path), i))
            for table in TABLES:
                self.con.execute("CREATE VIEW %s AS %s" % (table, self.select(table)))
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        close_connection(self.con, self._spill)
        self.con = None

    def __enter__(self) -> "Job":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    @staticmethod
    def _process_row(run: JobRun) -> str:
        """The run's tarvex_process row: from its table when it has one, else what is known."""
        values = []
        for name, kind in PROCESS_COLUMNS:
            value = run.identity.get(name)
            if value is None:
                values.append("CAST(NULL AS %s)" % kind)
            elif kind == "BIGINT":
                values.append("CAST(%d AS BIGINT)" % value)
            else:
                values.append(text_literal(str(value)))
        return "SELECT %s AS run, %s" % (
            text_literal(run.name),
            ", ".join("%s AS %s" % (v, _quoted(name)) for v, (name, _) in zip(values, PROCESS_COLUMNS)),
        )

    def select(self, table: str, typed: bool = False, partitions: bool = False) -> str:
        """One table of every run, a `run` column first; ``typed`` stores python_trace's times as
        integers, ``partitions`` adds the `host` and `pid` columns a dataset is split by."""
        parts = []
        for i, run in enumerate(self.runs):
            host = run.identity.get("Host") or UNKNOWN_HOST
            own_pid = run.identity.get("Process Id")
            if table == PROCESS_TABLE:
                select = self._process_row(run)
            else:
                columns = TRACE_COLUMNS if table == "python_trace" else DUMP_COLUMNS
                shown = [_typed(c) if typed else _quoted(c) for c in columns]
                select = "SELECT %s AS run, %s FROM r%d.%s" % (text_literal(run.name), ", ".join(shown), i, table)
            if partitions:
                pid = "CAST(%d AS BIGINT)" % own_pid if own_pid is not None else "CAST(NULL AS BIGINT)"
                # The host is the partition's (host=...): a column of the same name in the files
                # would clash with it where names are compared without case, as DuckDB does.
                kept = 'EXCLUDE ("Host")' if table == PROCESS_TABLE else ""
                select = 'SELECT * %s, %s AS host, COALESCE("Process Id", %s) AS pid FROM (%s) AS t%d' % (
                    kept,
                    text_literal(host),
                    pid,
                    select,
                    i,
                )
            parts.append(select)
        return "\nUNION ALL\n".join(parts)

    def write_parquet(self, folder: str) -> Dict[str, int]:
        """Every table as a Parquet dataset under ``folder``/<table>/host=<host>/pid=<pid>/, zstd
        compressed; returns the rows written per table."""
        # Rows need not keep their order across files: the writer then runs on every thread.
        self.con.execute("SET preserve_insertion_order = false")
        written = {}
        for table in TABLES:
            target = os.path.join(folder, table)
            cursor = self.con.execute(
                "COPY (%s) TO %s (FORMAT parquet, COMPRESSION zstd, PARTITION_BY (host, pid))"
                % (self.select(table, typed=True, partitions=True), text_literal(target))
            )
            written[table] = int(cursor.fetchone()[0])
        return written


def _typed(column: str) -> str:
    if column not in _TYPED:
        return _quoted(column)
    return "TRY_CAST(%s AS %s) AS %s" % (_quoted(column), _TYPED[column], _quoted(column))


