"""Dumps back as tensors: ``tarvex.load_dump`` finds a dump's range and the layout its watch recorded."""

from __future__ import annotations

import os
import sqlite3
from typing import Any, Dict, Mapping, Optional, Tuple, Union

__all__ = ["load_dump"]

_LAYOUT_KEYS = ("dtype", "shape", "stride", "offset", "itemsize")


def _sizes(text: str) -> Tuple[int, ...]:
    return tuple(int(n) for n in text.split("x")) if text else ()


def _connect(run: str) -> sqlite3.Connection:
    db = os.path.join(run, "tarvex.db")
    if not os.path.isfile(db):
        raise FileNotFoundError("no tarvex.db in %s" % run)
    return sqlite3.connect("file:%s?mode=ro" % db, uri=True)


def _dump_row(con: sqlite3.Connection, where: str, value: Any) -> Tuple[int, str, int, str]:
    row = con.execute(
        'SELECT "ID", "Name", "Process Id", "Ptr" FROM varnis_dump WHERE "Event" = \'DUMP\' AND %s' % where, (value,)
    ).fetchone()
    if row is None:
        raise LookupError("no DUMP row with %s" % (value,))
    return row


def _watch_attrs(con: sqlite3.Connection, dump_id: int, pid: int, ptr: str) -> Dict[str, str]:
    """The Attr of the last WATCH ADD of the range before the dump, in the same process."""
    from tarvex.views.attr import parse_attr

    row = con.execute(
        'SELECT "Attr" FROM varnis_dump WHERE "Event" = \'WATCH\' AND "Event Type" = \'ADD\' AND "Ptr" = ? '
        'AND "Process Id" = ? AND "ID" < ? ORDER BY "ID" DESC LIMIT 1',
        (ptr, pid, dump_id),
    ).fetchone()
    return parse_attr(row[0]) if row is not None else {}


def _locate(path_or_row: Any, run: Optional[str]) -> Tuple[str, Tuple[int, str, int, str]]:
    """The run folder and the DUMP row (ID, Name, Process Id, Ptr) that ``path_or_row`` names."""
    if isinstance(path_or_row, Mapping):
        run = run or path_or_row.get("run")
        if "ID" in path_or_row:
            path_or_row = int(path_or_row["ID"])
        else:
            path_or_row = os.path.join(run or "", str(path_or_row["Name"]))
    if isinstance(path_or_row, int) and not isinstance(path_or_row, bool):
        if run is None:
            from tarvex._session import run_dir

            run = run_dir()
        with _connect(str(run)) as con:
            return str(run), _dump_row(con, '"ID" = ?', path_or_row)
    path = os.path.abspath(os.fspath(path_or_row))
    run = os.path.dirname(os.path.dirname(path))
    name = os.path.relpath(path, run).replace(os.sep, "/")
    with _connect(run) as con:
        return run, _dump_row(con, '"Name" = ?', name)


def load_dump(path_or_row: Union[str, "os.PathLike[str]", int, Mapping[str, Any]], run: Optional[str] = None) -> Any:
    """The content of one dump: a tensor for a watched tensor, else the raw bytes as a memoryview.

    ``path_or_row`` is the dump file's path (``<run>/dump/<name>_000003.bin``), the ``ID`` of its
    ``DUMP`` row in ``run`` (default: this process's run folder), or a row as a mapping with
    ``ID`` (and ``run``) or ``Name``. The dtype, shape and strides come from the ``WATCH`` ``ADD``
    row of the same range and process; the tensor is rebuilt with ``torch.as_strided`` over the
    dumped range and owns its memory.
    """
    run, (dump_id, name, pid, ptr) = _locate(path_or_row, run)
    with open(os.path.join(run, name), "rb") as f:
        data = f.read()
    with _connect(run) as con:
        attrs = _watch_attrs(con, dump_id, pid, ptr)
    if not all(key in attrs for key in _LAYOUT_KEYS):
        return memoryview(data)
    import torch

    dtype = getattr(torch, attrs["dtype"])
    flat = torch.frombuffer(bytearray(data), dtype=dtype) if data else torch.empty(0, dtype=dtype)
    shape, stride = _sizes(attrs["shape"]), _sizes(attrs["stride"])
    return torch.as_strided(flat, shape, stride, int(attrs["offset"])).clone()
