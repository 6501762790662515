"""`tarvex run`: runs a script or module as __main__ under tracing and always finishes the run."""

from __future__ import annotations

import glob
import importlib.util
import os
import re
import runpy
import shlex
import sqlite3
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from tarvex import _follow, _session, steps
from tarvex._native import COMMITTED, NOT_STORED, TIMED_OUT, service_last_error, set_process_start_method
from tarvex.views.source import RunOpenError, open_run, printable, row_counts

__all__ = ["RunTargetError", "SettingsRefused", "parse_target", "run_target"]

# Exit status of a program ended by Ctrl-C, as a shell reports it (128 + SIGINT).
SIGINT_EXIT = 130


#: Where run folders go when no output is given (the service's own default).
DEFAULT_OUTPUT = "tarvex_output"


class RunTargetError(Exception):
    """Something to say in one line before anything ran (exit status 2)."""


class SettingsRefused(RunTargetError):
    """The service refused the settings and has said why on standard error (exit status 2)."""


def parse_target(words: Sequence[str]) -> Tuple[str, str, List[str]]:
    """("script" | "module", name, arguments) from what follows the options of `tarvex run`."""
    words = list(words)
    if not words:
        raise RunTargetError("nothing to run: give a script or -m module")
    first = words[0]
    if first == "-m":
        if len(words) < 2:
            raise RunTargetError("-m needs a module name")
        return "module", words[1], words[2:]
    if first.startswith("-m"):
        return "module", first[2:], words[1:]
    if first.startswith("-") and first != "-":
        raise RunTargetError("no such option: %s" % first)
    if not os.path.exists(first):
        raise RunTargetError("can't open file '%s': no such file" % printable(first))
    return "script", first, words[1:]


def _check_module(name: str) -> None:
    """Refuses a module whose top-level package cannot be found, as `python -m` would.

    Only the top level is looked up: finding a submodule means importing its parents, whose code
    must run traced, as part of the program.
    """
    try:
        found = importlib.util.find_spec(name.partition(".")[0]) is not None
    except (ImportError, ValueError):
        found = False
    if not found:
        raise RunTargetError("no module named %r" % name)


def _check_output(output: str) -> List[str]:
    """Refuses an output folder that cannot be made or written to, leaving nothing behind; answers
    the folders it made. They stay for the run (another `tarvex run` started at the same time may
    be writing there already), and go again only if the run is refused before it starts
    (_remove_made)."""
    shown = printable(output)
    if shown != output:
        raise RunTargetError("output folder %s: settings are UTF-8 text, and this path is not" % shown)
    made: List[str] = []
    try:
        missing = []
        folder = os.path.abspath(output)
        while not os.path.lexists(folder):
            missing.append(folder)
            folder = os.path.dirname(folder)
        for folder in reversed(missing):
            try:
                os.mkdir(folder, 0o700)
            except FileExistsError:
                continue  # made by another process meanwhile: not ours to remove
            made.append(folder)
        # Access checks do not tell: root passes them on a read-only file system or in /proc.
        os.rmdir(tempfile.mkdtemp(prefix=".tarvex_check_", dir=output))
    except OSError as exc:
        _remove_made(made)
        raise RunTargetError("cannot make or write the output folder %s: %s" % (shown, exc.strerror or exc)) from None
    return made


def _remove_made(made: List[str]) -> None:
    """Removes the folders _check_output made, innermost first, where nothing was put in them since."""
    for folder in reversed(made):
        try:
            os.rmdir(folder)
        except OSError:
            return  # another process writes there now


def _run_folder_pid(path: str) -> Optional[int]:
    m = re.match(r"tarvex_\d{8}-\d{6}_(\d+)(?:_\d+)?$", os.path.basename(path))
    return int(m.group(1)) if m else None


def _row_counts(folder: str) -> Optional[Tuple[int, int]]:
    try:
        run = open_run(folder, engine="sqlite")
    except RunOpenError:
        return None
    try:
        with run.reading():
            return row_counts(run)
    except RunOpenError:
        return None
    finally:
        run.close()


