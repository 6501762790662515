"""The export view as CSV: a table's rows as stored, its column names as the header.

Text values are quoted (quotes doubled) and numbers are not, so a NULL (an empty field) and an
empty text ("") stay apart.
"""

from __future__ import annotations

from typing import IO, Any, Callable, Optional, Sequence

from tarvex.views.export import Batches, csv_header

__all__ = ["write_csv"]

Progress = Callable[[int], None]


def _field(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    return '"%s"' % str(value).replace('"', '""')


def write_csv(out: IO[str], columns: Sequence[str], batches: Batches, progress: Optional[Progress] = None) -> int:
    """Writes the header and every row; returns the number of rows."""
    out.write(csv_header(columns))
    n = 0
    for rows in batches:
        out.write("\n".join([",".join([_field(v) for v in row]) for row in rows]))
        out.write("\n")
        n += len(rows)
        if progress is not None:
            progress(len(rows))
    return n
