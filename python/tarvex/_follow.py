"""Following a program's Python processes: `tarvex run` hands its settings down through the
environment, and the sitecustomize of follow_site/ starts tracing in each Python process that
inherits it (spawn and forkserver workers, subprocesses running Python, torchrun's ranks). Forked
children need none of this: they go on tracing from the fork.

Not followed: interpreters started with -I, -E or -S (they skip PYTHONPATH or sitecustomize), children
given an environment without PYTHONPATH or TARVEX_FOLLOW (both said in one line on standard error by
the parent when it starts them through subprocess), other interpreters that cannot load tarvex (they
say so themselves), and multiprocessing's resource tracker, a helper of the library that runs none of
the program's code.
"""

from __future__ import annotations

import json
import os
import re
import shlex
import sys
from typing import Any, Dict, List, Optional

from tarvex import _session, steps
from tarvex._native import on_subprocess, set_process_start_method

__all__ = ["ENV", "SITE_DIR", "enable", "disable", "start_in_child", "start_method"]

#: The environment variable that carries the settings to the children.
ENV = "TARVEX_FOLLOW"
#: The folder put first on PYTHONPATH.
SITE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "follow_site")

_SPAWN = "from multiprocessing.spawn import spawn_main"
_FORKSERVER = "from multiprocessing.forkserver import main"
_RESOURCE_TRACKER = "from multiprocessing.resource_tracker import main"
_LAUNCHERS = ("torch.distributed.run", "torch.distributed.launch")
_PYTHON_NAME = re.compile(r"python[0-9.]*$")
# Interpreter options that keep this folder's sitecustomize from running.
_SKIPPING = {"I": "-I ignores PYTHONPATH", "E": "-E ignores PYTHONPATH", "S": "-S skips sitecustomize"}


def _python_path_without_us(value: str) -> List[str]:
    # An empty entry stands for the current folder: kept, as Python reads it.
    return [p for p in value.split(os.pathsep) if not p or os.path.abspath(p) != SITE_DIR] if value else []


def enable(settings: Dict[str, str], call_tracer: bool, mark_optimizer_steps: bool = False) -> None:
    """Makes every Python process started from now on by this one (and theirs) trace with `settings`
    (and end steps at each optimizer.step() as this one does, when `mark_optimizer_steps`)."""
    settings = dict(settings)
    # Children may run in another folder; they must still write under the same output.
    settings["output"] = os.path.abspath(settings["output"])
    os.environ[ENV] = json.dumps(
        {"settings": settings, "call_tracer": call_tracer, "mark_optimizer_steps": mark_optimizer_steps}
    )
    paths = _python_path_without_us(os.environ.get("PYTHONPATH", ""))
    os.environ["PYTHONPATH"] = os.pathsep.join([SITE_DIR] + paths)
    on_subprocess(_say_if_not_followed)


def disable() -> None:
    """Undoes enable() for processes started from now on, also one made by an enclosing run."""
    os.environ.pop(ENV, None)
    paths = _python_path_without_us(os.environ.get("PYTHONPATH", ""))
    if paths:
        os.environ["PYTHONPATH"] = os.pathsep.join(paths)
    else:
        os.environ.pop("PYTHONPATH", None)


