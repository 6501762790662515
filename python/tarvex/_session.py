"""Settings, the trace switch and the end of tracing in this process and in forked children."""

from __future__ import annotations

import atexit
import functools
import os
import sys
import threading
import warnings
from typing import Any, Callable, Iterable, Optional, Tuple, TypeVar, Union

from tarvex._native import _tarvex, service_flush, service_run_dir

__all__ = ["config", "start", "stop", "trace", "flush", "run_dir", "is_tracing"]

PathLike = Union[str, "os.PathLike[str]"]
F = TypeVar("F", bound=Callable[..., Any])

#: How long stop() and the exit paths wait for the service to commit by default, in seconds.
DEFAULT_FLUSH_TIMEOUT = 30.0

# The call tracer refuses interpreters older than this (it says so itself on standard output).
_CALL_TRACER_MIN_VERSION = (3, 9)


class _State:
    def __init__(self) -> None:
        self.lock = threading.RLock()
        self.tracing = False
        self.call_tracer = False
        self.call_tracer_used = False
        self.output: Optional[str] = None
        self.hooks_installed = False
        # Set by `tarvex run`, which traces the whole program: the program's own start() and
        # stop() then leave tracing as it is.
        self.managed = False


_state = _State()
# Run after a fork in the child, before anything else of tarvex runs there (owner tags use it).
_after_fork_callbacks: list = []


def _setting_text(name: str, value: Any) -> str:
    if isinstance(value, str):
        return value
    if name == "output" and isinstance(value, os.PathLike):
        return os.fspath(value)
    if name == "level" and isinstance(value, Iterable):
        return ",".join(str(int(v)) for v in value)
    if name == "call_stack" and isinstance(value, tuple) and len(value) == 2:
        return "c:%d,python:%d" % (int(value[0]), int(value[1]))
    raise TypeError("tarvex setting %r: unsupported value %r" % (name, value))


def config(
    *,
    output: Optional[PathLike] = None,
    call_stack: Union[str, Tuple[int, int], None] = None,
    level: Union[str, Iterable[int], None] = None,
    log_level: Optional[str] = None,
) -> None:
    """Hands settings to the service, all in one call; settings left at None are not touched.

    Args:
        output: folder under which each process makes its run folder (default ``./tarvex_output``).
        call_stack: native and Python call-stack depth attached to each event, as ``"c:N,python:M"``
            or a pair ``(N, M)``, each from 0 to 64.
        level: event families recorded in ``varnis_dump``: ``"0,1"`` or ``[0, 1]`` (0: address and
            owner reports, 1: watch and dump events).
        log_level: lowest level written to ``tarvex.log``: ``debug``, ``info``, ``warn`` or ``error``.

    Raises:
        ValueError: the service refused the settings ("Set tarvex trace config failed!"); nothing
            was changed, and the reason is on standard error and in the log.
        TypeError: a value of an unsupported type.

    The call tracer's writer is bound to the output in force when the call tracer is first started
    in the process; a later ``output`` applies to events and new processes only.
    """
    given = {"output": output, "call_stack": call_stack, "level": level, "log_level": log_level}
    settings = {k: _setting_text(k, v) for k, v in given.items() if v is not None}
    if not settings:
        return
    with _state.lock:
        _tarvex.config(**settings)
        if "output" in settings:
            if _state.call_tracer_used and settings["output"] != _state.output:
                warnings.warn(
                    "tarvex: the call tracer keeps writing to the output it started with; "
                    "set output before the first start()",
                    RuntimeWarning,
                    stacklevel=2,
                )
            if not _state.call_tracer_used:
                _state.output = settings["output"]


def is_tracing() -> bool:
    """True between start() and stop() in this process."""
    return _state.tracing


def start(*, call_tracer: bool = True) -> None:
    """Switches tracing on: the service's event tracing and, unless told not to, the call tracer.

    Every Python and built-in call of every thread is then recorded in ``python_trace``; watch,
    dump and address events go to ``varnis_dump``. Tracing is stopped and flushed at interpreter
    exit, and in forked ``multiprocessing`` children (DataLoader workers) before they end.

    Raises:
        RuntimeError: tracing is already on in this process (except under ``tarvex run``, which
            traces the whole program and makes this a no-op).
    """
    with _state.lock:
        if _state.tracing and _state.managed:
            return
        if _state.tracing:
            raise RuntimeError("tarvex is already tracing; call tarvex.stop() first")
        _install_process_hooks()
        _tarvex.start()
        use_tracer = call_tracer and sys.version_info[:2] >= _CALL_TRACER_MIN_VERSION
        if call_tracer:
            # On older interpreters the tracer itself prints why it refuses.
            try:
                _tarvex._tracer.start()
            except BaseException:
                _tarvex.stop()
                raise
        _state.call_tracer = use_tracer
        _state.call_tracer_used = _state.call_tracer_used or use_tracer
        _state.tracing = True


