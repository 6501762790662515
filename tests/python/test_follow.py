"""`tarvex run` follows the Python processes a program starts (multiprocessing's start methods,
subprocesses, torchrun's ranks), each into a run folder of its own with its row in "tarvex_process"."""

import json
import os
import re
import socket
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import query, run_dirs

# Before 3.9 the call tracer refuses to start and says so in every traced process's output.
pytestmark = pytest.mark.skipif(sys.version_info < (3, 9), reason="the call tracer refuses CPython older than 3.9")

TIMEOUT = 120
# A process's start is known to a clock tick (10 ms on most systems), rounded down.
TICK_NS = 10**9 // os.sysconf("SC_CLK_TCK") + 10**6

PROCESS_COLUMNS = [
    ("Process Id", "INTEGER"),
    ("Parent Id", "INTEGER"),
    ("Command", "TEXT"),
    ("Start(ns)", "INTEGER"),
    ("Host", "TEXT"),
    ("Rank", "INTEGER"),
    ("Local Rank", "INTEGER"),
    ("World Size", "INTEGER"),
    ("Start Method", "TEXT"),
]


def tarvex_run(tmp_path, program, *options, env=None):
    """Runs `program` (source text) under `tarvex run` with `options`; returns the finished process."""
    script = tmp_path / "prog.py"
    script.write_text(textwrap.dedent(program))
    full_env = dict(os.environ, OMP_NUM_THREADS="1")
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-m", "tarvex", "run", "-o", str(tmp_path / "out")] + list(options),
        cwd=str(tmp_path),
        env=full_env,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )


def processes(tmp_path):
    """{pid: (run folder, its "tarvex_process" row as a dict)} of every run folder made."""
    out = {}
    for folder in run_dirs(tmp_path / "out"):
        db = os.path.join(folder, "tarvex.db")
        columns = [(name, kind) for _, name, kind, *_ in query(db, 'PRAGMA table_info("tarvex_process")')]
        assert columns == PROCESS_COLUMNS, folder
        rows = query(db, 'SELECT * FROM "tarvex_process"')
        assert len(rows) == 1, (folder, rows)
        row = dict(zip([name for name, _ in PROCESS_COLUMNS], rows[0]))
        assert folder.endswith("_%d" % row["Process Id"])
        out[row["Process Id"]] = (folder, row)
    return out


def calls(folder, like):
    db = os.path.join(folder, "tarvex.db")
    return query(db, "SELECT count(*) FROM python_trace WHERE FuncInfo LIKE ?", (like,))[0][0]


def the_main(found):
    mains = [row for _, row in found.values() if row["Start Method"] == "main"]
    assert len(mains) == 1, found
    return mains[0]


DISTRIBUTED = """
    import torch
    import torch.distributed as dist

    dist.init_process_group("gloo")
    t = torch.ones(4) * (dist.get_rank() + 1)
    dist.all_reduce(t)
    print("rank %d sum %s" % (dist.get_rank(), t.tolist()), flush=True)
    dist.destroy_process_group()
"""


def test_torchrun_ranks_are_each_traced_with_their_identity(tmp_path):
    pytest.importorskip("torch")
    before = time.time_ns()
    proc = tarvex_run(
        tmp_path,
        DISTRIBUTED,
        "-m",
        "torch.distributed.run",
        "--standalone",
        "--nproc_per_node",
        "4",
        "prog.py",
    )
    assert proc.returncode == 0, proc.stderr
    for rank in range(4):
        assert "rank %d sum [10.0, 10.0, 10.0, 10.0]" % rank in proc.stdout
    found = processes(tmp_path)
    launcher = the_main(found)
    assert launcher["Rank"] is None and launcher["World Size"] is None
    assert json.loads(launcher["Command"])[-6:] == [
        "-m",
        "torch.distributed.run",
        "--standalone",
        "--nproc_per_node",
        "4",
        "prog.py",
    ]
    ranks = sorted((row for _, row in found.values() if row is not launcher), key=lambda r: r["Rank"])
    assert [(r["Rank"], r["Local Rank"], r["World Size"]) for r in ranks] == [(i, i, 4) for i in range(4)]
    for row in ranks:
        folder = found[row["Process Id"]][0]
        assert row["Start Method"] == "torchrun"
        assert row["Parent Id"] == launcher["Process Id"]
        assert row["Host"] == socket.gethostname()
        assert json.loads(row["Command"])[-1] == "prog.py"
        assert before - TICK_NS <= launcher["Start(ns)"] <= row["Start(ns)"] <= time.time_ns()
        assert calls(folder, "%all_reduce%") >= 1, folder
        # The closing lines name each rank's folder with its identity.
        assert "(rank %d, torchrun): out/%s" % (row["Rank"], os.path.basename(folder)) in proc.stderr


