"""Reading result databases: opening a run, and the SQL pieces the summary and the exports share."""

from __future__ import annotations

import contextlib
import os
import sqlite3
import stat
import urllib.parse
from typing import Dict, Iterator, List, Optional, Tuple

__all__ = [
    "RunOpenError",
    "ResultRun",
    "open_run",
    "TRACE_COLUMNS",
    "DUMP_COLUMNS",
    "START",
    "END",
    "parse_attr",
    "attr_value",
    "printable",
]

TRACE_COLUMNS = ("FuncInfo", "StartTime(ns)", "EndTime(ns)", "Thread Id", "Process Id")
DUMP_COLUMNS = (
    "ID",
    "Event",
    "Event Type",
    "Name",
    "Timestamp(ns)",
    "Process Id",
    "Thread Id",
    "Device Id",
    "Ptr",
    "Attr",
)

# python_trace keeps its times as decimal text; compare and subtract them as integers.
START = 'CAST("StartTime(ns)" AS INTEGER)'
END = 'CAST("EndTime(ns)" AS INTEGER)'


class RunOpenError(Exception):
    """RUN cannot be read as a run folder or a tarvex database; the message is one line."""


def printable(path: str) -> str:
    """A path as text that can be printed anywhere: bytes that are not UTF-8 show as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


class ResultRun:
    """One opened result database (read-only)."""

    def __init__(self, given: str, db_path: str, con: sqlite3.Connection) -> None:
        self.given = printable(given)
        self.db_path = db_path
        self.folder = os.path.dirname(db_path)
        self.con = con
        self._thread_times: Optional[Dict[Tuple[int, int], Tuple[Optional[int], int]]] = None

    def close(self) -> None:
        self.con.close()

    @contextlib.contextmanager
    def reading(self) -> Iterator[None]:
        """Turns a failure to read the database (damaged pages, say) into a RunOpenError."""
        try:
            yield
        except sqlite3.Error as exc:
            raise RunOpenError("%s: cannot be read: %s" % (self.given, exc)) from None

    def thread_times(self) -> Dict[Tuple[int, int], Tuple[Optional[int], int]]:
        """Per (pid, tid) of python_trace: the earliest time it recorded (None if none) and the
        latest. One scan, done once."""
        if self._thread_times is None:
            rows = self.con.execute(
                'SELECT "Process Id", "Thread Id", MIN(CASE WHEN s > 0 THEN s WHEN e > 0 THEN e END), '
                "MAX(MAX(s), MAX(e)) FROM "
                '(SELECT "Process Id", "Thread Id", %s AS s, %s AS e FROM "python_trace") GROUP BY 1, 2' % (START, END)
            )
            self._thread_times = {
                (int(p or 0), int(t or 0)): (None if lo is None else int(lo), int(hi or 0)) for p, t, lo, hi in rows
            }
        return self._thread_times

    def close_times(self) -> Dict[int, int]:
        """Per process, the time that calls still open at stop are taken to end at.

        That is the latest time the process recorded in python_trace: stop() hands the open calls
        over right after the last return it saw.
        """
        close: Dict[int, int] = {}
        for (pid, _), (_, last) in self.thread_times().items():
            close[pid] = max(close.get(pid, 0), last)
        return close

    def time_origin(self) -> Optional[int]:
        """The earliest time recorded in the run, in ns since the epoch (None for an empty run)."""
        known = [lo for lo, _ in self.thread_times().values() if lo is not None]
        first_event = self.con.execute(
            'SELECT MIN("Timestamp(ns)") FROM "varnis_dump" WHERE "Timestamp(ns)" > 0'
        ).fetchone()[0]
        if first_event is not None:
            known.append(int(first_event))
        return min(known) if known else None

    def row_estimate(self) -> int:
        """Rows in both tables (rows are only appended, so the largest row ids count them)."""
        t = self.con.execute('SELECT COALESCE(MAX(rowid), 0) FROM "python_trace"').fetchone()[0]
        d = self.con.execute('SELECT COALESCE(MAX("ID"), 0) FROM "varnis_dump"').fetchone()[0]
        return int(t) + int(d)


def _columns(con: sqlite3.Connection, table: str) -> Tuple[str, ...]:
    return tuple(row[1] for row in con.execute('PRAGMA table_info("%s")' % table))


def _database_path(given: str) -> str:
    """The database file that RUN names; only a regular file (reading a FIFO or a device would
    block or never end)."""
    shown = printable(given)
    path = os.path.abspath(given)
    try:
        folder = stat.S_ISDIR(os.stat(path).st_mode)
        if folder:
            path = os.path.join(path, "tarvex.db")
            if not os.path.lexists(path):
                raise RunOpenError("%s: not a run folder (it holds no tarvex.db)" % shown)
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        raise RunOpenError("%s: no such run folder or database" % shown) from None
    except OSError as exc:
        raise RunOpenError("%s: cannot open: %s" % (shown, exc.strerror or exc)) from None
    if not stat.S_ISREG(mode):
        what = "not a run folder (its tarvex.db" if folder else "not a tarvex database (it"
        raise RunOpenError("%s: %s is not a regular file)" % (shown, what))
    return path


def _unread_log(db: str) -> Optional[str]:
    """Why a database whose tables are in its write-ahead log shows none here (None: not that)."""
    try:
        with open(db, "rb") as f:
            header = f.read(20)
    except OSError:
        return None
    # Bytes 18 and 19 of the header are the write and read versions: 2 for the WAL journal.
    if not header.startswith(b"SQLite format 3\0") or header[18:20] != b"\x02\x02":
        return None
    name = os.path.basename(db)
    try:
        logged = os.path.getsize(db + "-wal") > 0  # opening a WAL database may leave an empty one
    except OSError:
        logged = False
    if not logged:
        return "its tables are still in its write-ahead log %s-wal, which is missing or empty here" % name
    if not os.path.exists(db + "-shm") and not os.access(os.path.dirname(db), os.W_OK):
        return "reading its write-ahead log needs %s-shm made beside it, and the folder is read-only" % name
    return None


def open_run(given: str) -> ResultRun:
    """Opens RUN: a run folder (holding tarvex.db) or a tarvex.db file, read-only."""
    shown = printable(given)
    db = _database_path(given)
    try:
        con = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(os.fsencode(db)), uri=True)
    except sqlite3.Error as exc:
        raise RunOpenError("%s: cannot open: %s" % (shown, exc)) from None
    try:
        columns = (_columns(con, "python_trace"), _columns(con, "varnis_dump"))
    except sqlite3.DatabaseError as exc:
        con.close()
        # A WAL-mode database whose log cannot be read here fails as "unable to open" or "readonly".
        why = _unread_log(db)
        if why is None:
            notadb = str(exc) == "file is not a database"
            why = ("not a tarvex database (%s)" if notadb else "cannot be read: %s") % exc
        raise RunOpenError("%s: %s" % (shown, why)) from None
    if columns == (TRACE_COLUMNS, DUMP_COLUMNS):
        return ResultRun(given, db, con)
    con.close()
    why = _unread_log(db) if not any(columns) else None
    if why is None:
        missing = [t for t, c in zip(("python_trace", "varnis_dump"), columns) if not c]
        why = "not a tarvex database (%s)" % ("no table " + " and ".join(missing) if missing else "unexpected columns")
    raise RunOpenError("%s: %s" % (shown, why))


def parse_attr(text: Optional[str]) -> Dict[str, str]:
    """The {key:value,key:value} text of an event's Attr column as a dict.

    The service percent-encodes the bytes of a value that would break this form (%, comma,
    colon and braces); values come back decoded.
    """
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


def attr_value(text: Optional[str], key: str) -> Optional[str]:
    """The decoded value of one key of an Attr text (None when absent), found without splitting the
    rest of the text: an Attr can be long, and most readers want one key of it.

    Values hold no ',', ':' or '}', so the key starts the text or follows a comma, and its value
    ends at the next ',' or '}'.
    """
    if not text:
        return None
    if text.startswith("{%s:" % key):
        start = len(key) + 2
    else:
        at = text.find(",%s:" % key)
        if at < 0:
            return None
        start = at + len(key) + 2
    ends = [i for i in (text.find(",", start), text.find("}", start)) if i >= 0]
    return urllib.parse.unquote(text[start : min(ends) if ends else len(text)])


def window_ns(origin: Optional[int], since: Optional[float], until: Optional[float]) -> Tuple[int, int]:
    """Absolute [low, high] ns bounds from seconds after the time origin (open ends are unbounded)."""
    low, high = 0, 2**63 - 1
    if origin is not None:
        if since is not None:
            low = origin + int(round(since * 1e9))
        if until is not None:
            high = origin + int(round(until * 1e9))
    return low, high


def thread_label(pid: int, tid: int) -> str:
    return "main thread %d" % tid if pid == tid else "thread %d" % tid


def list_threads(run: ResultRun) -> List[Tuple[int, int]]:
    """(pid, tid) of every thread that left a row in either table."""
    keys = set(run.thread_times())
    for p, t in run.con.execute('SELECT DISTINCT "Process Id", "Thread Id" FROM "varnis_dump"'):
        keys.add((int(p or 0), int(t or 0)))
    return sorted(keys)