def _children_folders(own: str, since: float) -> List[str]:
    """Run folders that other processes made beside ours during the run: this program's processes.
    Those whose parents lead, through the process tables of the folders made meanwhile, to another
    traced program's own process (another `tarvex run` writing to the same output at once) are
    not; a folder whose line of parents is lost (a child started through a shell) is kept."""
    out = []
    me = os.getpid()
    for path in glob.glob(os.path.join(os.path.dirname(own), "tarvex_*")):
        pid = _run_folder_pid(path)
        if pid is None or pid == me or path == own:
            continue
        try:
            if os.stat(path).st_ctime >= since - 1.0:
                out.append(path)
        except OSError:
            continue
    processes = {path: _process_row(path) for path in out}
    by_pid = {row[0]: row for row in processes.values() if row is not None}
    return sorted(
        (p for p in out if not _of_another_program(processes[p], by_pid, me)),
        key=lambda p: (_run_folder_pid(p) or 0, p),
    )


def _of_another_program(row: Optional[Tuple[int, int, str]], by_pid: Dict[int, Tuple[int, int, str]], me: int) -> bool:
    """Whether the process of ``row`` (pid, parent pid, start method) descends from a traced
    program's own process other than this one."""
    seen = set()
    while row is not None and row[0] not in seen:
        pid, parent, method = row
        if method == "main":
            return pid != me
        if parent == me:
            return False
        seen.add(pid)
        row = by_pid.get(parent)
    return False


def _process_row(folder: str) -> Optional[Tuple[int, int, str]]:
    """(pid, parent pid, start method) from the run's process table; None when it has none."""
    row = _process_table(folder, '"Process Id", "Parent Id", "Start Method"')
    if row is None or not isinstance(row[0], int) or not isinstance(row[1], int):
        return None
    return int(row[0]), int(row[1]), str(row[2] or "")


def _process_table(folder: str, columns: str) -> Optional[Tuple[Any, ...]]:
    """``columns`` of the run's process table row; None when the run has none or cannot be read."""
    try:
        db = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(os.path.join(folder, "tarvex.db")), uri=True)
        try:
            return db.execute('SELECT %s FROM "tarvex_process" LIMIT 1' % columns).fetchone()
        finally:
            db.close()
    except sqlite3.Error:
        return None


def _print_tail(exc: BaseException) -> None:
    """Prints a traceback as the interpreter would, without tarvex's and runpy's own frames."""
    ours = {os.path.abspath(__file__), os.path.abspath(runpy.__file__)}

    def skipped(filename: str) -> bool:
        # runpy is frozen from 3.11 on, and its frames then name "<frozen runpy>"
        return filename == "<frozen runpy>" or os.path.abspath(filename) in ours

    tb = exc.__traceback__
    while tb is not None and skipped(tb.tb_frame.f_code.co_filename):
        tb = tb.tb_next
    traceback.print_exception(type(exc), exc, tb)


def _exit_status(exc: SystemExit) -> int:
    code = exc.code
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    print(code, file=sys.stderr)
    return 1


def _join_threads() -> None:
    # What the interpreter does at exit, done while tracing is on so those threads are traced to
    # their end too.
    main = threading.main_thread()
    while True:
        others = [t for t in threading.enumerate() if t is not main and not t.daemon and t.is_alive()]
        if not others:
            return
        for t in others:
            if t is not threading.current_thread():
                t.join()


def _execute(kind: str, name: str) -> None:
    if kind == "module":
        runpy.run_module(name, run_name="__main__", alter_sys=True)
    else:
        runpy.run_path(name, run_name="__main__")


Report = Callable[[Optional[str], Optional[int], List[str]], None]


