"""Typed dumps read back with load_dump, the check modes naming the right culprit, and the NaN watch:
real training-loop programs in fresh interpreters, their run folders read back."""

import json
import os

import pytest

from conftest import parse_attr, query, run_dirs, run_python

torch = pytest.importorskip("torch")
import tarvex  # noqa: E402


def dump_rows(run_dir, name=None):
    rows = query(
        os.path.join(run_dir, "tarvex.db"),
        'SELECT "ID", "Event Type", "Name", "Attr" FROM varnis_dump WHERE "Event" = \'DUMP\' ORDER BY "ID"',
    )
    out = [(i, t, n, parse_attr(a)) for i, t, n, a in rows]
    return [r for r in out if name is None or r[2].startswith("dump/%s_" % name)]


def run_program(tmp_path, body):
    """Runs `body` with tarvex's output under tmp_path; returns the run folder of its process and what it
    printed as RESULT."""
    prelude = "import json, os, threading, torch, tarvex\ntarvex.config(output=%r)\nMAIN_PID = os.getpid()\n"
    code = prelude % str(tmp_path / "out") + body + '\nprint("PID %d" % MAIN_PID)\n'
    proc = run_python(code, tmp_path, script=tmp_path / "program.py")
    lines = [line[len("RESULT ") :] for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    pid = [line.split()[1] for line in proc.stdout.splitlines() if line.startswith("PID ")][0]
    mine = [d for d in run_dirs(tmp_path / "out") if d.endswith("_" + pid)]
    assert len(mine) == 1, (pid, run_dirs(tmp_path / "out"))
    return mine[0], (json.loads(lines[0]) if lines else None)


# (case, how the watched tensor is made, an in-place change of it). Dumps of up to 64 KiB are written
# by the service's draining thread, larger ones at once.
ROUND_TRIPS = [
    ("float32", "torch.randn(5, 3)", "t.mul_(-1.5)"),
    ("float32 beyond the deferred size", "torch.randn(128, 160)", "t.mul_(-1.5)"),
    ("float16", "torch.randn(7).half()", "t.add_(0.25)"),
    ("bfloat16", "torch.randn(2, 4).bfloat16()", "t.mul_(3)"),
    ("int64", "torch.arange(-4, 5)", "t.mul_(-3)"),
    ("bool", "torch.tensor([True, False, False])", "t.logical_not_()"),
    ("strided view", "torch.randn(4, 6)[1:, 1:5:2]", "t.add_(1)"),
    ("transposed view", "torch.randn(3, 5).t()", "t.sub_(2)"),
    ("0-dim", "torch.tensor(2.5, dtype=torch.float64)", "t.mul_(2)"),
]


@pytest.mark.parametrize("make, change", [c[1:] for c in ROUND_TRIPS], ids=[c[0] for c in ROUND_TRIPS])
def test_every_dump_loads_back_equal_to_the_content_at_that_change(tmp_path, make, change):
    run_dir, _ = run_program(
        tmp_path,
        """
torch.manual_seed(0)
t = %s
def change(t):
    %s
with tarvex.trace():
    tarvex.watch(t, name="t")
    copies = [t.clone()]
    for _ in range(3):
        change(t)
        copies.append(t.clone())
torch.save(copies, "copies.pt")
"""
        % (make, change),
    )
    copies = torch.load(str(tmp_path / "copies.pt"))
    dumps = dump_rows(run_dir, "t")
    assert [t for _, t, _, _ in dumps] == ["INITIAL"] + ["CHANGED"] * 3
    for (dump_id, _, name, _), copy in zip(dumps, copies):
        by_path = tarvex.load_dump(os.path.join(run_dir, name))
        by_id = tarvex.load_dump(dump_id, run=run_dir)
        for loaded in (by_path, by_id):
            assert loaded.dtype == copy.dtype and loaded.shape == copy.shape
            assert torch.equal(loaded, copy), (name, loaded, copy)


def test_watch_row_layout_and_range_of_a_view_with_gaps(tmp_path):
    run_dir, result = run_program(
        tmp_path,
        """
base = torch.zeros(4, 6)
view = base[1:, 1:5:2]
with tarvex.trace():
    tarvex.watch(view, name="view")
    tarvex.watch(base.data_ptr(), name="raw", length=8)
print("RESULT " + json.dumps({"ptr": view.data_ptr(), "base": base.data_ptr()}))
""",
    )
    rows = query(
        os.path.join(run_dir, "tarvex.db"),
        'SELECT "Name", "Ptr", "Attr" FROM varnis_dump WHERE "Event" = \'WATCH\' AND "Event Type" = \'ADD\'',
    )
    attrs = {name: (ptr, parse_attr(a)) for name, ptr, a in rows}
    ptr, view = attrs["view"]
    # Rows 1..3, columns 1 and 3: from element (1, 1) to element (3, 3), 2 * 6 + 2 + 1 elements.
    assert int(ptr, 16) == result["ptr"] == result["base"] + 7 * 4
    assert {k: view[k] for k in ("size", "dtype", "shape", "stride", "offset", "itemsize")} == {
        "size": str(15 * 4),
        "dtype": "float32",
        "shape": "3x2",
        "stride": "6x2",
        "offset": "0",
        "itemsize": "4",
    }
    assert "dtype" not in attrs["raw"][1]
    raw = tarvex.load_dump(os.path.join(run_dir, dump_rows(run_dir, "raw")[0][2]))
    assert isinstance(raw, memoryview) and raw.tobytes() == bytes(8)


# A model where each case changes one tensor once, at step 3 (the optimizer at every step).
CULPRIT_PROGRAM = """
torch.manual_seed(0)

class Body(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = torch.nn.Linear(4, 4)
        self.register_buffer("seen", torch.zeros(4))
        self.register_buffer("fed", torch.zeros(4))
        self.bump = False

    def forward(self, x):
        if self.bump:
            self.seen.add_(1)
        return self.fc(x)

model = Body()
opt = torch.optim.SGD([model.fc.weight], lr=0.1)
x, y = torch.randn(8, 4), torch.randn(8, 4)

def reset_bias():
    model.fc.bias.data[0] = 5.0

def feed():
    model.fed.copy_(torch.ones(4))

TARGETS = {"inplace": model.seen, "optimizer": model.fc.weight, "data": model.fc.bias, "thread": model.fed}
with tarvex.trace():
    tarvex.watch(TARGETS[CASE], name="w", WATCH_ARGS)
    for step in range(4):  # steps count from 0, as tarvex.steps.step() numbers them
        model.bump = CASE == "inplace" and step == 3
        if CASE == "data" and step == 3:
            reset_bias()
        if CASE == "thread" and step == 3:
            thread = threading.Thread(target=feed)
            thread.start()
            thread.join()
        opt.zero_grad()
        ((model(x) - y) ** 2).mean().backward()
        opt.step()
        tarvex.steps.step()
"""

MODE_ARGS = {
    "return": "",
    "step": 'check="step"',
    "step+optimizer": 'check="step", optimizer=opt',
    "module": 'check="module", modules=[("body", model)]',
}

# (case, check mode, what the first CHANGED dump names, its step attribute)
CULPRITS = [
    ("inplace", "return", "TensorBase.add_", "3"),
    ("optimizer", "return", "TensorBase.add_", None),  # before the first mark: no step known
    ("data", "return", "reset_bias", "3"),
    ("thread", "return", "TensorBase.copy_", "3"),
    ("inplace", "step", "step 3", "3"),
    ("optimizer", "step+optimizer", "optimizer.step 1", "1"),
    ("data", "step", "step 3", "3"),
    ("thread", "step", "step 3", "3"),
    ("inplace", "module", "module body forward", "3"),
    ("optimizer", "module", "before module body forward", "2"),
    ("data", "module", "before module body forward", "3"),
    ("thread", "module", "before module body forward", "3"),
]


@pytest.mark.parametrize("case, mode, culprit, step", CULPRITS)
def test_the_first_change_names_the_function_or_the_interval(tmp_path, case, mode, culprit, step):
    args = MODE_ARGS[mode]
    body = CULPRIT_PROGRAM.replace("CASE", repr(case)).replace(", WATCH_ARGS", ", " + args if args else "")
    run_dir, _ = run_program(tmp_path, body)
    dumps = dump_rows(run_dir, "w")
    assert dumps[0][1] == "INITIAL"
    changed = [attrs for _, kind, _, attrs in dumps if kind == "CHANGED"]
    assert changed, dumps
    assert culprit in changed[0]["caller"], changed[0]
    if mode == "return" or case != "optimizer":
        assert changed[0].get("step") == step, changed[0]
    if case != "optimizer":
        assert len(changed) == 1, changed


def test_every_nth_return_names_the_interval(tmp_path):
    body = CULPRIT_PROGRAM.replace("CASE", repr("inplace")).replace("WATCH_ARGS", "check=1000")
    run_dir, _ = run_program(tmp_path, body)
    changed = [a for _, kind, _, a in dump_rows(run_dir, "w") if kind == "CHANGED"]
    assert len(changed) == 1 and changed[0]["caller"].startswith("1000 returns up to "), changed


NAN_PROGRAM = """
torch.manual_seed(0)

class Ratio(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("ratio", torch.ones(4))
        self.left = 9

    def forward(self, x):
        self.left -= 1
        torch.div(x.abs().mean(0) + 1, float(self.left - 1), out=self.ratio)   # zero at step 7
        return x * self.ratio

model = torch.nn.Sequential(Ratio(), torch.nn.Linear(4, 2))
opt = torch.optim.SGD(model.parameters(), lr=0.01)
x, y = torch.randn(8, 4), torch.randn(8, 2)
with tarvex.trace():
    tarvex.watch(model[0].ratio, name="ratio", until="nan", WATCH_ARGS)
    tarvex.watch(model[1].weight, name="weight", until="nan", WATCH_ARGS)
    for step in range(10):
        opt.zero_grad()
        ((model(x) - y) ** 2).mean().backward()
        opt.step()
        tarvex.steps.step()
"""

# (check mode, what the ratio's dump names, what the weight's dump names)
NAN_CASES = [
    ("return", "torch.div", "TensorBase.add_"),
    ("step", "step 7", "step 7"),
    ("module", "module ratio forward", "before module ratio forward"),
]


@pytest.mark.parametrize("mode, ratio_culprit, weight_culprit", NAN_CASES)
def test_nan_watch_dumps_once_naming_what_produced_the_first_non_finite_value(
    tmp_path, mode, ratio_culprit, weight_culprit
):
    args = MODE_ARGS[mode] if mode != "module" else 'check="module", modules=[("ratio", model[0])]'
    body = NAN_PROGRAM.replace(", WATCH_ARGS", ", " + args if args else "")
    run_dir, _ = run_program(tmp_path, body)
    dumps = dump_rows(run_dir)
    assert [(kind, name.rsplit("_", 1)[0]) for _, kind, name, _ in dumps] == [
        ("CHANGED", "dump/ratio"),
        ("CHANGED", "dump/weight"),
    ], dumps
    (_, _, ratio_file, ratio), (_, _, weight_file, weight) = dumps
    assert ratio["nan"] == "1" and ratio_culprit in ratio["caller"] and ratio["step"] == "7", ratio
    assert weight["nan"] == "1" and weight_culprit in weight["caller"], weight
    assert not torch.isfinite(tarvex.load_dump(os.path.join(run_dir, ratio_file))).all()
    assert not torch.isfinite(tarvex.load_dump(os.path.join(run_dir, weight_file))).all()


def test_nan_watch_of_a_view_looks_only_at_its_elements(tmp_path):
    # A column of a matrix: NaN written beside it (in its range, between its elements) is not its NaN.
    run_dir, _ = run_program(
        tmp_path,
        """
m = torch.ones(4, 4)
col = m[:, 1]
def beside(m):
    m[1, 2] = float("nan")
def inside(m):
    m[3, 1] = float("inf")
with tarvex.trace():
    tarvex.watch(col, name="col", until="nan")
    beside(m)
    inside(m)
""",
    )
    dumps = dump_rows(run_dir, "col")
    assert len(dumps) == 1, dumps
    assert dumps[0][3]["nan"] == "1" and "inside" in dumps[0][3]["caller"], dumps
    loaded = tarvex.load_dump(os.path.join(run_dir, dumps[0][2]))
    assert loaded.tolist() == [1.0, 1.0, 1.0, float("inf")]


def test_check_mode_and_until_are_refused_when_they_cannot_work():
    with pytest.raises(ValueError):
        tarvex.watch(torch.zeros(2), name="x", check="epoch")
    with pytest.raises(ValueError):
        tarvex.watch(torch.zeros(2), name="x", check=0)
    with pytest.raises(ValueError):
        tarvex.watch(torch.zeros(2, dtype=torch.int32), name="x", until="nan")
    with pytest.raises(ValueError):
        tarvex.watch(torch.zeros(2), name="x", check="module")
    with pytest.raises(ValueError):
        tarvex.watch(torch.zeros(2), name="x", modules=[torch.nn.Linear(1, 1)])
    with pytest.raises(ValueError):
        tarvex.watch(torch.zeros(2), name="x", check=5, optimizer=object())


def test_module_hooks_are_shared_and_leave_with_the_last_watch(tmp_path):
    run_dir, result = run_program(
        tmp_path,
        """
model = torch.nn.Linear(2, 2)
a, b = torch.zeros(3), torch.zeros(5)
def hooks():
    grads = model.weight._post_accumulate_grad_hooks or {}
    return [len(model._forward_pre_hooks), len(model._forward_hooks), len(grads)]
counts = []
with tarvex.trace():
    tarvex.watch(a, name="a", check="module", modules=[("fc", model)])
    tarvex.watch(b, name="b", check="module", modules=[("fc", model)])
    counts.append(hooks())
    tarvex.unwatch(a)
    counts.append(hooks())
    def change():
        a.add_(1)
        b.add_(1)
    change()
    model(torch.ones(2))
    tarvex.unwatch(b)
    counts.append(hooks())
print("RESULT " + json.dumps(counts))
""",
    )
    assert result == [[1, 1, 1], [1, 1, 1], [0, 0, 0]]
    changed = [(name, a["caller"]) for _, kind, name, a in dump_rows(run_dir) if kind == "CHANGED"]
    assert changed == [("dump/b_000001.bin", "before module fc forward")]


def test_every_run_folder_has_the_layout_of_its_dumps(tmp_path):
    """Watched before tracing, then dumped in the parent's and a forked child's run folders: each folder
    has the WATCH ADD row its dumps load through, once."""
    run_dir, child_dir = run_program(
        tmp_path,
        """
import os
t = torch.arange(6, dtype=torch.float32).reshape(2, 3).t()
tarvex.watch(t, name="t")
def bump():
    t.add_(1)
def double():
    t.mul_(2)
with tarvex.trace():
    bump()
    pid = os.fork()
    if pid == 0:
        double()
        tarvex.flush()
        print("RESULT " + json.dumps(tarvex.run_dir()), flush=True)
        os._exit(0)
    os.waitpid(pid, 0)
""",
    )
    base = torch.arange(6, dtype=torch.float32).reshape(2, 3).t()
    expected = {run_dir: [base, base + 1], child_dir: [base + 1, (base + 1) * 2]}
    for folder, contents in expected.items():
        adds = query(
            os.path.join(folder, "tarvex.db"),
            'SELECT count(*) FROM varnis_dump WHERE "Event" = \'WATCH\' AND "Event Type" = \'ADD\'',
        )
        assert adds == [(1,)], folder
        dumps = dump_rows(folder, "t")
        assert [kind for _, kind, _, _ in dumps] == ["INITIAL", "CHANGED"]
        for (_, _, name, _), content in zip(dumps, contents):
            loaded = tarvex.load_dump(os.path.join(folder, name))
            assert loaded.stride() == content.stride() and torch.equal(loaded, content), (folder, name)


@pytest.mark.parametrize("make", ["torch.zeros(16)", "torch.zeros(128, 160)"], ids=["deferred", "written at once"])
def test_a_dump_that_cannot_be_written_says_so_in_its_row_and_the_log(tmp_path, make):
    run_dir, _ = run_program(
        tmp_path,
        """
import shutil
t = %s
with tarvex.trace():
    tarvex.watch(t, name="t")
    tarvex.flush()
    shutil.rmtree(os.path.join(tarvex.run_dir(), "dump"))   # the folder the service holds open is gone
    t.add_(1)
"""
        % make,
    )
    dumps = dump_rows(run_dir, "t")
    assert [(kind, a.get("error")) for _, kind, _, a in dumps] == [
        ("INITIAL", None),
        ("CHANGED", "write: No such file or directory"),
    ]
    with open(os.path.join(run_dir, "tarvex.log")) as f:
        lines = [line for line in f if "cannot write dump dump/t_000001.bin" in line]
    assert len(lines) == 1 and lines[0].rstrip().endswith(": No such file or directory"), lines
