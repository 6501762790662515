"""Settings, the trace switch and the end of tracing in this process and in forked children."""

from __future__ import annotations

import _thread
import atexit
import functools
import os
import signal
import sys
import threading
import time
import warnings
from typing import Any, Callable, Iterable, Optional, Tuple, TypeVar, Union

from tarvex._native import COMMITTED, TIMED_OUT, _tarvex, service_flush, service_run_dir, set_thread_untraced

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
        self.multiprocessing_hooked = False
        # Set by `tarvex run`, which traces the whole program: the program's own start() and
        # stop() then leave tracing as it is.
        self.managed = False
        # Called by `tarvex run` with the flush outcome when SIGTERM ends the process.
        self.on_terminate: Optional[Callable[[int], None]] = None
        # Set once the SIGTERM handler runs; the pipe the interpreter writes signal numbers to.
        self.terminating = False
        self.wakeup_fds: Optional[Tuple[int, int]] = None


_state = _State()
# Run after a fork in the child, before anything else of tarvex runs there (owner tags use it).
_after_fork_callbacks: list = []


def _setting_text(name: str, value: Any) -> str:
    if name in ("include", "exclude") and isinstance(value, str) and value.strip() not in ("", "none"):
        value = value.split(",")
    if isinstance(value, str):
        return value
    if name == "output" and isinstance(value, os.PathLike):
        return os.fspath(value)
    if name == "level" and isinstance(value, Iterable):
        return ",".join(str(int(v)) for v in value)
    if name in ("memory_min_bytes", "max_disk") and isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    if name == "call_stack" and isinstance(value, tuple) and len(value) == 2:
        return "c:%d,python:%d" % (int(value[0]), int(value[1]))
    if name == "skip_imports" and isinstance(value, bool):
        return "on" if value else "off"
    if name == "max_depth" and isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    if name == "min_duration" and isinstance(value, (int, float)) and not isinstance(value, bool):
        return "%dns" % round(value * 1000)  # microseconds, as VizTracer's min_duration
    if name == "steps" and isinstance(value, Iterable):
        return ",".join(_window_text(w) for w in value) or "all"
    if name in ("include", "exclude") and isinstance(value, Iterable):
        return ",".join(_prefixes(value)) or "none"
    raise TypeError("tarvex setting %r: unsupported value %r" % (name, value))


def _window_text(window: Any) -> str:
    if isinstance(window, range) and window.step == 1 and len(window):
        return "%d:%d" % (window.start, window.stop - 1)
    first, last = window
    return "%d:%s" % (int(first), "" if last is None else int(last))


def _prefixes(items: Iterable[str]) -> Iterable[str]:
    # A relative file path is matched as given (a script run by a relative path has that file name)
    # and from the current folder.
    for item in items:
        yield item
        if "/" in item and not os.path.isabs(item) and not item.startswith("<"):
            yield os.path.abspath(item)