POOL = """
    import multiprocessing as mp
    import time

    def square(x):
        time.sleep(0.05)  # long enough for every worker to take tasks
        return x * x

    if __name__ == "__main__":
        pool = mp.get_context(%r).Pool(2)
        print("result", pool.map(square, range(8), chunksize=1))
        pool.close()
        pool.join()
"""


FORKING = [pytest.param(m, marks=pytest.mark.fork) for m in ("forkserver", "fork")]


@pytest.mark.parametrize("method", ["spawn"] + FORKING)
def test_pool_workers_are_each_traced(tmp_path, method):
    proc = tarvex_run(tmp_path, POOL % method, "prog.py")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "result %s\n" % [x * x for x in range(8)]
    found = processes(tmp_path)
    main = the_main(found)
    workers = [(folder, row) for folder, row in found.values() if calls(folder, "%square%") > 0]
    assert len(workers) == 2, found
    # Every task's call is in one of the workers' folders, none in the parent's.
    assert sum(calls(folder, "square (%prog.py:%") for folder, _ in workers) == 8
    parents = {row["Parent Id"] for _, row in workers}
    for _, row in workers:
        assert row["Start Method"] == method
    if method == "forkserver":
        # Forked by the forkserver, itself a child of the program's process.
        (server,) = [found[pid][1] for pid in parents]
        assert server["Start Method"] == "forkserver" and server["Parent Id"] == main["Process Id"]
    else:
        assert parents == {main["Process Id"]}


SUBPROCESS = """
    import subprocess, sys
    out = subprocess.run([sys.executable, "-c", "print(sum(range(10)))"], capture_output=True, text=True)
    print("child said %r %r" % (out.stdout, out.stderr))
"""


@pytest.mark.parametrize(
    "options, followed, call_tracer",
    [([], True, True), (["--no-follow"], False, None), (["--no-call-tracer"], True, False)],
    ids=["default", "no_follow", "settings_handed_down"],
)
def test_python_subprocess_is_followed_unless_told_not_to(tmp_path, options, followed, call_tracer):
    proc = tarvex_run(tmp_path, SUBPROCESS, *options, "prog.py")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "child said '45\\n' ''\n"
    found = processes(tmp_path)
    main = the_main(found)
    children = [row for _, row in found.values() if row is not main]
    assert len(children) == (1 if followed else 0), found
    if followed:
        (child,) = children
        assert child["Start Method"] == "subprocess" and child["Parent Id"] == main["Process Id"]
        assert json.loads(child["Command"]) == [sys.executable, "-c", "print(sum(range(10)))"]
        folder = found[child["Process Id"]][0]
        assert (calls(folder, "%<module>%") > 0) == call_tracer
        db = os.path.join(folder, "tarvex.db")
        assert query(db, """SELECT "Event Type" FROM varnis_dump WHERE "Event" = 'TRACE'""") == [("START",), ("STOP",)]


