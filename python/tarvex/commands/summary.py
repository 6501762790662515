"""`tarvex summary`: top functions, memory peaks, owners, named tensors and watches of runs."""

from __future__ import annotations

from typing import Sequence

import click

from tarvex.commands.files import opened, standard_output
from tarvex.commands.options import COUNT
from tarvex.render.progress import progress_bar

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
    """Summarise each RUN (a run folder or a tarvex.db).

    Per process: the peak of its live memory, when it came and the owner that held the most of it
    (when memory was recorded). Per thread: the functions with the most total (inclusive) and self
    time, with call counts, leaving out the functions `tarvex run` wraps the program in; then
    per owner tag, the time a thread held it (total) and had it innermost (self), summed over the
    process's threads; then owners, named tensors, watched ranges and dumps. Calls open at stop end
    at their process's last recorded time; returns without a recorded call are counted apart.
    """
    from tarvex.views.summary import STEPS, summarize

    with opened(runs) as runs_opened:
        results = []
        count = len(runs_opened)
        # On a terminal, standard error shows which part of which run is being read: the output
        # itself (text or JSON) only ever goes to standard output, once everything is read.
        with progress_bar(count * len(STEPS), "summary", not no_progress, stages=True) as advance:
            for i, r in enumerate(runs_opened):
                done = [0]

                def step(name: str) -> None:
                    if advance is not None:
                        advance(done[0], "%s%s" % ("run %d/%d: " % (i + 1, count) if count > 1 else "", name))
                        done[0] = 1

                with r.reading():
                    results.append(summarize(r, top=top, step=step))
                if advance is not None:
                    advance(done[0])
    with standard_output() as out:
        if as_json:
            from tarvex.render.json_text import write_json

            write_json(results, out)
        else:
            from tarvex.render.terminal import print_summaries

            print_summaries(results, threads)
