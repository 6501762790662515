"""`tarvex memory RUN...`: the peak of live bytes per process, who held it, top sites, leak candidates."""

from __future__ import annotations

import json
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple

import click

from tarvex.commands.options import COUNT
from tarvex.views.source import Run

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
    live at the end that were allocated late in the run, by function, as leak candidates. Over a
    folder of run folders (a job), the peak of each rank side by side and the memory outlier.
    """
    from tarvex.commands.files import opened_job, read_each, standard_output
    from tarvex.render.memory_terminal import render_memory
    from tarvex.render.terminal import new_console
    from tarvex.views.memory import memory_view
    from tarvex.views.source import row_counts

    def work(run: Run) -> Dict[str, Any]:
        result: Dict[str, Any] = {"run": run.given}
        result.update(memory_view(run.engine, top=top, after_step=after_step))
        if not result["processes"]:
            result["empty"] = row_counts(run) == (0, 0)
        return result

    with opened_job(runs) as runs_opened:
        done = read_each(runs_opened, work)
        ranks = side_by_side(done, top) if any(r.in_folder for r in runs_opened) else None
    results = [r for _, r in done]
    with standard_output():
        if as_json:
            for r in results:
                r.pop("empty", None)
            whole: Any = results if len(results) > 1 else results[0]
            if ranks is not None:
                whole = {"runs": results, "across_ranks": ranks}
            click.echo(json.dumps(whole, indent=1))
            return
        console = new_console()
        render_memory(results, console)
        if ranks is not None:
            from tarvex.render.ranks_terminal import print_ranks

            console.print()
            print_ranks(ranks, console, with_time=False)


def side_by_side(done: List[Tuple[Run, Dict[str, Any]]], top: int) -> Dict[str, Any]:
    """The processes of the runs as ranks side by side: their memory peaks."""
    from tarvex.views.process import process_identity
    from tarvex.views.ranks import Rank, across_ranks

    ranks = []
    for run, result in done:
        identity = process_identity(run.db_path)
        for proc in result["processes"]:
            rank = Rank(os.path.basename(run.folder), proc["pid"], identity)
            rank.peak_bytes = proc["peak_bytes"]
            ranks.append(rank)
    return across_ranks(ranks, top)
