"""`tarvex dumps` and the report's watched tensors: the change history of real traced programs that
watch real tensors, checked against what each program measured of its own tensors."""

import json
import os
import shutil
import sqlite3
import sys

import pytest

from conftest import run_python
from result_db import needs_call_tracer, tarvex_cli

torch = pytest.importorskip("torch")

from tarvex.cli import main  # noqa: E402
from tarvex.views.dump_history import CHANGE_KEYS  # noqa: E402

# Known functions change known tensors, one after another; after each call the program compares
# its own copies of the watched tensors (its way, not the view's) and writes what changed. "grid"
# is a view with gaps, watched as the whole range of memory it spans (its base's storage): a write
# into a gap changes the range's bytes and none of the view's elements.
PROGRAM = r"""
import ctypes, json, os, sys, time
import torch
import tarvex

tarvex.config(output="out", call_stack="python:4")
w = torch.zeros(4, 3)
m = torch.zeros(3, 4)
count = torch.zeros(6, dtype=torch.int64)
half = torch.zeros(5, dtype=torch.bfloat16)
base = torch.zeros(4, 4)
raw = ctypes.create_string_buffer(b"abcdefgh", 8)
watched = {"fc.weight": w, "fc.t": m.t(), "counter": count, "half": half, "grid": base[1:, ::2]}

def scale_rows(t):
    t[1:3] += torch.tensor([[0.5], [-2.0]])

def poison(t):
    t[2, 2] = float("nan")
    t[0, 0] = float("inf")

def bump_every_other(t):
    t[::2] += 3

def set_corner(t):
    t[3, 0] = -2.5

def halve(t):
    t += 0.5

def poke():
    ctypes.memmove(ctypes.addressof(raw) + 2, b"XY", 2)

def idle():
    return 0

def write_gap(t):
    base[0, 2] = 7.0

def write_view_and_gap(t):
    base[3, 2] = 5.0
    base[3, 3] = 1.0

def measure(before, after):
    if before.dtype.is_floating_point:
        a, b = before.double(), after.double()
        same = (a == b) | (a.isnan() & b.isnan())
        changed = ~same
        finite = a.isfinite() & b.isfinite() & changed
        diff = (b - a).abs()[finite]
        appeared = int((a.isfinite() & ~b.isfinite()).sum())
    else:
        changed = before != after
        diff = (after.double() - before.double()).abs()[changed]
        appeared = 0
    nothing = None if changed.any() else 0.0
    return {"elements_changed": int(changed.sum()), "max_abs_change": float(diff.max()) if diff.numel() else nothing,
            "mean_abs_change": float(diff.mean()) if diff.numel() else nothing, "nan_inf_appeared": appeared}

calls = [(scale_rows, "fc.weight"), (poison, "fc.weight"), (bump_every_other, "counter"), (idle, None),
         (set_corner, "fc.t"), (halve, "half"), (poke, None), (scale_rows, "fc.weight"), (halve, "half"),
         (write_gap, "grid"), (write_view_and_gap, "grid")]
expected, marks = [], []
with tarvex.trace():
    for name, t in watched.items():
        if name == "grid":
            tarvex.watch(base.data_ptr(), name=name, length=base.nbytes)
        else:
            tarvex.watch(t, name=name)
    tarvex.watch(ctypes.addressof(raw), name="raw", length=8)
    for i, (fn, target) in enumerate(calls):
        copies = {name: t.clone() for name, t in watched.items()}
        stored = {name: bytes(t.untyped_storage()) for name, t in watched.items()}
        before_raw = raw.raw
        fn(watched[target]) if target else fn()
        for name, t in watched.items():
            now = bytes(t.untyped_storage())
            if now != stored[name]:
                changed = sum(x != y for x, y in zip(stored[name], now))
                expected.append(dict(measure(copies[name], t), watch=name, function=fn.__name__, bytes_changed=changed))
        if raw.raw != before_raw:
            changed = sum(x != y for x, y in zip(before_raw, raw.raw))
            expected.append({"watch": "raw", "function": fn.__name__, "bytes_changed": changed})
        marks.append(time.time_ns())
layouts = {name: {"dtype": str(t.dtype).split(".")[1], "shape": "x".join(map(str, t.shape)),
                  "stride": "x".join(map(str, t.stride())), "offset": t.storage_offset(), "itemsize": t.element_size()}
           for name, t in watched.items()}
print(json.dumps({"run": os.path.abspath(tarvex.run_dir()), "expected": expected, "marks": marks, "layouts": layouts}))
"""