# Decided: a Python child that inherits the environment is followed also through a program that is
# not Python (a shell); one given a clean environment, or started with -I, -E or -S (which skip
# PYTHONPATH or sitecustomize), is not. The parent names those it starts itself through subprocess.
CHILD_COMMANDS = [
    ("shell", '["sh", "-c", sys.executable + " -c \\"print(7)\\""]', True, None),
    ("clean_environment", '["env", "-i", sys.executable, "-c", "print(7)"]', False, None),
    ("isolated", '[sys.executable, "-I", "-c", "print(7)"]', False, "(-I ignores PYTHONPATH)"),
    ("no_site", '[sys.executable, "-u", "-S", "-c", "print(7)"]', False, "(-S skips sitecustomize)"),
    ("options_together", '[sys.executable, "-uE", "-c", "print(7)"]', False, "(-E ignores PYTHONPATH)"),
    ("option_value_not_read", '[sys.executable, "-X", "importtime=0", "-c", "print(7)"]', True, None),
    ("own_environment", '[sys.executable, "-c", "print(7)"], env={}', False, "(its environment has no TARVEX_FOLLOW)"),
    (
        "multi_line_program",
        '[sys.executable, "-c", "import sys\\nprint(7)"], env={}',
        False,
        "(its environment has no TARVEX_FOLLOW)",
    ),
    ("environment_copied", '[sys.executable, "-c", "print(7)"], env=dict(os.environ)', True, None),
    (
        "python_path_dropped",
        '[sys.executable, "-c", "print(7)"], env={"TARVEX_FOLLOW": os.environ["TARVEX_FOLLOW"]}',
        False,
        "(its PYTHONPATH lacks ",
    ),
]


@pytest.mark.parametrize(
    "command, followed, said", [c[1:] for c in CHILD_COMMANDS], ids=[c[0] for c in CHILD_COMMANDS]
)
def test_which_children_are_followed(tmp_path, command, followed, said):
    program = "import os, subprocess, sys\nprint(subprocess.run(%s, capture_output=True, text=True).stdout)\n"
    proc = tarvex_run(tmp_path, program % command, "prog.py")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "7\n\n"
    assert len(processes(tmp_path)) == (2 if followed else 1)
    notes = [line for line in proc.stderr.splitlines() if "not followed" in line]
    if said is None:
        assert notes == []
    else:
        (note,) = notes
        parent = the_main(processes(tmp_path))["Process Id"]
        assert note.startswith("tarvex: process %d starts a Python process that is not followed %s" % (parent, said))
        assert note.endswith("print(7)'")  # the whole command, on that one line


def test_own_sitecustomize_still_runs_and_sees_its_own_path(tmp_path):
    own = tmp_path / "own_site"
    own.mkdir()
    (own / "sitecustomize.py").write_text("import builtins\nbuiltins.OWN_SITE = 'loaded'\n")
    program = """
        import subprocess, sys
        check = "import builtins, sitecustomize, sys; print(builtins.OWN_SITE, sitecustomize.__file__, sys.path[1:3])"
        print(subprocess.run([sys.executable, "-c", check], capture_output=True, text=True).stdout, end="")
    """
    proc = tarvex_run(tmp_path, program, "prog.py", env={"PYTHONPATH": str(own)})
    assert proc.returncode == 0, proc.stderr
    loaded, path, shown = proc.stdout.split(" ", 2)
    assert (loaded, path) == ("loaded", str(own / "sitecustomize.py"))
    assert "follow_site" not in shown  # the program's sys.path is as without tarvex
    assert len(processes(tmp_path)) == 2


IDENTITIES = [
    ("unset", {}, (None, None, None)),
    ("set", {"RANK": "5", "LOCAL_RANK": "1", "WORLD_SIZE": "8"}, (5, 1, 8)),
    ("not_numbers", {"RANK": "five", "LOCAL_RANK": "", "WORLD_SIZE": "8x"}, (None, None, None)),
]


@pytest.mark.fork
@pytest.mark.parametrize("env, identity", [c[1:] for c in IDENTITIES], ids=[c[0] for c in IDENTITIES])
def test_process_row_of_a_traced_program_and_its_forked_child(tmp_path, env, identity):
    """Outside `tarvex run` the start method is unknown; a forked child has its own folder and row."""
    clean = {k: v for k, v in os.environ.items() if k not in ("RANK", "LOCAL_RANK", "WORLD_SIZE")}
    clean.update(env)
    code = """
        import os, tarvex
        tarvex.config(output="out")
        with tarvex.trace():
            pid = os.fork()
            if pid == 0:
                tarvex.flush()
                os._exit(0)
            os.waitpid(pid, 0)
        print(os.getpid(), pid)
    """
    script = tmp_path / "forks.py"
    script.write_text(textwrap.dedent(code))
    proc = subprocess.run(
        [sys.executable, str(script)], cwd=str(tmp_path), env=clean, capture_output=True, text=True, timeout=TIMEOUT
    )
    assert proc.returncode == 0, proc.stderr
    parent, child = map(int, proc.stdout.split())
    found = processes(tmp_path)
    assert sorted(found) == sorted([parent, child])
    for pid, method, ppid in [(parent, None, os.getpid()), (child, "fork", parent)]:
        row = found[pid][1]
        assert (row["Rank"], row["Local Rank"], row["World Size"]) == identity
        assert (row["Start Method"], row["Parent Id"]) == (method, ppid)
        assert json.loads(row["Command"]) == [sys.executable, str(script)]


