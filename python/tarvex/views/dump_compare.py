"""What changed between two dumps of a watched range, with torch's vectorised operations.

A range's dump file holds the bytes of the whole range. A typed watch is read back as
``torch.as_strided(torch.frombuffer(bytes, dtype), shape, stride, offset)``: only the tensor's own
elements are compared, so bytes of the range that belong to no element (gaps of a strided view)
count in ``bytes_changed`` alone. An element changed when its bits changed (a NaN that stays NaN
did not change); the absolute change is measured in float64 over the changed elements that are
finite before and after, and an element that is NaN or infinite now but was finite before counts
as NaN/Inf that appeared.
"""

from __future__ import annotations

import contextlib
import functools
import math
import warnings
from typing import Any, Dict, Iterator, Optional, Tuple

from tarvex.views.dump_history import Watch, resolve_dump

__all__ = ["Comparer", "read_dump", "typed_view", "compare_tensors", "one_thread"]


@functools.lru_cache(maxsize=None)
def _torch() -> Any:
    """torch, imported without its warning that NumPy is missing (the views need no NumPy); None
    where it is not installed: changes are then counted in bytes only."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="Failed to initialize NumPy")
        try:
            import torch
        except ImportError:
            return None
    return torch


@contextlib.contextmanager
def one_thread() -> Iterator[None]:
    """torch on one thread while dumps are compared: each comparison is a few short operations,
    which a pool of threads slows down many times over on a busy machine."""
    torch = _torch()
    if torch is None:
        yield
        return
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        yield
    finally:
        torch.set_num_threads(threads)


_NO_CHANGE = {
    "file_error": None,
    "elements": None,
    "elements_changed": None,
    "max_abs_change": None,
    "mean_abs_change": None,
    "nan_inf_appeared": None,
    "bytes_changed": None,
}


def read_dump(folder: str, name: str, size: int) -> Tuple[Optional[bytearray], Optional[str]]:
    """The bytes of the dump file ``name`` of a range of ``size`` bytes, or why there are none."""
    path = resolve_dump(folder, name) if name else None
    if path is None:
        return None, "no dump file" if not name else "dump file named outside the run folder"
    try:
        with open(path, "rb") as f:
            data = bytearray(f.read())
    except FileNotFoundError:
        return None, "dump file missing"
    except OSError as exc:
        return None, "dump file unreadable: %s" % (exc.strerror or exc)
    if size and len(data) != size:
        return None, "dump file holds %d bytes, the range %d" % (len(data), size)
    return data, None


def typed_view(raw: Any, watch: Watch) -> Tuple[Any, Optional[str]]:
    """The watched tensor in the range's bytes ``raw`` (a uint8 tensor), or why it cannot be made."""
    torch = _torch()

    dtype = getattr(torch, watch.dtype or "", None)
    if not isinstance(dtype, torch.dtype):
        return None, "unknown dtype %s" % watch.dtype
    if watch.shape is None or watch.stride is None or len(watch.shape) != len(watch.stride):
        return None, "no usable shape and stride"
    itemsize = torch.empty((), dtype=dtype).element_size()
    usable = raw.numel() // itemsize * itemsize
    try:
        flat = raw[:usable].view(dtype)
        return torch.as_strided(flat, watch.shape, watch.stride, watch.offset), None
    except RuntimeError:
        return None, "the dump does not hold the tensor's elements"


_BITS = {1: "uint8", 2: "int16", 4: "int32", 8: "int64"}


def _changed(before: Any, after: Any) -> Any:
    """Per element: did its bits change."""
    torch = _torch()

    width = before.element_size()
    if width in _BITS:
        bits = getattr(torch, _BITS[width])
        return before.view(bits) != after.view(bits)
    # 16-byte complex numbers: two 8-byte halves
    return (torch.view_as_real(before).view(torch.int64) != torch.view_as_real(after).view(torch.int64)).any(-1)