def config(
    *,
    output: Optional[PathLike] = None,
    call_stack: Union[str, Tuple[int, int], None] = None,
    level: Union[str, Iterable[int], None] = None,
    log_level: Optional[str] = None,
    memory: Optional[str] = None,
    memory_min_bytes: Optional[int] = None,
    steps: Union[str, Iterable[Any], None] = None,
    skip_imports: Union[bool, str, None] = None,
    include: Union[str, Iterable[str], None] = None,
    exclude: Union[str, Iterable[str], None] = None,
    max_depth: Optional[int] = None,
    min_duration: Union[str, int, float, None] = None,
    max_disk: Union[int, str, None] = None,
) -> None:
    """Hands settings to the service, all in one call; settings left at None are not touched.

    Args:
        output: folder under which each process makes its run folder (default ``./tarvex_output``).
        call_stack: native and Python call-stack depth attached to each event, as ``"c:N,python:M"``
            or a pair ``(N, M)``, each from 0 to 64.
        level: event families recorded in ``varnis_dump``: ``"0,1,2"`` or ``[0, 1, 2]`` (0: address
            and owner reports, 1: watch and dump events, 2: memory events).
        log_level: lowest level written to ``tarvex.log``: ``debug``, ``info``, ``warn`` or ``error``.
        memory: which allocations become ``MALLOC``/``FREE`` rows while tracing: ``torch`` (PyTorch's
            CPU allocator, the default), ``all`` (also every native heap block of at least
            ``memory_min_bytes``) or ``off``.
        memory_min_bytes: smallest native heap block recorded with ``memory="all"`` (default 4096).
        steps: the steps whose calls go to ``python_trace`` (see :func:`tarvex.step`): ``"10:12,100:"``,
            pairs ``[(10, 12), (100, None)]``, ranges, or :func:`tarvex.schedule`'s windows; ``"all"``
            (the default) for every step. Memory and other events are recorded in every step.
        skip_imports: leave out every call made inside the import machinery (``tarvex run``: on).
        include: file path or module prefixes (``"mypkg"``, ``"/src/train.py"``) whose functions alone
            go to ``python_trace``; built-ins are judged by their caller.
        exclude: file path or module prefixes whose functions stay out; what they call is judged alone.
        max_depth: deepest call stored, counted from where the call tracer began (0: no limit); deeper
            calls are left out with everything they call.
        min_duration: shortest call stored: microseconds as a number, or a text such as ``"2ms"``.
        max_disk: most disk a run folder may take (database and its log, dumps, ``tarvex.log``), in
            bytes or as ``"500M"``, ``"2G"``; ``0`` or ``"off"`` for no limit (the default). Call rows
            stop when a tenth of it (at least 8 MiB, at most half) is left, events and dumps when it
            is reached; each step is a ``TRACE``
            ``DISK_LIMIT`` row, a log record and a line on standard error, and the program goes on.

    Raises:
        ValueError: the service refused the settings ("Set tarvex trace config failed!"); nothing
            was changed, and the reason is on standard error and in the log.
        TypeError: a value of an unsupported type.

    The call tracer's writer is bound to the output in force when the call tracer is first started
    in the process; a later ``output`` applies to events and new processes only. The call filters
    are taken each time the call tracer starts, and when a step window opens.
    """
    given = {
        "output": output,
        "call_stack": call_stack,
        "level": level,
        "log_level": log_level,
        "memory": memory,
        "memory_min_bytes": memory_min_bytes,
        "steps": steps,
        "skip_imports": skip_imports,
        "include": include,
        "exclude": exclude,
        "max_depth": max_depth,
        "min_duration": min_duration,
        "max_disk": max_disk,
    }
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
        _take_sigterm()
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


def _stop(timeout: float) -> int:
    """stop() with the flush outcome: COMMITTED, TIMED_OUT or NOT_STORED."""
    with _state.lock:
        if _state.tracing and not _state.managed:
            # Each flag is cleared right before its switch: the SIGTERM handler may run between any
            # two of these steps (on this very thread), and must then do only what is left.
            try:
                if _state.call_tracer:
                    _state.call_tracer = False
                    _tarvex._tracer.stop()
            finally:
                if _state.tracing:
                    _state.tracing = False
                    _tarvex.stop()
    return service_flush(timeout)


def stop(*, timeout: float = DEFAULT_FLUSH_TIMEOUT) -> bool:
    """Switches tracing off and waits until everything recorded is in the database.

    Calls still running are handed over with end time 0. Returns True when every row was
    committed within ``timeout`` seconds; False when the wait timed out or rows could not be
    stored (the service then said why on standard error). Without tracing on, or under
    ``tarvex run`` (which stops when the program ends), it only flushes.
    """
    return _stop(timeout) == COMMITTED


def flush(timeout: float = DEFAULT_FLUSH_TIMEOUT) -> bool:
    """Waits until every row handed to the service so far is committed; True on success, False
    when the wait timed out or rows could not be stored (said on standard error)."""
    return service_flush(timeout) == COMMITTED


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
    # The service's own exit handler commits whatever this wait leaves.
    if _state.tracing:
        end_managed()


