"""The native half: the `_tarvex` module and the C entry points of the service library beside it."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional

import _tarvex

__all__ = ["_tarvex", "service_flush", "service_run_dir", "SERVICE_PATH"]

# _tarvex finds the service through its $ORIGIN run path, so the file beside it is the very library
# it loaded, and dlopen hands back the same instance (one run registry, one writer per run).
SERVICE_PATH = os.path.join(os.path.dirname(os.path.abspath(_tarvex.__file__)), "liborvane_varnis.so")

_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def _service() -> ctypes.CDLL:
    global _lib
    if _lib is None:
        with _lib_lock:
            if _lib is None:
                lib = ctypes.CDLL(SERVICE_PATH)
                lib.varnis_flush.argtypes = [ctypes.c_int]
                lib.varnis_flush.restype = ctypes.c_int
                lib.varnis_run_dir.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
                lib.varnis_run_dir.restype = ctypes.c_size_t
                _lib = lib
    return _lib


def service_flush(timeout: float) -> bool:
    """Waits until every record handed to the service in this process is committed."""
    ms = max(0, min(int(timeout * 1000), 2**31 - 1))
    # ctypes lets go of the interpreter lock for the call: the writer thread never needs it.
    return _service().varnis_flush(ms) == 0


def service_run_dir() -> Optional[str]:
    """The run folder for the output setting in force, made if needed; None when it cannot be."""
    lib = _service()
    size = 4096
    while True:
        buf = ctypes.create_string_buffer(size)
        n = lib.varnis_run_dir(buf, size)
        if n == 0:
            return None
        if n < size:
            return os.fsdecode(buf.value)
        size = n + 1
