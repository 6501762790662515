"""Time per owner in the summary, on both engines, against what the synthetic threads held over time
(kept beside their rows, not read back from them)."""

import pytest

from engines import needs_duckdb
from result_db import make_run
from synthetic_run import ORIGIN_NS, ScopedThread, attr
from tarvex.views.source import open_run
from tarvex.views.summary import summarize

ENGINES = ["sqlite", pytest.param("duckdb", marks=needs_duckdb)]

# "b@c" ends like "c" with an '@' before it: the innermost tag is told by the longest match.
TAGS = ["a", "b@c", "c", "x,y", "p:q{r}", "50%"]


def owner_table(folder, engine):
    run = open_run(str(folder), engine)
    try:
        summary = summarize(run, top=10**6)
    finally:
        run.close()
    return {
        (proc["pid"], o["owner"]): (o["total_ns"], o["self_ns"], o["calls"], o["threads"])
        for proc in summary["owner_times"]
        for o in proc["top"]
    }, summary


def replay(threads):
    """(pid, tag) -> (total, self, calls, threads) from what each thread held, for the tags its rows name."""
    out = {}
    for th in threads:
        named = {r[2] for r in th.rows}
        for tag in named:
            total = sum(hi - lo for lo, hi, state in th.truth if tag in state)
            own = sum(hi - lo for lo, hi, state in th.truth if state and state[-1] == tag)
            calls = sum(1 for r in th.rows if r[2] == tag and r[1] == "ENTER")
            t, s, c, n = out.get((th.pid, tag), (0, 0, 0, 0))
            out[th.pid, tag] = (t + total, s + own, c + calls, n + 1)
    return out


def write(folder, threads, extra_dump=(), extra_trace=()):
    trace = [row for th in threads for row in th.call_rows()] + list(extra_trace)
    dump = [row for th in threads for row in th.rows] + list(extra_dump)
    return make_run(str(folder), trace, dump)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_threads_match_what_they_held(tmp_path, engine, seed):
    threads = [
        ScopedThread(100, 100, TAGS, changes=60, seed=seed * 10),
        ScopedThread(100, 101, TAGS, changes=60, held=("c",), seed=seed * 10 + 1),
        ScopedThread(100, 102, TAGS[:3], changes=30, held=("a",), seed=seed * 10 + 2, start_ns=ORIGIN_NS + 777),
        ScopedThread(200, 200, TAGS, changes=50, seed=seed * 10 + 3),
    ]
    write(tmp_path / "run", threads)
    got, summary = owner_table(tmp_path / "run", engine)
    assert got == replay(threads)
    for proc in summary["owner_times"]:
        totals = [o["total_ns"] for o in proc["top"]]
        assert totals == sorted(totals, reverse=True) and proc["owners"] == len(proc["top"])


T = ORIGIN_NS


def scope(kind, tag, ts, owner, tid=7):
    return ("SCOPE", kind, tag, T + ts, 7, tid, "", "", attr(owner=owner or None))


# Rows made by hand for what a random registry never makes, with (pid, tag) -> (total, self, calls,
# threads) worked out here. Thread 7 records a call from 0 to 1000 ns.
HAND = {
    # a tag entered again while held (a merged or damaged run): held once, from the first entry to the last exit
    "nested re-entry": (
        [scope("ENTER", "x", 100, "@x"), scope("ENTER", "x", 200, "@x"), scope("EXIT", "x", 300, "@x"),
         scope("EXIT", "x", 400, None)],
        {(7, "x"): (300, 300, 2, 1)},
    ),
    # still held at the end: until the thread's last record
    "open at the end": (
        [scope("ENTER", "a", 100, "@a"), scope("ENTER", "b", 600, "@a@b")],
        {(7, "a"): (900, 500, 1, 1), (7, "b"): (400, 400, 1, 1)},
    ),
    # held before tracing began: from the thread's first record
    "held from the start": (
        [scope("EXIT", "a", 250, None)],
        {(7, "a"): (250, 250, 0, 1)},
    ),
    # the same tag on two threads adds up; the second thread's time is bounded by its own rows
    "two threads": (
        [scope("ENTER", "w", 100, "@w"), scope("EXIT", "w", 200, None),
         scope("ENTER", "w", 1100, "@w", tid=8), scope("EXIT", "w", 1500, None, tid=8)],
        {(7, "w"): (500, 500, 2, 2)},
    ),
}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("rows, expected", list(HAND.values()), ids=list(HAND))
def test_hand_made_scopes(tmp_path, engine, rows, expected):
    make_run(str(tmp_path / "run"), [("work (/w.py:1)", T, T + 1000, 7, 7)], rows)
    got, _ = owner_table(tmp_path / "run", engine)
    assert got == expected


@pytest.mark.parametrize("engine", ENGINES)
def test_no_scope_rows_no_section(tmp_path, engine):
    make_run(str(tmp_path / "run"), [("work (/w.py:1)", T, T + 1000, 7, 7)],
             [("ADDR_INFO", "OWNER", "@m", T + 5, 7, 7, "cpu", "0x1", attr(owner="@x"))])
    got, summary = owner_table(tmp_path / "run", engine)
    assert summary["owner_times"] == [] and got == {}


