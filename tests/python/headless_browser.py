"""A real headless Chromium (Debian's ``chromium`` package) for tests of the pages tarvex writes.

    with Browser() as browser:
        page = browser.open("/tmp/report.html")      # waits for the load event
        page.wait_for("document.querySelector('#timeline-1 .main-svg') !== null")
        page.press("ArrowDown")                       # a key in the focused element
        box = page.box("#timeline-1")                 # {"x", "y", "width", "height"} or None
        png = page.screenshot()                       # PNG bytes of the window (or of a clip)
        assert not page.errors and not page.requests and not page.dialogs

The browser is driven over the DevTools protocol through a pipe (``--remote-debugging-pipe``):
Chromium reads commands on its descriptor 3 and writes answers and events on descriptor 4, each one
JSON message ended by a NUL byte. There is no port to find or to share with anything else on the
machine.

The page has no network: every request that is not for a file goes to a proxy address where nothing
listens and every host name fails to resolve; all requests the page makes are recorded, so a test
can also assert that none left for a non-file URL. Console errors, uncaught exceptions, log entries
of level error and dialogs (``alert``) are recorded too. Every wait has a deadline, and closing (or
any failure) kills the browser's whole process group.
"""

import base64
import collections
import fcntl
import json
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import urllib.parse
import zlib

CHROMIUM = "chromium"

_FLAGS = [
    "--headless=new",
    "--no-sandbox",
    "--disable-gpu",
    "--remote-debugging-pipe",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-sync",
    "--mute-audio",
    "--hide-scrollbars",
    # No network for the page: a dead proxy for every URL but loopback, and no name resolves.
    "--proxy-server=127.0.0.1:9",
    "--proxy-bypass-list=<-loopback>",
    "--host-resolver-rules=MAP * ~NOTFOUND",
]

_KEY_CODES = {"Tab": 9, "Enter": 13, "Escape": 27, "ArrowUp": 38, "ArrowDown": 40}

# URL schemes a self-contained page may still request: itself, and what its scripts make in memory.
LOCAL_SCHEMES = ("file", "data", "blob", "about")


def find_chromium():
    """The chromium command, or None when the package is not installed."""
    return shutil.which(CHROMIUM)


class BrowserError(Exception):
    """The browser did not answer as expected, or not in time."""


