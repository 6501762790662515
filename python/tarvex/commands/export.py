"""`tarvex export`: a Perfetto trace, a Chrome trace or CSV of runs."""

from __future__ import annotations

import contextlib
import os
from typing import IO, Any, Callable, Dict, Optional, Sequence

import click

from tarvex.commands.files import opened_job, output_file
from tarvex.commands.options import CliError, Seconds
from tarvex.render.progress import progress_bar
from tarvex.render.units import fmt_bytes
from tarvex.views import export as view
from tarvex.views.calls import ThreadTimes
from tarvex.views.source import printable, row_counts

__all__ = ["export", "JSON_LIMIT"]

#: JSON that browser viewers open well: ui.perfetto.dev and chrome://tracing parse the whole text in
#: the page (V8 strings end at about 512 MiB) and slow to a crawl well before that.
JSON_LIMIT = 256 << 20
# Bytes of JSON per row, measured on the example training run (calls are most rows).
_JSON_PER_ROW = 130
_TIMELINES = {"perfetto": ("trace.pftrace", True), "chrome": ("trace.json", False)}


def _too_large(size: int, estimated: bool) -> str:
    return (
        "tarvex: warning: this Chrome trace is %s%s of JSON, more than browser viewers open well (%s); "
        "write --format perfetto (protobuf, streamed, a fraction of the size) or keep a window "
        "(--since/--until here, or `tarvex run --steps A:B`)"
        % ("about " if estimated else "", fmt_bytes(size), fmt_bytes(JSON_LIMIT))
    )


