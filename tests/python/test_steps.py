"""Steps and call windows: STEP rows, call rows kept to the windows asked for, memory rows in every
step, and calls open at a window's edge paired exactly. Real programs in fresh interpreters, under
`tarvex run` and through the package."""

import json
import os
import subprocess
import sys

import pytest

from conftest import only_run_dir, parse_attr, query, run_python

pytestmark = pytest.mark.skipif(sys.version_info < (3, 9), reason="the tracer refuses CPython older than 3.9")

TARVEX = os.path.join(os.path.dirname(sys.executable), "tarvex")

TRAIN = """
import torch
from torch import nn

torch.set_num_threads(1)  # tiny operators: threads would only contend
torch.manual_seed(0)
model = nn.Sequential(nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 1))
opt = torch.optim.SGD(model.parameters(), lr=0.01)
x, y = torch.randn(32, 8), torch.randn(32, 1)

def train_step():
    opt.zero_grad()
    loss = nn.functional.mse_loss(model(x), y)
    loss.backward()
    opt.step()
    return loss.item()

for _ in range(2000):
    last = train_step()
print("loss %.6f" % last)
"""


def dump_rows(run_dir, where):
    return query(
        os.path.join(run_dir, "tarvex.db"),
        'SELECT "Event", "Event Type", "Name", "Timestamp(ns)", "Attr" FROM varnis_dump WHERE %s ORDER BY "ID"' % where,
    )


def call_rows(run_dir):
    return query(
        os.path.join(run_dir, "tarvex.db"),
        'SELECT "FuncInfo", CAST("StartTime(ns)" AS INTEGER), CAST("EndTime(ns)" AS INTEGER), "Thread Id" '
        "FROM python_trace",
    )


