"""Many runs read at once: a job's folder of run folders (real processes forked under tracing, each
holding a real tensor), `tarvex sql` over them, the Parquet dataset, the processes side by side,
and folders holding runs that cannot be read."""

import csv
import io
import json
import os
import re
import shutil
import sqlite3
import stat
import subprocess
import sys

import pytest

from engines import HAVE_DUCKDB, needs_duckdb
from result_db import damage_pages, make_run, tarvex_cli

torch = pytest.importorskip("torch")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Four ranks forked from a launcher that traces: rank 2 spins far longer than the others, rank 3
# holds a 16 MiB tensor where the others hold 1 MiB. The ranks then wait for each other, as at a
# collective, so that they all end together: the straggler shows in its own work, not in its time.
JOB = r"""
import multiprocessing
import os
import sys

import torch

import tarvex

SPIN = {0: 20000, 1: 20000, 2: 4000000, 3: 20000}
HOLD = {0: 1 << 20, 1: 1 << 20, 2: 1 << 20, 3: 16 << 20}


def spin(n):
    total = 0
    for i in range(n):
        total += i
    return total


def rank_work(rank):
    held = torch.ones(HOLD[rank] // 4)
    spin(SPIN[rank])
    return float(held[0])


def main(output, ranks_file):
    tarvex.config(output=output)
    barrier = multiprocessing.Barrier(len(SPIN))
    tarvex.start()
    rank = None
    for r in range(len(SPIN)):
        if os.fork() == 0:
            rank = r
            break
    if rank is None:
        for _ in SPIN:
            os.wait()
    else:
        with open(ranks_file, "a") as f:
            f.write("%d %d %d\n" % (rank, os.getpid(), os.getppid()))
        rank_work(rank)
        barrier.wait()
    tarvex.stop()


main(sys.argv[1], sys.argv[2])
"""

PROCESS_TABLE = (
    'CREATE TABLE "tarvex_process" ("Process Id" INTEGER, "Parent Id" INTEGER, "Command" TEXT, '
    '"Start(ns)" INTEGER, "Host" TEXT, "Rank" INTEGER, "Local Rank" INTEGER, "World Size" INTEGER, '
    '"Start Method" TEXT)'
)


def _db(run):
    return os.path.join(run, "tarvex.db")


def _rows(run, sql):
    con = sqlite3.connect("file:%s?mode=ro" % _db(run), uri=True)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def add_process_table(run, pid, parent, rank, host):
    """The run's tarvex_process row as given (the one the service wrote, if any, replaced)."""
    con = sqlite3.connect(_db(run))
    con.execute('DROP TABLE IF EXISTS "tarvex_process"')
    con.execute(PROCESS_TABLE)
    con.execute(
        'INSERT INTO "tarvex_process" VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
        (pid, parent, json.dumps(["python", "job.py"]), 1, host, rank, rank, None if rank is None else 4, "fork"),
    )
    con.commit()
    con.close()


class Job:
    """A job's output folder: its run folders by pid, and each rank's pid."""

    def __init__(self, folder, runs, ranks, launcher):
        self.folder, self.runs, self.ranks, self.launcher = str(folder), runs, ranks, launcher

    def copy(self, dest):
        shutil.copytree(self.folder, str(dest))
        runs = {pid: os.path.join(str(dest), os.path.basename(r)) for pid, r in self.runs.items()}
        return Job(dest, runs, self.ranks, self.launcher)


