"""The export view as a Perfetto trace: Perfetto's own protobuf format, which ui.perfetto.dev and its
trace processor read far faster and in far less memory than JSON.

The same content as the Chrome trace (tarvex.render.chrome_trace), on tracks: a process track per
process and a thread track per thread (with their names), a slice per call on its thread's track, a
track per thread for the owner tags it held, an instant event per varnis_dump row and per return
without a call, and a counter track per series of each process's live bytes. Times are ns after the
origin, on the trace's default clock.

Written as a stream of TracePacket messages, each a field of the outer Trace message, so that
nothing but a batch is held in memory. The wire format is small enough to write here: varints and
length-delimited fields, with the field numbers of Perfetto's public trace protos. Function names
and categories are interned (sent once per sequence, then named by number), which makes a call's
two packets some 42 bytes.
"""

from __future__ import annotations

from typing import IO, Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

from tarvex.views.calls import thread_label
from tarvex.views.export import Batches, event_label_args

__all__ = ["write_perfetto_trace"]

Progress = Callable[[int], None]

# Interned names kept before the sequence starts afresh: a run has thousands of functions.
_NAMES_KEPT = 100000
_SEQUENCE = 1
# TracePacket.sequence_flags
_CLEARED = 1  # SEQ_INCREMENTAL_STATE_CLEARED
_NEEDS_STATE = 2  # SEQ_NEEDS_INCREMENTAL_STATE
# TrackEvent.type
_BEGIN, _END, _INSTANT, _COUNTER = 1, 2, 3, 4
_UNIT_SIZE_BYTES = 3  # CounterDescriptor.unit


def _varint(n: int) -> bytes:
    # Unrolled up to 2**35 (ns after the origin of runs up to half a minute), two calls per call.
    if n < 0x80:
        return _SMALL[n]
    if n < 0x4000:
        return bytes((n & 0x7F | 0x80, n >> 7))
    if n < 0x200000:
        return bytes((n & 0x7F | 0x80, n >> 7 & 0x7F | 0x80, n >> 14))
    if n < 0x10000000:
        return bytes((n & 0x7F | 0x80, n >> 7 & 0x7F | 0x80, n >> 14 & 0x7F | 0x80, n >> 21))
    if n < 0x800000000:
        return bytes((n & 0x7F | 0x80, n >> 7 & 0x7F | 0x80, n >> 14 & 0x7F | 0x80, n >> 21 & 0x7F | 0x80, n >> 28))
    out = bytearray()
    while n > 0x7F:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


_SMALL = [bytes([i]) for i in range(0x80)]


def _key(field: int, wire: int) -> bytes:
    return _varint(field << 3 | wire)


def _int(field: int, value: int) -> bytes:
    """A varint field; negative values as 64-bit two's complement (int32/int64)."""
    return _key(field, 0) + _varint(value & 0xFFFFFFFFFFFFFFFF)


def _bytes(field: int, payload: bytes) -> bytes:
    return _key(field, 2) + _varint(len(payload)) + payload


def _text(field: int, value: str) -> bytes:
    return _bytes(field, value.encode("utf-8", "surrogatepass"))


# Field numbers, from Perfetto's protos/perfetto/trace: TracePacket ...
_PACKET = 1  # Trace.packet
_TIMESTAMP, _SEQ_ID, _TRACK_EVENT, _INTERNED, _SEQ_FLAGS, _TRACK_DESCRIPTOR = 8, 10, 11, 12, 13, 60
# ... TrackEvent ...
_CATEGORY_IIDS, _ANNOTATIONS, _TYPE, _NAME_IID, _TRACK_UUID, _CATEGORY_NAME, _NAME = 3, 4, 9, 10, 11, 22, 23
_COUNTER_VALUE = 30
# ... TrackDescriptor, ProcessDescriptor, ThreadDescriptor, CounterDescriptor ...
_UUID, _TRACK_NAME, _PROCESS, _THREAD, _PARENT, _COUNTER_DESC = 1, 2, 3, 4, 5, 8
_PID, _TID, _THREAD_NAME, _PROCESS_NAME, _UNIT = 1, 2, 5, 6, 3
# ... InternedData (event_categories, event_names: iid 1, name 2) and DebugAnnotation.
_CATEGORIES, _EVENT_NAMES = 1, 2
_ANNOTATION_NAME, _BOOL, _INT_VALUE, _STRING = 10, 2, 4, 6