def _widened(t: Any) -> Any:
    torch = _torch()

    return t.to(torch.complex128 if t.is_complex() else torch.float64)


def _number(value: Any) -> Optional[float]:
    """A float for JSON: None for a change too large for float64 (it overflowed to infinity)."""
    number = float(value)
    return number if math.isfinite(number) else None


def compare_tensors(before: Any, after: Any) -> Dict[str, Any]:
    """Elements changed, max and mean absolute change, NaN/Inf appeared: ``after`` against ``before``."""
    torch = _torch()

    changed = _changed(before, after)
    count = int(torch.count_nonzero(changed))
    out = {"elements_changed": count, "nan_inf_appeared": 0, "max_abs_change": 0.0, "mean_abs_change": 0.0}
    if not count:
        return out
    measured = changed
    if before.is_floating_point() or before.is_complex():
        was, now = torch.isfinite(before), torch.isfinite(after)
        out["nan_inf_appeared"] = int(torch.count_nonzero(was & ~now))
        measured = changed & was & now
    out["max_abs_change"] = out["mean_abs_change"] = None
    if count * 8 < changed.numel():
        # A few elements of a large tensor: widen only those.
        diff = (_widened(after[measured]) - _widened(before[measured])).abs()
        if diff.numel():
            out["max_abs_change"] = _number(diff.max())
            out["mean_abs_change"] = _number(diff.mean())
        return out
    # Most of them: a pass over all, as picking them out would cost more than what it saves.
    measured_count = int(torch.count_nonzero(measured))
    if measured_count:
        diff = (_widened(after) - _widened(before)).abs().masked_fill_(~measured, 0)
        out["max_abs_change"] = _number(diff.max())
        out["mean_abs_change"] = _number(float(diff.sum()) / measured_count)
    return out


def _bytes_changed(before: Any, after: Any) -> int:
    if isinstance(before, bytes):  # read without torch
        return sum(x != y for x, y in zip(before, after)) + abs(len(before) - len(after))
    return int(_torch().count_nonzero(before != after))


class _Content:
    """One dump as read: its bytes and, for a typed watch, its tensor."""

    def __init__(self, data: bytearray, watch: Watch) -> None:
        torch = _torch()
        if torch is None:
            self.raw: Any = bytes(data)
            self.tensor, self.error = None, None
            return
        self.raw = torch.frombuffer(data, dtype=torch.uint8) if data else torch.empty(0, dtype=torch.uint8)
        self.tensor, self.error = typed_view(self.raw, watch) if watch.dtype else (None, None)


class Comparer:
    """Reads a run's dumps one after another and compares each with the previous one of its range;
    holds one dump per range."""

    def __init__(self, folder: Optional[str]) -> None:
        self.folder = folder
        self.previous: Dict[Any, _Content] = {}

    def forget(self, key: Any) -> None:
        self.previous.pop(key, None)

    def next(self, key: Any, watch: Watch, name: str, row_error: Optional[str]) -> Dict[str, Any]:
        """The change that the dump ``name`` of ``watch``'s range shows (keys of _NO_CHANGE). A dump
        that cannot be read is said in file_error, and the next one has nothing to compare with."""
        out = dict(_NO_CHANGE)
        if self.folder is None:
            return out
        before = self.previous.pop(key, None)
        data, error = read_dump(self.folder, name, watch.size)
        if row_error:
            error = "not written: %s" % row_error if data is None else error
        if data is None:
            out["file_error"] = error
            return out
        current = _Content(data, watch)
        self.previous[key] = current
        out["file_error"] = current.error
        if current.tensor is not None:
            out["elements"] = int(current.tensor.numel())
        if before is None:
            return out
        out["bytes_changed"] = _bytes_changed(before.raw, current.raw)
        if before.tensor is not None and current.tensor is not None:
            out.update(compare_tensors(before.tensor, current.tensor))
        return out
