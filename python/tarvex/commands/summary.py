"""`tarvex summary`: top functions, owners, named tensors and watches of runs."""

from __future__ import annotations

from typing import Sequence

import click

from tarvex.commands.files import opened, standard_output
from tarvex.commands.options import COUNT

__all__ = ["summary"]


@click.command(short_help="Top functions, owners, named tensors and watches of runs.")
@click.argument("runs", nargs=-1, required=True, metavar="RUN...")
@click.option("--top", default=10, show_default=True, type=COUNT, help="Rows per table.")
@click.option("--threads", default=8, show_default=True, type=COUNT, help="Threads shown per process.")
@click.option("--json", "as_json", is_flag=True, help="Print the numbers as JSON instead (times in ns).")
def summary(runs: Sequence[str], top: int, threads: int, as_json: bool) -> None:
    """Summarise each RUN (a run folder or a tarvex.db).

    Per process and thread: the functions with the most total (inclusive) and self time, with
    call counts; then owners, named tensors, watched ranges and dumps. Calls open at stop end
    at their process's last recorded time; returns without a recorded call are counted apart.
    """
    from tarvex.views.summary import summarize

    with opened(runs) as runs_opened:
        results = []
        for r in runs_opened:
            with r.reading():
                results.append(summarize(r, top=top))
    with standard_output() as out:
        if as_json:
            from tarvex.render.json_text import write_json

            write_json(results, out)
        else:
            from tarvex.render.terminal import print_summaries

            print_summaries(results, threads)
