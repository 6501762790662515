"""The report page: written from report data, then opened from disk by a real headless Chromium
with no network."""

import html.parser
import io
import json
import re
import sys

import pytest

pytest.importorskip("plotly", reason="the report page needs the plotly package")

from headless_browser import assert_quiet, chart_drawn, not_blank  # noqa: E402
from report_data import MIB, ORIGIN_NS, empty_report, fake_report, no_memory_process, process_memory  # noqa: E402

from tarvex.render.html import TOP_OWNERS, ReportError, script_json, write_report  # noqa: E402
from tarvex.render.units import fmt_bytes, fmt_duration  # noqa: E402

HOSTILE_OWNER = "</script><script>alert(1)</script>"
HOSTILE_FUNCTION = 'say "hi" \u2028 it\'s <b>bold</b> & done (/tmp/x.py:1)'
HOSTILE_NAME = "<img src=x onerror=alert(2)>\u2029"
SURROGATE_OWNER = "pool\udcff"


def write_page(path, data):
    with open(str(path), "w", encoding="utf-8") as f:
        write_report(data, f)
    with open(str(path), encoding="utf-8") as f:
        return f.read()


def page_figures(page):
    """The chart specifications inlined in the page, as the page's own script reads them."""
    found = re.search(r'<script type="application/json" id="tarvex-figures">(.*?)</script>', page, re.S)
    return json.loads(found.group(1))


# ---------------------------------------------------------------- in the browser


def test_browser_sees_errors_dialogs_and_requests(browser, tmp_path):
    """What the page tests rely on: a page that misbehaves is seen to, and nothing leaves."""
    path = tmp_path / "bad.html"
    path.write_text(
        "<!DOCTYPE html><title>bad</title><p>bad</p><img src='http://tarvex-test.invalid/x.png'>"
        "<script>console.error('said'); alert('hello'); window.setTimeout(function () { undefined.x; }, 0);"
        "</script>"
    )
    page = browser.open(path)
    page.evaluate("new Promise(function (done) { window.setTimeout(done, 50); })")  # after the failing timer
    assert page.dialogs == ["hello"]
    assert page.outside_requests() == ["http://tarvex-test.invalid/x.png"]
    seen = {error.split(":")[0]: error for error in page.errors}
    assert sorted(seen) == ["console.error", "exception", "log"], page.errors
    assert seen["console.error"] == "console.error: said"
    assert seen["exception"].startswith("exception: TypeError")
    assert "net::ERR_" in seen["log"]  # the image never loaded


def test_two_process_report_in_browser(browser, tmp_path):
    path = tmp_path / "report.html"
    write_page(path, fake_report(pids=(4242, 4250)))
    page = browser.open(path)
    page.wait_for(chart_drawn("timeline-4242") + " && document.querySelector('#timeline-4242 .peak-marker') !== null")

    # The timeline fills the width of a 1280x800 window and starts on the first screen.
    box = page.box("#timeline-4242 .main-svg")
    assert 1000 <= box["width"] <= 1280 and box["height"] >= 300
    assert 0 <= box["y"] < 800
    # The peak marker is drawn inside it and says the peak.
    peak = page.box("#timeline-4242 .peak-marker")
    assert peak["width"] > 0 and peak["height"] > 0
    assert box["x"] <= peak["x"] and peak["x"] + peak["width"] <= box["x"] + box["width"]
    assert page.evaluate("document.querySelector('#timeline-4242 .peak-marker').textContent").startswith("peak ")
    # No chart button sends the chart away.
    titles = page.evaluate(
        "Array.from(document.querySelectorAll('.modebar-btn')).map(b => b.getAttribute('data-title'))"
    )
    assert titles and not [t for t in titles if re.search("share|cloud|edit", t, re.I)]

    window = page.screenshot()
    (tmp_path / "report.png").write_bytes(window)
    assert not_blank(window)
    assert not_blank(page.screenshot(clip=box), most=0.8)

    # The other process is drawn when chosen from the keyboard, at the full width of its panel.
    assert page.box("#timeline-4250")["width"] == 0
    page.evaluate("document.getElementById('pick-process').focus()")
    page.press("ArrowDown")
    page.wait_for(chart_drawn("timeline-4250") + " && document.querySelector('#timeline-4250 .peak-marker') !== null")
    assert page.box("#timeline-4250 .main-svg")["width"] >= 1000
    assert page.box("#timeline-4242")["width"] == 0

    # The calls of the main thread are drawn; the thread without calls says so instead.
    page.wait_for(chart_drawn("icicle-4242-4242"))
    assert page.box("#icicle-4242-4242")["height"] >= 300
    page.evaluate("document.getElementById('pick-thread').focus()")
    page.press("ArrowDown")
    assert page.box("#icicle-4242-4242")["height"] == 0
    assert "No finished call" in page.evaluate("document.getElementById('calls-4242-4245').innerText")
    assert_quiet(page)