def run_managed(call_tracer: bool, on_terminate: Optional[Callable[[int], None]] = None) -> None:
    """Starts tracing for `tarvex run`: the program's own start() and stop() are then no-ops.
    `on_terminate(outcome)` runs when SIGTERM ends the process, after the run was finished."""
    start(call_tracer=call_tracer)
    _state.managed = True
    _state.on_terminate = on_terminate


def end_managed(timeout: float = DEFAULT_FLUSH_TIMEOUT) -> int:
    """Stops what run_managed() started; returns the flush outcome."""
    _state.managed = False
    _state.on_terminate = None
    return _stop(timeout)


def _finish_before_exit() -> int:
    """Stops tracing and commits, for a process about to end without the service's exit handlers
    (os._exit, a signal): what is not committed now is lost, so a timeout is said."""
    outcome = end_managed()
    if outcome == TIMED_OUT:
        sys.stderr.write(
            "[tarvex] Error: process %d ends with rows not committed after %g s; they are lost\n"
            % (os.getpid(), DEFAULT_FLUSH_TIMEOUT)
        )
    return outcome


def _finish_in_child(_: Any = None) -> None:
    # A multiprocessing child leaves through os._exit: no atexit handler and no C exit handler runs.
    _finish_before_exit()


def _end_on_sigterm(signum: int, frame: Any) -> None:
    # SIGTERM with no handler of the program's: finish the run, then end as the signal would, so the
    # exit status still says "killed by SIGTERM".
    if _state.terminating:
        return  # sent again while the run is being finished
    _state.terminating = True
    on_terminate = _state.on_terminate
    try:
        outcome = _finish_before_exit()
        if on_terminate is not None:
            on_terminate(outcome)
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.raise_signal(signal.SIGTERM)


# The wake-up thread interrupts the main thread with SIGURG: by default nothing, and given a handler
# that does nothing, only the interruption, after which the interpreter runs the pending SIGTERM
# handler. SIGTERM itself cannot serve: the number read may come from a child forked a moment
# before, still writing to this process's pipe, and must not end this one.
_INTERRUPT = signal.SIGURG
_INTERRUPT_EVERY = 0.05
_INTERRUPT_TIMES = 20


def _interrupted(signum: int, frame: Any) -> None:
    pass


def _wake_main_thread(read_fd: int, main: int, started: Any) -> None:
    # Python runs handlers on the main thread only, when it executes bytecode or a blocking call of
    # it is interrupted. A SIGTERM taken by another thread, or just before the main thread blocks (a
    # Pool worker waiting for the task queue that its parent holds), would leave the handler waiting
    # for a call that may never end. The interpreter writes the number of each signal it takes to
    # the wakeup fd at once, whichever thread took it: this thread reads them and interrupts the
    # main thread until the handler has run.
    started.release()
    try:
        _wait_for_sigterm(read_fd, main)
    finally:
        set_thread_untraced(threading.get_ident(), False)


def _wait_for_sigterm(read_fd: int, main: int) -> None:
    while True:
        try:
            numbers = os.read(read_fd, 64)
        except OSError:
            return
        if not numbers:
            return
        if signal.SIGTERM not in numbers:
            continue
        for _ in range(_INTERRUPT_TIMES):
            time.sleep(_INTERRUPT_EVERY)
            if _state.terminating or signal.getsignal(_INTERRUPT) is not _interrupted:
                break
            signal.pthread_kill(main, _INTERRUPT)


def _watch_wakeups() -> None:
    """Starts the wake-up thread, unless the program has a use for the wakeup fd (asyncio does) or
    for SIGURG. Main thread only."""
    interrupt = signal.getsignal(_INTERRUPT)
    if interrupt not in (signal.SIG_DFL, _interrupted):
        return
    read_fd, write_fd = os.pipe()
    os.set_blocking(write_fd, False)
    previous = signal.set_wakeup_fd(write_fd, warn_on_full_buffer=False)
    if previous != -1:
        signal.set_wakeup_fd(previous)
        os.close(read_fd)
        os.close(write_fd)
        return
    signal.signal(_INTERRUPT, _interrupted)
    _state.wakeup_fds = (read_fd, write_fd)
    # Started through _thread, so not waited for at exit, and kept out of the call tracer, so none
    # of its calls is taken for the program's. The interpreter knows a thread by its identifier only
    # once it runs, so that is waited for; the tracer is started after this, or, in a forked child,
    # was started before and does not adopt threads started through _thread.
    started = _thread.allocate_lock()
    started.acquire()
    ident = _thread.start_new_thread(_wake_main_thread, (read_fd, threading.get_ident(), started))
    started.acquire()
    set_thread_untraced(ident, True)


