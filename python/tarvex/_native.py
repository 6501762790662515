"""The native half: the `_tarvex` module and the C entry points of the service library beside it."""

from __future__ import annotations

import ctypes
import os
from typing import Any, Callable, Optional

import _tarvex

__all__ = [
    "_tarvex",
    "service_flush",
    "service_last_error",
    "service_run_dir",
    "service_settings",
    "on_subprocess",
    "set_process_start_method",
    "set_thread_untraced",
    "SERVICE_PATH",
    "COMMITTED",
    "TIMED_OUT",
    "NOT_STORED",
]

# _tarvex finds the service through its $ORIGIN run path, so the file beside it is the very library
# it loaded, and dlopen hands back the same instance (one run registry, one writer per run).
SERVICE_PATH = os.path.join(os.path.dirname(os.path.abspath(_tarvex.__file__)), "liborvane_varnis.so")

# What varnis_flush answers: every row handed over is committed, the wait timed out, or rows could
# not be stored (the service said why on standard error; varnis_last_error repeats it).
COMMITTED, TIMED_OUT, NOT_STORED = 0, 1, 2


def _load_service() -> ctypes.CDLL:
    lib = ctypes.CDLL(SERVICE_PATH)
    lib.varnis_flush.argtypes = [ctypes.c_int]
    lib.varnis_flush.restype = ctypes.c_int
    lib.varnis_run_dir.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    lib.varnis_run_dir.restype = ctypes.c_size_t
    # Looked up by name, so a service built before it existed still loads.
    last_error = getattr(lib, "varnis_last_error", None)
    if last_error is not None:
        last_error.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        last_error.restype = ctypes.c_size_t
    return lib


# Loaded at import, with no lock to take later: the SIGTERM handler flushes through it, and may run
# in the middle of any code of the main thread.
_lib = _load_service()
# The same library through a handle that keeps the interpreter lock, for calls that need it.
_locked = ctypes.PyDLL(SERVICE_PATH)
_set_untraced = getattr(_locked, "varnis_untraced_thread", None)
if _set_untraced is not None:
    _set_untraced.argtypes = [ctypes.c_ulong, ctypes.c_int]
    _set_untraced.restype = None


def set_thread_untraced(ident: int, untraced: bool) -> None:
    """Keeps one of tarvex's own threads out of the call tracer (or lets it in again)."""
    if _set_untraced is not None:
        _set_untraced(ident, 1 if untraced else 0)


def service_flush(timeout: float) -> int:
    """Waits until every record handed to the service in this process is committed.

    Returns COMMITTED, NOT_STORED, or (for any other answer) TIMED_OUT.
    """
    ms = max(0, min(int(timeout * 1000), 2**31 - 1))
    # ctypes lets go of the interpreter lock for the call: the writer thread never needs it.
    outcome = _lib.varnis_flush(ms)
    return outcome if outcome in (COMMITTED, NOT_STORED) else TIMED_OUT


def _text(read: Callable[[Any, int], int]) -> str:
    size = 4096
    while True:
        buf = ctypes.create_string_buffer(size)
        n = read(buf, size)
        if n < size:
            return os.fsdecode(buf.value)
        size = n + 1


def service_last_error() -> str:
    """Why rows of this process could not be stored (the first failure), or "" if none did."""
    read = getattr(_lib, "varnis_last_error", None)
    return "" if read is None else _text(read)


def service_run_dir() -> Optional[str]:
    """The run folder for the output setting in force, made if needed; None when it cannot be."""
    return _text(_lib.varnis_run_dir) or None


def service_settings() -> str:
    """The service's table of settings: a line each, with the key, the values it takes, its default and
    what it means, separated by tabs."""
    read = _lib.varnis_settings
    read.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    read.restype = ctypes.c_size_t
    return _text(read)


_start_method = getattr(_lib, "varnis_process_start_method", None)
if _start_method is not None:
    _start_method.argtypes = [ctypes.c_char_p]
    _start_method.restype = ctypes.c_int


def set_process_start_method(method: str) -> bool:
    """Records how this process was started (main, fork, spawn, forkserver, subprocess, torchrun) in
    the process table of run folders made from now on; False for a name the service does not take."""
    return _start_method is not None and _start_method(method.encode()) == 1


_on_subprocess = getattr(_locked, "varnis_on_subprocess", None)
if _on_subprocess is not None:
    _on_subprocess.argtypes = [ctypes.py_object]
    _on_subprocess.restype = ctypes.c_int


def on_subprocess(callback: Callable[..., Any]) -> bool:
    """Calls `callback(executable, args, cwd, env)` at every subprocess.Popen of this process from now
    on (a later call replaces it); its failures are dropped. False when that cannot be arranged."""
    return _on_subprocess is not None and _on_subprocess(callback) == 1