class _Pipe:
    """The DevTools protocol over the browser's pipe: numbered commands, answers and events."""

    def __init__(self, to_browser, from_browser):
        self._out = to_browser
        self._in = from_browser
        self._buffer = bytearray()
        self._next_id = 0
        self.on_event = lambda message: None

    def send(self, method, params, session, deadline):
        """Sends a command without waiting for its answer; returns its number."""
        self._next_id += 1
        command = {"id": self._next_id, "method": method, "params": params or {}}
        if session is not None:
            command["sessionId"] = session
        data = json.dumps(command).encode("utf-8") + b"\0"
        while data:
            _, ready, _ = select.select([], [self._out], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise BrowserError("%s: the browser took no command in time" % method)
            data = data[os.write(self._out, data) :]
        return self._next_id

    def call(self, method, params=None, session=None, timeout=10.0):
        """Sends a command and returns its result, handing the events that arrive meanwhile to
        ``on_event`` (answers to commands sent without waiting are dropped)."""
        deadline = time.monotonic() + timeout
        number = self.send(method, params, session, deadline)
        while True:
            message = self.receive(deadline, method)
            if message.get("id") == number:
                if "error" in message:
                    raise BrowserError("%s: %s" % (method, message["error"].get("message")))
                return message.get("result", {})
            if "method" in message:
                self.on_event(message)

    def pump(self, seconds):
        """Hands the events of the next ``seconds`` to ``on_event``."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                message = self.receive(deadline, None)
            except TimeoutError:
                return
            if "method" in message:
                self.on_event(message)

    def receive(self, deadline, waiting_for):
        while True:
            end = self._buffer.find(b"\0")
            if end >= 0:
                message = bytes(self._buffer[:end])
                del self._buffer[: end + 1]
                return json.loads(message.decode("utf-8"))
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._in], [], [], max(0.0, left))
            if not ready:
                if waiting_for is None:
                    raise TimeoutError
                raise BrowserError("%s: no answer from the browser in time" % waiting_for)
            chunk = os.read(self._in, 1 << 20)
            if not chunk:
                raise BrowserError("the browser closed its pipe (it exited or crashed)")
            self._buffer += chunk


class Page:
    """One tab, with what it reported: ``errors`` (console errors, uncaught exceptions, error log
    entries, crashes), ``requests`` (every URL it asked for) and ``dialogs`` (alert and friends)."""

    def __init__(self, pipe, session, url, timeout):
        self._pipe = pipe
        self._session = session
        self.url = url
        self._timeout = timeout
        self.errors = []
        self.requests = []
        self.dialogs = []
        self.loaded = False

    def outside_requests(self):
        """The requested URLs whose scheme is not local (file, data, blob, about)."""
        return [url for url in self.requests if urllib.parse.urlsplit(url).scheme not in LOCAL_SCHEMES]

    def handle(self, method, params):
        if method == "Runtime.exceptionThrown":
            details = params["exceptionDetails"]
            self.errors.append("exception: %s" % (details.get("exception", {}).get("description") or details["text"]))
        elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            self.errors.append(
                "console.%s: %s"
                % (params["type"], " ".join(str(a.get("value", a.get("description"))) for a in params["args"]))
            )
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            self.errors.append("log: %s (%s)" % (params["entry"]["text"], params["entry"].get("url", "")))
        elif method == "Network.requestWillBeSent":
            self.requests.append(params["request"]["url"])
        elif method == "Page.javascriptDialogOpening":
            self.dialogs.append(params["message"])
            # Dismissed without waiting: this runs while another command waits for its answer.
            self._pipe.send("Page.handleJavaScriptDialog", {"accept": False}, self._session, time.monotonic() + 5)
        elif method == "Page.loadEventFired":
            self.loaded = True
        elif method == "Inspector.targetCrashed":
            self.errors.append("the page crashed")

    def call(self, method, params=None, timeout=None):
        return self._pipe.call(method, params, self._session, timeout or self._timeout)

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (promises are awaited)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise BrowserError(
                "%s: %s" % (expression, details.get("exception", {}).get("description", details.get("text")))
            )
        return result["result"].get("value")

    def wait_for(self, expression, timeout=None):
        """Waits until the expression is true in the page, and returns its value."""
        deadline = time.monotonic() + (timeout or self._timeout)
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise BrowserError(
                    "still false after %.0f s: %s (page errors: %s)"
                    % (timeout or self._timeout, expression, self.errors)
                )
            self._pipe.pump(0.05)

    def press(self, key):
        """Presses and releases a key (``ArrowDown``, ``Enter``, ``Tab``...) in the focused element."""
        code = _KEY_CODES[key]
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", {"type": kind, "key": key, "code": key, "windowsVirtualKeyCode": code})

    def box(self, selector):
        """The element's box in the window, in CSS pixels, or None when no element matches."""
        return self.evaluate(
            "(function (e) { if (!e) return null; var r = e.getBoundingClientRect();"
            " return {x: r.x, y: r.y, width: r.width, height: r.height}; })(document.querySelector(%s))"
            % json.dumps(selector)
        )

    def screenshot(self, clip=None):
        """A PNG of the window, or of ``clip`` ({"x", "y", "width", "height"} in CSS pixels, as
        ``box`` gives it)."""
        params = {"format": "png"}
        if clip is not None:
            params["clip"] = dict(clip, scale=1)
        return base64.b64decode(self.call("Page.captureScreenshot", params, timeout=30)["data"])


class Browser:
    """A headless Chromium with a window of ``width`` x ``height``, started on entering the block."""

    def __init__(self, width=1280, height=800, timeout=20.0):
        self.width = width
        self.height = height
        self.timeout = timeout
        self._proc = None
        self._pipe = None
        self._profile = None
        self._pages = {}

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc_info):
        self.close()

    def _start(self):
        command = find_chromium()
        if command is None:
            raise BrowserError("no %s command: install Debian's chromium package" % CHROMIUM)
        self._profile = tempfile.mkdtemp(prefix="tarvex-chromium-")
        to_read, to_browser = os.pipe()
        from_browser, to_write = os.pipe()
        # The browser wants its ends as descriptors 3 and 4; bash puts them there (numbers of ten
        # and more first, so that neither end already is 3 or 4), then runs Debian's launcher.
        ends = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (to_read, to_write)]
        for fd in (to_read, to_write):
            os.close(fd)
        args = _FLAGS + ["--user-data-dir=" + self._profile, "--window-size=%d,%d" % (self.width, self.height)]
        try:
            self._proc = subprocess.Popen(
                [
                    "bash",
                    "-c",
                    'exec 3<&%d 4>&%d %d<&- %d>&-; exec "$@"' % (ends[0], ends[1], ends[0], ends[1]),
                    "bash",
                    command,
                ]
                + args
                + ["about:blank"],
                pass_fds=ends,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                # The browser is not what is tested: a sanitizer runtime preloaded into the tests
                # stays out of it.
                env={name: value for name, value in os.environ.items() if name != "LD_PRELOAD"},
                start_new_session=True,
            )
        finally:
            for fd in ends:
                os.close(fd)
        self._pipe = _Pipe(to_browser, from_browser)
        self._pipe.on_event = self._dispatch
        self._pipe.call("Browser.getVersion", timeout=self.timeout)

    def _dispatch(self, message):
        page = self._pages.get(message.get("sessionId"))
        if page is not None:
            page.handle(message["method"], message.get("params", {}))

    def open(self, path):
        """Opens a file in a new tab with the window's size and waits for its load event."""
        target = self._pipe.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self._pipe.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        url = "file://" + urllib.parse.quote(os.path.abspath(str(path)))
        page = Page(self._pipe, session, url, self.timeout)
        self._pages[session] = page
        for domain in ("Page", "Runtime", "Log", "Network", "Inspector"):
            page.call(domain + ".enable")
        page.call(
            "Emulation.setDeviceMetricsOverride",
            {"width": self.width, "height": self.height, "deviceScaleFactor": 1, "mobile": False},
        )
        answer = page.call("Page.navigate", {"url": url})
        if answer.get("errorText"):
            raise BrowserError("could not open %s: %s" % (url, answer["errorText"]))
        deadline = time.monotonic() + self.timeout
        while not page.loaded:
            if time.monotonic() > deadline:
                raise BrowserError("%s did not finish loading in %.0f s" % (url, self.timeout))
            self._pipe.pump(0.05)
        return page

    def close(self):
        """Ends the browser and everything it started, and removes its profile."""
        if self._proc is not None:
            if self._pipe is not None and self._proc.poll() is None:
                try:
                    self._pipe.call("Browser.close", timeout=3)
                except (BrowserError, OSError):
                    pass
            try:
                os.killpg(self._proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._proc.wait(timeout=10)
            self._proc = None
        if self._pipe is not None:
            for fd in (self._pipe._out, self._pipe._in):
                os.close(fd)
            self._pipe = None
        if self._profile is not None:
            shutil.rmtree(self._profile, ignore_errors=True)
            self._profile = None


# ---------------------------------------------------------------- reading screenshots


def png_pixels(png):
    """The pixels of an 8-bit RGB or RGBA PNG (what Chromium writes): (width, channels, rows of
    bytes). Only ``zlib`` and ``struct``: no imaging package needed."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, [], None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos : pos + 8])
        chunk = png[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat.append(chunk)
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ValueError("unsupported PNG: depth %d, colour type %d, interlace %d" % (depth, colour, interlace))
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1 : start + 1 + stride])
        _unfilter(kind, row, previous, channels)
        rows.append(row)
        previous = row
    return width, channels, rows


def _unfilter(kind, row, up, bpp):
    n = len(row)
    if kind == 1:
        for i in range(bpp, n):
            row[i] = (row[i] + row[i - bpp]) & 0xFF
    elif kind == 2:
        row[:] = bytes((a + b) & 0xFF for a, b in zip(row, up))
    elif kind == 3:
        for i in range(n):
            left = row[i - bpp] if i >= bpp else 0
            row[i] = (row[i] + ((left + up[i]) >> 1)) & 0xFF
    elif kind == 4:
        for i in range(n):
            a = row[i - bpp] if i >= bpp else 0
            b = up[i]
            c = up[i - bpp] if i >= bpp else 0
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
    elif kind != 0:
        raise ValueError("bad PNG filter %d" % kind)


def colour_counts(png):
    """How many pixels of each colour (RGB) the PNG has."""
    _, channels, rows = png_pixels(png)
    counts = collections.Counter()
    for row in rows:
        counts.update(zip(row[0::channels], row[1::channels], row[2::channels]))
    return counts


def assert_quiet(page):
    """The page raised nothing, opened no dialog and asked for nothing but itself."""
    assert page.errors == []
    assert page.dialogs == []
    assert page.outside_requests() == []
    assert set(page.requests) == {page.url}


def chart_drawn(chart_id):
    return "document.querySelector('#%s .main-svg') !== null" % chart_id


def not_blank(png, most=0.9, at_least=50):
    """Many colours, and no single colour covering nearly all of the picture."""
    counts = colour_counts(png)
    return len(counts) >= at_least and counts.most_common(1)[0][1] <= most * sum(counts.values())