_TIMESTAMP_KEY = _key(_TIMESTAMP, 0)
_EVENT_KEY = _key(_TRACK_EVENT, 2)
_PACKET_KEY = _key(_PACKET, 2)
_SEQ = _int(_SEQ_ID, _SEQUENCE)
_SEQ_INTERNED = _SEQ + _int(_SEQ_FLAGS, _NEEDS_STATE)
_OPEN = _bytes(_ANNOTATIONS, _text(_ANNOTATION_NAME, "open") + _int(_BOOL, 1))
_CATEGORY_NAMES = ("python", "owner", "unmatched_return")
_BEGIN_TYPE, _END_TYPE, _INSTANT_TYPE = (_int(_TYPE, t) for t in (_BEGIN, _END, _INSTANT))


def _packet(body: bytes) -> bytes:
    return _PACKET_KEY + _varint(len(body)) + body


def _event_packet(ts: int, event: bytes, head: bytes = _SEQ_INTERNED) -> bytes:
    body = head + _TIMESTAMP_KEY + _varint(ts) + _EVENT_KEY + _varint(len(event)) + event
    return _PACKET_KEY + _varint(len(body)) + body


def _annotation(name: str, value: Any) -> bytes:
    if isinstance(value, bool):
        item = _int(_BOOL, int(value))
    elif isinstance(value, int):
        item = _int(_INT_VALUE, value)
    else:
        item = _text(_STRING, str(value))
    return _bytes(_ANNOTATIONS, _text(_ANNOTATION_NAME, name) + item)


