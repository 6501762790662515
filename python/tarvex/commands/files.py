"""Where the commands read and write: runs opened for reading, standard output and output files.
Each failure ends the command with one line."""

from __future__ import annotations

import contextlib
import errno
import os
import stat
import sys
from typing import IO, Any, Callable, Iterator, List, Sequence, Tuple, TypeVar

import click

from tarvex.commands.options import CliError
from tarvex.views.source import Run, RunOpenError, open_run, printable

__all__ = ["opened", "opened_job", "read_each", "skipped", "standard_output", "output_file"]

T = TypeVar("T")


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


def skipped(reason: str) -> None:
    """Names a run that is left out, in one line on standard error."""
    click.echo("tarvex: skipped %s" % reason, err=True)


@contextlib.contextmanager
def opened_job(paths: Sequence[str]) -> Iterator[List[Run]]:
    """The runs the RUN arguments name, folders of runs expanded (tarvex.commands.runs), open for
    reading. A run named on the command line that cannot be opened ends the command in one line; one
    found in a folder of runs is named in one line on standard error and left out. With no run left
    to read, the command ends."""
    from tarvex.commands.runs import expand_job
    from tarvex.views.engines import runs_side_by_side

    runs: List[Run] = []
    found = expand_job(paths)
    share = runs_side_by_side(len(found))
    try:
        for given in found:
            try:
                run = open_run(given.path, share=share)
            except RunOpenError as exc:
                if not given.in_folder:
                    raise
                skipped(str(exc))
                continue
            run.in_folder = given.in_folder
            runs.append(run)
        if not runs:
            raise CliError("no run could be read in %s" % ", ".join(printable(p) for p in paths))
        yield runs
    except RunOpenError as exc:
        raise CliError(str(exc)) from None
    finally:
        for r in runs:
            r.close()


def read_each(runs: Sequence[Run], work: Callable[[Run], T]) -> List[Tuple[Run, T]]:
    """``work`` done on each run, with what it returned, in the order of the runs; several runs are
    read at once, each on a thread of its own (the engines let go of the interpreter while they
    query). A run that turns out unreadable part way (damaged pages) ends the command, or, found in
    a folder of runs, is named and left out."""
    from concurrent.futures import ThreadPoolExecutor

    from tarvex.views.engines import runs_side_by_side

    def attempt(run: Run) -> Tuple[Run, Any]:
        try:
            with run.reading():
                return run, work(run)
        except RunOpenError as exc:
            return run, exc

    with ThreadPoolExecutor(runs_side_by_side(len(runs))) as pool:
        results = list(pool.map(attempt, runs))
    done = []
    for run, result in results:
        if isinstance(result, RunOpenError):
            if not run.in_folder:
                raise CliError(str(result)) from None
            skipped(str(result))
        else:
            done.append((run, result))
    if not done:
        raise CliError("no run could be read")
    return done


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
def output_file(path: str, binary: bool = False) -> Iterator[IO[Any]]:
    """The file to write (standard output for '-'), readable by its owner only, like every result
    file: it is created 0600, and an existing regular file is made 0600 before it is emptied and
    rewritten, so what is written is never readable by others. When writing fails, one line says
    so, and a file this command made is removed rather than left half written."""
    if path == "-":
        with standard_output() as out:
            yield out.buffer if binary else out
        return
    shown = printable(path)
    made = not os.path.lexists(path)
    try:
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        f = _owner_only(path, binary)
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


def _owner_only(path: str, binary: bool) -> IO[Any]:
    """`path` opened for writing (text, or bytes with `binary`), mode 0600 if it is a regular file. Truncated only once
    its mode is right: a file we may write but cannot chmod (another user's) is left as it was."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        # Devices and pipes (-o /dev/null, a FIFO) are written as they are: their modes are not ours.
        if stat.S_ISREG(os.fstat(fd).st_mode):
            os.fchmod(fd, 0o600)
            os.ftruncate(fd, 0)
        return os.fdopen(fd, "wb") if binary else os.fdopen(fd, "w", encoding="utf-8", newline="")
    except BaseException:
        os.close(fd)
        raise
