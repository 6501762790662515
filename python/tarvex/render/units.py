"""Bytes and times as people read them, the same in every renderer: the terminal tables, the memory
view and the report page."""

from __future__ import annotations

from typing import Tuple

__all__ = ["fmt_bytes", "fmt_duration", "binary_unit"]

_BINARY_UNITS = ("B", "KiB", "MiB", "GiB", "TiB", "PiB")
# Larger units of time, from the smallest: nanoseconds per unit and its name.
_TIME_UNITS = ((1_000, "\u00b5s"), (1_000_000, "ms"), (1_000_000_000, "s"))


def binary_unit(top: float) -> Tuple[str, int]:
    """The binary unit (name, bytes) that shows ``top`` bytes as a number below 1024."""
    power = 0
    while top >= 1024 and power < len(_BINARY_UNITS) - 1:
        top /= 1024
        power += 1
    return _BINARY_UNITS[power], 1024**power


def fmt_bytes(n: int) -> str:
    """Bytes in binary units: 512 B, 1.5 KiB, 3.2 GiB."""
    name, size = binary_unit(abs(n))
    if size == 1:
        return "%d B" % n
    return "%.1f %s" % (n / size, name)


def _three_digits(value: float) -> str:
    size = abs(value)
    if size >= 99.95:
        return "%.0f" % value
    if size >= 9.995:
        return "%.1f" % value
    return "%.2f" % value


def fmt_duration(ns: int) -> str:
    """A time span (or a time since the start of the run) to three digits in the largest unit that
    keeps it at 1 or more: 850 ns, 789 \u00b5s, 45.6 ms, 2.35 s, 12.3 s, 1234 s."""
    if abs(ns) < 1000:
        return "%d ns" % ns
    for per, name in _TIME_UNITS:
        text = _three_digits(ns / per)
        # 999.7 us rounds to 1000: that is the next unit's 1.00
        if abs(float(text)) < 1000 or per == _TIME_UNITS[-1][0]:
            return "%s %s" % (text, name)
    raise AssertionError("unreachable")
