"""The `tarvex` command: run a program traced, then summarise, export, or look at its memory.

Each command lives in tarvex.commands; this is the group that holds them and the entry point.
"""

from __future__ import annotations

from typing import Optional, Sequence

import click

from tarvex import __version__
from tarvex.commands.dumps import dumps
from tarvex.commands.export import export
from tarvex.commands.memory import memory
from tarvex.commands.report import report
from tarvex.commands.run import run
from tarvex.commands.sql import sql
from tarvex.commands.summary import summary


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
@click.version_option(__version__, prog_name="tarvex")
def cli() -> None:
    """Memory and call tracing for PyTorch programs.

    \b
      tarvex run train.py --epochs 2      trace a program, write a run folder
      tarvex summary RUN                  top functions, owners, tensors, watches
      tarvex export RUN --format chrome   a timeline for Perfetto / chrome://tracing
      tarvex memory RUN                   peak memory, who held it, leak candidates
      tarvex report RUN -o report.html    one page: memory, calls, watched tensors
      tarvex dumps RUN [NAME]             each change of a watched tensor and who made it
      tarvex sql "SELECT ..." RUN...      your own query over many runs (DuckDB)

    RUN is a run folder (tarvex_output/tarvex_<date>-<time>_<pid>), its tarvex.db, or a folder of
    run folders (a job's output: its processes are then also shown side by side).
    """


for _command in (run, summary, export, memory, report, dumps, sql):
    cli.add_command(_command)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the `tarvex` command and of `python -m tarvex`: returns the exit status.

    Every error, a usage error included, is one line on standard error.
    """
    try:
        return cli.main(args=list(argv) if argv is not None else None, prog_name="tarvex", standalone_mode=False) or 0
    except click.UsageError as exc:
        message = " ".join(exc.format_message().split())  # click lays some out over several lines
        hint = " (%s -h shows the options)" % exc.ctx.command_path if exc.ctx is not None else ""
        click.echo("tarvex: error: %s%s" % (message, hint), err=True)
        return exc.exit_code
    except click.ClickException as exc:
        click.echo("tarvex: error: %s" % exc.format_message(), err=True)
        return exc.exit_code
    except click.Abort:  # Ctrl-C, as click's own standalone mode ends it
        click.echo("Aborted!", err=True)
        return 1
