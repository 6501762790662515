"""`tarvex report RUN... -o report.html`: one self-contained page of memory, calls and watches."""

from __future__ import annotations

from typing import Optional, Sequence

import click

__all__ = ["report"]


@click.command(short_help="Write one HTML page of memory, calls and watched tensors.")
@click.argument("runs", nargs=-1, required=True, metavar="RUN...")
@click.option("-o", "--output", metavar="FILE", required=True, help="The page to write.")
@click.option("--top", default=20, show_default=True, type=click.IntRange(1, 10**6), help="Rows per table.")
@click.option(
    "--after-step",
    metavar="STEP",
    help="Leak candidates are blocks allocated after this step's mark [after the first third of the run].",
)
def report(runs: Sequence[str], output: str, top: int, after_step: Optional[str]) -> None:
    """Write one HTML page for RUN... (run folders, tarvex.db files, or folders of run folders)
    that opens from disk with no network: live memory over time per process, stacked by owner, with
    the peak marked; what was live at the peak; leak candidates and top allocation sites; the calls
    as an icicle of total time per thread; the watched tensors with their dumps.
    """
    from tarvex.commands.files import opened_job, output_file, read_each
    from tarvex.commands.options import CliError
    from tarvex.render.html import ReportError, write_report
    from tarvex.views.report_data import assemble, run_part
    from tarvex.views.source import printable

    with opened_job(runs) as runs_opened:
        done = read_each(
            runs_opened,
            lambda run: run_part(run.given, run.engine, top=top, after_step=after_step, dumps_in=run.folder),
        )
    data = assemble([part for _, part in done])
    try:
        with output_file(output) as f:
            write_report(data, f)
    except ReportError as exc:
        raise CliError(str(exc)) from None
    click.echo(
        "tarvex: wrote %s: %d processes, %d threads with calls, %d watched tensors"
        % (printable(output), len(data["processes"]), len(data["calls"]), len(data["watches"])),
        err=True,
    )
