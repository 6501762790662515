"""Call filters (skip_imports, include, exclude, max_depth, min_duration): one program traced under each,
its stored calls and their nesting (each row's parent: the shortest stored row around it on its
thread) compared with what the filter must keep."""

import collections
import json
import os
import subprocess
import sys

import pytest

from conftest import only_run_dir, query, run_python

pytestmark = pytest.mark.skipif(sys.version_info < (3, 9), reason="the tracer refuses CPython older than 3.9")

HELPERS = """
def middle(f, x):
    return f(x) + f(-x)
"""

PROGRAM = """
import json, os, time
import tarvex

def leaf(x):
    return abs(x)

def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

def leafy(i):
    return i

def gen():
    for i in range(2):
        yield leafy(i)

def raises():
    try:
        {}.pop("missing")
    except KeyError:
        return len("k")

def slow():
    time.sleep(0.03)

def main():
    import helpers  # its first import, while tracing
    helpers.middle(leaf, 1)
    fib(2)
    list(gen())
    raises()
    slow()

tarvex.config(output="out", **json.loads(os.environ["FILTERS"]))
tarvex.start()
main()
tarvex.stop()
"""

# The calls of the program whose rows are compared; the rest (tarvex's own start and stop) may vary.
OURS = {"main", "middle", "leaf", "fib", "leafy", "gen", "raises", "slow", "builtins.abs", "dict.pop",
        "builtins.len", "time.sleep"}

EVERY = {
    ("main", None): 1,
    ("middle", "main"): 1,
    ("leaf", "middle"): 2,
    ("builtins.abs", "leaf"): 2,
    ("fib", "main"): 1,
    ("fib", "fib"): 2,
    ("gen", "main"): 3,  # two yields and the last return, each a resumption
    ("leafy", "gen"): 2,
    ("raises", "main"): 1,
    ("dict.pop", "raises"): 1,  # raises KeyError, and still pairs
    ("builtins.len", "raises"): 1,
    ("slow", "main"): 1,
    ("time.sleep", "slow"): 1,
}


def without(names, rows=EVERY):
    return {k: v for k, v in rows.items() if k[0] not in names}


def moved(rows, changes):
    out = dict(rows)
    for old, new in changes:
        out[new] = out.pop(old)
    return out


CASES = [
    pytest.param({}, EVERY, id="no filter"),
    pytest.param({"skip_imports": True}, EVERY, id="skip imports"),
    # helpers.middle is left out: the leaf calls it makes nest under main.
    pytest.param(
        {"exclude": ["helpers"]},
        moved(without({"middle"}), [(("leaf", "middle"), ("leaf", "main"))]),
        id="exclude module: children nest under the nearest kept parent",
    ),
    pytest.param(
        {"exclude": ["HELPERS_FILE"]},
        moved(without({"middle"}), [(("leaf", "middle"), ("leaf", "main"))]),
        id="exclude file path",
    ),
    pytest.param(
        {"include": ["__main__"]},
        moved(without({"middle"}), [(("leaf", "middle"), ("leaf", "main"))]),
        id="include module",
    ),
    pytest.param(
        {"include": ["PROGRAM_FILE"], "skip_imports": True},
        moved(without({"middle"}), [(("leaf", "middle"), ("leaf", "main"))]),
        id="include file path",
    ),
    # main is at depth 0 where the tracer began (inside tarvex.start(), which returned): two levels
    # keep main and what it calls, built-ins included, and nothing below them.
    pytest.param(
        {"max_depth": 2},
        {("main", None): 1, ("middle", "main"): 1, ("fib", "main"): 1, ("gen", "main"): 3,
         ("raises", "main"): 1, ("slow", "main"): 1},
        id="max depth cuts recursion and generators",
    ),
    pytest.param(
        {"max_depth": 3, "exclude": ["helpers"]},
        {("main", None): 1, ("leaf", "main"): 2, ("fib", "main"): 1, ("fib", "fib"): 2, ("gen", "main"): 3,
         ("leafy", "gen"): 2, ("raises", "main"): 1, ("dict.pop", "raises"): 1, ("builtins.len", "raises"): 1,
         ("slow", "main"): 1, ("time.sleep", "slow"): 1},
        id="max depth counts left-out calls",
    ),
    pytest.param(
        {"min_duration": "10ms"},
        {("main", None): 1, ("slow", "main"): 1, ("time.sleep", "slow"): 1},
        id="min duration",
    ),
]


def stored(run_dir):
    rows = query(
        os.path.join(run_dir, "tarvex.db"),
        'SELECT "FuncInfo", CAST("StartTime(ns)" AS INTEGER), CAST("EndTime(ns)" AS INTEGER), "Thread Id" '
        "FROM python_trace",
    )
    return [(info.split(" (")[0], start, end, tid) for info, start, end, tid in rows]


