"""Owner tags: name who owns the work a thread is doing, by hand or by nn.Module path."""

from __future__ import annotations

import functools
import threading
import warnings
from typing import Any, Callable, Dict, List, Optional, TypeVar

from tarvex import _session
from tarvex._native import _tarvex

__all__ = ["owner", "describe_addr", "tag_modules", "ModuleTags", "TAG_LIMIT", "OWNER_MAX_BYTES"]

#: Tags the service keeps per thread; it refuses (and logs) any beyond.
TAG_LIMIT = 3
#: Longest owner text, in UTF-8 bytes.
OWNER_MAX_BYTES = 64

F = TypeVar("F", bound=Callable[..., Any])


class _ThreadTags(threading.local):
    """What this thread holds in the service's tag registry through tarvex, in order."""

    def __init__(self) -> None:
        self.held: List[str] = []
        # Module paths being run on this thread, innermost last, and the one tag that stands for
        # them (None when no slot was free).
        self.modules: List[str] = []
        self.module_tag: Optional[str] = None


_tags = _ThreadTags()


def _acquire(tag: str) -> bool:
    held = _tags.held
    if tag in held or len(held) >= TAG_LIMIT:
        return False
    _tarvex._describer.describe(tag)
    held.append(tag)
    return True


def _release(tag: str) -> None:
    _tags.held.remove(tag)
    _tarvex._describer.undescribe(tag)


def _reapply_after_fork() -> None:
    # The registry is keyed by kernel thread id, and the child's thread has a new one: give it the
    # tags the forking thread held, so the child's work keeps its owner.
    for tag in _tags.held:
        _tarvex._describer.describe(tag)


_session._after_fork_callbacks.append(_reapply_after_fork)


def _check_owner(name: str) -> None:
    if not isinstance(name, str):
        raise TypeError("owner must be a str, not %s" % type(name).__name__)
    if len(name.encode("utf-8", "surrogatepass")) > OWNER_MAX_BYTES:
        raise ValueError("owner %r is longer than %d bytes" % (name, OWNER_MAX_BYTES))


class owner:
    """Tags the work of this thread with an owner: ``with tarvex.owner("loss"):`` or ``@tarvex.owner("loss")``.

    The tag is added on entry and taken away on exit, also when the block raises. A thread holds
    at most three tags; a fourth, or one it already holds, is not applied (a RuntimeWarning says
    so once) and its exit changes nothing.
    """

    def __init__(self, name: str) -> None:
        _check_owner(name)
        self.name = name
        # per thread: whether each entry still open applied its tag
        self._entries = threading.local()

    def __enter__(self) -> "owner":
        entries = self._entries.__dict__.setdefault("stack", [])
        applied = _acquire(self.name)
        if not applied:
            warnings.warn(
                "tarvex: owner %r not applied: this thread already holds it or %d tags"
                % (self.name, TAG_LIMIT),
                RuntimeWarning,
                stacklevel=2,
            )
        entries.append(applied)
        return self

    def __exit__(self, *exc_info: Any) -> None:
        if self._entries.stack.pop():
            _release(self.name)

    def __call__(self, func: F) -> F:
        name = self.name

        @functools.wraps(func)
        def owned(*args: Any, **kwargs: Any) -> Any:
            with owner(name):
                return func(*args, **kwargs)

        return owned  # type: ignore[return-value]


def describe_addr(addr: int, owner_name: str) -> None:
    """Reports the owner of one address (an ``ADDR_INFO`` / ``OWNER`` event)."""
    _tarvex._describer.describe_addr(addr, owner_name)


def _fit(path: str) -> str:
    """Shortens a module path to the owner limit, keeping its innermost end."""
    data = path.encode("utf-8")
    if len(data) <= OWNER_MAX_BYTES:
        return path
    tail = data[-(OWNER_MAX_BYTES - 3) :].decode("utf-8", "ignore")
    return "..." + tail


def _enter_module(path: str) -> None:
    tags = _tags
    if tags.module_tag is not None:
        _release(tags.module_tag)
        tags.module_tag = None
    tags.modules.append(path)
    if _acquire(path):
        tags.module_tag = path


def _leave_module(path: str) -> None:
    tags = _tags
    stack = tags.modules
    # The innermost entry is ours unless a forward raised before its own exit hook could run
    # (older torch): drop whatever was left above it.
    for i in range(len(stack) - 1, -1, -1):
        if stack[i] == path:
            del stack[i:]
            break
    else:
        return
    if tags.module_tag is not None:
        _release(tags.module_tag)
        tags.module_tag = None
    if stack and _acquire(stack[-1]):
        tags.module_tag = stack[-1]


class ModuleTags:
    """The hooks that :func:`tag_modules` put on a module tree; ``remove()`` takes them off."""

    def __init__(self, handles: List[Any], paths: Dict[str, str]) -> None:
        self._handles = handles
        #: module path (as named_modules gives it) -> owner tag used for it
        self.paths = paths

    def remove(self) -> None:
        for handle in self._handles:
            handle.remove()
        self._handles = []

    def __enter__(self) -> "ModuleTags":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.remove()


def tag_modules(module: Any, name: Optional[str] = None) -> ModuleTags:
    """Tags the forward pass of every module in the tree with its path as owner.

    The path is the module's dotted name under ``name`` (default: the root's class name), such as
    ``MLP.layers.0``. A thread carries one tag for modules however deep they nest: entering a
    submodule replaces its parent's path with its own, leaving restores the parent's. So module
    tags take one of the three slots a thread has, never log a refusal, and leave two for
    :class:`owner`. Paths longer than 64 bytes keep their innermost end.

    Returns a :class:`ModuleTags`; call ``remove()`` (or use it as a context manager) to undo.
    """
    root = name if name is not None else type(module).__name__
    if not isinstance(root, str):
        raise TypeError("name must be a str, not %s" % type(root).__name__)
    handles: List[Any] = []
    paths: Dict[str, str] = {}
    for sub_name, sub in module.named_modules():
        path = _fit(root + "." + sub_name if sub_name else root)
        paths[sub_name] = path
        handles.append(sub.register_forward_pre_hook(_pre_hook(path)))
        handles.append(_register_exit_hook(sub, _post_hook(path)))
    return ModuleTags(handles, paths)


def _pre_hook(path: str) -> Callable[..., None]:
    def pre(module: Any, inputs: Any) -> None:
        _enter_module(path)

    return pre


def _post_hook(path: str) -> Callable[..., None]:
    def post(module: Any, inputs: Any, output: Any) -> None:
        _leave_module(path)

    return post


def _register_exit_hook(module: Any, hook: Callable[..., None]) -> Any:
    try:
        # always_call runs the hook also when forward raises, so tags never outlive the module.
        return module.register_forward_hook(hook, always_call=True)
    except TypeError:
        return module.register_forward_hook(hook)