def test_summary_text_and_json_show_the_owner_times(tmp_path):
    import json
    import re

    from result_db import tarvex_cli
    from tarvex.render.units import fmt_duration

    threads = [ScopedThread(100, 100, TAGS, changes=60, seed=5), ScopedThread(100, 101, TAGS, changes=60, seed=6)]
    write(tmp_path / "run", threads)
    data = json.loads(tarvex_cli("summary", "--json", "--no-progress", tmp_path / "run").stdout)
    (proc,) = data["owner_times"]
    expected = replay(threads)
    assert {(100, o["owner"]): (o["total_ns"], o["self_ns"], o["calls"], o["threads"]) for o in proc["top"]} == expected
    text = tarvex_cli("summary", "--no-progress", "--top", "3", tmp_path / "run").stdout
    lines = text.splitlines()
    at = lines.index("  Time per owner: %d owner tags" % len(expected))
    shown = []
    for line in lines[at + 1 :]:
        cells = [c.strip() for c in re.split("[│|]", line)]
        if len(cells) == 5 and cells[1].isdigit():
            shown.append(tuple(cells))
    ranked = sorted(expected.items(), key=lambda kv: (-kv[1][0], -kv[1][1], kv[0][1]))[:3]
    still_held = {tag for th in threads for tag in th.truth[-1][2]}
    assert still_held, "the seeds leave some tag held at the end"
    assert shown == [
        (tag, str(calls), fmt_duration(total) + (" (open at end)" * (tag in still_held)), fmt_duration(own), str(n))
        for (_, tag), (total, own, calls, n) in ranked
    ]
    assert "(%d more owner tags; --top N shows more)" % (len(expected) - 3) in text


def held_spans(threads):
    """(pid, tid, tag, start, finish, open) of each stretch a thread held a tag its rows name."""
    out = set()
    for th in threads:
        for tag in {r[2] for r in th.rows}:
            start = None
            for lo, hi, state in th.truth:
                if tag in state and start is None:
                    start = lo
                elif tag not in state and start is not None:
                    out.add((th.pid, th.tid, tag, start, lo, False))
                    start = None
            if start is not None:
                out.add((th.pid, th.tid, tag, start, th.last_ns, True))
    return out


def chrome_owner_spans(folder, engine):
    import io
    import json
    from decimal import Decimal

    from tarvex.render.chrome_trace import OWNER_TRACK, write_chrome_trace
    from tarvex.views import export

    run = open_run(str(folder), engine)
    try:
        survey = export.survey(run)
        low, high = export.window_ns(survey.origin, None, None)
        out = io.StringIO()
        streams = [
            (
                export.call_batches(run, survey.times, low, high),
                export.event_batches(run, low, high),
                export.counter_batches(run, low, high),
                export.scope_batches(run, survey.times, low, high),
            )
        ]
        counts = write_chrome_trace(out, survey.origin, [run.db_path], [survey.threads], streams)
    finally:
        run.close()
    events = json.loads(out.getvalue())["traceEvents"]
    spans = []
    for e in events:
        if e.get("cat") == "owner":
            assert e["ph"] == "X"
            start = survey.origin + int(Decimal(str(e["ts"])) * 1000)
            tid = e["tid"] - OWNER_TRACK  # the owner track of the thread
            finish = start + int(Decimal(str(e["dur"])) * 1000)
            spans.append((e["pid"], tid, e["name"], start, finish, e.get("args", {}).get("open", False)))
    # each owner track is named after its thread, once
    tracks = sorted(
        (e["pid"], e["tid"] - OWNER_TRACK) for e in events if e.get("name") == "thread_name" and e["tid"] >= OWNER_TRACK
    )
    assert tracks == sorted({(p, t) for p, t, *_ in spans})
    assert counts["owner"] == len(spans)
    return spans, out.getvalue()


@pytest.mark.parametrize("seed", [1, 2])
def test_chrome_trace_has_a_span_per_stretch_an_owner_was_held(tmp_path, seed):
    from engines import HAVE_DUCKDB

    threads = [
        ScopedThread(100, 100, TAGS, changes=40, seed=seed),
        ScopedThread(100, 101, TAGS, changes=40, held=("a",), seed=seed + 50),
    ]
    write(tmp_path / "run", threads)
    spans, text = chrome_owner_spans(tmp_path / "run", "sqlite")
    assert len(spans) == len(set(spans))
    assert set(spans) == held_spans(threads)
    # every span but those open at the end or held from the start ends at an EXIT row and starts at an ENTER
    rows = {(r[5], r[2], r[1], r[3]) for th in threads for r in th.rows}
    for pid, tid, tag, start, finish, still_open in spans:
        assert still_open or (tid, tag, "EXIT", finish) in rows
        assert (tid, tag, "ENTER", start) in rows or start == next(th.first_ns for th in threads if th.tid == tid)
    if HAVE_DUCKDB:
        assert chrome_owner_spans(tmp_path / "run", "duckdb")[1] == text
