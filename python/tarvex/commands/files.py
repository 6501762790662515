"""Where the commands read and write: runs opened for reading, standard output and output files.
Each failure ends the command with one line."""

from __future__ import annotations

import contextlib
import errno
import os
import sys
from typing import IO, Iterator, List, Sequence

import click

from tarvex.commands.options import CliError
from tarvex.views.source import Run, RunOpenError, open_run, printable

__all__ = ["opened", "standard_output", "output_file"]


@contextlib.contextmanager
def opened(paths: Sequence[str]) -> Iterator[List[Run]]:
    """The runs, open for reading; a run that cannot be opened or read ends the command in one line."""
    runs: List[Run] = []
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
def standard_output() -> Iterator[IO[str]]:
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


@contextlib.contextmanager
def output_file(path: str) -> Iterator[IO[str]]:
    """The file to write (standard output for '-'). When writing fails, one line says so, and a
    file this command made is removed rather than left half written."""
    if path == "-":
        with standard_output() as out:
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
