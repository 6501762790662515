"""Following a program's Python processes: `tarvex run` hands its settings down through the
environment, and the sitecustomize of follow_site/ starts tracing in each Python process that
inherits it (spawn and forkserver workers, subprocesses running Python, torchrun's ranks). Forked
children need none of this: they go on tracing from the fork.

Not followed: interpreters started with -I, -E or -S (they skip PYTHONPATH or sitecustomize), children
given an environment without PYTHONPATH or TARVEX_FOLLOW, other interpreters that cannot load tarvex
(they say so in one line on standard error), and multiprocessing's resource tracker, a helper of the
library that runs none of the program's code.
"""

from __future__ import annotations

import json
import os
import sys
from typing import Dict, List, Optional

from tarvex import _session
from tarvex._native import set_process_start_method

__all__ = ["ENV", "SITE_DIR", "enable", "disable", "start_in_child", "start_method"]

#: The environment variable that carries the settings to the children.
ENV = "TARVEX_FOLLOW"
#: The folder put first on PYTHONPATH.
SITE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "follow_site")

_SPAWN = "from multiprocessing.spawn import spawn_main"
_FORKSERVER = "from multiprocessing.forkserver import main"
_RESOURCE_TRACKER = "from multiprocessing.resource_tracker import main"
_LAUNCHERS = ("torch.distributed.run", "torch.distributed.launch")


def _python_path_without_us(value: str) -> List[str]:
    # An empty entry stands for the current folder: kept, as Python reads it.
    return [p for p in value.split(os.pathsep) if not p or os.path.abspath(p) != SITE_DIR] if value else []


def enable(settings: Dict[str, str], call_tracer: bool) -> None:
    """Makes every Python process started from now on by this one (and theirs) trace with `settings`."""
    settings = dict(settings)
    # Children may run in another folder; they must still write under the same output.
    settings["output"] = os.path.abspath(settings["output"])
    os.environ[ENV] = json.dumps({"settings": settings, "call_tracer": call_tracer})
    paths = _python_path_without_us(os.environ.get("PYTHONPATH", ""))
    os.environ["PYTHONPATH"] = os.pathsep.join([SITE_DIR] + paths)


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
        _session.run_managed(bool(given.get("call_tracer", True)))
    except Exception as exc:
        sys.stderr.write("tarvex: process %d is not followed: %s\n" % (os.getpid(), exc))