class _Writer:
    """Packets into `out`, with the tracks and interned names made so far."""

    def __init__(self, out: IO[bytes], origin: int) -> None:
        self.out = out
        self.origin = origin
        self.next_uuid = 1
        self.tracks: Dict[Tuple[Any, ...], Tuple[int, bytes]] = {}  # key -> uuid, the track_uuid field
        self.names: Dict[str, bytes] = {}  # name -> the name_iid field
        # The track_event fields (key, length, message) of a call's begin, per thread and function
        # (made with the interned names: cleared with them), and of its end, per thread.
        self.begins: Dict[Tuple[Any, Any, Any], bytes] = {}
        self.ends: Dict[Tuple[Any, Any], bytes] = {}
        # category -> the category_iids field
        self.categories = {c: _int(_CATEGORY_IIDS, i + 1) for i, c in enumerate(_CATEGORY_NAMES)}
        first: List[bytes] = []
        self.clear(first)
        out.write(first[0])

    def clear(self, parts: List[bytes]) -> None:
        """Starts the sequence's interned data afresh, in a packet appended to `parts`."""
        self.names.clear()
        self.begins.clear()
        interned = b"".join(
            _bytes(_CATEGORIES, _int(1, i + 1) + _text(2, c)) for i, c in enumerate(_CATEGORY_NAMES)
        )
        parts.append(_packet(_SEQ + _int(_SEQ_FLAGS, _CLEARED | _NEEDS_STATE) + _bytes(_INTERNED, interned)))

    def name(self, text: str, parts: List[bytes]) -> bytes:
        """The name_iid field of `text`; a first use is interned in a packet of its own in `parts`."""
        field = self.names.get(text)
        if field is None:
            if len(self.names) >= _NAMES_KEPT:
                self.clear(parts)
            iid = len(self.names) + 1
            field = self.names[text] = _int(_NAME_IID, iid)
            entry = _bytes(_EVENT_NAMES, _int(1, iid) + _text(2, text))
            parts.append(_packet(_SEQ_INTERNED + _bytes(_INTERNED, entry)))
        return field

    def begin(self, pid: Any, tid: Any, func: Any, parts: List[bytes]) -> bytes:
        """The track_event field of a call of `func` beginning on the thread (pid, tid)."""
        track = self.thread(pid or 0, tid or 0, parts)
        event = _BEGIN_TYPE + track + self.name(func or "", parts) + self.categories["python"]
        end = _END_TYPE + track
        self.ends[(pid, tid)] = _EVENT_KEY + _SMALL[len(end)] + end
        field = self.begins[(pid, tid, func)] = _EVENT_KEY + _SMALL[len(event)] + event
        return field

    @staticmethod
    def opened(begin: bytes) -> bytes:
        """A begin field with the `open` argument of a call still open at stop."""
        event = begin[2:] + _OPEN
        return _EVENT_KEY + _varint(len(event)) + event

    def track(self, key: Tuple[Any, ...], describe: Callable[[int], bytes], parts: List[bytes]) -> bytes:
        """The track_uuid field of the track `key`, described on first use by `describe(uuid)`."""
        known = self.tracks.get(key)
        if known is None:
            uuid = self.next_uuid
            self.next_uuid += 1
            known = self.tracks[key] = (uuid, _int(_TRACK_UUID, uuid))
            parts.append(_packet(_bytes(_TRACK_DESCRIPTOR, describe(uuid))))
        return known[1]

    def process(self, pid: int, parts: List[bytes]) -> int:
        """The uuid of the process's track."""
        self.track(
            ("process", pid),
            lambda uuid: _int(_UUID, uuid)
            + _bytes(_PROCESS, _int(_PID, pid) + _text(_PROCESS_NAME, "python %d" % pid)),
            parts,
        )
        return self.tracks[("process", pid)][0]

    def thread(self, pid: int, tid: int, parts: List[bytes]) -> bytes:
        parent = self.process(pid, parts)
        return self.track(
            ("thread", pid, tid),
            lambda uuid: _int(_UUID, uuid)
            + _int(_PARENT, parent)
            + _bytes(_THREAD, _int(_PID, pid) + _int(_TID, tid) + _text(_THREAD_NAME, thread_label(pid, tid))),
            parts,
        )

    def owner_track(self, pid: int, tid: int, parts: List[bytes]) -> bytes:
        # A track of its own beside the thread's: a tag's span does not nest with the thread's calls.
        parent = self.process(pid, parts)
        name = "owner tags of %s" % thread_label(pid, tid)
        return self.track(
            ("owner", pid, tid),
            lambda uuid: _int(_UUID, uuid) + _int(_PARENT, parent) + _text(_TRACK_NAME, name),
            parts,
        )

    def counter_track(self, pid: int, counter: str, series: str, parts: List[bytes]) -> bytes:
        parent = self.process(pid, parts)
        name = "%s %s" % (counter, series)
        return self.track(
            ("counter", pid, counter, series),
            lambda uuid: _int(_UUID, uuid)
            + _int(_PARENT, parent)
            + _text(_TRACK_NAME, name)
            + _bytes(_COUNTER_DESC, _int(_UNIT, _UNIT_SIZE_BYTES)),
            parts,
        )


def _calls(w: _Writer, rows: List[Tuple[Any, ...]]) -> Tuple[bytes, int]:
    """The packets of a batch of calls (a slice each, an instant per return without a call), and how
    many were returns without a call."""
    # The loop runs for every call of a run: a call's begin event (per thread and function) and end
    # event (per thread) are made once, and what varies is the two timestamps. The events and the
    # packets are short, so their lengths take one byte.
    parts: List[bytes] = []
    unmatched = 0
    origin = w.origin
    begins = w.begins
    ends = w.ends
    packet, head, small, varint = _PACKET_KEY, _SEQ_INTERNED + _TIMESTAMP_KEY, _SMALL, _varint
    base = len(head)
    for func, pid, tid, s, e, until in rows:
        begin = begins.get((pid, tid, func))
        if begin is None:
            begin = w.begin(pid, tid, func, parts)
        if s == 0:
            unmatched += 1
            event = _INSTANT_TYPE + w.thread(pid or 0, tid or 0, parts) + w.name(func or "", parts)
            parts.append(_event_packet(e - origin, event + w.categories["unmatched_return"]))
            continue
        if e == 0:
            begin = w.opened(begin)
        stamp = varint(s - origin)
        parts.append(packet + small[base + len(stamp) + len(begin)] + head + stamp + begin)
        end = ends[(pid, tid)]
        stamp = varint((until if until > s else s) - origin)
        parts.append(packet + small[base + len(stamp) + len(end)] + head + stamp + end)
    return b"".join(parts), unmatched


