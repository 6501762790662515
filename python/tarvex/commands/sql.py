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
    from tarvex.commands.job import QueryError, on_job

    try:
        on_job(runs, "tarvex sql", lambda job: _answer(job, query, as_csv, as_json, max_rows))
    except QueryError as exc:
        raise CliError(str(exc)) from None


def _answer(job: Any, query: str, as_csv: bool, as_json: bool, max_rows: int) -> None:
    from tarvex.commands.files import standard_output

    cursor = job.con.execute(query)
    if cursor.description is None:
        return  # a statement without rows
    names = [d[0] for d in cursor.description]
    with standard_output() as out:
        if as_csv:
            writer = csv.writer(out, lineterminator="\n")

            def write(rows: List[Any]) -> None:
                if not job.output_started:
                    writer.writerow(names)
                writer.writerows(rows)

            _each_batch(job, cursor, write)
            if not job.output_started:
                writer.writerow(names)
        elif as_json:

            def lines(rows: List[Any]) -> None:
                for row in rows:
                    out.write(json.dumps(dict(zip(names, row)), default=str) + "\n")

            _each_batch(job, cursor, lines)
        else:
            _table(cursor, names, max_rows)


def _each_batch(job: Any, cursor: Any, write: Any) -> None:
    while True:
        rows = cursor.fetchmany(_BATCH)
        if not rows:
            return
        write(rows)
        job.output_started = True


def _table(cursor: Any, names: List[str], max_rows: int) -> None:
    from rich.table import Table

    from tarvex.render.terminal import new_console

    rows = cursor.fetchmany(max_rows)
    more = len(cursor.fetchmany(1)) if len(rows) == max_rows else 0
    table = Table(show_edge=False, pad_edge=False)
    for name in names:
        table.add_column(name, overflow="fold")
    for row in rows:
        table.add_row(*("NULL" if v is None else str(v) for v in row))
    console = new_console()
    console.print(table)
    if more:
        print("(more rows than the %d shown; --max-rows N shows more, --csv or --json all)" % max_rows, file=sys.stderr)