# The watches of PROGRAM in the order it made them.
ALL = ("fc.weight", "fc.t", "counter", "half", "grid", "raw")


@pytest.fixture(scope="module")
def traced(tmp_path_factory):
    """One real run of PROGRAM: its folder, what the program measured, and the step-end times it took."""
    if sys.version_info < (3, 9):
        pytest.skip("the call tracer refuses CPython older than 3.9")
    where = tmp_path_factory.mktemp("history")
    proc = run_python(PROGRAM, where, script=where / "prog.py", env={"PYTHONWARNINGS": "ignore"})
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    yield result
    shutil.rmtree(str(where), ignore_errors=True)


def copy_run(traced, tmp_path, typed=False, steps=False):
    """A copy of the run to change. ``typed`` adds the tensor layout to the WATCH ADD rows and
    ``steps`` adds STEP rows at the times the program ended each call: the service records neither
    yet, so they are written here the way the watcher and the step marks will write them."""
    folder = str(tmp_path / "run")
    shutil.copytree(traced["run"], folder)
    con = sqlite3.connect(os.path.join(folder, "tarvex.db"))
    with con:
        if typed:
            for name, layout in traced["layouts"].items():
                keys = ",".join("%s:%s" % kv for kv in sorted(layout.items()))
                con.execute(
                    "UPDATE varnis_dump SET \"Attr\" = substr(\"Attr\", 1, length(\"Attr\") - 1) || ',' || ? || '}' "
                    "WHERE \"Event\" = 'WATCH' AND \"Event Type\" = 'ADD' AND \"Name\" = ?",
                    (keys, name),
                )
        if steps:
            pid = con.execute('SELECT "Process Id" FROM varnis_dump LIMIT 1').fetchone()[0]
            con.executemany(
                "INSERT INTO varnis_dump (\"Event\", \"Event Type\", \"Name\", \"Timestamp(ns)\", \"Process Id\", "
                "\"Thread Id\", \"Device Id\", \"Ptr\", \"Attr\") VALUES ('STEP', 'END', ?, ?, ?, ?, '', '', '{}')",
                [(str(i + 1), ts, pid, pid) for i, ts in enumerate(traced["marks"])],
            )
    con.close()
    return folder


def dumps_cli(capsys, *args):
    """`tarvex dumps ARGS` run in this process (each command process would import torch anew):
    its standard output and error."""
    capsys.readouterr()
    assert main(["dumps"] + [str(a) for a in args]) == 0
    return capsys.readouterr()


def dumps_json(capsys, folder, *args):
    return [json.loads(line) for line in dumps_cli(capsys, folder, *args, "--json").out.splitlines()]


def changed_only(changes):
    return [c for c in changes if c["kind"] == "CHANGED"]


def test_typed_history_names_the_functions_and_measures_what_the_program_measured(traced, tmp_path, capsys):
    changes = dumps_json(capsys, copy_run(traced, tmp_path, typed=True, steps=True))
    assert all(list(c) == list(CHANGE_KEYS) for c in changes)
    # every watch starts with its first dump, then one change per call that changed it, in time order
    assert [c["watch"] for c in changes if c["kind"] == "INITIAL"] == list(ALL)
    assert [c["time_ns"] for c in changes] == sorted(c["time_ns"] for c in changes)
    got = changed_only(changes)
    expected = traced["expected"]
    assert [(c["watch"], c["culprit"].split(" (")[0]) for c in got] == [(e["watch"], e["function"]) for e in expected]
    for change, own in zip(got, expected):
        assert change["bytes_changed"] == own["bytes_changed"]
        if change["watch"] == "raw":
            assert change["dtype"] is None and change["elements_changed"] is None
            assert change["bytes_changed"] == own["bytes_changed"]
            continue
        assert change["elements_changed"] == own["elements_changed"], change
        assert change["nan_inf_appeared"] == own["nan_inf_appeared"], change
        for key in ("max_abs_change", "mean_abs_change"):
            assert change[key] == (pytest.approx(own[key], rel=1e-12) if own[key] is not None else None), change
        assert change["elements"] == {"fc.weight": 12, "fc.t": 12, "counter": 6, "half": 5, "grid": 6}[change["watch"]]
    # a write into the view's gaps changes bytes of the range and none of its elements
    grid = [(c["elements_changed"], c["bytes_changed"], c["max_abs_change"]) for c in got if c["watch"] == "grid"]
    assert grid == [(0, 2, 0.0), (1, 4, 5.0)]
    # the step of a change is the call it was made in (each call's end is marked as a step)
    calls = ["scale_rows", "poison", "bump_every_other", "idle", "set_corner", "halve", "poke", "scale_rows", "halve"]
    calls += ["write_gap", "write_view_and_gap"]
    for change in got:
        step = int(change["step"])
        assert calls[step - 1] == change["culprit"].split(" (")[0]
    # the stack recorded with call_stack="python:4" has the culprit innermost
    assert all(c["py_stack"][0].endswith(" " + c["culprit"].split(" (")[0]) for c in got)
    assert [c["seq"] for c in changes if c["watch"] == "half"] == [0, 1, 2]


