"""`tarvex sql "SELECT ..." RUN...`: a query of the user's over the tables of many runs at once."""

from __future__ import annotations

import csv
import json
import sys
from typing import Any, List, Sequence

import click

from tarvex.commands.options import COUNT, CliError

__all__ = ["sql"]

_BATCH = 10000


@click.command(short_help="Run an SQL query over the tables of runs (DuckDB).")
@click.argument("query", metavar="QUERY")
@click.argument("runs", nargs=-1, required=True, metavar="RUN...")
@click.option("--csv", "as_csv", is_flag=True, help="Print every row as CSV, with a header.")
@click.option("--json", "as_json", is_flag=True, help="Print every row as a JSON object, one per line.")
@click.option("--max-rows", default=1000, show_default=True, type=COUNT, help="Rows shown in the table.")
def sql(query: str, runs: Sequence[str], as_csv: bool, as_json: bool, max_rows: int) -> None:
    """Run QUERY (DuckDB's SQL) over RUN... (run folders, tarvex.db files, or folders of runs).

    \b
    The tables of every run are views of the same names, with a first column `run` (the run
    folder's name): python_trace, varnis_dump, and tarvex_process (a row per run: Process Id,
    Parent Id, Command, Start(ns), Host, Rank, Local Rank, World Size, Start Method; NULL where
    not recorded). Column names with spaces or brackets are quoted: "Process Id".

    \b
      tarvex sql 'SELECT run, COUNT(*) FROM python_trace GROUP BY run' tarvex_output
    """
    if as_csv and as_json:
        raise CliError("--csv and --json cannot be used together")
    from tarvex.commands.files import standard_output
    from tarvex.commands.job import opened_job_connection

    with opened_job_connection(runs, "tarvex sql") as job:
        try:
            cursor = job.con.execute(query)
        except job.errors as exc:
            raise CliError(str(exc).strip()) from None
        if cursor.description is None:
            return  # a statement without rows
        names = [d[0] for d in cursor.description]
        with standard_output() as out:
            if as_csv:
                writer = csv.writer(out, lineterminator="\n")
                writer.writerow(names)
                _each_batch(cursor, job.errors, writer.writerows)
            elif as_json:

                def lines(rows: List[Any]) -> None:
                    for row in rows:
                        out.write(json.dumps(dict(zip(names, row)), default=str) + "\n")

                _each_batch(cursor, job.errors, lines)
            else:
                _table(cursor, job.errors, names, max_rows)


def _each_batch(cursor: Any, errors: Any, write: Any) -> None:
    while True:
        try:
            rows = cursor.fetchmany(_BATCH)
        except errors as exc:
            raise CliError(str(exc).strip()) from None
        if not rows:
            return
        write(rows)


def _table(cursor: Any, errors: Any, names: List[str], max_rows: int) -> None:
    from rich.table import Table

    from tarvex.render.terminal import new_console

    try:
        rows = cursor.fetchmany(max_rows)
        more = len(cursor.fetchmany(1)) if len(rows) == max_rows else 0
    except errors as exc:
        raise CliError(str(exc).strip()) from None
    table = Table(show_edge=False, pad_edge=False)
    for name in names:
        table.add_column(name, overflow="fold")
    for row in rows:
        table.add_row(*("NULL" if v is None else str(v) for v in row))
    console = new_console()
    console.print(table)
    if more:
        print("(more rows than the %d shown; --max-rows N shows more, --csv or --json all)" % max_rows, file=sys.stderr)
