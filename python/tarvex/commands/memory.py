"""`tarvex memory RUN...`: the peak of live bytes per process, who held it, top sites, leak candidates."""

from __future__ import annotations

import json
from typing import Optional, Sequence

import click

from tarvex.commands.options import COUNT

__all__ = ["memory"]


@click.command(short_help="Peak memory, who held it, top allocation sites, leak candidates.")
@click.argument("runs", nargs=-1, required=True, metavar="RUN...")
@click.option("--top", default=10, show_default=True, type=COUNT, help="Rows per table.")
@click.option(
    "--after-step",
    metavar="STEP",
    help="Leak candidates are blocks allocated after this step's mark [after the first third of the run].",
)
@click.option("--json", "as_json", is_flag=True, help="Print the numbers as JSON instead (bytes, times in ns).")
def memory(runs: Sequence[str], top: int, after_step: Optional[str], as_json: bool) -> None:
    """For each process of each RUN (a run folder, its tarvex.db, or a folder of run folders): the
    peak of live bytes and when it was reached; what was live at the peak by owner tag, by tensor
    name and by allocating function; the functions that allocated the most; and the blocks still
    live at the end that were allocated late in the run, by function, as leak candidates.
    """
    from tarvex.commands.files import opened, standard_output
    from tarvex.commands.runs import expand_runs
    from tarvex.render.memory_terminal import render_memory
    from tarvex.render.terminal import new_console
    from tarvex.views.memory import memory_view
    from tarvex.views.source import row_counts

    results = []
    with opened(expand_runs(runs)) as runs_opened:
        for run in runs_opened:
            with run.reading():
                result = {"run": run.given}
                result.update(memory_view(run.engine, top=top, after_step=after_step))
                if not result["processes"]:
                    result["empty"] = row_counts(run) == (0, 0)
                results.append(result)
    with standard_output():
        if as_json:
            for r in results:
                r.pop("empty", None)
            click.echo(json.dumps(results if len(results) > 1 else results[0], indent=1))
            return
        render_memory(results, new_console())