def test_hostile_texts_stay_text(browser, tmp_path):
    data = fake_report(pids=(7,))
    proc = data["processes"][0]
    proc["timeline"]["by_owner"] = {
        HOSTILE_OWNER if k == 0 else SURROGATE_OWNER if k == 1 else owner: values
        for k, (owner, values) in enumerate(proc["timeline"]["by_owner"].items())
    }
    proc["at_peak"]["by_owner"][0]["owner"] = HOSTILE_OWNER
    proc["at_peak"]["by_owner"][1]["owner"] = SURROGATE_OWNER
    proc["at_peak"]["by_name"][0]["name"] = HOSTILE_NAME
    proc["at_peak"]["by_caller"][0]["caller"] = HOSTILE_FUNCTION
    data["calls"][0]["nodes"][1]["name"] = HOSTILE_FUNCTION
    data["watches"][0]["name"] = HOSTILE_NAME
    data["title"] = HOSTILE_OWNER
    data["notes"].append(HOSTILE_NAME)
    path = tmp_path / "hostile.html"
    write_page(path, data)

    page = browser.open(path)
    page.wait_for(chart_drawn("timeline-7") + " && " + chart_drawn("icicle-7-7"))
    cells = page.evaluate("Array.from(document.querySelectorAll('td')).map(c => c.textContent)")
    shown_surrogate = "pool\\udcff"
    for text in (HOSTILE_OWNER, HOSTILE_NAME, HOSTILE_FUNCTION, shown_surrogate):
        assert text in cells
    assert page.evaluate("document.title") == HOSTILE_OWNER
    # In the charts too, as the characters themselves: the legend, and the icicle's boxes.
    legend = page.evaluate("Array.from(document.querySelectorAll('#timeline-7 .legendtext')).map(t => t.textContent)")
    assert HOSTILE_OWNER in legend and shown_surrogate in legend
    boxes = page.evaluate("document.querySelector('#icicle-7-7').textContent")
    assert 'say "hi"' in boxes and "<b>bold</b> & done" in boxes
    assert page.evaluate("document.querySelectorAll('img').length") == 0
    assert_quiet(page)


@pytest.mark.parametrize(
    "case, data, sentence, timelines, drawn",
    [
        (
            "a process without memory rows, shown first",
            dict(fake_report(pids=(11,)), processes=[no_memory_process(12, "pid 12"), process_memory(11, "pid 11")]),
            "No memory events were recorded for this process",
            ["timeline-11"],
            ["icicle-11-11"],
        ),
        ("no process, call or watch", empty_report(), "Nothing to show", [], []),
    ],
)
def test_pages_that_say_there_is_little_to_show(browser, tmp_path, case, data, sentence, timelines, drawn):
    path = tmp_path / "page.html"
    write_page(path, data)
    page = browser.open(path)
    for chart in drawn:
        page.wait_for(chart_drawn(chart))
    assert sentence in page.evaluate("document.body.innerText"), case
    # No empty chart stands in for the sentence.
    assert page.evaluate("Array.from(document.querySelectorAll('.timeline')).map(e => e.id)") == timelines
    assert page.evaluate("Array.from(document.querySelectorAll('.js-plotly-plot')).map(e => e.id)") == drawn
    assert not_blank(page.screenshot(), most=0.97, at_least=8)
    assert_quiet(page)


# ---------------------------------------------------------------- the file itself


