"""The max_disk setting on a real file system: a run capped at a few MiB stops its call rows, keeps
its memory events while they fit, and ends with an intact database, its program's result untouched,
and the cap said in the log, on standard error and in the summary."""

import json
import os

import pytest

from conftest import log_lines, only_run_dir, parse_attr, query, run_python
from result_db import tarvex_cli

MAX_DISK = 16 << 20

# Each round of the loop stamps the time, then calls tick(): the stamps show which ticks ran when.
PROGRAM = """
import json, sys, time
import torch

def tick(i):
    return i * 3 + 1

def work(rounds, every, marks):
    total, kept = 0, []
    for i in range(rounds):
        marks.append(time.time_ns())
        total += tick(i)
        if i % every == 0:
            kept.append(torch.full((64,), float(i)))
            if len(kept) > 4:
                kept.pop(0)
    return total + int(sum(float(t.sum()) for t in kept))

rounds, every, marks_path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
traced = len(sys.argv) > 4
if traced:
    import tarvex
    tarvex.config(output=sys.argv[4], max_disk=sys.argv[5])
    tarvex.start()
marks = []
result = work(rounds, every, marks)
if traced:
    tarvex.stop()
with open(marks_path, "w") as f:
    json.dump(marks, f)
print(json.dumps({"result": result}))
"""

ROUNDS = 120000


def _program(tmp_path, every, traced):
    # run_python runs `script` with no arguments; the arguments go through a small launcher.
    marks = tmp_path / ("marks_traced.json" if traced else "marks.json")
    argv = [str(tmp_path / "program.py"), str(ROUNDS), str(every), str(marks)]
    if traced:
        argv += [str(tmp_path / "out"), "16M"]
    (tmp_path / "program.py").write_text(PROGRAM)
    launcher = "import runpy, sys\nsys.argv = %r\nrunpy.run_path(sys.argv[0], run_name='__main__')\n" % argv
    proc = run_python(launcher, cwd=tmp_path, timeout=300)
    return proc, json.loads(proc.stdout.splitlines()[-1]), json.loads(marks.read_text())


def _folder_bytes(folder):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(folder) for name in names)


@pytest.mark.parametrize(
    "every, stopped",
    [
        pytest.param(50, ["calls"], id="calls-stop-memory-goes-on"),
        pytest.param(1, ["calls", "all"], id="everything-stops"),
    ],
)
def test_capped_run_stays_intact_and_says_so(tmp_path, every, stopped):
    pytest.importorskip("torch")
    _, plain, _ = _program(tmp_path, every, traced=False)
    proc, traced, marks = _program(tmp_path, every, traced=True)
    assert traced == plain  # the program's own result

    run_dir = only_run_dir(tmp_path / "out")
    db = os.path.join(run_dir, "tarvex.db")
    assert query(db, "PRAGMA integrity_check") == [("ok",)]
    assert _folder_bytes(run_dir) <= MAX_DISK

    limits = query(
        db,
        'SELECT "Timestamp(ns)", "Attr" FROM "varnis_dump" WHERE "Event" = \'TRACE\' '
        "AND \"Event Type\" = 'DISK_LIMIT' ORDER BY \"ID\"",
    )
    assert [parse_attr(a)["stopped"] for _, a in limits] == stopped
    calls_stopped_at = limits[0][0]
    assert int(parse_attr(limits[0][1])["max_disk"]) == MAX_DISK

    # The calls of tick() kept are the first ones, every one of them, each inside its own round.
    ticks = [int(s) for s, func in query(db, 'SELECT "StartTime(ns)", "FuncInfo" FROM python_trace ORDER BY rowid')
             if func.startswith("tick ")]
    assert 0 < len(ticks) < ROUNDS
    for i, start in enumerate(ticks):
        assert marks[i] <= start < marks[i + 1], i
    assert ticks[-1] <= calls_stopped_at

    mallocs_after = query(
        db, 'SELECT COUNT(*) FROM "varnis_dump" WHERE "Event" = \'MALLOC\' AND "Timestamp(ns)" > ?', (calls_stopped_at,)
    )[0][0]
    assert mallocs_after > 0  # memory events go on past the point where calls stop

    log = "\n".join(log_lines(run_dir))
    assert "came close to its disk limit" in log and "call rows are no longer stored" in log
    assert proc.stderr.count("came close to its disk limit") == 1
    if "all" in stopped:
        assert "events and dumps are no longer stored either" in log
        assert "are lost (the run folder reached its disk limit (max_disk))" in proc.stderr

    summary = tarvex_cli("summary", run_dir, "--no-progress")
    assert summary.returncode == 0, summary.stderr
    assert "Disk limit reached" in summary.stdout and "call rows stopped" in summary.stdout


