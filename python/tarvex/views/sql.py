"""SQL expressions that SQLite and DuckDB read alike, for the views that run on either engine.

Neither engine can be asked for the other's functions: SQLite has no hex parsing, no GREATEST and no
integer-division operator besides '/', which DuckDB takes as real division. What both share is
instr, substr, replace, ||, CASE, integer arithmetic and window functions, and these are built
from those alone.
"""

from __future__ import annotations

__all__ = ["attr_text", "attr_key", "hex_address", "int_div"]


def attr_text(column: str = '"Attr"') -> str:
    """The Attr text made ready for attr_key: ``{a:1,b:2}`` becomes ``,a:1,b:2,``, so every key is
    preceded by a comma and every value ends at the next one (values never hold ',' or '}')."""
    return "(',' || replace(substr(%s, 2), '}', ','))" % column


def attr_key(key: str, prepared: str) -> str:
    """The value of ``key`` (still percent-encoded: the encoding is one to one, so grouping by it
    groups by the text) in an Attr text ``prepared`` by attr_text; NULL when the key is absent.
    ``key`` is one of our own plain key names, never program text."""
    assert key.isidentifier(), key
    needle = "',%s:'" % key
    at = "instr(%s, %s)" % (prepared, needle)
    rest = "substr(%s, %s + %d)" % (prepared, at, len(key) + 2)
    return "(CASE WHEN %s = 0 THEN NULL ELSE substr(%s, 1, instr(%s || ',', ',') - 1) END)" % (at, rest, rest)


_DIGITS = 16


def hex_address(column: str) -> str:
    """A ``0x...`` lower-case hex address as an integer, digit by digit (up to 2**63: user-space
    addresses are far below)."""
    padded = "substr('%s' || substr(%s, 3), length(%s) - 1)" % ("0" * _DIGITS, column, column)
    terms = [
        "(instr('0123456789abcdef', substr(%s, %d, 1)) - 1) * %d" % (padded, i + 1, 16 ** (_DIGITS - 1 - i))
        for i in range(_DIGITS)
    ]
    return "(%s)" % " + ".join(terms)


def int_div(numerator: str, denominator: str) -> str:
    """Integer division of non-negative integers, exact on both engines (DuckDB's '/' is real
    division: the difference taken first divides exactly, and is below 2**53)."""
    return "CAST(((%s) - (%s) %% (%s)) / (%s) AS BIGINT)" % (numerator, numerator, denominator, denominator)
