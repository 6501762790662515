"""`tarvex summary`: top functions, memory peaks, owners, named tensors and watches of runs."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Dict, List, Sequence, Tuple

import click

from tarvex.commands.files import opened_job, read_each, standard_output
from tarvex.commands.options import COUNT
from tarvex.render.progress import progress_bar
from tarvex.views.source import Run

if TYPE_CHECKING:
    from tarvex.views.summary import FunctionTimes

__all__ = ["summary"]


@click.command(short_help="Top functions, memory peaks, owners, named tensors and watches of runs.")
@click.argument("runs", nargs=-1, required=True, metavar="RUN...")
@click.option("--top", default=10, show_default=True, type=COUNT, help="Rows per table.")
@click.option("--threads", default=8, show_default=True, type=COUNT, help="Threads shown per process.")
@click.option(
    "--json", "as_json", is_flag=True, help="Print the numbers as JSON instead (times in ns, sizes in bytes)."
)
@click.option("--no-progress", is_flag=True, help="No progress bar (there is none off a terminal).")
def summary(runs: Sequence[str], top: int, threads: int, as_json: bool, no_progress: bool) -> None:
    """Summarise each RUN (a run folder, a tarvex.db, or a folder of run folders).

    Per process: the peak of its live memory, when it came and the owner that held the most of it
    (when memory was recorded). Per thread: the functions with the most total (inclusive) and self
    time, with call counts, leaving out the functions `tarvex run` wraps the program in; then
    per owner tag, the time a thread held it (total) and had it innermost (self), summed over the
    process's threads; then owners, named tensors, watched ranges and dumps. Calls open at stop end
    at their process's last recorded time; returns without a recorded call are counted apart.

    Over a folder of run folders (a job), the processes side by side: per rank (per process when
    no rank was recorded) its calls, time and memory peak, the straggler and the memory outlier
    with their reasons, and the time per function on each rank.
    """
    from tarvex.views.summary import STEPS, summarize

    with opened_job(runs) as runs_opened:
        count = len(runs_opened)
        functions: Dict[str, FunctionTimes] = {}
        # On a terminal, standard error shows which part of which run is being read: the output
        # itself (text or JSON) only ever goes to standard output, once everything is read.
        with progress_bar(count * len(STEPS), "summary", not no_progress, stages=True) as advance:

            def work(r: Run) -> Dict[str, Any]:
                i = runs_opened.index(r)
                done = [0]

                def step(name: str) -> None:
                    if advance is not None:
                        advance(done[0], "%s%s" % ("run %d/%d: " % (i + 1, count) if count > 1 else "", name))
                        done[0] = 1

                result = summarize(r, top=top, step=step, functions=functions.setdefault(r.db_path, {}))
                if advance is not None:
                    advance(done[0])
                return result

            summaries = read_each(runs_opened, work)
        ranks = side_by_side(summaries, functions, top) if any(r.in_folder for r in runs_opened) else None
    results = [s for _, s in summaries]
    with standard_output() as out:
        if as_json:
            from tarvex.render.json_text import write_json

            write_json(results if ranks is None else {"runs": results, "across_ranks": ranks}, out)
        else:
            from tarvex.render.terminal import print_summaries

            print_summaries(results, threads, ranks)


def side_by_side(summaries: List[Tuple[Run, Dict[str, Any]]], functions: Dict[str, Any], top: int) -> Dict[str, Any]:
    """The processes of the runs as ranks side by side: their time, calls and memory peak."""
    from tarvex.views.process import process_identity
    from tarvex.views.ranks import Rank, across_ranks

    ranks = []
    for run, summary in summaries:
        identity = process_identity(run.db_path)
        peaks = {m["pid"]: m["peak_bytes"] for m in summary["memory"]}
        for proc in summary["processes"]:
            rank = Rank(os.path.basename(run.folder), proc["pid"], identity)
            rank.calls = proc["calls"]
            spans = [(t["first_ns"], t["last_ns"]) for t in proc["threads"] if t["calls"]]
            if spans:
                rank.time_ns = max(last for _, last in spans) - min(first for first, _ in spans)
            rank.peak_bytes = peaks.get(proc["pid"])
            rank.functions = functions[run.db_path].get(proc["pid"], {})
            ranks.append(rank)
    return across_ranks(ranks, top)