@pytest.mark.parametrize(
    "value, stored",
    [("2G", str(2 << 30)), ("1.5m", str(3 << 19)), ("off", "0"), (5 << 20, str(5 << 20)), ("0", "0")],
)
def test_max_disk_values(tmp_path, value, stored):
    proc = run_python(
        """
        import ctypes, tarvex
        from tarvex._native import SERVICE_PATH
        lib = ctypes.CDLL(SERVICE_PATH)
        tarvex.config(max_disk=%r)
        buf = ctypes.create_string_buffer(4096)
        lib.varnis_testing_config(buf, 4096)
        print(dict(line.split("=", 1) for line in buf.value.decode().splitlines())["max_disk"])
        """
        % (value,),
        cwd=tmp_path,
    )
    assert proc.stdout.strip() == stored


@pytest.mark.parametrize("value", ["512K", "-1", "2X", "1..5G", "", "G"])
def test_max_disk_refuses_what_is_not_a_size(tmp_path, value):
    proc = run_python(
        """
        import tarvex
        try:
            tarvex.config(max_disk=%r)
        except ValueError as exc:
            print(exc)
        """
        % (value,),
        cwd=tmp_path,
    )
    assert proc.stdout.strip() == "Set tarvex trace config failed!"
    assert "tarvex setting 'max_disk' refused" in proc.stderr


DUMPING = """
import json, sys, torch, tarvex

def bump(t):
    t.add_(1)
    return torch.ones(64)  # a memory event per call, so the writer keeps checking

traced = len(sys.argv) > 1
w = torch.zeros(1 << 18)  # 1 MiB, dumped whole at each change
if traced:
    tarvex.config(output=sys.argv[1], max_disk="16M")
    tarvex.start()
    tarvex.watch(w, "w")
for _ in range(60):
    bump(w)
if traced:
    tarvex.stop()
print(json.dumps({"result": float(w.sum())}))
"""


def test_dumps_count_towards_the_limit(tmp_path):
    pytest.importorskip("torch")
    script = tmp_path / "dumping.py"
    script.write_text(DUMPING)
    launch = "import runpy, sys\nsys.argv = %r\nrunpy.run_path(sys.argv[0], run_name='__main__')\n"
    plain = run_python(launch % [str(script)], cwd=tmp_path).stdout
    traced = run_python(launch % [str(script), str(tmp_path / "out")], cwd=tmp_path)
    assert traced.stdout == plain

    run_dir = only_run_dir(tmp_path / "out")
    db = os.path.join(run_dir, "tarvex.db")
    assert query(db, "PRAGMA integrity_check") == [("ok",)]
    # Uncapped, the 61 dumps alone would take 61 MiB; at most the one dump under way passes the limit.
    dumps = os.listdir(os.path.join(run_dir, "dump"))
    assert 0 < len(dumps) <= 16
    assert _folder_bytes(run_dir) <= MAX_DISK + (1 << 20)
    limits = query(db, 'SELECT "Attr" FROM "varnis_dump" WHERE "Event Type" = \'DISK_LIMIT\' ORDER BY "ID"')
    stopped = [parse_attr(a)["stopped"] for (a,) in limits]
    assert stopped[-1] == "all"
    assert "reached its disk limit" in traced.stderr
