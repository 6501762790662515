"""`tarvex run`: runs a script or module as __main__ under tracing and always finishes the run."""

from __future__ import annotations

import glob
import os
import re
import runpy
import shlex
import sqlite3
import sys
import threading
import time
import traceback
from typing import Dict, List, Optional, Sequence, Tuple

from tarvex import _session

__all__ = ["RunTargetError", "parse_target", "run_target"]

# Exit status of a program ended by Ctrl-C, as a shell reports it (128 + SIGINT).
SIGINT_EXIT = 130


class RunTargetError(Exception):
    """Something to say in one line before anything ran (exit status 2)."""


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
        raise RunTargetError("can't open file %r: no such file" % first)
    return "script", first, words[1:]


def _run_folder_pid(path: str) -> Optional[int]:
    m = re.match(r"tarvex_\d{8}-\d{6}_(\d+)(?:_\d+)?$", os.path.basename(path))
    return int(m.group(1)) if m else None


def _row_counts(folder: str) -> Optional[Tuple[int, int]]:
    db = os.path.join(folder, "tarvex.db")
    try:
        con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
        try:
            # Rows are only ever appended, so the largest row id is the count, found without a scan.
            t = con.execute('SELECT COALESCE(MAX(rowid), 0) FROM "python_trace"').fetchone()[0]
            d = con.execute('SELECT COALESCE(MAX("ID"), 0) FROM "varnis_dump"').fetchone()[0]
            return int(t), int(d)
        finally:
            con.close()
    except sqlite3.Error:
        return None


def _children_folders(own: str, since: float) -> List[str]:
    """Run folders that other processes made beside ours during the run: the forked children."""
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
    return sorted(out, key=lambda p: (_run_folder_pid(p) or 0, p))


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


def run_target(
    words: Sequence[str], settings: Dict[str, str], call_tracer: bool = True, report=None
) -> int:
    """Runs the target traced and returns its exit status. Raises RunTargetError before running."""
    kind, name, args = parse_target(words)
    try:
        _session.config(**settings)
    except (ValueError, TypeError) as exc:
        raise RunTargetError("settings refused: %s" % exc) from None

    if kind == "script":
        script = os.path.abspath(name)
        sys.argv[:] = [name] + args
        sys.path[0] = os.path.dirname(script)
    else:
        sys.argv[:] = [name] + args
        sys.path[0] = os.getcwd()

    began = time.time()
    status = 0
    failure: Optional[BaseException] = None
    _session.run_managed(call_tracer)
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
            complete = _session.end_managed()
        except KeyboardInterrupt:
            # A second Ctrl-C while the service commits: say so, the rows written so far stay.
            complete = False
            status = SIGINT_EXIT
    if failure is not None:
        _print_tail(failure)
    if report is not None:
        report(folder, complete, _children_folders(folder, began) if folder else [])
    return status


def describe_results(folder: Optional[str], complete: bool, children: List[str]) -> List[str]:
    """The lines `tarvex run` prints at the end: where the results are and what to do with them."""
    if folder is None:
        return ["tarvex: no run folder could be made (see the error above)"]
    lines = ["tarvex: results in %s%s" % (_shown(folder), _counts_text(folder))]
    if not complete:
        lines.append("tarvex: warning: not every row was committed in time; the database may lack the last ones")
    for child in children:
        lines.append("tarvex: and from process %s: %s%s" % (_run_folder_pid(child), _shown(child), _counts_text(child)))
    every = " ".join(shlex.quote(_shown(p)) for p in [folder] + children)
    lines.append("tarvex: next: tarvex summary %s" % shlex.quote(_shown(folder)))
    lines.append("tarvex:       tarvex export %s --format chrome -o trace.json" % every)
    return lines


def _shown(path: str) -> str:
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def _counts_text(folder: str) -> str:
    counts = _row_counts(folder)
    return " (python_trace: %d rows, varnis_dump: %d rows)" % counts if counts else ""
