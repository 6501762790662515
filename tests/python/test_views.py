"""The views on both query engines: SQLite and DuckDB read the same run folders and must return the
same data, and that data must agree with computations made here independently of the SQL."""

import io
import json
import os
import random
from decimal import Decimal

import pytest

from engines import HAVE_DUCKDB, connect, needs_duckdb
from memory_replay import live_states, replay
from conftest import query as query_db
from result_db import make_run, needs_call_tracer, program_rows, run_wrapper, self_times, tarvex_cli, trace_table
from synthetic_run import ORIGIN_NS, TrainingProcess, training_run
from test_memory_view import EDGE_ROWS, mem

from tarvex.render.chrome_trace import write_chrome_trace
from tarvex.render.csv_table import write_csv
from tarvex.views import export
from tarvex.views.attr import attr_sql, decode, parse_attr
from tarvex.views.memory import memory_view
from tarvex.views.source import open_run
from tarvex.views.summary import summarize

ENGINES = ["sqlite", pytest.param("duckdb", marks=needs_duckdb)]


@pytest.fixture(params=ENGINES)
def engine(request):
    return request.param


def _summary(folder, engine, top=10**6):
    run = open_run(folder, engine)
    try:
        return summarize(run, top=top)
    finally:
        run.close()


def _functions(summary):
    """(pid, tid, function) -> (calls, open, total, self), from by_total with every function listed."""
    out = {}
    for proc in summary["processes"]:
        for t in proc["threads"]:
            assert len(t["by_total"]) == t["functions"]
            for f in t["by_total"]:
                out[(t["pid"], t["tid"], f["function"])] = (f["calls"], f["open"], f["total_ns"], f["self_ns"])
    return out


def _expected(rows):
    """What the summary must say per function, computed here: counts from the rows, self time by
    interval containment (result_db.self_times), total time as the length of the union of the
    function's calls on its thread (so nested calls of the same function count once). The calls of
    `tarvex run`'s wrappers are left out; they still count for the time open calls end at."""
    close = {}
    for _, s, e, _, pid in rows:
        close[pid] = max(close.get(pid, 0), s, e)
    rows = program_rows(rows)
    selfs = self_times(rows, close)
    spans, counts = {}, {}
    for f, s, e, tid, pid in rows:
        if s == 0:
            continue
        key = (pid, tid, f)
        calls, opened = counts.get(key, (0, 0))
        counts[key] = (calls + 1, opened + (e == 0))
        spans.setdefault(key, []).append((s, e or close[pid]))
    out = {}
    for key, intervals in spans.items():
        union, reach = 0, 0
        for s, e in sorted(intervals):
            if e > reach:
                union += e - max(s, reach)
                reach = e
        out[key] = counts[key] + (union, selfs[key])
    return out


