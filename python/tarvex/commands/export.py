"""`tarvex export`: a Perfetto trace, a Chrome trace or CSV of runs."""

from __future__ import annotations

import contextlib
import os
from typing import IO, Any, Callable, Dict, Optional, Sequence

import click

from tarvex.commands.files import opened, output_file
from tarvex.commands.options import CliError, Seconds
from tarvex.render.progress import progress_bar
from tarvex.render.units import fmt_bytes
from tarvex.views import export as view
from tarvex.views.source import printable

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


@click.command(short_help="Write a Perfetto trace, a Chrome trace or CSV.")
@click.argument("runs", nargs=-1, required=True, metavar="RUN...")
@click.option(
    "--format", "fmt", type=click.Choice(["perfetto", "chrome", "csv"]), required=True, help="Output format."
)
@click.option(
    "-o",
    "--output",
    metavar="PATH",
    help="File to write ('-' for standard output) [perfetto: RUN/trace.pftrace; chrome: RUN/trace.json; "
    "csv: RUN/TABLE.csv]. "
    "For csv with --table all, a folder.",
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
    stored.
    Calls that overlap the --since/--until window are kept whole, events inside it.
    """
    if since is not None and until is not None and until < since:
        raise CliError("--until is before --since")
    with opened(runs) as runs_opened:
        if fmt == "csv" and len(runs_opened) != 1:
            raise CliError("csv export takes one RUN")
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
        from tarvex.render.csv_table import write_csv

        (run,), (survey,) = runs_opened, surveys
        windowed = since is not None or until is not None
        tables = ["python_trace", "varnis_dump"] if table == "all" else [table]
        if table == "all":
            folder = output or run.folder
            if folder == "-":
                raise CliError("csv of both tables needs a folder; use --table to write one table to '-'")
            targets = [(t, os.path.join(folder, t + ".csv")) for t in tables]
        else:
            targets = [(table, output or os.path.join(run.folder, table + ".csv"))]
        for name, path in targets:
            rows = view.table_batches(run, name, survey.times if windowed else None, low, high)
            with output_file(path) as f, progress_bar(survey.rows, name, not no_progress) as advance:
                n = write_csv(f, view.TABLES[name], rows, advance)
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
