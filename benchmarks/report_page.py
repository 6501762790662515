"""Size of the report page and the time a real browser takes to show it, by timeline size.

The data are what the report view hands over after aggregating a run (tests/python/report_data.py
makes them): two processes, each a timeline of POINTS instants and 20 owners, a call tree and a
watched tensor. For each size the page is written, then opened from disk by headless Chromium
(Debian's package) until the first timeline and its peak marker are drawn. The empty page, which
holds plotly's bundle and nothing else, is the baseline: the load time is also given as a ratio
to it, so that the figure says what the data cost beyond parsing plotly itself.

    python benchmarks/report_page.py                      # 500, 2000, 10000 and 50000 points, 5 rounds
    python benchmarks/report_page.py --points 2000 --rounds 3
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))

from headless_browser import Browser  # noqa: E402
from report_data import empty_report, fake_report  # noqa: E402

from tarvex.render.html import write_report  # noqa: E402


def load_seconds(browser, path, ready):
    start = time.monotonic()
    page = browser.open(path)
    page.wait_for(ready, timeout=120)
    took = time.monotonic() - start
    if page.errors or page.outside_requests():
        raise SystemExit("the page at %s reported %s %s" % (path, page.errors, page.outside_requests()))
    page.call("Page.close")
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, nargs="+", default=[500, 2000, 10000, 50000])
    parser.add_argument("--owners", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="tarvex-report-bench-")
    pages = [("empty", os.path.join(folder, "empty.html"), empty_report(), "document.readyState === 'complete'")]
    for points in args.points:
        pages.append(
            (
                "%d points" % points,
                os.path.join(folder, "p%d.html" % points),
                fake_report(points=points, owners=args.owners),
                "document.querySelector('#timeline-4242 .peak-marker') !== null",
            )
        )
    sizes = {}
    for name, path, data, _ in pages:
        start = time.monotonic()
        with open(path, "w", encoding="utf-8") as f:
            write_report(data, f)
        sizes[name] = (os.path.getsize(path), time.monotonic() - start)

    times = {name: [] for name, _, _, _ in pages}
    with Browser() as browser:
        for _ in range(args.rounds):
            for name, path, _, ready in pages:  # interleaved, so that noise spreads over all sizes
                times[name].append(load_seconds(browser, path, ready))

    base_size = sizes["empty"][0]
    base_time = statistics.median(times["empty"])
    print("page (2 processes, %d owners)   file     beyond plotly  write   load+draw (median)  ratio to empty" % args.owners)
    for name, _, _, _ in pages:
        size, wrote = sizes[name]
        load = statistics.median(times[name])
        print(
            "%-30s %6.2f MB  %8.0f kB   %5.2f s  %6.2f s             %.2f"
            % (name, size / 1e6, (size - base_size) / 1e3, wrote, load, load / base_time)
        )


if __name__ == "__main__":
    main()