M, W = 10, 11  # main and second thread of process 10
CASES = {
    "nested calls and siblings": [
        ("C", 300, 400, M, M),
        ("B", 200, 500, M, M),
        ("B", 600, 900, M, M),
        ("A", 100, 1000, M, M),
    ],
    "recursion counts the outermost call once": [
        ("F", 300, 500, M, M),
        ("G", 550, 560, M, M),
        ("F", 200, 800, M, M),
        ("F", 100, 1000, M, M),
        ("F", 1200, 1300, M, M),
    ],
    "calls open at stop end at the process's last time, from any thread": [
        ("X", 200, 300, M, M),
        ("T", 150, 950, W, M),
        ("S", 900, 0, M, M),
        ("R", 100, 0, M, M),
    ],
    "returns without a call are not timed": [
        ("U", 0, 500, M, M),
        ("A", 100, 200, M, M),
        ("U", 0, 700, W, M),
    ],
    "a call ending as the next starts is its sibling": [
        ("A", 100, 200, M, M),
        ("B", 200, 300, M, M),
        ("P", 50, 400, M, M),
    ],
    "shared starts and ends nest by length": [
        ("C", 100, 300, M, M),
        ("D", 300, 500, M, M),
        ("P", 100, 500, M, M),
    ],
    "calls of no length": [
        ("Z", 200, 200, M, M),
        ("P", 100, 500, M, M),
        ("Z", 600, 600, M, M),
    ],
    "the wrappers of tarvex run are left out, what they called is kept": [
        ("builtins.compile", 120, 150, M, M),
        ("_get_code_from_file (/usr/lib/python3.10/runpy.py:240)", 115, 160, M, M),
        ("f (/work/prog.py:3)", 300, 400, M, M),
        ("<module> (/work/prog.py:1)", 220, 960, M, M),
        ("builtins.exec", 210, 970, M, M),
        ("_run_code (<frozen runpy>:65)", 200, 980, M, M),
        ("run_path (<frozen runpy>:262)", 110, 990, M, M),
        ("_execute (/venv/lib/python3.11/site-packages/tarvex/_runner.py:169)", 100, 1000, M, M),
        # look-alikes of the program's own, kept
        ("go (/work/myrunpy.py:5)", 1010, 1020, M, M),
        ("go (/work/Runpy.py:5)", 1030, 1040, M, M),
        ("go (/work/tarvex/_runner.pyx:5)", 1050, 1060, M, M),
        ("<frozen runpy>", 1070, 1080, M, M),
        ("_join_threads (/venv/lib/python3.11/site-packages/tarvex/_runner.py:156)", 1100, 1200, M, M),
        ("threading.enumerate", 1150, 1160, M, M),
        ("run_managed (/venv/lib/python3.11/site-packages/tarvex/_runner.py:60)", 0, 1300, M, M),
        ("U", 0, 1310, M, M),
    ],
    "two threads at the same time": [
        ("a", 120, 130, M, M),
        ("b", 125, 180, W, M),
        ("A", 100, 200, M, M),
        ("B", 110, 190, W, M),
    ],
}