def test_todays_rows_without_a_layout_count_bytes(traced, tmp_path, capsys):
    changes = dumps_json(capsys, traced["run"])
    got = changed_only(changes)
    assert [(c["watch"], c["culprit"].split(" (")[0]) for c in got] == [
        (e["watch"], e["function"]) for e in traced["expected"]
    ]
    assert [c["bytes_changed"] for c in got] == [e["bytes_changed"] for e in traced["expected"]]
    assert all(c["dtype"] is None and c["elements_changed"] is None for c in got)
    assert all(c["step"] is None for c in changes)


@pytest.mark.parametrize(
    "name, watches",
    [
        ("fc.weight", {"fc.weight"}),
        ("fc.*", {"fc.weight", "fc.t"}),
        ("[ch]*", {"counter", "half"}),
        ("*", set(ALL)),
        ("fc", set()),
        ("FC.*", set()),
    ],
)
def test_name_filter(traced, capsys, name, watches):
    scripted = dumps_cli(capsys, traced["run"], name, "--json")
    listed = {json.loads(line)["watch"] for line in scripted.out.splitlines()}
    assert listed == watches
    if not watches:
        line = "%s: no watch named %s (watched: %s)" % (traced["run"], name, ", ".join(sorted(ALL)))
        assert scripted.err.splitlines() == [line]
        assert dumps_cli(capsys, traced["run"], name).out.splitlines() == [line]


def test_text_lists_each_change_with_its_step_culprit_and_summary(traced, tmp_path, capsys):
    folder = copy_run(traced, tmp_path, typed=True, steps=True)
    lines = dumps_cli(capsys, folder, "fc.weight").out.splitlines()
    assert lines[0].startswith("Watched fc.weight: 0x") and lines[0].endswith(", 48 B, float32 4x3")
    head = lines[3].split()
    assert head == ["time", "step", "watch", "seq", "change", "changed", "by"]
    rows = [line for line in lines[4:] if not line.startswith("    stack: ")]
    stacks = [line for line in lines[4:] if line.startswith("    stack: ")]
    assert len(rows) == len(stacks) == 4
    own = [e for e in traced["expected"] if e["watch"] == "fc.weight"]
    assert "first dump" in rows[0]
    assert " 1 " in rows[1] and "6 of 12 elements, max |d| 2, mean |d| 1.25" in rows[1] and "scale_rows (" in rows[1]
    assert "2 of 12 elements, NaN/Inf appeared in 2" in rows[2] and "poison (" in rows[2]
    assert own[1]["nan_inf_appeared"] == 2 and own[0]["mean_abs_change"] == 1.25