class _Outward(html.parser.HTMLParser):
    """Every tag and attribute of the page that could make the browser fetch something."""

    FETCHING_TAGS = {"link", "img", "iframe", "object", "embed", "base", "source", "video", "audio", "form", "frame"}
    FETCHING_ATTRS = {"src", "href", "srcset", "action", "data", "poster", "background", "formaction"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []

    def handle_starttag(self, tag, attrs):
        if tag in self.FETCHING_TAGS:
            self.found.append("<%s>" % tag)
        for name, value in attrs:
            if name in self.FETCHING_ATTRS and not (name == "href" and value.startswith("#")):
                self.found.append("%s=%r on <%s>" % (name, value, tag))
            if tag == "meta" and name == "http-equiv":
                self.found.append("<meta http-equiv=%r>" % value)


def test_page_fetches_nothing(tmp_path):
    page = write_page(tmp_path / "page.html", fake_report())
    scripts = re.findall(r"<script(?: [^>]*)?>(.*?)</script>", page, re.S)
    assert len(scripts) == 3 and len(scripts[0]) > 1_000_000  # plotly's bundle, the figures, the page's code
    # What we write ourselves names no URL at all; plotly's bundle names map tile servers for
    # chart types this page does not use (and the browser tests see that nothing is requested).
    assert not re.search(r"https?://", page.replace(scripts[0], ""))
    assert not re.search(r"url\(|@import", page.split("<style>", 1)[1].split("</style>", 1)[0])

    data = fake_report()
    data["notes"].append("see <a href='https://example.org/'>there</a>, <img src=https://example.org/x.png>")
    data["processes"][0]["label"] = "<link rel=stylesheet href=//example.org/s.css>"
    outward = _Outward()
    outward.feed(write_page(tmp_path / "page.html", data))
    assert outward.found == []


@pytest.mark.parametrize("bundle", [None, '/*! plotly.js v9.9.9 */ var end = "</script><b>", up = "</SCRIPT >";'])
def test_plotly_bundle_as_installed(tmp_path, monkeypatch, bundle):
    """The script is taken from the plotly package found on the path; one that would end its own
    element early is made safe, and a package without it is one clear error."""
    package = tmp_path / "site" / "plotly"
    (package / "package_data").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    if bundle is not None:
        (package / "package_data" / "plotly.min.js").write_text(bundle)
    monkeypatch.delitem(sys.modules, "plotly")
    monkeypatch.syspath_prepend(str(tmp_path / "site"))
    if bundle is None:
        with pytest.raises(ReportError, match=r"^the report needs the plotly package \(pip install plotly\)$"):
            write_report(empty_report(), io.StringIO())
        return
    page = write_page(tmp_path / "page.html", empty_report())
    assert len(re.findall("</script", page, re.I)) == 3
    assert '/*! plotly.js v9.9.9 */ var end = "<\\/script><b>", up = "<\\/SCRIPT >";' in page
    assert "plotly.js 9.9.9, which is inside this file" in page


def test_timeline_bands_add_up(tmp_path):
    """Owners beyond the first TOP_OWNERS are one band, and the bands still add up to the total."""
    data = fake_report(pids=(5,), points=2000, owners=20)
    data["processes"][0]["timeline"]["by_owner"][""] = data["processes"][0]["timeline"]["by_owner"].pop("autograd.grad")
    page = write_page(tmp_path / "page.html", data)
    traces = page_figures(page)["timeline-5"]["data"]
    bands = [t for t in traces if t.get("stackgroup")]
    assert [b["name"] for b in bands][-1] == "%d other owners" % (20 - TOP_OWNERS)
    assert len(bands) == TOP_OWNERS + 1
    assert "(no owner tag)" in [b["name"] for b in bands]
    total = next(t for t in traces if t["name"] == "total")["y"]
    for i in range(0, 2000, 97):
        assert sum(b["y"][i] for b in bands) == pytest.approx(total[i], abs=0.01)
    peak = data["processes"][0]["peak"]
    marker = next(t for t in traces if t["name"] == "peak")
    assert marker["y"] == [round(peak["bytes"] / MIB, 3)]
    assert marker["x"] == [round((peak["time_ns"] - ORIGIN_NS) / 1e9, 6)]


def test_page_size_of_an_aggregated_run(tmp_path):
    """What a 10-million-row run becomes once the view has aggregated it: per process a timeline of
    2,000 points and 20 owners. The page is plotly's bundle (4.8 MB) plus about 520 kB for two
    such processes (benchmarks/report_page.py measures more sizes and the browser's load time)."""
    page = write_page(tmp_path / "page.html", fake_report(pids=(1, 2), points=2000, owners=20))
    bundle = re.search(r"<script>(.*?)</script>", page, re.S).group(1)
    ours = len(page.encode("utf-8")) - len(bundle.encode("utf-8"))
    assert ours < 600_000, ours


# ---------------------------------------------------------------- pieces


@pytest.mark.parametrize(
    "text",
    [HOSTILE_OWNER, HOSTILE_FUNCTION, HOSTILE_NAME, "<!-- <script>", "a\u2028b\u2029c", "\\u003c already", "x & y > z"],
)
def test_script_json_cannot_end_its_element(text):
    encoded = script_json({"k": [text]})
    assert not set(encoded) & {"<", ">", "&", "\u2028", "\u2029"}
    assert json.loads(encoded) == {"k": [text]}


@pytest.mark.parametrize(
    "value, bytes_text",
    [
        (0, "0 B"),
        (1023, "1023 B"),
        (1024, "1.0 KiB"),
        (1536, "1.5 KiB"),
        (5 * MIB, "5.0 MiB"),
        (3 << 30, "3.0 GiB"),
        (-2048, "-2.0 KiB"),
    ],
)
def test_sizes_in_binary_units(value, bytes_text):
    assert fmt_bytes(value) == bytes_text


@pytest.mark.parametrize(
    "ns, text",
    [
        (0, "0 ns"),
        (999, "999 ns"),
        (1_000, "1.00 \u00b5s"),
        (789_400, "789 \u00b5s"),
        (999_000, "999 \u00b5s"),
        (999_600, "1.00 ms"),  # rounds up into the next unit
        (1_000_000, "1.00 ms"),
        (45_640_000, "45.6 ms"),
        (850_000_000, "850 ms"),
        (2_345_000_000, "2.35 s"),
        (9_999_000_000, "10.0 s"),
        (12_345_678_901, "12.3 s"),
        (3_725_000_000_000, "3725 s"),
        (-2_500_000, "-2.50 ms"),  # a clock that stepped back
    ],
)
def test_times_in_seconds_and_milliseconds(ns, text):
    assert fmt_duration(ns) == text