def run_target(
    words: Sequence[str],
    settings: Dict[str, str],
    call_tracer: bool = True,
    report: Optional[Report] = None,
    follow: bool = True,
    mark_optimizer_steps: bool = False,
) -> int:
    """Runs the target traced and returns its exit status. Raises RunTargetError before running.

    With `follow`, every Python process the program starts is traced too, each into its own run
    folder under the same output; without, only forked children are.

    `report(folder, outcome, children)` is called once the run is finished (also when SIGTERM ends
    the program), with the flush outcome (None after a second Ctrl-C cut the wait short).
    """
    kind, name, args = parse_target(words)
    if kind == "script":
        script = os.path.abspath(name)
        sys.argv[:] = [name] + args
        sys.path[0] = os.path.dirname(script)
    else:
        sys.argv[:] = [name] + args
        sys.path[0] = os.getcwd()
        _check_module(name)
    settings = dict(settings)
    settings.setdefault("output", DEFAULT_OUTPUT)
    made = _check_output(settings["output"])
    try:
        _session.config(**settings)
    except ValueError:
        _remove_made(made)
        raise SettingsRefused() from None
    if follow:
        _follow.enable(settings, call_tracer, mark_optimizer_steps)
    else:
        _follow.disable()
    set_process_start_method("main")

    began = time.time()
    status = 0
    failure: Optional[BaseException] = None
    outcome: Optional[int] = None
    folder: Optional[str] = None

    def finish(outcome: Optional[int]) -> None:
        if report is not None:
            report(folder, outcome, _children_folders(folder, began) if folder else [])

    if mark_optimizer_steps:
        steps.mark_optimizer_steps()
    _session.run_managed(call_tracer, on_terminate=finish)
    folder = _session.run_dir()
    try:
        _execute(kind, name)
        _join_threads()
    except SystemExit as exc:
        status = _exit_status(exc)
    except KeyboardInterrupt as exc:
        failure, status = exc, SIGINT_EXIT
    except BaseException as exc:  # the target's own error: reported like the interpreter would
        failure, status = exc, 1
    finally:
        try:
            outcome = _session.end_managed()
        except KeyboardInterrupt:
            # A second Ctrl-C while the service commits: say so, the rows written so far stay.
            status = SIGINT_EXIT
    if failure is not None:
        _print_tail(failure)
    finish(outcome)
    return status


def describe_results(folder: Optional[str], outcome: Optional[int], children: List[str]) -> List[str]:
    """The lines `tarvex run` prints at the end: where the results are, whether every row of the
    program's own process was committed, and what to do with them."""
    if folder is None:
        return ["tarvex: no run folder could be made (see the error above)"]
    committed = ", all committed" if outcome == COMMITTED else ""
    lines = ["tarvex: results in %s%s" % (_shown(folder), _counts_text(folder, committed))]
    if outcome == NOT_STORED:
        reason = service_last_error() or "see the error above"
        lines.append("tarvex: error: not every row could be stored: %s" % reason)
    elif outcome == TIMED_OUT:
        lines.append(
            "tarvex: warning: not every row was committed within %g s; the counts above may lack the last ones"
            % _session.DEFAULT_FLUSH_TIMEOUT
        )
    elif outcome is None:
        lines.append("tarvex: warning: interrupted while committing; the counts above may lack the last rows")
    for child in children:
        lines.append(
            "tarvex: and from process %s%s: %s%s"
            % (_run_folder_pid(child), _process_note(child), _shown(child), _counts_text(child))
        )
    every = " ".join(shlex.quote(_shown(p)) for p in [folder] + children)
    lines.append("tarvex: next: tarvex summary %s" % shlex.quote(_shown(folder)))
    lines.append("tarvex:       tarvex export %s --format perfetto -o trace.pftrace" % every)
    return lines


def _process_note(folder: str) -> str:
    """" (rank 2, torchrun)" from the run's process table; "" when it says nothing or is unreadable."""
    row = _process_table(folder, '"Rank", "Start Method"')
    if row is None:
        return ""
    rank, method = row
    parts = (["rank %d" % rank] if rank is not None else []) + ([method] if method else [])
    return " (%s)" % ", ".join(parts) if parts else ""


def _shown(path: str) -> str:
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def _counts_text(folder: str, note: str = "") -> str:
    counts = _row_counts(folder)
    return " (python_trace: %d rows, varnis_dump: %d rows%s)" % (counts + (note,)) if counts else ""