def _random_run(seed, calls=400):
    """Nested calls on two threads as the tracer hands them over (each at its return, calls open at
    stop last, innermost first), with recursion, siblings, shared times and calls of no length."""
    rng = random.Random(seed)
    rows = []
    for tid in (M, W):
        clock = [1000 + tid]

        def call(depth, budget):
            name = rng.choice("fghk" if depth else "m")
            start = clock[0]
            # a caller takes some time of its own first, so no call has its caller's very times
            # (whose order containment cannot tell)
            clock[0] += rng.choice([0, 0, 1, 5, 30])
            while budget[0] > 0 and depth < 12 and rng.random() < 0.6:
                budget[0] -= 1
                clock[0] += 1 if clock[0] == start else rng.choice([0, 2, 7])
                call(depth + 1, budget)
            rows.append((name, start, clock[0], tid, M))

        budget = [calls // 2]
        while budget[0] > 0:
            budget[0] -= 1
            call(0, budget)
            clock[0] += rng.choice([0, 3, 40])
        if tid == M:  # an outer frame still running at stop
            rows.append(("main", 1000 + tid, 0, tid, M))
    return rows


@pytest.mark.parametrize("rows", list(CASES.values()) + [_random_run(s) for s in (1, 2, 3)],
                         ids=list(CASES) + ["random tree %d" % s for s in (1, 2, 3)])
def test_function_times_agree_with_independent_computation(tmp_path, engine, rows):
    folder = make_run(str(tmp_path / "run"), rows)
    assert _functions(_summary(folder, engine)) == _expected(rows)


def test_function_times_where_calls_coincide(tmp_path, engine):
    # Calls that containment cannot order: the same start and end (the later row is the caller:
    # rows are written at return), and an end before the start (a clock that stepped back).
    rows = [("inner", 100, 300, M, M), ("outer", 100, 300, M, M), ("back", 500, 400, M, M)]
    got = _functions(_summary(make_run(str(tmp_path / "run"), rows), engine))
    assert got == {
        (M, M, "inner"): (1, 0, 200, 200),
        (M, M, "outer"): (1, 0, 200, 0),
        (M, M, "back"): (1, 0, 0, 0),
    }


@needs_call_tracer
def test_function_times_of_a_traced_program(tmp_path, engine):
    script = tmp_path / "work.py"
    script.write_text(
        "import threading\n"
        "def leaf(n):\n    return sum(range(n))\n"
        "def recurse(n):\n    return recurse(n - 1) + leaf(50) if n else 0\n"
        "def top():\n    [leaf(500) for _ in range(5)]\n    recurse(6)\n"
        "t = threading.Thread(target=top)\nt.start()\ntop()\nt.join()\n"
    )
    proc = tarvex_cli("run", "-o", tmp_path / "out", script, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    (folder,) = [os.path.join(tmp_path, "out", d) for d in os.listdir(tmp_path / "out")]
    rows = trace_table(os.path.join(folder, "tarvex.db"))
    got = _functions(_summary(folder, engine))
    assert got == _expected(rows)
    # runpy and the runner did wrap the script, and are not listed; the script's own code is
    wrappers = {f for f, *_ in rows if run_wrapper(f)}
    assert any("runpy" in f for f in wrappers) and any("_runner.py:" in f for f in wrappers)
    listed = {name for _, _, name in got}
    assert not listed & wrappers and "<module> (%s:1)" % script in listed


def _union(intervals):
    total, reach = 0, None
    for s, e in sorted(intervals):
        if reach is None or s > reach:
            total, reach = total + max(0, e - s), max(s, e)
        elif e > reach:
            total, reach = total + e - reach, e
    return total


@pytest.mark.parametrize("rows", list(CASES.values()) + [_random_run(4)], ids=list(CASES) + ["random tree 4"])
def test_self_times_add_up_to_the_time_in_the_calls_listed(tmp_path, engine, rows):
    close = {}
    for _, s, e, _, pid in rows:
        close[pid] = max(close.get(pid, 0), s, e)
    s = _summary(make_run(str(tmp_path / "run"), rows), engine)
    for t in [t for p in s["processes"] for t in p["threads"]]:
        spans = [
            (st, en or close[pid])
            for _, st, en, tid, pid in program_rows(rows)
            if (pid, tid) == (t["pid"], t["tid"]) and st > 0
        ]
        assert sum(f["self_ns"] for f in t["by_total"]) == _union(spans)
        assert t["calls"] == len(spans)
        assert t["unmatched"] == sum(
            1 for _, st, _, tid, pid in program_rows(rows) if (pid, tid) == (t["pid"], t["tid"]) and st == 0
        )


# -------------------------------------------------------------------------------------------------
# The memory peak of each process, beside its calls


def _peak_runs():
    """Runs with memory rows, by what makes them hard; each a function of the folder to make."""
    early = ORIGIN_NS - 5_000_000  # a call that began before the first memory event
    return {
        "training, two processes with calls": lambda f: training_run(
            f, [TrainingProcess(100), TrainingProcess(200, steps=3, layers=3, seed=1)]
        ),
        "no calls, replaced blocks, a FREE of a block never seen": lambda f: make_run(str(f), dump_rows=EDGE_ROWS),
        "calls from before the first memory row": lambda f: make_run(
            str(f),
            [("setup", early, early + 10, 7, 7), ("later", ORIGIN_NS + 50, 0, 8, 7)],
            [mem("MALLOC", "TORCH", 2, "0xa000", 1000, owner="@a"), mem("MALLOC", "HEAP", 3, "0xb000", 1000)],
        ),
        "only FREEs, and an owner tag that is not text": lambda f: make_run(
            str(f),
            dump_rows=[
                mem("FREE", "TORCH", 1, "0x1000", 64),
                mem("FREE", "TORCH", 2, "0x2000", 64, pid=8, tid=8),
                # as the service writes a lone surrogate: its bytes in UTF-8, percent-encoded
                ("MALLOC", "TORCH", "", ORIGIN_NS + 3, 8, 8, "cpu", "0x3000", "{size:32,owner:@%ED%B3%BF}"),
                # bytes no program writes (a damaged row): read all the same
                ("MALLOC", "TORCH", "", ORIGIN_NS + 4, 9, 9, "cpu", "0x3000", "{size:32,owner:@%FF%C3}"),
            ],
        ),
    }


PEAK_RUNS = _peak_runs()


def _first_records(db):
    """Per process, its earliest recorded time, read here with SQL of its own."""
    rows = query_db(
        db,
        'SELECT pid, MIN(t) FROM (SELECT "Process Id" AS pid, CASE WHEN CAST("StartTime(ns)" AS INTEGER) > 0 '
        'THEN CAST("StartTime(ns)" AS INTEGER) ELSE CAST("EndTime(ns)" AS INTEGER) END AS t FROM python_trace '
        'UNION ALL SELECT "Process Id", "Timestamp(ns)" FROM varnis_dump) WHERE t > 0 GROUP BY pid',
    )
    return dict(rows)


@pytest.mark.parametrize("kind", list(PEAK_RUNS))
def test_memory_peaks_agree_with_the_memory_view_and_a_replay(tmp_path, engine, kind):
    folder = PEAK_RUNS[kind](tmp_path / "run")
    db = os.path.join(folder, "tarvex.db")
    got = _summary(folder, engine)["memory"]
    con = connect(engine, db)
    try:
        full = {p["pid"]: p for p in memory_view(con, top=1)["processes"]}
    finally:
        con.close()
    replayed = replay(db, top=1)
    first = _first_records(db)
    assert [p["pid"] for p in got] == sorted(full) == sorted(replayed)
    for p in got:
        view, ref = full[p["pid"]], replayed[p["pid"]]
        assert (p["peak_bytes"], p["peak_time_ns"]) == (view["peak_bytes"], view["peak_time_ns"])
        assert (p["peak_bytes"], p["peak_time_ns"]) == (ref["peak_bytes"], ref["peak_time_ns"])
        assert p["events"] == view["events"] == ref["events"]
        assert p["process_first_ns"] == first[p["pid"]]
        assert p["peak_after_ns"] == p["peak_time_ns"] - first[p["pid"]] >= 0
        if p["peak_bytes"]:
            assert p["top_owner"] == view["at_peak"]["by_owner"][0]
            owner = ref["at_peak"]["by_owner"][0]
            assert (p["top_owner"]["owner"], p["top_owner"]["bytes"]) == (owner["owner"], owner["bytes"])
        else:
            assert p["top_owner"] is None and view["at_peak"]["by_owner"] == []


def test_no_memory_rows_no_memory_peaks(tmp_path, engine):
    s = _summary(make_run(str(tmp_path / "run"), [("f", 1000, 1900, 1, 1)], EVENTS), engine)
    assert s["memory"] == []


# -------------------------------------------------------------------------------------------------
# Events: owners, named tensors, owner tags (read out of Attr in SQL), watches

EVENTS = [
    ("TRACE", "START", "", 1000, 1, 1, "", "", "{}"),
    ("ADDR_INFO", "OWNER", "@net", 1100, 1, 1, "cpu", "0x20", "{owner:@ñandú%2C1}"),
    ("ADDR_INFO", "OWNER", "@net", 1050, 1, 1, "cpu", "0x10", "{owner:@ñandú%2c1,c_stack:f+0x1 (a.so)}"),
    ("ADDR_INFO", "OWNER", None, 1200, 1, 1, "cpu", "0x30", "{xowner:@not}"),
    ("ADDR_INFO", "TENSOR_NAME", "w", 1300, 1, 1, "cpu", "0x40", "{size:8,owner:@job}"),
    ("WATCH", "ADD", "w", 1400, 1, 1, "cpu", "0x40", "{size:64,dump_nums:3,owner:@job}"),
    ("DUMP", "INITIAL", "dump/w_0.bin", 1400, 1, 1, "cpu", "0x40", "{size:64,seq:0,caller:}"),
    ("DUMP", "CHANGED", "dump/w_1.bin", 1500, 1, 2, "cpu", "0x40", "{size:64,seq:1,caller:step%3Ainner,owner:@job}"),
    ("WATCH", "REMOVE", "", 1600, 1, 1, "cpu", "0x40", "{size:64}"),
    ("WATCH", "ADD", "w", 1700, 1, 1, "cpu", "0x40", "{size:64,dump_nums:-1}"),
    ("WATCH", "ADD", "bad", 1800, 1, 1, "cpu", "0x1", "{size:4,dump_nums:1,error:Bad address}"),
    ("TRACE", "STOP", "", 1900, 1, 1, "", "", "{}"),
]


def test_event_sections(tmp_path, engine):
    s = _summary(make_run(str(tmp_path / "run"), [("f", 1000, 1900, 1, 1)], EVENTS), engine)
    assert s["varnis_dump_events"] == {"ADDR_INFO": 4, "DUMP": 2, "TRACE": 2, "WATCH": 4}
    assert s["owner_tags"] == {
        "owners": 2,
        "top": [
            {"owner": "@job", "events": 3, "by_event": {"ADDR_INFO": 1, "WATCH": 1, "DUMP": 1}},
            # one owner however its comma was encoded; its events in the order first seen
            {"owner": "@ñandú,1", "events": 2, "by_event": {"ADDR_INFO": 2}},
        ],
    }
    # the address of each name's last report (by row), whatever the row order in time
    assert s["owners"] == {
        "reports": 3,
        "names": 1,
        "top": [
            {"name": "@net", "reports": 2, "addresses": 2, "last_ptr": "0x10"},
            {"name": None, "reports": 1, "addresses": 1, "last_ptr": "0x30"},
        ],
    }
    assert s["watches"]["ranges"] == 2 and s["watches"]["dumps"] == 2
    w, bad = s["watches"]["top"]
    assert w == {
        "name": "w",
        "ptr": "0x40",
        "pid": 1,
        "size": "64",
        "dump_nums": "3",
        "error": "",
        "watched": 2,
        "removed": 1,
        "initial": 1,
        "changed": 1,
        "dumps": 2,
        "last_caller": "step:inner",
    }
    assert (bad["name"], bad["error"], bad["dumps"], bad["removed"]) == ("bad", "Bad address", 0, 0)


ATTRS = [
    "{owner:@a,size:8}",
    "{size:8,owner:@a}",
    "{size:8,owner:@a%2Cb%7D,caller:f}",
    "{xowner:@no,size:1}",
    "{size:8,xowner:@no,owner:@yes}",
    "{owner:}",
    "{size:8}",
    "{}",
    "",
    None,
    "owner:@no-brace",
    "{ñandú:1,owner:@após}",
    "{size:8,owner:@a",
]


@pytest.mark.parametrize("key", ["owner", "size", "caller"])
def test_attr_values_read_in_sql_match_the_whole_parse(tmp_path, engine, key):
    dumps = [("TRACE", "START", "", i + 1, 1, 1, "", "", attr) for i, attr in enumerate(ATTRS)]
    run = open_run(make_run(str(tmp_path / "run"), dump_rows=dumps), engine)
    try:
        got = [decode(v) for (v,) in run.execute('SELECT %s FROM "varnis_dump" ORDER BY "ID"' % attr_sql(key))]
    finally:
        run.close()
    # parse_attr splits the whole text; a text cut short reads as if its brace closed it, and one
    # without an opening brace has no keys
    expected = [parse_attr(a.rstrip("}") + "}").get(key) if a and a.startswith("{") else None for a in ATTRS]
    assert got == expected


# -------------------------------------------------------------------------------------------------
# Exports: the same bytes from either engine, and the tables as stored


def _exports(folder, engine, window):
    run = open_run(folder, engine)
    try:
        survey = export.survey(run)
        low, high = export.window_ns(survey.origin, *window)
        chrome = io.StringIO()
        streams = [
            (
                export.call_batches(run, survey.times, low, high),
                export.event_batches(run, low, high),
                export.counter_batches(run, low, high),
                export.scope_batches(run, survey.times, low, high),
            )
        ]
        write_chrome_trace(chrome, survey.origin or 0, [run.db_path], [survey.threads], streams)
        tables = {}
        windowed = survey.times if window != (None, None) else None
        for name, columns in export.TABLES.items():
            out = io.StringIO()
            write_csv(out, columns, export.table_batches(run, name, windowed, low, high))
            tables[name] = out.getvalue()
        return chrome.getvalue(), tables
    finally:
        run.close()


ODD_TEXTS = [
    ('say "hi", then\nleave', 1000, 1500, M, M),
    ("", 1100, 1200, M, M),
    ("open", 1050, 0, M, M),
    ("back", 0, 1600, W, M),
]
ODD_EVENTS = [
    ("ADDR_INFO", "OWNER", None, 1100, M, M, "cpu", "0x1", None),
    ("ADDR_INFO", "OWNER", "", 1200, M, M, "cpu", "0x2", "{}"),
    ("WATCH", "ADD", "a,b", 1700, M, W, "cpu", "0x3", "{size:4}"),
]


@needs_duckdb
@pytest.mark.parametrize("window", [(None, None), (0.0000001, 0.0000003)], ids=["whole", "window"])
def test_exports_are_the_same_on_both_engines(tmp_path, window):
    folder = make_run(str(tmp_path / "run"), ODD_TEXTS, ODD_EVENTS)
    chrome, tables = _exports(folder, "sqlite", window)
    assert _exports(folder, "duckdb", window) == (chrome, tables)
    json.loads(chrome)
    if window == (None, None):
        assert tables["python_trace"].splitlines()[1:3] == ['"say ""hi"", then', 'leave","1000","1500",10,10']
        assert tables["varnis_dump"].splitlines()[1:3] == [
            '1,"ADDR_INFO","OWNER",,1100,10,10,"cpu","0x1",',
            '2,"ADDR_INFO","OWNER","",1200,10,10,"cpu","0x2","{}"',
        ]


# -------------------------------------------------------------------------------------------------
# Live bytes beside the calls: the Chrome trace's memory counters


def _memory_run(folder, kind):
    if kind == "training":  # ten owners: more than have series of their own, so some are "other owners"
        return training_run(folder, [TrainingProcess(100), TrainingProcess(200, steps=3, layers=3, seed=1)])
    return make_run(str(folder), dump_rows=EDGE_ROWS)  # replaced blocks, FREEs without a MALLOC, two pools


def _chrome_export(*runs, engine, since=None, until=None, out):
    window = [a for flag, v in (("--since", since), ("--until", until)) if v is not None for a in (flag, v)]
    proc = tarvex_cli("export", *runs, "--format", "chrome", "-o", out, *window, env={"TARVEX_ENGINE": engine})
    assert proc.returncode == 0, proc.stderr
    with open(out) as f:
        return json.loads(f.read(), parse_float=Decimal)  # times exact to the nanosecond


def _counters(doc):
    """(pid, counter) -> [(ns since the epoch, {series: bytes})], in file order."""
    origin = doc["otherData"]["tarvex_origin_ns"]
    out = {}
    for e in doc["traceEvents"]:
        if e["ph"] == "C":
            assert e["cat"] == "memory"
            out.setdefault((e["pid"], e["name"]), []).append((origin + int(e["ts"] * 1000), e["args"]))
    return out


def _replayed(states, low, high, series):
    """A counter's samples from a replay: the ``series`` of the live blocks after each event in
    [low, high] that changed them, after one at ``low`` with those of the events before it, if any
    changed them."""
    samples, before, entering = [], series([]), False
    for ts, blocks in states:
        values = series(blocks)
        if values != before:
            if entering and ts >= low:
                samples.append((low, before))
                entering = False
            if ts > high:
                break
            if ts < low:
                entering = True
            else:
                samples.append((ts, values))
        before = values
    if entering:
        samples.append((low, before))
    return samples


def _sums(blocks, key, names, rest=None):
    """Bytes of ``blocks`` by ``names[block[key]]``; the blocks not named under ``rest``."""
    out = dict.fromkeys(list(names.values()) + ([rest] if rest else []), 0)
    for b in blocks:
        out[names.get(b[key], rest)] += b["size"]
    return out


@pytest.mark.parametrize("window", [None, (1 / 3, 2 / 3)], ids=["whole", "middle third"])
@pytest.mark.parametrize("kind", ["training", "edge cases"])
def test_memory_counters_match_a_replay(tmp_path, engine, kind, window):
    run = _memory_run(tmp_path / "run", kind)
    db = os.path.join(run, "tarvex.db")
    # A run without memory rows beside it: calls and events, and no counter.
    calls_only = make_run(
        str(tmp_path / "calls"),
        [("f", ORIGIN_NS + 5, ORIGIN_NS + 50, 3, 3)],
        [("TRACE", "START", "", ORIGIN_NS + 2, 3, 3, "", "", "{}")],
    )
    doc = _chrome_export(run, calls_only, engine=engine, out=tmp_path / "whole.json")
    low, high = 0, 2**63 - 1
    states = live_states(db)
    if window is not None:
        first = min(s[0][0] for s in states.values())
        last = max(s[-1][0] for s in states.values())
        origin = doc["otherData"]["tarvex_origin_ns"]
        since, until = ((first + int((last - first) * f) - origin) / 1e9 for f in window)
        low, high = origin + int(round(since * 1e9)), origin + int(round(until * 1e9))
        doc = _chrome_export(run, calls_only, engine=engine, since=repr(since), until=repr(until), out=tmp_path / "w")
    counters = _counters(doc)
    assert {pid for pid, _ in counters} == set(states)  # process 3 has no memory rows: no counter
    peaks = replay(db)
    for pid, pid_states in states.items():
        pools = {b["pool"]: b["pool"] for _, blocks in pid_states for b in blocks}
        # The owners with their own series: those with the most bytes at the peak.
        at_peak = max(pid_states, key=lambda s: sum(b["size"] for b in s[1]))[1]
        held = _sums(at_peak, "owner", {b["owner"]: b["owner"] for b in at_peak})
        ranked = sorted(held, key=lambda o: (-held[o], -sum(b["owner"] == o for b in at_peak), o))
        owners = {o: o or "(no owner tag)" for o in ranked[:8]}
        others = {b["owner"] for _, blocks in pid_states for b in blocks} - set(owners)
        assert bool(others) == (kind == "training")
        rest = "other owners" if others else None
        assert counters[pid, "live bytes"] == _replayed(pid_states, low, high, lambda b: _sums(b, "pool", pools))
        assert counters[pid, "live bytes by owner"] == _replayed(
            pid_states, low, high, lambda b: _sums(b, "owner", owners, rest)
        )
        if window is None:
            assert max(sum(v.values()) for _, v in counters[pid, "live bytes"]) == peaks[pid]["peak_bytes"]
    # An event's owner sample adds up to its pool sample, written just before it.
    total = {}
    for e in doc["traceEvents"]:
        if e["ph"] == "C":
            if e["name"] == "live bytes":
                total[e["pid"]] = sum(e["args"].values())
            else:
                assert sum(e["args"].values()) == total[e["pid"]]


@needs_duckdb
@pytest.mark.parametrize("window", [(None, None), (0.02, 0.05)], ids=["whole", "window"])
def test_memory_counters_are_the_same_on_both_engines(tmp_path, window):
    folder = _memory_run(tmp_path / "run", "training")
    chrome, _ = _exports(folder, "sqlite", window)
    assert '"ph":"C"' in chrome
    assert _exports(folder, "duckdb", window)[0] == chrome


# -------------------------------------------------------------------------------------------------
# Choosing the engine


@pytest.mark.parametrize(
    "env, message",
    [
        ({"TARVEX_ENGINE": "postgres"}, "unknown query engine 'postgres' (TARVEX_ENGINE: sqlite or duckdb)"),
        pytest.param(
            {"TARVEX_ENGINE": "duckdb"},
            "cannot open: the duckdb engine opens only paths that are UTF-8",
            marks=needs_duckdb,
        ),
    ],
)
def test_engine_that_cannot_read_the_run_is_one_line(tmp_path, env, message):
    folder = os.path.join(os.fsencode(str(tmp_path)), b"caf\xe9")
    make_run(os.fsdecode(folder), [("f", 1, 2, 1, 1)])
    proc = tarvex_cli("summary", folder, env=env)
    assert proc.returncode == 2
    assert proc.stderr.count("\n") == 1 and message in proc.stderr, proc.stderr


@pytest.mark.parametrize(
    "env, utf8, name",
    [
        ({}, True, "duckdb" if HAVE_DUCKDB else "sqlite"),  # DuckDB wherever it is installed
        ({"TARVEX_ENGINE": "sqlite"}, True, "sqlite"),
        pytest.param({"TARVEX_ENGINE": "duckdb"}, True, "duckdb", marks=needs_duckdb),
        ({}, False, "sqlite"),  # a path DuckDB does not open is read with SQLite, unless DuckDB is asked for
    ],
)
def test_the_engine_a_run_is_read_with(tmp_path, monkeypatch, env, utf8, name):
    monkeypatch.delenv("TARVEX_ENGINE", raising=False)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    folder = os.path.join(os.fsencode(str(tmp_path)), b"run" if utf8 else b"caf\xe9")
    make_run(os.fsdecode(folder), CASES["nested calls and siblings"])
    run = open_run(os.fsdecode(folder))
    try:
        assert run.engine.name == name
        got = summarize(run, top=10**6)
    finally:
        run.close()
    assert got == _summary(os.fsdecode(folder), "sqlite")


def _mib(setting):
    number, unit = setting.split()
    return float(number) * {"KiB": 1 / 1024, "MiB": 1, "GiB": 1024}[unit]


@needs_duckdb
@pytest.mark.parametrize(
    "memory, low, high",
    [
        (None, 1024, 2048),  # a quarter of the machine's memory, within these bounds
        ("300MB", 286, 287),  # DuckDB's own notation, its MB being 1000**2 bytes
        ("1536MiB", 1536, 1536),
    ],
)
def test_duckdb_memory_limit_and_threads(tmp_path, monkeypatch, memory, low, high):
    if memory is None:
        monkeypatch.delenv("TARVEX_DUCKDB_MEMORY", raising=False)
    else:
        monkeypatch.setenv("TARVEX_DUCKDB_MEMORY", memory)
    run = open_run(make_run(str(tmp_path / "run"), CASES["nested calls and siblings"]), "duckdb")
    try:
        limit, threads, spill = run.execute(
            "SELECT current_setting('memory_limit'), current_setting('threads'), current_setting('temp_directory')"
        ).fetchone()
    finally:
        run.close()
    assert low <= _mib(limit) <= high, limit
    assert int(threads) == len(os.sched_getaffinity(0))
    assert os.path.basename(spill).startswith("tarvex-duckdb-") and not os.path.exists(spill)


@needs_duckdb
@pytest.mark.parametrize(
    "memory, message",
    [
        ("lots", "cannot open: TARVEX_DUCKDB_MEMORY=lots is not a memory size DuckDB takes"),
        ("1MB", "ran out of the memory it may use (raise TARVEX_DUCKDB_MEMORY, or set TARVEX_ENGINE=sqlite)"),
    ],
)
def test_duckdb_memory_that_does_not_do_is_one_line(tmp_path, memory, message):
    training_run(tmp_path / "run", [TrainingProcess(100, steps=4)])
    page = tmp_path / "report.html"
    env = {"TARVEX_DUCKDB_MEMORY": memory, "TARVEX_ENGINE": ""}  # the default engine
    proc = tarvex_cli("report", tmp_path / "run", "-o", page, env=env)
    assert proc.returncode == 2
    assert proc.stderr.count("\n") == 1 and message in proc.stderr, proc.stderr
    assert not page.exists()


@needs_duckdb
def test_duckdb_engine_leaves_nothing_behind(tmp_path):
    # The scanner comes from the installed package: nothing is installed into the home folder, and
    # what DuckDB may spill goes to a folder removed at the end.
    home, scratch = tmp_path / "home", tmp_path / "tmp"
    home.mkdir()
    scratch.mkdir()
    folder = make_run(str(tmp_path / "run"), CASES["nested calls and siblings"])
    env = {"TARVEX_ENGINE": "duckdb", "HOME": str(home), "TMPDIR": str(scratch)}
    proc = tarvex_cli("summary", "--json", folder, env=env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)["processes"][0]["threads"][0]["by_total"][0]["function"] == "A"
    assert os.listdir(str(home)) == [] and os.listdir(str(scratch)) == []
    assert sorted(os.listdir(str(tmp_path))) == ["home", "run", "tmp"]