class _FlushThen:
    """The program's own SIGTERM handler, called after the rows so far are committed."""

    def __init__(self, handler: Callable[[int, Any], Any]) -> None:
        self.handler = handler

    def __call__(self, signum: int, frame: Any) -> Any:
        flush()
        return self.handler(signum, frame)


def _take_sigterm() -> None:
    """Makes SIGTERM finish the run. A handler of the program's is kept (and called after a flush),
    an ignored SIGTERM stays ignored, and a handler set later replaces this one."""
    if threading.current_thread() is not threading.main_thread():
        return  # only the main thread may set handlers
    current = signal.getsignal(signal.SIGTERM)
    if current == signal.SIG_DFL:
        signal.signal(signal.SIGTERM, _end_on_sigterm)
        if _state.wakeup_fds is None:
            _watch_wakeups()
    elif callable(current) and current is not _end_on_sigterm and not isinstance(current, _FlushThen):
        signal.signal(signal.SIGTERM, _FlushThen(current))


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
    # The child is not the program `tarvex run` reports on.
    _state.on_terminate = None
    if _state.wakeup_fds is not None:
        # The child's signals must not wake the parent's thread: a pipe and a thread of its own.
        read_fd, write_fd = _state.wakeup_fds
        _state.wakeup_fds = None
        current = signal.set_wakeup_fd(-1)
        os.close(read_fd)
        os.close(write_fd)
        if current == write_fd:
            _watch_wakeups()
        else:
            signal.set_wakeup_fd(current)  # the program's own, set after ours
    for callback in _after_fork_callbacks:
        callback()


def _hook_multiprocessing() -> None:
    # Importing multiprocessing costs a process that never uses it ~15 ms at start, so the hook is
    # registered when multiprocessing is already there, or else just before a fork: multiprocessing
    # forks only once imported, and the child inherits the registration.
    if _state.hooks_installed and not _state.multiprocessing_hooked:
        mp_util = sys.modules.get("multiprocessing.util")
        if mp_util is not None:
            _state.multiprocessing_hooked = True
            mp_util.register_after_fork(_fork_anchor, _after_multiprocessing_fork)


def _leaving(real: Callable[..., Any]) -> Callable[..., Any]:
    """``real`` (os._exit or one of the exec functions) after finishing the run: none of them runs
    exit handlers, so rows not committed before would be lost. When it fails and the process goes on
    (an exec of a missing file), tracing starts again as it was."""

    @functools.wraps(real)
    def leave(*args: Any, **kwargs: Any) -> Any:
        with _state.lock:
            was = (_state.tracing, _state.managed, _state.call_tracer, _state.on_terminate)
            if _state.tracing:
                outcome = _finish_before_exit()
                if was[3] is not None:
                    was[3](outcome)  # `tarvex run` says where the results are
        try:
            return real(*args, **kwargs)
        except BaseException:
            if was[0]:
                with _state.lock:
                    if not _state.tracing:
                        start(call_tracer=was[2])
                        _state.managed, _state.on_terminate = was[1], was[3]
            raise

    return leave


def _install_process_hooks() -> None:
    if _state.hooks_installed:
        return
    _state.hooks_installed = True
    atexit.register(_stop_at_exit)
    _hook_multiprocessing()
    # The outermost of these finishes the run (os.execlp calls execvp, which tries execv in each folder
    # of PATH): the ones it calls then find tracing off, and leave it to it.
    for name in ("_exit", "execl", "execle", "execlp", "execlpe", "execv", "execve", "execvp", "execvpe"):
        if hasattr(os, name):
            setattr(os, name, _leaving(getattr(os, name)))


os.register_at_fork(before=_hook_multiprocessing, after_in_child=_after_fork_in_child)
