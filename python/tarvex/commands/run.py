"""`tarvex run`: run a script or module traced."""

from __future__ import annotations

from typing import Callable, List, Optional, Sequence

import click

from tarvex._settings import SETTINGS
from tarvex.commands.options import USAGE_EXIT, CliError

__all__ = ["run"]


def _setting_options(command: Callable[..., None]) -> Callable[..., None]:
    """One option per service setting, from the service's own table, so a new setting is offered
    here without a change to this file."""
    for setting in reversed(SETTINGS):
        flag = "--" + setting.key.replace("_", "-")
        names = ("-o", flag) if setting.key == "output" else (flag,)
        command = click.option(
            *names,
            setting.key,
            metavar="VALUE",
            help=f"{setting.meaning[:1].upper()}{setting.meaning[1:]}. Value: {setting.values} [{setting.default}].",
        )(command)
    return command


@click.command(
    context_settings={"ignore_unknown_options": True, "allow_interspersed_args": False},
    short_help="Run a script or module traced.",
)
@_setting_options
@click.option("--no-call-tracer", is_flag=True, help="Record events only, not every Python call.")
@click.option(
    "--no-follow",
    is_flag=True,
    help="Trace forked children only, not Python processes started otherwise (spawn, subprocess, torchrun).",
)
@click.argument("target", nargs=-1, type=click.UNPROCESSED, metavar="(SCRIPT | -m MODULE) [ARGS]...")
@click.pass_context
def run(
    ctx: click.Context, no_call_tracer: bool, no_follow: bool, target: Sequence[str], **given: Optional[str]
) -> None:
    """Run SCRIPT (or -m MODULE) as __main__ with its own arguments, traced.

    Tracing stops and every row is committed when the program ends, also by an exception,
    sys.exit() or Ctrl-C; tarvex then exits with the program's status and says where the
    run folders are (one per process). Every Python process the program starts, by fork,
    multiprocessing spawn or forkserver, subprocess or torchrun, is traced with the same settings
    into a run folder of its own under the same output.
    """
    from tarvex import _runner

    settings = {key: value for key, value in given.items() if value is not None}

    def report(folder: Optional[str], outcome: Optional[int], children: List[str]) -> None:
        for line in _runner.describe_results(folder, outcome, children):
            click.echo(line, err=True)

    try:
        status = _runner.run_target(
            target, settings, call_tracer=not no_call_tracer, report=report, follow=not no_follow
        )
    except _runner.SettingsRefused:
        ctx.exit(USAGE_EXIT)  # the service has said which setting and why, in one line
    except _runner.RunTargetError as exc:
        raise CliError(str(exc)) from None
    ctx.exit(status)