@click.command(short_help="Write a Perfetto trace, a Chrome trace, CSV or a Parquet dataset.")
@click.argument("runs", nargs=-1, required=True, metavar="RUN...")
@click.option(
    "--format", "fmt", type=click.Choice(["perfetto", "chrome", "csv", "parquet"]), required=True, help="Output format."
)
@click.option(
    "-o",
    "--output",
    metavar="PATH",
    help="File to write ('-' for standard output) [perfetto: RUN/trace.pftrace; chrome: RUN/trace.json; "
    "csv: RUN/TABLE.csv]. For csv with --table all, a folder. For parquet, the dataset's folder "
    "(required; new or empty).",
)
@click.option(
    "--table",
    type=click.Choice(["all", "python_trace", "varnis_dump"]),
    default="all",
    show_default=True,
    help="csv: which table.",
)
@click.option("--since", type=Seconds(), metavar="SECONDS", help="Keep what happens from this many seconds in.")
@click.option("--until", type=Seconds(), metavar="SECONDS", help="Keep what happens up to this many seconds in.")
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

    perfetto: one Perfetto trace (protobuf) for all RUNs, which ui.perfetto.dev opens: a slice
    per call from "python_trace" on its process and thread, an instant event per "varnis_dump"
    row, and counters of each process's live bytes per pool and per owner. chrome: the same as
    trace-event JSON (chrome://tracing opens it too), for small runs. csv: one RUN, each table as
    stored. parquet: every RUN (folders of runs too) as one dataset, a folder per table split by
    host and process (DIR/python_trace/host=H/pid=P/*.parquet), for DuckDB, Spark or Trino.
    Calls that overlap the --since/--until window are kept whole, events inside it.
    """
    if since is not None and until is not None and until < since:
        raise CliError("--until is before --since")
    if fmt == "parquet":
        if since is not None or until is not None or table != "all":
            raise CliError("parquet export writes every table whole (no --since, --until or --table)")
        if not output or output == "-":
            raise CliError("parquet export needs -o DIR, the folder to write the dataset in")
        write_parquet(runs, output)
        return
    with opened_job(runs) as runs_opened:
        if fmt == "csv":
            if len(runs_opened) != 1:
                raise CliError("csv export takes one RUN")
            _export_csv(runs_opened[0], output, table, since, until, no_progress)
            return
        surveys = [view.survey(r) for r in runs_opened]
        start = view.earliest(surveys)
        low, high = view.window_ns(start, since, until)
        if fmt in _TIMELINES:
            name, binary = _TIMELINES[fmt]
            path = output or os.path.join(runs_opened[0].folder, name)
            total = sum(s.rows for s in surveys)
            warned = False
            if fmt == "chrome" and since is None and until is None and total * _JSON_PER_ROW > JSON_LIMIT:
                click.echo(_too_large(total * _JSON_PER_ROW, True), err=True)
                warned = True
            with contextlib.ExitStack() as unfinished, output_file(path, binary) as f:
                # Streams a failed write leaves unfinished end here, while their runs are open: the
                # memory counters drop their working table on the way out.
                streams = [
                    tuple(
                        unfinished.enter_context(contextlib.closing(batches))
                        for batches in (
                            view.call_batches(r, s.times, low, high),
                            view.event_batches(r, low, high),
                            view.counter_batches(r, low, high),
                            view.scope_batches(r, s.times, low, high),
                        )
                    )
                    for r, s in zip(runs_opened, surveys)
                ]
                with progress_bar(total, fmt + " trace", not no_progress) as advance:
                    counts = _write_timeline(fmt, f, start or 0, runs_opened, surveys, streams, advance)
            if path != "-" and fmt == "chrome" and not warned and os.path.getsize(path) > JSON_LIMIT:
                click.echo(_too_large(os.path.getsize(path), False), err=True)
            if path != "-":
                click.echo(
                    "tarvex: wrote %s: %d calls, %d events, %d returns without a call, %d memory counter samples, "
                    "%d owner spans"
                    % tuple(
                        [printable(path)]
                        + [counts[k] for k in ("complete", "instant", "unmatched", "counter", "owner")]
                    ),
                    err=True,
                )
            return


def _export_csv(
    run: Any, output: Optional[str], table: str, since: Optional[float], until: Optional[float], no_progress: bool
) -> None:
    from tarvex.render.csv_table import write_csv

    windowed = since is not None or until is not None
    # Only a window needs the survey (a scan of the calls); the whole tables need their sizes only.
    if windowed:
        survey = view.survey(run)
        times: Optional[ThreadTimes] = survey.times
        total = survey.rows
        low, high = view.window_ns(survey.origin, since, until)
    else:
        with run.reading():
            total = sum(row_counts(run))
        times, (low, high) = None, view.window_ns(None, None, None)
    tables = ["python_trace", "varnis_dump"] if table == "all" else [table]
    if table == "all":
        folder = output or run.folder
        if folder == "-":
            raise CliError("csv of both tables needs a folder; use --table to write one table to '-'")
        targets = [(t, os.path.join(folder, t + ".csv")) for t in tables]
    else:
        targets = [(table, output or os.path.join(run.folder, table + ".csv"))]
    for name, path in targets:
        with output_file(path) as f, progress_bar(total, name, not no_progress) as advance:
            # DuckDB writes the file itself where it can (the file made here, owner-only, is what it
            # fills); else the rows are streamed through Python.
            n = view.copy_csv(run, name, times, low, high, path)
            if n is None:
                n = write_csv(f, view.TABLES[name], view.table_batches(run, name, times, low, high), advance)
            elif advance is not None:
                advance(n)
        if path != "-":
            click.echo("tarvex: wrote %s: %d rows" % (printable(path), n), err=True)


def _write_timeline(
    fmt: str,
    f: IO[Any],
    origin: int,
    runs: Sequence[Any],
    surveys: Sequence[view.Survey],
    streams: Sequence[Any],
    advance: Callable[[int], None],
) -> Dict[str, int]:
    if fmt == "perfetto":
        from tarvex.render.perfetto_trace import write_perfetto_trace

        return write_perfetto_trace(f, origin, [s.threads for s in surveys], streams, advance)
    from tarvex.render.chrome_trace import write_chrome_trace

    return write_chrome_trace(f, origin, [r.db_path for r in runs], [s.threads for s in surveys], streams, advance)


def write_parquet(runs: Sequence[str], folder: str) -> None:
    """The dataset, written beside ``folder`` first and moved into place once complete, so that a
    failure never leaves a partial dataset where a reader looks for one."""
    import shutil
    import tempfile

    from tarvex.commands.job import QueryError, on_job

    shown = printable(folder)
    if os.path.lexists(folder) and (not os.path.isdir(folder) or os.listdir(folder)):
        raise CliError("%s: exists and is not an empty folder" % shown)
    parent = os.path.dirname(os.path.abspath(folder))
    try:
        os.makedirs(parent, exist_ok=True)
        partial = tempfile.mkdtemp(prefix=".tarvex-parquet-", dir=parent)  # mode 0700, as run folders
    except OSError as exc:
        raise CliError("cannot write %s: %s" % (shown, exc.strerror or exc)) from None
    try:
        try:
            written = on_job(runs, "parquet export", lambda job: job.write_parquet(partial))
        except QueryError as exc:
            raise CliError("cannot write %s: %s" % (shown, " ".join(str(exc).split()))) from None
        _owner_only(partial)
        if os.path.isdir(folder):
            os.rmdir(folder)
        os.rename(partial, folder)
    except OSError as exc:
        raise CliError("cannot write %s: %s" % (shown, exc.strerror or exc)) from None
    finally:
        shutil.rmtree(partial, ignore_errors=True)
    click.echo(
        "tarvex: wrote %s: %d runs, %d python_trace rows, %d varnis_dump rows"
        % (shown, written["tarvex_process"], written["python_trace"], written["varnis_dump"]),
        err=True,
    )


def _owner_only(top: str) -> None:
    """Files 0600 and folders 0700, as every result of tarvex: the rows name the program's code."""
    for here, folders, files in os.walk(top):
        for name in folders:
            os.chmod(os.path.join(here, name), 0o700)
        for name in files:
            os.chmod(os.path.join(here, name), 0o600)
