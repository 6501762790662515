"""`tarvex run`: run a script or module traced."""

from __future__ import annotations

from typing import List, Optional, Sequence

import click

from tarvex.commands.options import USAGE_EXIT, CliError

__all__ = ["run"]


@click.command(
    context_settings={"ignore_unknown_options": True, "allow_interspersed_args": False},
    short_help="Run a script or module traced.",
)
@click.option("-o", "--output", metavar="DIR", help="Folder for run folders [./tarvex_output].")
@click.option("--call-stack", metavar="c:N,python:M", help="Call-stack depth attached to each event (0-64 each).")
@click.option("--level", metavar="LIST", help="Event families to record: 0 address/owner reports, 1 watch/dump [0,1].")
@click.option(
    "--log-level", type=click.Choice(["debug", "info", "warn", "error"]), help="Lowest level written to tarvex.log."
)
@click.option("--no-call-tracer", is_flag=True, help="Record events only, not every Python call.")
@click.argument("target", nargs=-1, type=click.UNPROCESSED, metavar="(SCRIPT | -m MODULE) [ARGS]...")
@click.pass_context
def run(
    ctx: click.Context,
    output: Optional[str],
    call_stack: Optional[str],
    level: Optional[str],
    log_level: Optional[str],
    no_call_tracer: bool,
    target: Sequence[str],
) -> None:
    """Run SCRIPT (or -m MODULE) as __main__ with its own arguments, traced.

    Tracing stops and every row is committed when the program ends, also by an exception,
    sys.exit() or Ctrl-C; tarvex then exits with the program's status and says where the
    run folders are (one per process: forked workers write their own).
    """
    from tarvex import _runner

    settings = {
        k: v
        for k, v in (("output", output), ("call_stack", call_stack), ("level", level), ("log_level", log_level))
        if v is not None
    }

    def report(folder: Optional[str], outcome: Optional[int], children: List[str]) -> None:
        for line in _runner.describe_results(folder, outcome, children):
            click.echo(line, err=True)

    try:
        status = _runner.run_target(target, settings, call_tracer=not no_call_tracer, report=report)
    except _runner.SettingsRefused:
        ctx.exit(USAGE_EXIT)  # the service has said which setting and why, in one line
    except _runner.RunTargetError as exc:
        raise CliError(str(exc)) from None
    ctx.exit(status)
