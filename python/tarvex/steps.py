"""Step marks: ``tarvex.step()`` ends a step of the program; listeners hear the step's number."""

from __future__ import annotations

import threading
from typing import Callable, List

__all__ = ["step", "add_step_listener"]

_lock = threading.Lock()
_count = 0
_listeners: List[Callable[[int], None]] = []


def step() -> int:
    """Ends step number N (1 for the first call) and returns N, after telling every listener."""
    global _count
    with _lock:
        _count += 1
        number = _count
        listeners = list(_listeners)
    for listener in listeners:
        listener(number)
    return number


def add_step_listener(fn: Callable[[int], None]) -> None:
    """Calls ``fn(step_number)`` after each :func:`step`."""
    with _lock:
        _listeners.append(fn)
