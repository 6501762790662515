"""The memory answers computed the plain way, for checking the views: every row of a small run
read into Python, replayed in (time, ID) order with a dict of live blocks. Quadratic in places;
for test-sized runs only."""

import sqlite3
import urllib.parse

MEMORY = ("MALLOC", "FREE")


def _attr(text):
    out = {}
    for item in (text or "{}")[1:-1].split(","):
        key, sep, value = item.partition(":")
        if sep:
            try:
                out[key] = urllib.parse.unquote(value, errors="surrogatepass")
            except UnicodeDecodeError:  # bytes that are not UTF-8 at all
                out[key] = urllib.parse.unquote(value, errors="surrogateescape")
    return out


def _ranked(totals, key, top):
    """{text: [bytes, blocks]} as the view's list: largest bytes, then most blocks, then text."""
    rows = sorted(totals.items(), key=lambda kv: (-kv[1][0], -kv[1][1], kv[0]))[:top]
    return [{key: text, "bytes": size, "blocks": count} for text, (size, count) in rows]


def _group(blocks, field, key, top):
    totals = {}
    for b in blocks:
        entry = totals.setdefault(b[field], [0, 0])
        entry[0] += b["size"]
        entry[1] += 1
    return _ranked(totals, key, top)


def _rows(db):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    rows = con.execute(
        'SELECT "ID", "Event", "Event Type", "Name", "Timestamp(ns)", "Process Id", "Ptr", "Attr" FROM "varnis_dump" '
        'ORDER BY "Process Id", "Timestamp(ns)", "ID"'
    ).fetchall()
    con.close()
    return rows


def _play(mine):
    """One process's rows replayed: (states after each memory event as (ts, total, live blocks as
    they were then), every block made, the blocks live at the end, FREEs that followed no MALLOC)."""
    live = {}  # (pool, address) -> block
    made = []
    states = []
    unpaired = 0
    for rid, event, kind, name, ts, _, ptr, text in mine:
        if event == "ADDR_INFO" and kind == "TENSOR_NAME":
            addr = int(ptr, 16)
            for (pool, start), block in live.items():
                if start <= addr < start + block["size"]:
                    block["name"] = name
            continue
        if event not in MEMORY:
            continue
        a = _attr(text)
        key = (kind, int(ptr, 16))
        if event == "MALLOC":
            live.pop(key, None)  # a block whose release was not seen is replaced
            block = {
                "size": int(a["size"]),
                "owner": a.get("owner", ""),
                "caller": a.get("caller", ""),
                "name": "",
                "ts": ts,
                "pool": kind,
            }
            live[key] = block
            made.append(block)
        elif live.pop(key, None) is None:
            unpaired += 1
        snapshot = [dict(b) for b in live.values()]
        states.append((ts, sum(b["size"] for b in snapshot), snapshot))
    return states, made, list(live.values()), unpaired


def live_states(db):
    """Per pid: (ts, live blocks) after each memory event, in (time, ID) order."""
    rows = _rows(db)
    return {
        pid: [(ts, snapshot) for ts, _, snapshot in _play([r for r in rows if r[5] == pid])[0]]
        for pid in sorted({r[5] for r in rows if r[1] in MEMORY})
    }


def replay(db, top=1000, buckets=60, after_step=None):
    """Per pid, the same numbers memory_view gives, from a replay of the rows."""
    rows = _rows(db)
    out = {}
    for pid in sorted({r[5] for r in rows if r[1] in MEMORY}):
        mine = [r for r in rows if r[5] == pid]
        states, made, ended, unpaired = _play(mine)
        first, last = states[0][0], states[-1][0]
        peak_ts, peak_bytes, at_peak = max(states, key=lambda s: s[1])  # max keeps the first of equals
        cut = first + (last - first) // 3
        steps = [(r[3], r[4]) for r in mine if r[1] == "STEP" and r[2] == "END"]
        if after_step is not None:
            marked = [t for n, t in steps if n == after_step]
            if marked:
                cut = marked[0]
        width = (last - first) // buckets + 1
        picked = {}
        for ts, total, snapshot in states:
            part = (ts - first) // width
            if part not in picked or total > picked[part][1]:
                picked[part] = (ts, total, snapshot)
        timeline = [picked[p] for p in sorted(picked)]
        owners = sorted({b["owner"] for b in made})
        out[pid] = {
            "peak_bytes": peak_bytes,
            "peak_time_ns": peak_ts,
            "end_bytes": sum(b["size"] for b in ended),
            "first_ns": first,
            "last_ns": last,
            "events": len(states),
            "unpaired": unpaired,
            "at_peak": {
                "blocks": len(at_peak),
                "bytes": sum(b["size"] for b in at_peak),
                "by_owner": _group(at_peak, "owner", "owner", top),
                "by_name": _group(at_peak, "name", "name", top),
                "by_caller": _group(at_peak, "caller", "caller", top),
            },
            "top_sites": _group(made, "caller", "caller", top),
            "leaks": _group([b for b in ended if b["ts"] > cut], "caller", "caller", top),
            "leaks_after_ns": cut,
            "pools": {
                pool: {
                    "allocations": sum(1 for b in made if b["pool"] == pool),
                    "allocated_bytes": sum(b["size"] for b in made if b["pool"] == pool),
                    "peak_bytes": max(sum(b["size"] for b in s if b["pool"] == pool) for _, _, s in states),
                    "end_bytes": sum(b["size"] for b in ended if b["pool"] == pool),
                    "end_blocks": sum(1 for b in ended if b["pool"] == pool),
                }
                for pool in sorted({b["pool"] for b in made})
            },
            "timeline": {
                "t_ns": [ts for ts, _, _ in timeline],
                "total": [total for _, total, _ in timeline],
                "by_owner": {
                    o: values
                    for o, values in (
                        (o, [sum(b["size"] for b in s if b["owner"] == o) for _, _, s in timeline]) for o in owners
                    )
                    if any(values)
                },
            },
            "steps": [{"step": n, "time_ns": t} for n, t in steps],
        }
    return out