def _command() -> List[str]:
    orig = getattr(sys, "orig_argv", None)
    if orig:
        return list(orig)
    try:
        with open("/proc/self/cmdline", "rb") as f:
            return [os.fsdecode(a) for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def _code(command: List[str]) -> str:
    """The text given to -c, or ""."""
    # multiprocessing's helpers are given interpreter flags first, then -c; a script's own "-c" would
    # only matter with one of their texts after it.
    rest = command[1:]
    return rest[rest.index("-c") + 1] if "-c" in rest[:-1] else ""


def _launched_by_torchrun() -> bool:
    if "TORCHELASTIC_RUN_ID" not in os.environ:
        return False
    try:
        with open("/proc/%d/cmdline" % os.getppid(), "rb") as f:
            parent = [os.fsdecode(a) for a in f.read().split(b"\0")]
    except OSError:
        return False
    return any(a in _LAUNCHERS or os.path.basename(a) == "torchrun" for a in parent)


def start_method(command: List[str]) -> Optional[str]:
    """How a followed process was started, from its command line; None for one not to trace."""
    code = _code(command)
    if code.startswith(_RESOURCE_TRACKER):
        return None
    if _launched_by_torchrun():
        return "torchrun"
    if code.startswith(_SPAWN):
        return "spawn"
    if code.startswith(_FORKSERVER):
        return "forkserver"
    if any(os.path.basename(a) == "tarvex" for a in command[1:2]) or command[1:3] == ["-m", "tarvex"]:
        return None  # a `tarvex` command of its own: it decides for itself
    return "subprocess"


def _is_python(program: str) -> bool:
    # By name only: this runs inside the program's traced Popen call, so it does as little as it can.
    return program == sys.executable or _PYTHON_NAME.match(program.rpartition("/")[2]) is not None


def _skipping_option(options: List[str]) -> Optional[str]:
    """Why the interpreter options before the script, -c or -m keep sitecustomize from running."""
    takes_value = False
    for arg in options:
        if takes_value:
            takes_value = False
            continue
        if arg in ("-c", "-m") or not arg.startswith("-") or arg in ("-", "--"):
            return None
        if arg.startswith("--"):
            continue
        letters = arg[1:]
        for i, letter in enumerate(letters):
            if letter in _SKIPPING:
                return _SKIPPING[letter]
            if letter in "XW":  # the rest of the word, or the next word, is its value
                takes_value = i == len(letters) - 1
                break
            if letter in "cm":
                return None
    return None


def _has(env: Any, name: str) -> Optional[str]:
    value = env.get(name, env.get(os.fsencode(name)))
    return os.fsdecode(value) if isinstance(value, (str, bytes)) else None


def unfollowed_reason(executable: Any, args: Any, env: Any) -> Optional[str]:
    """Why a Python process that subprocess.Popen is about to start will not be followed, or None
    (also for a program that is not Python: what it starts in turn is not known here)."""
    if isinstance(args, (str, bytes, os.PathLike)):
        args = [args]
    words = [os.fsdecode(a) for a in args if isinstance(a, (str, bytes, os.PathLike))]
    if not words or not _is_python(os.fsdecode(executable) if executable is not None else words[0]):
        return None
    if env is not None:
        if not _has(env, ENV):
            return "its environment has no %s" % ENV
        if SITE_DIR not in (_has(env, "PYTHONPATH") or "").split(os.pathsep):
            return "its PYTHONPATH lacks %s" % SITE_DIR
    return _skipping_option(words[1:])


def _say_if_not_followed(executable: Any, args: Any, cwd: Any = None, env: Any = None) -> None:
    if ENV not in os.environ:
        return  # following was switched off in this process since
    reason = unfollowed_reason(executable, args, env)
    if reason is not None:
        words = [os.fsdecode(a) for a in args] if isinstance(args, (list, tuple)) else [os.fsdecode(args)]
        sys.stderr.write(
            "tarvex: process %d starts a Python process that is not followed (%s): %s\n"
            % (os.getpid(), reason, _one_line(shlex.join(words), 200))
        )


def _one_line(text: str, most: int) -> str:
    """``text`` on one line (a `-c` program's line breaks as \\n), cut to ``most`` characters."""
    shown = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
    return shown if len(shown) <= most else shown[: most - 3] + "..."


def _mark_forkserver_children() -> None:
    # The forkserver's workers are forks of it; the service would call them plain forks.
    os.register_at_fork(after_in_child=lambda: set_process_start_method("forkserver"))


def start_in_child() -> None:
    """Traces this process as TARVEX_FOLLOW says, unless it is one not to trace. Never raises."""
    try:
        given = json.loads(os.environ[ENV])
        method = start_method(_command())
        if method is None:
            return
        set_process_start_method(method)
        if method == "forkserver":
            _mark_forkserver_children()
        _session.config(**given["settings"])
        if given.get("mark_optimizer_steps"):
            steps.mark_optimizer_steps()
        _session.run_managed(bool(given.get("call_tracer", True)))
        on_subprocess(_say_if_not_followed)
    except Exception as exc:
        sys.stderr.write("tarvex: process %d is not followed: %s\n" % (os.getpid(), exc))