def nesting(rows):
    """(name, parent name) of every finished row, counted."""
    done = [r for r in rows if r[1] > 0 and r[2] > 0]
    out = collections.Counter()
    for name, start, end, tid in done:
        around = [r for r in done if r[3] == tid and r[1] <= start and end <= r[2] and r[:3] != (name, start, end)]
        parent = min(around, key=lambda r: r[2] - r[1])[0] if around else None
        out[(name, parent)] += 1
    return out


@pytest.mark.parametrize("settings, expected", CASES)
def test_stored_calls_and_their_nesting(tmp_path, settings, expected):
    (tmp_path / "helpers.py").write_text(HELPERS)
    text = json.dumps(settings).replace("HELPERS_FILE", str(tmp_path / "helpers.py"))
    text = text.replace("PROGRAM_FILE", str(tmp_path / "prog.py"))
    run_python(PROGRAM, tmp_path, script=tmp_path / "prog.py", env={"FILTERS": text})
    rows = stored(only_run_dir(tmp_path / "out"))
    # Every call of the program pairs: no return without its call, none left open.
    assert [r for r in rows if r[0] in OURS and (r[1] == 0 or r[2] < r[1])] == []
    # Built-ins of the same names run inside the import machinery and tarvex: only those under the
    # program's own functions are compared (a misplaced one then lacks from its expected count).
    got = {k: v for k, v in nesting(rows).items() if k[0] in OURS and (k[1] is None or k[1] in OURS)}
    assert got == expected
    imports = [r for r in rows if r[0] == "<module>" or r[0].startswith("_find_and_load")]
    assert bool(imports) == (not settings.get("skip_imports") and not {"include", "min_duration"} & set(settings))
    if "include" in settings:
        # Nothing else: tarvex's own start and stop are not the program's.
        assert {r[0] for r in rows} <= OURS


def test_torch_dispatch_ignoring_stays_exact_when_its_module_is_excluded(tmp_path):
    pytest.importorskip("torch")
    script = tmp_path / "prog.py"
    proc = run_python(
        """
        import torch, tarvex
        from torch.utils._python_dispatch import TorchDispatchMode

        def inside_dispatch():
            return 1

        class Recorder(TorchDispatchMode):
            def __torch_dispatch__(self, func, types, args=(), kwargs=None):
                inside_dispatch()
                return func(*args, **(kwargs or {}))

        x = torch.ones(4)
        tarvex.config(output="out", exclude=["__main__"])
        tarvex.start()
        with Recorder():
            y = x + 1
        tarvex.stop()
        print(bool((y == 2).all()))
        """,
        tmp_path,
        script=script,
    )
    assert proc.stdout.strip() == "True"
    rows = stored(only_run_dir(tmp_path / "out"))
    dispatch = [r for r in rows if r[0] == "Recorder.__torch_dispatch__"]
    assert dispatch and all(r[2] >= r[1] > 0 for r in dispatch)
    # Nothing that ran inside it is stored: not the operator's own Python call (torch._ops).
    inside = [r for r in rows if r[2] > 0 and any(d[1] < r[1] and r[2] <= d[2] for d in dispatch)]
    assert inside == []
    assert [r for r in rows if r[0] == "inside_dispatch"] == []


@pytest.mark.parametrize(
    "settings",
    [{"steps": "5:2"}, {"steps": "x"}, {"min_duration": "3 parsecs"}, {"max_depth": "-1"}, {"include": "a,,b"},
     {"skip_imports": "maybe"}],
)
def test_bad_filter_values_are_refused_whole(tmp_path, settings):
    proc = run_python(
        """
        import json, os, tarvex
        try:
            tarvex.config(output="out", **json.loads(os.environ["FILTERS"]))
        except ValueError:
            print("refused")
        """,
        tmp_path,
        env={"FILTERS": json.dumps(settings)},
    )
    assert proc.stdout.strip() == "refused"
    assert "tarvex setting '%s' refused" % next(iter(settings)) in proc.stderr


@pytest.mark.parametrize(
    "options, at_import, helper_calls",
    [
        pytest.param([], 0, 1, id="imports left out by default"),
        pytest.param(["--keep-imports"], 1, 1, id="kept on request"),
        pytest.param(["--exclude", "json", "--exclude", "helpers"], 0, 0, id="repeated exclude"),
    ],
)
def test_tarvex_run_leaves_imports_out_unless_asked(tmp_path, options, at_import, helper_calls):
    (tmp_path / "helpers.py").write_text(
        "def at_import():\n    return 1\n\nat_import()\n\ndef helper():\n    return 2\n"
    )
    (tmp_path / "prog.py").write_text("import json\nimport helpers\nhelpers.helper()\njson.dumps([1])\n")
    proc = subprocess.run(
        [os.path.join(os.path.dirname(sys.executable), "tarvex"), "run", "-o", "out"] + options + ["prog.py"],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    names = [r[0] for r in stored(only_run_dir(tmp_path / "out"))]
    assert names.count("at_import") == at_import
    assert names.count("helper") == helper_calls
    assert names.count("dumps") == (0 if "json" in options else 1)
