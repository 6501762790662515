"""`tarvex memory` and `tarvex report` as a user runs them: what they print, write and exit with,
also for runs with nothing to show and for databases that cannot be read."""

import json
import sqlite3

import pytest

from engines import connect
from result_db import damage_pages, make_run, tarvex_cli
from synthetic_run import ORIGIN_NS, TrainingProcess, training_run

from tarvex.views.memory import memory_view


@pytest.fixture(scope="module")
def output(tmp_path_factory):
    """An output folder holding two run folders, as `tarvex run` leaves a trainer and its worker."""
    out = tmp_path_factory.mktemp("out")
    training_run(out / "tarvex_20261217-120000_100", [TrainingProcess(100)])
    training_run(out / "tarvex_20261217-120001_300", [TrainingProcess(300, steps=2, layers=2)])
    return out


def test_json_has_the_numbers_of_the_view(output):
    run = output / "tarvex_20261217-120000_100"
    done = tarvex_cli("memory", run, "--json", "--top", "3")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    con = connect("sqlite", run / "tarvex.db")
    try:
        want = memory_view(con, top=3)
    finally:
        con.close()
    assert result == dict(want, run=str(run))
    proc = result["processes"][0]
    for key in ("pid", "peak_bytes", "peak_time_ns", "at_peak", "leaks"):
        assert key in proc
    assert [set(g) for g in proc["at_peak"]["by_name"]] == [{"name", "bytes", "blocks", "share"}] * 3
    assert set(proc["leaks"][0]) == {"caller", "bytes", "blocks"}


def test_terminal_report_of_a_folder_of_runs(output):
    done = tarvex_cli("memory", output)
    assert done.returncode == 0, done.stderr
    text = done.stdout
    assert text.count("tarvex memory: ") == 2
    assert "Process 100:" in text and "Process 300:" in text
    assert "Live at the peak, by owner:" in text and "@MLP.body.3" in text
    assert "Leak candidates, live at the end and allocated after the first third" in text
    assert "\u25b2 peak" in text and "\u2588" in text
    assert "remember (/work/job/train.py:55)" in text


@pytest.mark.parametrize(
    "trace, dump, sentence",
    [
        ([], [], "The run holds no rows: nothing was recorded."),
        ([("f", ORIGIN_NS, ORIGIN_NS + 9, 4, 4)], [], "No memory events in this run"),
    ],
    ids=["empty", "calls-only"],
)
def test_runs_with_nothing_to_show(tmp_path, trace, dump, sentence):
    run = make_run(str(tmp_path / "run"), trace, dump)
    done = tarvex_cli("memory", run)
    assert (done.returncode, done.stderr) == (0, "")
    assert sentence in done.stdout
    page = tmp_path / "report.html"
    done = tarvex_cli("report", run, "-o", page)
    assert done.returncode == 0, done.stderr
    assert page.exists()


def test_a_damaged_database_is_one_line_and_status_2(tmp_path):
    run = tmp_path / "run"
    training_run(run, [TrainingProcess(100, steps=40)])
    damage_pages(str(run / "tarvex.db"))
    for args in (("memory", run), ("report", run, "-o", tmp_path / "r.html")):
        done = tarvex_cli(*args)
        assert done.returncode == 2
        assert done.stderr.count("\n") == 1 and done.stderr.startswith("tarvex: error: %s: " % run), done.stderr
        assert "Traceback" not in done.stderr
    assert not (tmp_path / "r.html").exists()


def test_a_run_still_being_written(tmp_path):
    """Rows committed so far are read while the writer holds the database open in WAL mode; the
    output says the end of tracing was not recorded."""
    run = tmp_path / "run"
    training_run(run, [TrainingProcess(100, steps=3)])
    db = str(run / "tarvex.db")
    con = sqlite3.connect(db)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute('DELETE FROM "varnis_dump" WHERE "Event" = \'TRACE\' AND "Event Type" = \'STOP\'')
    con.commit()
    con.execute("BEGIN")
    con.execute('INSERT INTO "varnis_dump" ("Event") VALUES (\'MALLOC\')')  # not committed
    try:
        done = tarvex_cli("memory", run)
        assert done.returncode == 0, done.stderr
        assert "no record of tracing stopping" in done.stdout
        done = tarvex_cli("memory", run, "--json")
        assert json.loads(done.stdout)["processes"][0]["stopped"] is False
    finally:
        con.rollback()
        con.close()


def test_report_writes_one_page_and_says_so(output, tmp_path):
    pytest.importorskip("plotly")
    page = tmp_path / "pages" / "report.html"
    done = tarvex_cli("report", output, "-o", page, "--after-step", "1")
    assert done.returncode == 0, done.stderr
    assert done.stderr == "tarvex: wrote %s: 2 processes, 4 threads with calls, 2 watched tensors\n" % page
    text = page.read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>") and "timeline-100" in text and "timeline-300" in text


def test_report_to_a_folder_that_cannot_be_made(output, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    done = tarvex_cli("report", output, "-o", blocker / "report.html")
    assert done.returncode == 2
    assert done.stderr.startswith("tarvex: error: cannot write ") and done.stderr.count("\n") == 1


def test_a_folder_without_runs(tmp_path):
    (tmp_path / "nothing").mkdir()
    done = tarvex_cli("memory", tmp_path / "nothing")
    assert done.returncode == 2
    assert done.stderr == "tarvex: error: %s: not a run folder (it holds no tarvex.db)\n" % (tmp_path / "nothing")