def test_a_long_loop_records_calls_in_its_window_only_and_memory_in_every_step(tmp_path):
    pytest.importorskip("torch")
    (tmp_path / "train.py").write_text(TRAIN)
    plain = subprocess.run([sys.executable, "train.py"], cwd=str(tmp_path), capture_output=True, text=True, check=True)
    traced = subprocess.run(
        [TARVEX, "run", "-o", "out", "--steps", "100:110", "train.py"],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert traced.returncode == 0, traced.stderr
    assert traced.stdout == plain.stdout  # the program's result is its own
    run = only_run_dir(tmp_path / "out")

    # A step ended by every optimizer.step(), numbered from 0.
    steps = dump_rows(run, "\"Event\" = 'STEP'")
    assert [int(r[2]) for r in steps] == list(range(2000))
    assert {r[1] for r in steps} == {"END"}
    end_of = {int(r[2]): int(r[3]) for r in steps}
    assert [int(r[2]) for r in steps if parse_attr(r[4])["calls"] == "1"] == list(range(100, 111))

    edges = dump_rows(run, "\"Event\" = 'TRACE' AND \"Event Type\" LIKE 'CALLS_%'")
    assert [r[1] for r in edges] == ["CALLS_ON", "CALLS_OFF"]
    opened, closed = int(edges[0][3]), int(edges[1][3])
    assert end_of[99] <= opened <= end_of[100] and end_of[110] <= closed <= end_of[111]

    rows = call_rows(run)
    # Eleven steps of calls, each within the window, each paired (calls open at the window's end
    # were handed their returns as it closed).
    assert len([r for r in rows if r[0].startswith("train_step (")]) == 11
    assert all(opened <= start <= end <= closed for _, start, end, _ in rows)

    # Memory rows in every step, inside the window and out of it, and live bytes exact throughout.
    memory = query(
        os.path.join(run, "tarvex.db"),
        'SELECT "Event", "Timestamp(ns)", "Attr" FROM varnis_dump WHERE "Event" IN (\'MALLOC\', \'FREE\') '
        'ORDER BY "ID"',
    )
    times = [int(t) for _, t, _ in memory]
    for step in (0, 50, 105, 500, 1999):
        begin = end_of.get(step - 1, 0)
        assert any(begin < t <= end_of[step] for t in times), step
    live = 0
    for event, _, attr in memory:
        a = parse_attr(attr)
        live += int(a["size"]) if event == "MALLOC" else -int(a["size"])
        assert int(a["total"]) == live

    summary = subprocess.run([TARVEX, "summary", "--json", run], capture_output=True, text=True, check=True)
    pid = int(os.path.basename(run).rsplit("_", 1)[1])
    assert json.loads(summary.stdout)["steps"] == [{"pid": pid, "steps": 2000, "calls_in": [[100, 110]]}]


def test_schedule_listeners_and_optimizer_marks_through_the_package(tmp_path):
    proc = run_python(
        """
        import threading, time, tarvex

        seen = []
        tarvex.steps.add_step_listener(seen.append)
        windows = tarvex.schedule(skip_first=1, wait=1, warmup=1, active=2, repeat=2)
        tarvex.config(output="out", steps=windows)

        stop = threading.Event()
        def tick():
            return 1
        def other_thread():
            while not stop.is_set():
                tick()
                time.sleep(0.0005)

        def work(i):
            return sum(range(i))

        t = threading.Thread(target=other_thread)
        tarvex.start()
        t.start()
        for i in range(12):
            work(i)
            time.sleep(0.002)
            tarvex.step()
        stop.set()
        t.join()
        tarvex.stop()
        print(windows, seen)
        """,
        tmp_path,
        script=tmp_path / "prog.py",
    )
    assert proc.stdout.strip() == "[(3, 4), (7, 8)] [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]"
    run = only_run_dir(tmp_path / "out")
    edges = dump_rows(run, "\"Event\" = 'TRACE' AND \"Event Type\" LIKE 'CALLS_%'")
    assert [r[1] for r in edges] == ["CALLS_ON", "CALLS_OFF"] * 2
    windows = [(int(edges[i][3]), int(edges[i + 1][3])) for i in (0, 2)]
    rows = call_rows(run)
    assert len([r for r in rows if r[0].startswith("work (")]) == 4

    def inside(t):
        return any(a <= t <= b for a, b in windows)

    main_tid = {r[3] for r in rows if r[0].startswith("work (")}
    for name, start, end, tid in rows:
        assert start > 0, name  # no return stored without its call
        assert inside(start), name
        if tid in main_tid:
            assert end > 0 and inside(end), name  # closed with the window at the latest
        else:
            assert end == 0 or inside(end), name  # another thread's call open at the edge stays open
    ticks = [r for r in rows if r[0].startswith("tick (")]
    assert ticks and all(r[3] not in main_tid for r in ticks)


@pytest.mark.parametrize("options, calls", [([], "1"), (["--no-call-tracer"], None)])
def test_a_program_marking_its_own_steps_under_run_is_counted_by_its_marks(tmp_path, options, calls):
    pytest.importorskip("torch")
    (tmp_path / "prog.py").write_text(
        """
import torch, tarvex
p = torch.nn.Parameter(torch.ones(3))
opt = torch.optim.SGD([p], lr=0.1)
for i in range(6):
    p.sum().backward()
    opt.step()
    if i >= 2:
        tarvex.step()
"""
    )
    proc = subprocess.run(
        [TARVEX, "run", "-o", "out"] + options + ["prog.py"], cwd=str(tmp_path), capture_output=True, text=True,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    assert "optimizer steps are no longer counted (3 were)" in proc.stderr
    steps = dump_rows(only_run_dir(tmp_path / "out"), "\"Event\" = 'STEP'")
    assert [r[2] for r in steps] == [str(n) for n in range(7)]  # three by the optimizer, four by the program
    # Without windows every step's calls are recorded; without the call tracer the rows do not say.
    assert {parse_attr(r[4]).get("calls") for r in steps} == {calls}


def test_name_optimizer_marks_a_step_after_each_optimizer_step(tmp_path):
    pytest.importorskip("torch")
    proc = run_python(
        """
        import torch, tarvex
        model = torch.nn.Linear(2, 1)
        opt = torch.optim.SGD(model.parameters(), lr=0.1)
        seen = []
        tarvex.steps.add_step_listener(seen.append)
        tarvex.config(output="out", steps="1:1")
        with tarvex.trace():
            names = tarvex.name_optimizer(opt, model, mark_steps=True)
            for _ in range(3):
                model(torch.ones(2)).sum().backward()
                opt.step()
            names.remove()
            opt.step()  # no longer a step
        print(seen)
        """,
        tmp_path,
        script=tmp_path / "prog.py",
    )
    assert proc.stdout.strip() == "[0, 1, 2]"
    steps = dump_rows(only_run_dir(tmp_path / "out"), "\"Event\" = 'STEP'")
    assert [(r[2], parse_attr(r[4])["calls"]) for r in steps] == [("0", "0"), ("1", "1"), ("2", "0")]