def test_a_missing_dump_file_is_said_in_its_row(traced, tmp_path, capsys):
    folder = copy_run(traced, tmp_path, typed=True)
    before = dumps_json(capsys, folder)
    theirs = [c for c in before if c["watch"] == "fc.weight"]
    os.remove(os.path.join(folder, theirs[1]["file"]))
    after = dumps_json(capsys, folder)
    mine = [c for c in after if c["watch"] == "fc.weight"]
    assert mine[1]["file_error"] == "dump file missing" and mine[1]["elements_changed"] is None
    # the change after it has nothing to compare with; the next one again does
    assert mine[2]["file_error"] is None and mine[2]["elements_changed"] is None
    assert mine[3]["elements_changed"] == theirs[3]["elements_changed"] == 5
    assert [c for c in after if c["watch"] != "fc.weight"] == [c for c in before if c["watch"] != "fc.weight"]
    text = tarvex_cli("dumps", folder, "fc.weight")
    assert text.returncode == 0 and "Traceback" not in text.stderr
    assert sum("dump file missing" in line for line in text.stdout.splitlines()) == 1


@pytest.mark.parametrize(
    "attr, culprit, interval, nan_flag, shown",
    [
        # a coarse check names the interval instead of a function
        ("{size:48,seq:1,check:step 12}", None, "step 12", False, "during step 12"),
        ("{size:48,seq:1,check:module fc1 forward,nan:1}", None, "module fc1 forward", True, "during module fc1"),
        ("{size:48,seq:1,caller:f (x.py%3A1),step:7}", "f (x.py:1)", None, False, "f (x.py:1)"),
    ],
)
def test_rows_of_the_coarse_checks(traced, tmp_path, capsys, attr, culprit, interval, nan_flag, shown):
    folder = copy_run(traced, tmp_path)
    con = sqlite3.connect(os.path.join(folder, "tarvex.db"))
    with con:
        con.execute(
            "UPDATE varnis_dump SET \"Attr\" = ? WHERE \"Event\" = 'DUMP' AND \"Name\" = 'dump/fc.weight_000001.bin'",
            (attr,),
        )
    con.close()
    (change,) = [c for c in dumps_json(capsys, folder, "fc.weight") if c["seq"] == 1]
    assert (change["culprit"], change["interval"], change["nan_flag"]) == (culprit, interval, nan_flag)
    assert change["step"] == ("7" if "step:7" in attr else None)
    text = dumps_cli(capsys, folder, "fc.weight").out.splitlines()
    assert any(shown in line for line in text)
    # the step column is there when a row names its step, even without STEP rows
    assert text[3].split()[:2] == (["time", "step"] if "step:" in attr else ["time", "watch"])


@needs_call_tracer
def test_a_run_without_watches_says_so_in_one_line(tmp_path):
    run_python(
        "import tarvex\ntarvex.config(output='out')\n"
        "with tarvex.trace():\n    sum(range(10))\n",
        tmp_path,
    )
    (folder,) = [str(p) for p in (tmp_path / "out").iterdir()]
    text = tarvex_cli("dumps", folder)
    assert text.returncode == 0
    assert text.stdout.splitlines() == ["%s: no range was watched in this run" % folder]
    scripted = tarvex_cli("dumps", folder, "--json")
    assert scripted.returncode == 0 and scripted.stdout == ""
    assert scripted.stderr.strip() == "%s: no range was watched in this run" % folder