def stop(*, timeout: float = DEFAULT_FLUSH_TIMEOUT) -> bool:
    """Switches tracing off and waits until everything recorded is in the database.

    Calls still running are handed over with end time 0. Returns True when every row was
    committed within ``timeout`` seconds. Without tracing on, or under ``tarvex run`` (which stops
    when the program ends), it only flushes.
    """
    with _state.lock:
        if _state.tracing and not _state.managed:
            try:
                if _state.call_tracer:
                    _tarvex._tracer.stop()
            finally:
                _tarvex.stop()
                _state.tracing = False
                _state.call_tracer = False
    return service_flush(timeout)


def flush(timeout: float = DEFAULT_FLUSH_TIMEOUT) -> bool:
    """Waits until every row handed to the service so far is committed; True on success."""
    return service_flush(timeout)


def run_dir() -> Optional[str]:
    """This process's run folder for the output in force (made if needed), or None if it cannot be."""
    return service_run_dir()


class trace:
    """Traces a block or a function: ``with tarvex.trace(): ...`` or ``@tarvex.trace()``.

    Settings given here are applied before tracing starts. On exit, also by an exception, tracing
    stops and the database is complete when the block is left. Inside an active trace (an outer
    ``trace()`` or ``start()``) it does nothing, so traced functions may call each other.
    """

    def __init__(
        self,
        *,
        call_tracer: bool = True,
        output: Optional[PathLike] = None,
        call_stack: Union[str, Tuple[int, int], None] = None,
        level: Union[str, Iterable[int], None] = None,
        log_level: Optional[str] = None,
        timeout: float = DEFAULT_FLUSH_TIMEOUT,
    ) -> None:
        self._call_tracer = call_tracer
        self._settings = dict(output=output, call_stack=call_stack, level=level, log_level=log_level)
        self._timeout = timeout
        # per thread: whether each entry still open started the trace it must stop
        self._entries = threading.local()
        #: True after a trace that this object started was stopped and fully committed.
        self.flushed: Optional[bool] = None

    def __enter__(self) -> "trace":
        with _state.lock:
            owns = not _state.tracing
            if owns:
                config(**self._settings)
                start(call_tracer=self._call_tracer)
            self._entries.__dict__.setdefault("stack", []).append(owns)
        return self

    def __exit__(self, *exc_info: Any) -> None:
        if self._entries.stack.pop():
            self.flushed = stop(timeout=self._timeout)

    def __call__(self, func: F) -> F:
        @functools.wraps(func)
        def traced(*args: Any, **kwargs: Any) -> Any:
            # A fresh context per call: calls on several threads must not share the nesting state.
            with trace(call_tracer=self._call_tracer, timeout=self._timeout, **self._settings):
                return func(*args, **kwargs)

        return traced  # type: ignore[return-value]


def _stop_at_exit() -> None:
    if _state.tracing:
        _state.managed = False
        stop()


def run_managed(call_tracer: bool) -> None:
    """Starts tracing for `tarvex run`: the program's own start() and stop() are then no-ops."""
    start(call_tracer=call_tracer)
    _state.managed = True


def end_managed(timeout: float = DEFAULT_FLUSH_TIMEOUT) -> bool:
    """Stops what run_managed() started; True when every row was committed."""
    _state.managed = False
    return stop(timeout=timeout)


def _finish_in_child(_: Any = None) -> None:
    # A multiprocessing child leaves through os._exit: no atexit handler and no C exit handler runs.
    if _state.tracing:
        _state.managed = False
        stop()
    else:
        flush()


class _ForkAnchor:
    """Keeps the multiprocessing after-fork registration alive (its registry holds weak values)."""


_fork_anchor = _ForkAnchor()


def _after_multiprocessing_fork(_: Any) -> None:
    # Runs inside Process._bootstrap after the finalizer registry was cleared for the new process,
    # so this finalizer survives to _exit_function, which runs it just before os._exit. Its low
    # priority puts it after the queue feeder joins, so rows of the whole child are in.
    import multiprocessing.util as mp_util

    mp_util.Finalize(None, _finish_in_child, exitpriority=-100)


def _after_fork_in_child() -> None:
    # A lock held by another thread of the parent at fork time would never be released here.
    _state.lock = threading.RLock()
    for callback in _after_fork_callbacks:
        callback()


def _install_process_hooks() -> None:
    if _state.hooks_installed:
        return
    _state.hooks_installed = True
    atexit.register(_stop_at_exit)
    import multiprocessing.util as mp_util

    mp_util.register_after_fork(_fork_anchor, _after_multiprocessing_fork)


os.register_at_fork(after_in_child=_after_fork_in_child)