STEPPING_CHILD = """
    import subprocess, sys

    CHILD = "\\n".join([
        "import torch",
        "model = torch.nn.Linear(4, 1)",
        "opt = torch.optim.SGD(model.parameters(), lr=0.1)",
        "def train_step():",
        "    opt.zero_grad()",
        "    model(torch.ones(2, 4)).sum().backward()",
        "    opt.step()",
        "for _ in range(6):",
        "    train_step()",
    ])
    subprocess.run([sys.executable, "-c", CHILD], check=True)
"""


def test_child_ends_steps_at_its_optimizer_and_keeps_the_window(tmp_path):
    pytest.importorskip("torch")
    # The child is traced with the parent's steps window and ends a step at each optimizer.step(),
    # as tarvex run's own process does.
    proc = tarvex_run(tmp_path, STEPPING_CHILD, "--steps", "2:3", "prog.py")
    assert proc.returncode == 0, proc.stderr
    found = processes(tmp_path)
    main = the_main(found)
    (child,) = [row for _, row in found.values() if row is not main]
    db = os.path.join(found[child["Process Id"]][0], "tarvex.db")
    steps = query(db, """SELECT "Name" FROM varnis_dump WHERE "Event" = 'STEP' ORDER BY "ID\"""")
    assert [int(name) for (name,) in steps] == list(range(6))
    # train_step of steps 2 and 3 only, each one call.
    assert calls(os.path.dirname(db), "%train_step%") == 2


TWO_AT_ONCE = """
    import multiprocessing, os, sys, time

    def work():
        return sum(range(1000))

    if __name__ == "__main__":
        pid = os.fork()
        if pid == 0:
            work()
            os._exit(0)
        os.waitpid(pid, 0)
        spawned = multiprocessing.get_context("spawn").Process(target=work)
        spawned.start()
        spawned.join()
        print("CHILDREN", pid, spawned.pid, flush=True)
        # Both programs are still running when the other one's children start (a minute at most:
        # if the other failed, the test says why).
        open(sys.argv[1], "w").close()
        deadline = time.time() + 60
        while not os.path.exists(sys.argv[2]) and time.time() < deadline:
            time.sleep(0.05)
"""


def test_two_programs_in_one_output_each_name_only_their_own_children(tmp_path):
    # Two `tarvex run` at once writing to the same output (a sweep started in parallel): the closing
    # lines of each list its own children, told apart by the parents in their process tables.
    script = tmp_path / "prog.py"
    script.write_text(textwrap.dedent(TWO_AT_ONCE))
    env = dict(os.environ, OMP_NUM_THREADS="1")
    done = [str(tmp_path / "a.done"), str(tmp_path / "b.done")]
    runs = [
        subprocess.Popen(
            [sys.executable, "-m", "tarvex", "run", "-o", str(tmp_path / "out"), "prog.py", mine, theirs],
            cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for mine, theirs in (done, done[::-1])
    ]
    outputs = [run.communicate(timeout=TIMEOUT) for run in runs]
    assert [run.returncode for run in runs] == [0, 0], outputs
    assert len(processes(tmp_path)) == 6
    for stdout, stderr in outputs:
        own = {int(p) for p in stdout.split("CHILDREN", 1)[1].split()}
        named = {int(m) for m in re.findall(r"^tarvex: and from process (\d+)", stderr, re.MULTILINE)}
        assert named == own, stderr
