"""`tarvex memory` on a real traced PyTorch program with known behaviour (examples/leaky_training.py)."""

import json
import os
import sqlite3
import urllib.parse

import pytest

from conftest import only_run_dir
from result_db import tarvex_cli

pytest.importorskip("torch")

EXAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples", "leaky_training.py"
)


def recorded_peak(db):
    """The highest live total the capture itself recorded: per pool the `total` of its latest event,
    added up over the pools, at every memory event in time order."""
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        rows = con.execute(
            'SELECT "Event Type", "Attr" FROM "varnis_dump" WHERE "Event" IN (\'MALLOC\', \'FREE\') '
            'ORDER BY "Timestamp(ns)", "ID"'
        ).fetchall()
    finally:
        con.close()
    latest, peak = {}, 0
    for pool, attr in rows:
        values = dict(item.partition(":")[::2] for item in attr[1:-1].split(","))
        latest[pool] = int(urllib.parse.unquote(values["total"]))
        peak = max(peak, sum(latest.values()))
    return peak, len(rows)


@pytest.fixture(scope="module")
def traced_run(tmp_path_factory):
    """The example traced once under `tarvex run`: its run folder and the peak its rows record."""
    where = tmp_path_factory.mktemp("leaky")
    done = tarvex_cli("run", "--output", where / "out", "--level", "0,1,2", EXAMPLE, cwd=where)
    if done.returncode == 2 and "refused" in done.stderr:
        pytest.skip("the service does not take memory events (level 2) yet: %s" % done.stderr.strip())
    assert done.returncode == 0, done.stderr
    run = only_run_dir(where / "out")
    peak, rows = recorded_peak(os.path.join(run, "tarvex.db"))
    if rows == 0:
        pytest.skip("the service recorded no MALLOC/FREE rows: memory capture is not written to the run yet")
    return run, peak


def test_peak_owners_names_and_the_leak(traced_run):
    run, peak = traced_run
    view = tarvex_cli("memory", run, "--json", "--top", "50")
    assert view.returncode == 0, view.stderr
    proc = json.loads(view.stdout)["processes"][0]
    assert abs(proc["peak_bytes"] - peak) <= 0.01 * peak
    owners = {g["owner"]: g["bytes"] for g in proc["at_peak"]["by_owner"]}
    activation = 2048 * 1024 * 4
    # The ReLUs' outputs are what the backward pass keeps; each sits under the module that made it.
    for relu in ("@MLP.body.1", "@MLP.body.3"):
        assert any(o.endswith(relu) and b >= activation for o, b in owners.items()), owners
    names = {g["name"] for g in proc["at_peak"]["by_name"]}
    assert {"MLP.body.0.weight.exp_avg", "MLP.body.0.weight.exp_avg_sq"} <= names, names
    assert proc["leaks"][0]["caller"].startswith("remember ("), proc["leaks"]


def test_report_of_the_run_in_a_browser(traced_run, browser, tmp_path):
    """The page made from the real run opens from disk with no network, draws the timeline with its
    peak marker, and says nothing went wrong."""
    pytest.importorskip("plotly")
    from headless_browser import assert_quiet, chart_drawn, not_blank

    run, _ = traced_run
    page_path = tmp_path / "report.html"
    done = tarvex_cli("report", run, "-o", page_path)
    assert done.returncode == 0, done.stderr
    pid = json.loads(tarvex_cli("memory", run, "--json").stdout)["processes"][0]["pid"]
    timeline = "timeline-%d" % pid
    page = browser.open(page_path)
    page.wait_for(chart_drawn(timeline) + " && document.querySelector('#%s .peak-marker') !== null" % timeline)
    box = page.box("#%s .main-svg" % timeline)
    assert box["width"] > 0 and box["height"] > 0
    shot = page.screenshot()
    (tmp_path / "report.png").write_bytes(shot)
    assert not_blank(shot)
    assert_quiet(page)


def test_time_per_owner_of_the_module_tags(traced_run, tmp_path):
    """tag_modules holds one tag per thread at a time: a module's own path while its forward runs
    outside its children, its parent's again when a child returns. So each leaf module is entered
    once per step, and its total time is all self time."""
    run, _ = traced_run
    done = tarvex_cli("summary", run, "--json", "--top", "50")
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    (proc,) = summary["owner_times"]
    owners = {o["owner"]: o for o in proc["top"]}
    steps = 12
    for leaf in ["MLP.body.%d" % i for i in range(4)] + ["MLP.head"]:
        o = owners[leaf]
        assert (o["calls"], o["threads"], o["open"]) == (steps, 1, 0), o
        assert 0 < o["self_ns"] == o["total_ns"], o
    # MLP.body comes back after each of its four children, MLP after body and head
    assert (owners["MLP.body"]["calls"], owners["MLP"]["calls"]) == (5 * steps, 3 * steps)
    thread = next(
        t for p in summary["processes"] if p["pid"] == proc["pid"] for t in p["threads"] if t["tid"] == p["pid"]
    )
    assert sum(o["total_ns"] for o in owners.values()) <= thread["last_ns"] - thread["first_ns"]
    # the text shows the section for the process
    text = tarvex_cli("summary", run, "--top", "50").stdout
    assert "  Time per owner: %d owner tags" % proc["owners"] in text and "MLP.body.3" in text

    trace = tmp_path / "trace.json"
    done = tarvex_cli("export", run, "--format", "chrome", "-o", trace)
    assert done.returncode == 0, done.stderr
    with open(str(trace), encoding="utf-8") as f:
        events = json.load(f)["traceEvents"]
    spans = [e for e in events if e.get("cat") == "owner"]
    # on a track of the main thread's own, named after it
    from tarvex.render.chrome_trace import OWNER_TRACK

    assert {e["ph"] for e in spans} == {"X"} and {e["tid"] for e in spans} == {OWNER_TRACK + proc["pid"]}
    track = OWNER_TRACK + proc["pid"]
    names = [e["args"]["name"] for e in events if e.get("name") == "thread_name" and e["tid"] == track]
    assert names == ["owner tags of main thread %d" % proc["pid"]]
    for leaf in ["MLP.body.%d" % i for i in range(4)]:
        mine = sorted(float(e["ts"]) for e in spans if e["name"] == leaf)
        assert len(mine) == steps
        scope_rows = [e for e in events if e.get("cat") == "scope" and e["args"].get("name") == leaf]
        assert sorted(e["name"].split(":")[0] for e in scope_rows) == ["SCOPE ENTER"] * steps + ["SCOPE EXIT"] * steps
