"""Training steps: ``tarvex.step()`` ends one, and the ``steps`` setting keeps call rows to the
steps asked for, like torch.profiler's schedule, while memory and the other events are recorded in
every step.

Steps count from 0: the program runs step 0 until its first ``tarvex.step()``. Each end of a step
is a ``STEP``/``END`` row of ``varnis_dump`` (Name: the step's number) while tracing is on.
"""

from __future__ import annotations

import importlib.abc
import sys
import threading
from typing import Any, Callable, List, Optional, Tuple

from tarvex._native import service_step

__all__ = ["step", "add_step_listener", "remove_step_listener", "schedule", "mark_optimizer_steps"]

StepListener = Callable[[int], None]

_listeners: List[StepListener] = []
_lock = threading.Lock()


class _Marking:
    """Who ends steps under `tarvex run`: every optimizer's step, until the program calls step()."""

    def __init__(self) -> None:
        self.by_optimizer = False
        self.optimizer_marks = 0


_marking = _Marking()


def add_step_listener(fn: StepListener) -> None:
    """Calls ``fn(step_number)`` after each step is recorded (the number of the step that ended)."""
    with _lock:
        _listeners.append(fn)


def remove_step_listener(fn: StepListener) -> None:
    """Stops calling a listener given to :func:`add_step_listener`; one that is not there is ignored."""
    with _lock:
        if fn in _listeners:
            _listeners.remove(fn)


def _end_step() -> int:
    number = service_step()
    with _lock:
        listeners = list(_listeners)
    for fn in listeners:
        try:
            fn(number)
        except Exception as exc:  # a listener's failure must not end the program's step
            sys.stderr.write("[tarvex] Error: step listener %r failed at step %d: %r\n" % (fn, number, exc))
    return number


def step() -> int:
    """Ends the running training step; returns its number (steps count from 0).

    Under ``tarvex run``, steps are otherwise ended after every ``optimizer.step()``; the program's
    first own call to ``step()`` turns that off, so its own marks alone count from then on.
    """
    if _marking.by_optimizer:
        _marking.by_optimizer = False
        if _marking.optimizer_marks:
            sys.stderr.write(
                "[tarvex] the program marks its own steps: optimizer steps are no longer counted "
                "(%d were)\n" % _marking.optimizer_marks
            )
    return _end_step()


def _after_optimizer_step(*_: Any) -> None:
    if _marking.by_optimizer:
        _marking.optimizer_marks += 1
        _end_step()


def schedule(*, wait: int, warmup: int = 0, active: int, repeat: int = 1, skip_first: int = 0) -> List[Tuple[int, int]]:
    """The step windows of a torch.profiler-style schedule, for ``tarvex.config(steps=...)``.

    After ``skip_first`` steps, each of ``repeat`` cycles waits ``wait`` steps, then ``warmup``
    steps, then records the calls of ``active`` steps. tarvex needs no warm-up (the tracer costs
    the same in its first step), so warm-up steps are not recorded; they are kept only so that a
    torch.profiler schedule gives the same active steps. ``repeat`` must be at least 1.
    """
    if min(wait, warmup, skip_first) < 0 or active < 1 or repeat < 1:
        raise ValueError("schedule needs wait, warmup, skip_first >= 0, active >= 1 and repeat >= 1")
    cycle = wait + warmup + active
    first = skip_first + wait + warmup
    return [(first + k * cycle, first + k * cycle + active - 1) for k in range(repeat)]


class _PostImport(importlib.abc.MetaPathFinder):
    """Runs `then(module)` once the module `name` has been executed by an import."""

    def __init__(self, name: str, then: Callable[[Any], None]) -> None:
        self.name = name
        self.then = then

    def find_spec(self, fullname: str, path: Any, target: Any = None) -> Any:
        if fullname != self.name:
            return None
        sys.meta_path.remove(self)
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            found = find(fullname, path, target) if find is not None else None
            if found is not None and found.loader is not None and hasattr(found.loader, "exec_module"):
                found.loader = _ThenLoader(found.loader, self.then)
                return found
        return None


class _ThenLoader(importlib.abc.Loader):
    def __init__(self, loader: Any, then: Callable[[Any], None]) -> None:
        self.loader = loader
        self.then = then

    def create_module(self, module_spec: Any) -> Any:
        return self.loader.create_module(module_spec)

    def exec_module(self, module: Any) -> None:
        # The module keeps its own loader: source lookups and type checks of it see the real one.
        module.__loader__ = self.loader
        if getattr(module, "__spec__", None) is not None:
            module.__spec__.loader = self.loader
        self.loader.exec_module(module)
        self.then(module)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.loader, name)


def _hook_optimizers(module: Any) -> None:
    register: Optional[Callable[..., Any]] = getattr(module, "register_optimizer_step_post_hook", None)
    if register is None:
        sys.stderr.write("[tarvex] Warn: this torch has no global optimizer step hook: steps are not marked\n")
        return
    register(_after_optimizer_step)


def mark_optimizer_steps() -> None:
    """Ends a step after every ``optimizer.step()`` of every optimizer (what ``tarvex run`` does),
    from the moment torch.optim is imported, until the program calls :func:`step` itself."""
    _marking.by_optimizer = True
    name = "torch.optim.optimizer"
    module = sys.modules.get(name)
    if module is not None:
        _hook_optimizers(module)
    else:
        sys.meta_path.insert(0, _PostImport(name, _hook_optimizers))
