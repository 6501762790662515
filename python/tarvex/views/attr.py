"""The Attr column of "varnis_dump": a `{key:value,key:value}` text whose values the service
percent-encodes, so no value holds `,`, `:`, `{` or `}`.

A key's value is found in SQL (so a view over many events groups by it without reading every row
into Python) and decoded in Python, where it is read.
"""

from __future__ import annotations

import re
import urllib.parse
from typing import Dict, Optional

__all__ = ["attr_sql", "decode", "parse_attr"]

_KEY = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def attr_sql(key: str, column: str = '"Attr"') -> str:
    """SQL for the still-encoded value of `key` in an Attr text (NULL when the key is absent).

    The key starts the text (after `{`) or follows a comma, and its value ends at the next `,` or
    `}`, or at the end of the text. Written with substr, instr and replace, which SQLite and DuckDB
    both count in characters.
    """
    if not _KEY.match(key):
        raise ValueError("not an Attr key: %r" % key)
    # The text with its opening brace made a comma, so every key follows a comma.
    commas = "(CASE WHEN substr(%s, 1, 1) = '{' THEN ',' || substr(%s, 2) ELSE %s END)" % (column, column, column)
    at = "instr(%s, ',%s:')" % (commas, key)
    rest = "substr(%s, %s + %d)" % (commas, at, len(key) + 2)
    return "(CASE WHEN %s > 0 THEN substr(%s, 1, instr(replace(%s, '}', ',') || ',', ',') - 1) END)" % (
        at,
        rest,
        rest,
    )


def decode(value: Optional[str]) -> Optional[str]:
    """A value as the program gave it (the service's percent-encoding undone)."""
    return None if value is None else urllib.parse.unquote(value)


def parse_attr(text: Optional[str]) -> Dict[str, str]:
    """The whole Attr text as a dict of decoded values."""
    if not text:
        return {}
    body = text.strip()
    if body.startswith("{") and body.endswith("}"):
        body = body[1:-1]
    out: Dict[str, str] = {}
    for item in body.split(","):
        if not item:
            continue
        key, sep, value = item.partition(":")
        out[key] = urllib.parse.unquote(value) if sep else ""
    return out
