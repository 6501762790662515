"""`tarvex run`: run a script or module traced."""

from __future__ import annotations

from typing import Callable, List, Optional, Sequence, Tuple, Union

import click

from tarvex._settings import SETTINGS
from tarvex.commands.options import USAGE_EXIT, CliError

__all__ = ["run"]

# Settings whose values are lists: the option may be given more than once.
REPEATABLE = ("steps", "include", "exclude")
# Where `tarvex run` differs from the service's defaults: a whole program's imports are mostly not
# its own work (`import torch` alone is millions of calls).
RUN_DEFAULTS = {"skip_imports": "on"}


def _setting_options(command: Callable[..., None]) -> Callable[..., None]:
    """One option per service setting, from the service's own table, so a new setting is offered
    here without a change to this file."""
    for setting in reversed(SETTINGS):
        flag = "--" + setting.key.replace("_", "-")
        names = ("-o", flag) if setting.key == "output" else (flag,)
        repeatable = setting.key in REPEATABLE
        more = " Repeatable." if repeatable else ""
        command = click.option(
            *names,
            setting.key,
            metavar="VALUE",
            multiple=repeatable,
            help=f"{setting.meaning[:1].upper()}{setting.meaning[1:]}. Value: {setting.values} "
            f"[{RUN_DEFAULTS.get(setting.key, setting.default)}].{more}",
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
@click.option(
    "--keep-imports", is_flag=True, help="Record the calls made inside imports too (left out by default)."
)
@click.option(
    "--step-on",
    type=click.Choice(["optimizer", "call"]),
    default="optimizer",
    show_default=True,
    help="What ends a step: every optimizer.step() until the program calls tarvex.step() itself, or "
    "only tarvex.step().",
)
@click.argument("target", nargs=-1, type=click.UNPROCESSED, metavar="(SCRIPT | -m MODULE) [ARGS]...")
@click.pass_context
def run(
    ctx: click.Context,
    no_call_tracer: bool,
    no_follow: bool,
    keep_imports: bool,
    step_on: str,
    target: Sequence[str],
    **given: Union[None, str, Tuple[str, ...]],
) -> None:
    """Run SCRIPT (or -m MODULE) as __main__ with its own arguments, traced.

    Tracing stops and every row is committed when the program ends, also by an exception,
    sys.exit() or Ctrl-C; tarvex then exits with the program's status and says where the
    run folders are (one per process). Every Python process the program starts, by fork,
    multiprocessing spawn or forkserver, subprocess or torchrun, is traced with the same settings
    into a run folder of its own under the same output.

    Calls made inside imports are left out unless --keep-imports is given. --steps A:B records
    calls only in steps A to B (steps end at each optimizer.step(), see --step-on); memory and the
    other events are recorded for the whole run.
    """
    from tarvex import _runner

    settings = {key: ",".join(value) if isinstance(value, tuple) else value for key, value in given.items()}
    settings = {key: value for key, value in settings.items() if value}
    if keep_imports:
        settings["skip_imports"] = "off"
    for key, value in RUN_DEFAULTS.items():
        settings.setdefault(key, value)

    def report(folder: Optional[str], outcome: Optional[int], children: List[str]) -> None:
        for line in _runner.describe_results(folder, outcome, children):
            click.echo(line, err=True)

    try:
        status = _runner.run_target(
            target,
            settings,
            call_tracer=not no_call_tracer,
            report=report,
            follow=not no_follow,
            mark_optimizer_steps=step_on == "optimizer",
        )
    except _runner.SettingsRefused:
        ctx.exit(USAGE_EXIT)  # the service has said which setting and why, in one line
    except _runner.RunTargetError as exc:
        raise CliError(str(exc)) from None
    ctx.exit(status)