def _event(w: _Writer, row: Tuple[Any, ...], parts: List[bytes]) -> None:
    event, ts, pid, tid = row[1], row[4], row[5], row[6]
    label, args = event_label_args(row)
    track = w.thread(pid or 0, tid or 0, parts)
    body = (
        _INSTANT_TYPE
        + track
        + _text(_NAME, label)
        + _text(_CATEGORY_NAME, (event or "").lower())
        + b"".join(_annotation(k, v) for k, v in args.items())
    )
    parts.append(_event_packet((ts or w.origin) - w.origin, body, _SEQ))


def _counters(w: _Writer, rows: List[Tuple[Any, ...]]) -> bytes:
    parts: List[bytes] = []
    for pid, ts, counter, series in rows:
        for name, value in series:
            track = w.counter_track(pid, counter, name, parts)
            event = _int(_TYPE, _COUNTER) + track + _int(_COUNTER_VALUE, value)
            parts.append(_event_packet(ts - w.origin, event, _SEQ))
    return b"".join(parts)


def _scopes(w: _Writer, rows: List[Tuple[Any, ...]]) -> bytes:
    parts: List[bytes] = []
    owner = w.categories["owner"]
    for pid, tid, tag, start, finish, still_open in rows:
        track = w.owner_track(pid or 0, tid or 0, parts)
        begin = _BEGIN_TYPE + track + w.name(tag or "", parts) + owner
        parts.append(_event_packet(start - w.origin, begin + _OPEN if still_open else begin))
        parts.append(_event_packet(finish - w.origin, _END_TYPE + track))
    return b"".join(parts)


def write_perfetto_trace(
    out: IO[bytes],
    origin: int,
    threads: Iterable[Sequence[Tuple[int, int]]],
    streams: Iterable[Tuple[Batches, Batches, Batches, Batches]],
    progress: Optional[Progress] = None,
) -> Dict[str, int]:
    """Writes the trace of runs: first the tracks of each run's `threads`, then, for each run, its
    (call batches, event batches, counter batches, owner scope batches) from the export view.
    Returns the number of events of each kind written, as write_chrome_trace counts them."""
    counts = {"complete": 0, "instant": 0, "unmatched": 0, "metadata": 0, "counter": 0, "owner": 0}
    w = _Writer(out, origin)
    parts: List[bytes] = []
    for run_threads in threads:
        for pid, tid in run_threads:
            w.thread(pid, tid, parts)
    out.write(b"".join(parts))
    for calls, events, counters, scopes in streams:
        for rows in calls:
            data, unmatched = _calls(w, rows)
            out.write(data)
            counts["unmatched"] += unmatched
            counts["complete"] += len(rows) - unmatched
            if progress is not None:
                progress(len(rows))
        for rows in events:
            parts = []
            for row in rows:
                _event(w, row, parts)
            out.write(b"".join(parts))
            counts["instant"] += len(rows)
            if progress is not None:
                progress(len(rows))
        for rows in counters:
            out.write(_counters(w, rows))
            counts["counter"] += len(rows)
        for rows in scopes:
            out.write(_scopes(w, rows))
            counts["owner"] += len(rows)
    counts["metadata"] = sum(1 for key in w.tracks if key[0] in ("process", "thread", "owner"))
    return counts