@pytest.fixture(scope="module")
def job_run(tmp_path_factory):
    """The job traced once, before any metadata is added."""
    where = tmp_path_factory.mktemp("job")
    (where / "job.py").write_text(JOB)
    done = subprocess.run(
        [sys.executable, "job.py", "out", "ranks.txt"], cwd=str(where), capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    ranks, launcher = {}, None
    for line in (where / "ranks.txt").read_text().split("\n"):
        if line:
            rank, pid, parent = map(int, line.split())
            ranks[rank], launcher = pid, parent
    out = where / "out"
    runs = {}
    for name in os.listdir(str(out)):
        pid = int(name.rsplit("_", 1)[1])
        runs[pid] = str(out / name)
    assert set(runs) == set(ranks.values()) | {launcher}
    return Job(out, runs, ranks, launcher)


def drop_process_table(run):
    con = sqlite3.connect(_db(run))
    con.execute('DROP TABLE IF EXISTS "tarvex_process"')
    con.commit()
    con.close()


@pytest.fixture(params=["with metadata", "without metadata"])
def job(request, job_run, tmp_path):
    """A copy of the job; with metadata, each run holds a tarvex_process row as a distributed job
    has them (ranks of their own, two per host, the launcher without a rank); without, none, as
    runs of older versions."""
    copy = job_run.copy(tmp_path / "job")
    copy.metadata = request.param == "with metadata"
    if copy.metadata:
        add_process_table(copy.runs[copy.launcher], copy.launcher, os.getppid(), None, "node-a")
        for rank, pid in copy.ranks.items():
            add_process_table(copy.runs[pid], pid, copy.launcher, rank, "node-a" if rank < 2 else "node-b")
    else:
        for run in copy.runs.values():
            drop_process_table(run)
    return copy


def _ok(*args, **kw):
    done = tarvex_cli(*args, timeout=120, **kw)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    return done


def _sql_rows(query, *runs, fmt="--json"):
    out = _ok("sql", query, *runs, fmt).stdout
    if fmt == "--json":
        return [json.loads(line) for line in out.splitlines()]
    return list(csv.DictReader(io.StringIO(out)))


# ---------------------------------------------------------------------------------------------
# tarvex sql


@needs_duckdb
@pytest.mark.parametrize("fmt", ["--json", "--csv"])
@pytest.mark.parametrize("table", ["python_trace", "varnis_dump"])
def test_sql_counts_every_run_of_the_folder(job, fmt, table):
    query = "SELECT run, COUNT(*) AS n FROM %s GROUP BY run" % table
    got = {r["run"]: int(r["n"]) for r in _sql_rows(query, job.folder, fmt=fmt)}
    want = {os.path.basename(run): _rows(run, 'SELECT COUNT(*) FROM "%s"' % table)[0][0] for run in job.runs.values()}
    assert got == want and len(got) == 5


@needs_duckdb
def test_sql_process_table_gives_each_runs_identity(job):
    rows = _sql_rows(
        'SELECT run, "Process Id" AS pid, "Rank" AS rank, "Host" AS host, "World Size" AS world '
        "FROM tarvex_process ORDER BY pid",
        job.folder,
    )
    by_pid = {r["pid"]: r for r in rows}
    assert set(by_pid) == set(job.runs)
    for pid, run in job.runs.items():
        assert by_pid[pid]["run"] == os.path.basename(run)
    rank_of = {pid: rank for rank, pid in job.ranks.items()}
    if job.metadata:
        assert {pid: r["rank"] for pid, r in by_pid.items()} == {**rank_of, job.launcher: None}
        assert by_pid[job.ranks[3]]["host"] == "node-b" and by_pid[job.ranks[3]]["world"] == 4
    else:
        assert all(r["rank"] is None and r["host"] is None for r in rows)


@needs_duckdb
def test_sql_joins_calls_with_ranks_over_the_runs_named(job):
    # Two run folders named on the command line: only theirs are read.
    picked = [job.runs[job.ranks[2]], job.runs[job.ranks[3]]]
    rows = _sql_rows(
        'SELECT p."Process Id" AS pid, COUNT(*) AS calls FROM python_trace AS t JOIN tarvex_process AS p USING (run) '
        "WHERE t.\"FuncInfo\" LIKE 'spin (%' GROUP BY pid ORDER BY pid",
        *picked,
    )
    assert rows == [{"pid": job.ranks[2], "calls": 1}, {"pid": job.ranks[3], "calls": 1}]


def test_sql_error_is_the_engines_message(job_run):
    if not HAVE_DUCKDB:
        pytest.skip("no DuckDB wheel for this CPython")
    for query, message in (
        ("SELEC run FROM python_trace", "Parser Error"),
        ("SELECT nope FROM python_trace", "nope"),
        ("SELECT CAST(run AS INTEGER) FROM python_trace", "Conversion Error"),
    ):
        done = tarvex_cli("sql", query, job_run.folder)
        assert done.returncode == 2 and done.stdout == ""
        assert done.stderr.startswith("tarvex: error: ") and message in done.stderr
        assert "Traceback" not in done.stderr


@pytest.mark.parametrize(
    "args",
    [["sql", "SELECT 1"], ["export", "--format", "parquet", "-o", "DATASET"]],
    ids=["sql", "parquet export"],
)
def test_without_duckdb_one_line_and_status_2(job_run, tmp_path, args):
    # An interpreter where `import duckdb` fails, as on CPython 3.9 where it has no wheel.
    (tmp_path / "duckdb.py").write_text("raise ImportError('no duckdb here')\n")
    words = [str(tmp_path / "dataset") if a == "DATASET" else a for a in args]
    done = tarvex_cli(*(words + [job_run.folder]), env={"PYTHONPATH": str(tmp_path)})
    assert done.returncode == 2, done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith("tarvex: error: ") and "needs DuckDB" in line
    assert not (tmp_path / "dataset").exists()


# ---------------------------------------------------------------------------------------------
# Parquet


def readme_query():
    """The query the README gives for the Parquet dataset, exactly as written there."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"<!-- parquet query -->\s*```sql\n(.*?)```", text, re.S)
    assert m, "README lost its Parquet query"
    return m.group(1)


@needs_duckdb
def test_parquet_dataset_is_partitioned_and_the_readme_query_reads_it(job, tmp_path, monkeypatch):
    import duckdb

    _ok("export", "--format", "parquet", job.folder, "-o", tmp_path / "dataset")
    hosts = {pid: "unknown" for pid in job.runs}
    if job.metadata:
        hosts.update({pid: "node-a" if rank < 2 else "node-b" for rank, pid in job.ranks.items()})
        hosts[job.launcher] = "node-a"
    for table in ("python_trace", "varnis_dump", "tarvex_process"):
        top = str(tmp_path / "dataset" / table)
        folders = {os.path.relpath(d, top) for d, _, files in os.walk(top) if files}
        assert folders == {"host=%s/pid=%d" % (hosts[pid], pid) for pid in job.runs}, table
    for here, _, files in os.walk(str(tmp_path / "dataset")):
        assert stat.S_IMODE(os.stat(here).st_mode) == 0o700
        assert all(stat.S_IMODE(os.stat(os.path.join(here, f)).st_mode) == 0o600 for f in files)

    monkeypatch.chdir(str(tmp_path))  # the query names the dataset by a relative path
    got = duckdb.sql(readme_query()).fetchall()
    want = []
    for pid, run in job.runs.items():
        calls, total = _rows(
            run,
            'SELECT COUNT(*), SUM(CAST("EndTime(ns)" AS INTEGER) - CAST("StartTime(ns)" AS INTEGER)) '
            'FROM "python_trace" WHERE CAST("StartTime(ns)" AS INTEGER) > 0 AND CAST("EndTime(ns)" AS INTEGER) > 0',
        )[0]
        want.append((hosts[pid], pid, calls, total))
    assert sorted(got) == sorted(want)


@needs_duckdb
@pytest.mark.parametrize("existing", ["file", "folder with a file"])
def test_parquet_export_never_writes_over_something(job_run, tmp_path, existing):
    target = tmp_path / "dataset"
    if existing == "file":
        target.write_text("keep")
    else:
        target.mkdir()
        (target / "keep").write_text("keep")
    done = tarvex_cli("export", "--format", "parquet", job_run.folder, "-o", target)
    assert done.returncode == 2 and "exists and is not an empty folder" in done.stderr
    assert sorted(os.listdir(str(tmp_path))) == ["dataset"]  # nothing left beside it either


# ---------------------------------------------------------------------------------------------
# Processes side by side


@pytest.mark.parametrize("engine", ["sqlite", "duckdb"])
def test_summary_of_a_job_shows_ranks_and_the_straggler(job, engine):
    if engine == "duckdb" and not HAVE_DUCKDB:
        pytest.skip("no DuckDB wheel for this CPython")
    env = {"TARVEX_ENGINE": engine}
    data = json.loads(_ok("summary", "--json", job.folder, env=env).stdout)
    assert len(data["runs"]) == 5
    view = data["across_ranks"]
    pids = [r["pid"] for r in view["ranks"]]
    if job.metadata:
        labels = ["node-a rank 0", "node-a rank 1", "node-b rank 2", "node-b rank 3"]
        assert [r["label"] for r in view["ranks"]] == labels
        assert pids == [job.ranks[r] for r in range(4)]
        assert [o["pid"] for o in view["others"]] == [job.launcher]
        assert view["straggler"]["label"] == "node-b rank 2"
        assert "spin (" in view["straggler"]["reason"]
        assert view["memory_outlier"]["label"] == "node-b rank 3"
    else:
        # Known by their pids only: the launcher is one of them.
        assert sorted(pids) == sorted(job.runs)
        assert [r["label"] for r in view["ranks"]] == ["pid %d" % p for p in sorted(job.runs)]
    peaks = {r["pid"]: r["peak_bytes"] for r in view["ranks"]}
    assert peaks[job.ranks[3]] >= 16 << 20 > peaks[job.ranks[0]] >= 1 << 20
    spin = {f["function"]: f["total_ns"] for f in view["functions"] if f["function"].startswith("spin (")}
    (times,) = spin.values()
    assert max(range(len(times)), key=times.__getitem__) == pids.index(job.ranks[2])

    text = _ok("summary", job.folder, env=env).stdout
    assert "Across ranks:" in text
    if job.metadata:
        assert "Straggler: node-b rank 2 did " in text
        assert "Memory outlier: node-b rank 3's peak is 16.0 MiB" in text
        (others,) = [line for line in text.splitlines() if line.startswith("Also traced, without a rank: ")]
        assert "pid %d" % job.launcher in others
        (straggler,) = [line for line in text.splitlines() if line.startswith("Straggler: ")]
        assert "spin (" in straggler  # the reason, whole on its line


def test_memory_of_a_job_names_the_outlier(job):
    data = json.loads(_ok("memory", "--json", job.folder).stdout)
    view = data["across_ranks"]
    outlier = view["memory_outlier"]
    assert outlier["run"] == os.path.basename(job.runs[job.ranks[3]])
    assert "above the median" in outlier["reason"]
    peaks = {p["pid"]: p["peak_bytes"] for r in data["runs"] for p in r["processes"]}
    assert {r["pid"]: r["peak_bytes"] for r in view["ranks"]} == {pid: peaks[pid] for pid in job.ranks.values()}
    text = _ok("memory", job.folder).stdout
    assert "Memory outlier: %s's peak" % outlier["label"] in text and "Straggler" not in text


# ---------------------------------------------------------------------------------------------
# Folders holding runs that cannot be read


def _spoil(job):
    """Three bad runs beside the good ones: an empty database, bytes that are no database, and a
    run whose pages are damaged past its schema; and a run folder without a database."""
    bad = {}
    bad["empty"] = os.path.join(job.folder, "tarvex_20260101-000000_1")
    os.makedirs(bad["empty"])
    open(_db(bad["empty"]), "wb").close()
    bad["garbage"] = os.path.join(job.folder, "tarvex_20260101-000000_2")
    os.makedirs(bad["garbage"])
    with open(_db(bad["garbage"]), "wb") as f:
        f.write(os.urandom(8192))
    bad["no database"] = os.path.join(job.folder, "tarvex_20260101-000000_3")
    os.makedirs(bad["no database"])
    damaged = job.runs.pop(job.ranks[1])
    damage_pages(_db(damaged))
    bad["damaged"] = damaged
    return bad


@pytest.mark.parametrize(
    "args",
    [
        ["summary", "--json"],
        ["memory", "--json"],
        ["report", "-o", "OUT/report.html"],
        ["sql", "SELECT run, COUNT(*) AS n FROM python_trace GROUP BY run", "--json"],
        ["export", "--format", "parquet", "-o", "OUT/dataset"],
    ],
    ids=["summary", "memory", "report", "sql", "parquet"],
)
def test_bad_runs_are_named_and_the_good_ones_read(job_run, tmp_path, args):
    if args[0] in ("sql", "export") and not HAVE_DUCKDB:
        pytest.skip("no DuckDB wheel for this CPython")
    job = job_run.copy(tmp_path / "job")
    bad = _spoil(job)
    (tmp_path / "out").mkdir()
    words = [a.replace("OUT", str(tmp_path / "out")) for a in args]
    done = _ok(*(words + [job.folder]))
    lines = done.stderr.splitlines()
    skipped = [line for line in lines if line.startswith("tarvex: skipped ")]
    # One line for each bad run, naming it; the damaged one is found when opened or when read.
    for why, run in bad.items():
        assert len([line for line in skipped if run in line]) == 1, (why, done.stderr)
    assert len(skipped) == len(bad)
    good = {os.path.basename(r) for r in job.runs.values()}
    if args[0] == "summary":
        assert {os.path.basename(r["run"]) for r in json.loads(done.stdout)["runs"]} == good
    elif args[0] == "memory":
        assert {os.path.basename(r["run"]) for r in json.loads(done.stdout)["runs"]} == good
    elif args[0] == "sql":
        assert {json.loads(line)["run"] for line in done.stdout.splitlines()} == good
    elif args[0] == "export":
        top = str(tmp_path / "out" / "dataset" / "python_trace")
        pids = {pid for host in os.listdir(top) for pid in os.listdir(os.path.join(top, host))}
        assert pids == {"pid=%d" % pid for pid in job.runs}
    else:
        assert (tmp_path / "out" / "report.html").stat().st_size > 0


def test_a_bad_run_named_on_the_command_line_still_ends_the_command(job_run, tmp_path):
    job = job_run.copy(tmp_path / "job")
    bad = _spoil(job)
    done = tarvex_cli("summary", job.runs[job.ranks[0]], bad["garbage"])
    assert done.returncode == 2
    assert done.stderr == "tarvex: error: %s: not a tarvex database (file is not a database)\n" % bad["garbage"]


@pytest.mark.parametrize("command", ["summary", "memory"])
def test_runs_read_side_by_side_answer_as_one_at_a_time(job_run, command):
    # A memory limit of the user's makes the runs be read one at a time.
    together = _ok(command, "--json", job_run.folder).stdout
    one_by_one = _ok(command, "--json", job_run.folder, env={"TARVEX_DUCKDB_MEMORY": "1GB"}).stdout
    assert json.loads(together) == json.loads(one_by_one)
    assert len(json.loads(together)["runs"]) == len(job_run.runs)


def _ranks(times, peaks):
    from tarvex.views.ranks import Rank

    out = []
    for i, (t, p) in enumerate(zip(times, peaks)):
        r = Rank("run%d" % i, 100 + i, {"Process Id": 100 + i, "Rank": i})
        r.time_ns, r.peak_bytes = t, p
        out.append(r)
    return out


@pytest.mark.parametrize(
    "times, peaks, slowest, outlier, words",
    [
        ([10, 10, 30, 10], [5, 5, 5, 50], "rank 2", "rank 3", "above the median"),
        # the rank that holds far less than the others is the one that differs
        ([10, 11, 12, 13], [100, 100, 100, 1], "rank 3", "rank 3", "below the median"),
        # all alike: nothing to flag
        ([10, 10, 10, 10], [7, 7, 7, 7], None, None, None),
        # one rank only: nothing to compare with
        ([10], [7], None, None, None),
        # no memory recorded on two of the ranks: the other two are compared
        ([10, 10, 10, 20], [None, 4, None, 8], "rank 3", "rank 1", "below the median"),
    ],
)
def test_straggler_and_memory_outlier_rules(times, peaks, slowest, outlier, words):
    from tarvex.views.ranks import across_ranks

    view = across_ranks(_ranks(times, peaks), top=5)
    assert (view["straggler"] or {}).get("label") == slowest
    assert (view["memory_outlier"] or {}).get("label") == outlier
    if words:
        assert words in view["memory_outlier"]["reason"]


@pytest.mark.parametrize(
    "stored, label",
    [
        (1, "rank 1"),
        ("1", "rank 1"),  # SQLite keeps what it is given: a rank written as text still counts
        ("first", "pid 20"),  # not a number: known by the pid
        (None, "pid 20"),
    ],
)
def test_rank_as_stored_in_the_process_table(tmp_path, stored, label):
    for pid, rank in ((10, 0), (20, stored)):
        run = make_run(str(tmp_path / "job" / ("tarvex_20260101-000000_%d" % pid)), [("f", 1, 5 * pid, pid, pid)])
        add_process_table(run, pid, 1, rank, "node")
    view = json.loads(_ok("summary", "--json", tmp_path / "job").stdout)["across_ranks"]
    assert [r["label"] for r in view["ranks"] + view["others"]] == ["rank 0", label]


@needs_duckdb
def test_duckdb_exports_rows_in_stored_order_without_sorting(tmp_path):
    # Enough rows for DuckDB to split the scan across its threads; starts that run backwards, so
    # that no order but the stored one gives the rows back as written.
    rows = [("f%d" % (i % 97), 10**9 - i, 10**9 - i + 5, 1 + i % 3, 7) for i in range(300_000)]
    run = make_run(str(tmp_path / "run"), rows)
    out = {}
    for engine in ("sqlite", "duckdb"):
        path = tmp_path / ("%s.csv" % engine)
        _ok("export", run, "--format", "csv", "--table", "python_trace", "-o", path, env={"TARVEX_ENGINE": engine})
        out[engine] = path.read_bytes()
    assert out["duckdb"] == out["sqlite"]
    firsts = [line.split(b",")[0] for line in out["duckdb"].splitlines()[1:4]]
    assert firsts == [b'"f0"', b'"f1"', b'"f2"']  # CSV quotes text


@pytest.mark.parametrize(
    "work, straggler",
    [
        (60, "rank 1"),  # it works while the others wait for it: the same time from first call to last
        (12, None),  # 2 ns over the median of 100: noise among ranks doing the same work
    ],
)
def test_straggler_is_found_by_its_own_work_when_the_ranks_end_together(work, straggler):
    from tarvex.views.ranks import across_ranks

    ranks = _ranks([100] * 4, [None] * 4)
    for r in ranks:
        own = work if r.pid == 101 else 10
        waited = 0 if r.pid == 101 else 50
        r.functions = {"work": {"calls": 1, "total_ns": own, "self_ns": own},
                       "wait": {"calls": 1, "total_ns": waited, "self_ns": waited}}
    view = across_ranks(ranks, top=5)
    assert (view["straggler"] or {}).get("label") == straggler
    if straggler:
        assert "most in work" in view["straggler"]["reason"]