def test_report_page_shows_the_same_history(traced, tmp_path, capsys, browser):
    pytest.importorskip("plotly", reason="the report page needs the plotly package")
    from headless_browser import assert_quiet

    from tarvex.render.dump_history import change_text

    folder = copy_run(traced, tmp_path, typed=True, steps=True)
    history = dumps_json(capsys, folder)
    page_path = tmp_path / "report.html"
    assert main(["report", folder, "-o", str(page_path)]) == 0
    page = browser.open(page_path)
    tables = page.evaluate(
        "Array.from(document.querySelectorAll('#watches table')).map(t => ({caption: t.caption.textContent, "
        "head: Array.from(t.querySelectorAll('th')).map(h => h.textContent), "
        "rows: Array.from(t.querySelectorAll('tbody tr')).map(r => Array.from(r.cells).map(c => c.textContent))}))"
    )
    assert [t["caption"] for t in tables] == ["Dumps of %s" % w for w in ALL]
    for table in tables:
        watch = table["caption"][len("Dumps of ") :]
        mine = [c for c in history if c["watch"] == watch]
        cells = [dict(zip(table["head"], row)) for row in table["rows"]]
        assert [c["What changed"] for c in cells] == [change_text(c) for c in mine]
        assert [c["Step"] for c in cells] == [c["step"] for c in mine]
        assert [c["Dump file"] for c in cells] == [c["file"] for c in mine]
    summaries = page.evaluate("Array.from(document.querySelectorAll('#watches summary')).map(s => s.textContent)")
    assert [s.split(" ")[0] for s in summaries] == list(ALL)
    assert ", 48 B, float32 4x3, process " in summaries[0] and ", 8 B, process " in summaries[-1]
    assert "tarvex dumps RUN [NAME]" in page.evaluate("document.getElementById('watches').innerText")
    assert_quiet(page)


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "dtype, before, after, expected",
    [
        # (elements changed, max |change|, mean |change|, NaN/Inf appeared)
        (torch.float16, [1, 2, 3], [1, 2.5, 3], (1, 0.5, 0.5, 0)),
        (torch.bfloat16, [0, 0], [1, -3], (2, 3.0, 2.0, 0)),
        (torch.int64, [5, 10**15], [5, 10**15 + 1], (1, 1.0, 1.0, 0)),
        (torch.bool, [True, False, False], [False, False, True], (2, 1.0, 1.0, 0)),
        (torch.float32, [NAN, 1], [NAN, 1], (0, 0.0, 0.0, 0)),  # a NaN that stays NaN did not change
        (torch.float32, [1, 2], [NAN, 4], (2, 2.0, 2.0, 1)),
        (torch.float32, [NAN, 0], [3, 0], (1, None, None, 0)),  # changed, but from no number
        (torch.float32, [1, 1], [INF, -INF], (2, None, None, 2)),
        (torch.float32, [0.0], [-0.0], (1, 0.0, 0.0, 0)),  # other bits, same value
        (torch.float64, [-1e308], [1e308], (1, None, None, 0)),  # the change overflows float64
        (torch.complex64, [1 + 1j], [1 + 2j], (1, 1.0, 1.0, 0)),
        (torch.complex128, [0j, 1j], [3 + 4j, 1j], (1, 5.0, 5.0, 0)),
        (torch.float32, [0] * 64, list(range(64)), (63, 63.0, 32.0, 0)),  # most elements: one pass
        (torch.float32, [0] * 64, [0] * 63 + [2], (1, 2.0, 2.0, 0)),  # a few: picked out
    ],
)
def test_compare_tensors(dtype, before, after, expected):
    from tarvex.views.dump_compare import compare_tensors

    got = compare_tensors(torch.tensor(before, dtype=dtype), torch.tensor(after, dtype=dtype))
    assert (got["elements_changed"], got["max_abs_change"], got["mean_abs_change"], got["nan_inf_appeared"]) == expected


@pytest.mark.parametrize(
    "layout, error",
    [
        ({"dtype": "float32", "shape": "2x2", "stride": "2x1"}, None),
        ({"dtype": "float32", "shape": "", "stride": ""}, None),  # a 0-dim tensor
        ({"dtype": "float32", "shape": "2x2", "stride": "2x1", "offset": "2"}, None),
        ({"dtype": "float33", "shape": "2", "stride": "1"}, "unknown dtype float33"),
        ({"dtype": "Tensor", "shape": "2", "stride": "1"}, "unknown dtype Tensor"),
        ({"dtype": "float32", "shape": "2x2", "stride": "1"}, "no usable shape and stride"),
        ({"dtype": "float32", "shape": "2xa", "stride": "1x1"}, "no usable shape and stride"),
        ({"dtype": "float32", "shape": "4x2", "stride": "2x1"}, "the dump does not hold the tensor's elements"),
        ({"dtype": "float32", "shape": "2x2", "stride": "2x1", "offset": "3"},
         "the dump does not hold the tensor's elements"),
    ],
)
def test_typed_view_of_a_range(layout, error):
    from tarvex.views.dump_compare import typed_view
    from tarvex.views.dump_history import Watch

    content = torch.arange(6, dtype=torch.float32)  # 24 bytes of range
    raw = torch.frombuffer(bytearray(bytes(content.untyped_storage())), dtype=torch.uint8)
    watch = Watch(1, "0x10", "w", dict(layout, size="24"))
    tensor, why = typed_view(raw, watch)
    assert why == error
    if error is None:
        expected = torch.as_strided(content, watch.shape, watch.stride, int(layout.get("offset", 0)))
        assert torch.equal(tensor, expected)
