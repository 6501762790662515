"""The `tarvex` command: run a program traced, summarise a run, export it for Perfetto or as CSV."""

from __future__ import annotations

import contextlib
import errno
import json
import math
import os
import sys
from typing import IO, Any, Iterator, List, Optional, Sequence

import click

from tarvex import __version__

# What a bad RUN or bad input ends with: one line on standard error, this exit status.
USAGE_EXIT = 2


class CliError(click.ClickException):
    exit_code = USAGE_EXIT


class _Seconds(click.ParamType):
    """Seconds after the first recorded event: a finite number, small enough for ns arithmetic."""

    name = "seconds"

    def convert(self, value: Any, param: Optional[click.Parameter], ctx: Optional[click.Context]) -> float:
        try:
            seconds = float(value)
        except ValueError:
            self.fail("%r is not a number" % value, param, ctx)
        if not (math.isfinite(seconds) and 0 <= seconds <= 1e9):
            self.fail("%s is not a number of seconds from 0 to 1e9" % value, param, ctx)
        return seconds


# Rows and threads shown: any count a person could ask for, and SQLite's integers hold it.
_COUNT = click.IntRange(1, 10**9)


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

    RUN is a run folder (tarvex_output/tarvex_<date>-<time>_<pid>) or its tarvex.db.
    """


@cli.command(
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


@contextlib.contextmanager
def _opened(paths: Sequence[str]) -> Iterator[List[Any]]:
    """The runs, open for reading; a run that cannot be opened or read ends the command in one line."""
    from tarvex._results import RunOpenError, open_run

    runs = []
    try:
        for p in paths:
            runs.append(open_run(p))
        yield runs
    except RunOpenError as exc:
        raise CliError(str(exc)) from None
    finally:
        for r in runs:
            r.close()


@contextlib.contextmanager
def _standard_output() -> Iterator[IO[str]]:
    """Standard output, flushed at the end; a write that fails ends the command with one line."""
    try:
        yield sys.stdout
        sys.stdout.flush()
    except OSError as exc:
        # What is still buffered can never be written: let the interpreter's own flush at exit
        # write it to /dev/null instead of failing again.
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
        if exc.errno == errno.EPIPE:  # the reader went away (`tarvex summary RUN | head`)
            raise click.exceptions.Exit(1) from None
        raise CliError("cannot write to standard output: %s" % (exc.strerror or exc)) from None


def _console() -> Any:
    from rich.console import Console

    if sys.stdout.isatty():
        return Console()
    # Piped: plain text, wide enough that function names stay on one line.
    return Console(width=int(os.environ.get("COLUMNS", "160")), no_color=True, highlight=False)


@cli.command(short_help="Top functions, owners, named tensors and watches of runs.")
@click.argument("runs", nargs=-1, required=True, metavar="RUN...")
@click.option("--top", default=10, show_default=True, type=_COUNT, help="Rows per table.")
@click.option("--threads", default=8, show_default=True, type=_COUNT, help="Threads shown per process.")
@click.option("--json", "as_json", is_flag=True, help="Print the numbers as JSON instead (times in ns).")
def summary(runs: Sequence[str], top: int, threads: int, as_json: bool) -> None:
    """Summarise each RUN (a run folder or a tarvex.db).

    Per process and thread: the functions with the most total (inclusive) and self time, with
    call counts; then owners, named tensors, watched ranges and dumps. Calls open at stop end
    at their process's last recorded time; returns without a recorded call are counted apart.
    """
    from tarvex._summary import render, summarize

    with _opened(runs) as opened:
        results = []
        for r in opened:
            with r.reading():
                results.append(summarize(r, top=top))
    with _standard_output():
        if as_json:
            click.echo(json.dumps(results if len(results) > 1 else results[0], indent=1))
            return
        console = _console()
        for i, result in enumerate(results):
            if i:
                console.print()
            render(result, console, threads)


@contextlib.contextmanager
def _progress(total: int, label: str, enabled: bool) -> Iterator[Any]:
    if not enabled or not sys.stderr.isatty():
        yield None
        return
    from rich.console import Console
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn

    with Progress(
        TextColumn("{task.description}"),
        BarColumn(),
        MofNCompleteColumn(),
        TimeRemainingColumn(),
        console=Console(stderr=True),
        transient=True,
    ) as bar:
        task = bar.add_task(label, total=total)
        yield lambda n: bar.advance(task, n)


@contextlib.contextmanager
def _output_file(path: str) -> Iterator[IO[str]]:
    """The file to write (standard output for '-'). When writing fails, one line says so, and a
    file this command made is removed rather than left half written."""
    from tarvex._results import printable

    if path == "-":
        with _standard_output() as out:
            yield out
        return
    shown = printable(path)
    made = not os.path.lexists(path)
    try:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        f = open(path, "w", encoding="utf-8", newline="")
    except OSError as exc:
        raise CliError("cannot write %s: %s" % (shown, exc.strerror or exc)) from None
    written = False
    try:
        with f:
            yield f
        written = True
    except OSError as exc:
        left = "; it is left incomplete" if not made and os.path.isfile(path) else ""
        raise CliError("cannot write %s: %s%s" % (shown, exc.strerror or exc, left)) from None
    finally:
        if made and not written:
            with contextlib.suppress(OSError):
                os.remove(path)


@cli.command(short_help="Write a Chrome trace (Perfetto) or CSV.")
@click.argument("runs", nargs=-1, required=True, metavar="RUN...")
@click.option("--format", "fmt", type=click.Choice(["chrome", "csv"]), required=True, help="Output format.")
@click.option(
    "-o",
    "--output",
    metavar="PATH",
    help="File to write ('-' for standard output) [chrome: RUN/trace.json; csv: RUN/TABLE.csv]. "
    "For csv with --table all, a folder.",
)
@click.option(
    "--table",
    type=click.Choice(["all", "python_trace", "varnis_dump"]),
    default="all",
    show_default=True,
    help="csv: which table.",
)
@click.option("--since", type=_Seconds(), metavar="SECONDS", help="Keep what happens from this many seconds in.")
@click.option("--until", type=_Seconds(), metavar="SECONDS", help="Keep what happens up to this many seconds in.")
@click.option("--no-progress", is_flag=True, help="No progress bar (there is none off a terminal).")
def export(
    runs: Sequence[str],
    fmt: str,
    output: Optional[str],
    table: str,
    since: Optional[float],
    until: Optional[float],
    no_progress: bool,
) -> None:
    """Export RUN... (run folders or tarvex.db files).

    chrome: one trace-event JSON for all RUNs, which Perfetto (ui.perfetto.dev) and
    chrome://tracing open: a complete event per call from "python_trace" on its process and
    thread, an instant event per "varnis_dump" row. csv: one RUN, each table as stored.
    Calls that overlap the --since/--until window are kept whole, events inside it.
    """
    from tarvex._export import export_chrome, export_csv
    from tarvex._results import printable, window_ns

    if since is not None and until is not None and until < since:
        raise CliError("--until is before --since")
    with _opened(runs) as opened:
        if fmt == "chrome":
            origins = []
            total = 0
            for r in opened:
                with r.reading():
                    origins.append(r.time_origin())
                    total += r.row_estimate()
            known = [t for t in origins if t is not None]
            origin = min(known) if known else 0
            low, high = window_ns(origin if known else None, since, until)
            path = output or os.path.join(opened[0].folder, "trace.json")
            with _output_file(path) as f, _progress(total, "chrome trace", not no_progress) as advance:
                counts = export_chrome(opened, f, origin, low, high, advance)
            if path != "-":
                click.echo(
                    "tarvex: wrote %s: %d calls, %d events, %d returns without a call"
                    % (printable(path), counts["complete"], counts["instant"], counts["unmatched"]),
                    err=True,
                )
            return
        if len(opened) != 1:
            raise CliError("csv export takes one RUN")
        run = opened[0]
        with run.reading():
            origin_or_none = run.time_origin()
        windowed = since is not None or until is not None
        low, high = window_ns(origin_or_none, since, until)
        tables = ["python_trace", "varnis_dump"] if table == "all" else [table]
        if table == "all":
            folder = output or run.folder
            if folder == "-":
                raise CliError("csv of both tables needs a folder; use --table to write one table to '-'")
            targets = [(t, os.path.join(folder, t + ".csv")) for t in tables]
        else:
            targets = [(table, output or os.path.join(run.folder, table + ".csv"))]
        for name, path in targets:
            with run.reading(), _output_file(path) as f:
                with _progress(run.row_estimate(), name, not no_progress) as advance:
                    n = export_csv(run, name, f, low, high, windowed, advance)
            if path != "-":
                click.echo("tarvex: wrote %s: %d rows" % (printable(path), n), err=True)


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


def _add_reading_commands() -> None:
    from tarvex.commands.memory import memory
    from tarvex.commands.report import report

    cli.add_command(memory)
    cli.add_command(report)


_add_reading_commands()
