"""The live page at "/", loaded by headless Chromium from an exporter on
loopback and driven over the DevTools protocol (on a pipe, no port)."""

import base64
import json
import os
import pathlib
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import zlib

import pytest

from conftest import ARTEFACTS, need, wait_until


class Browser:
    """Headless Chromium in a session of its own, spoken to on fds 3 and 4."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="corvane-chromium-")
        to_browser, self._to_browser = os.pipe()
        self._from_browser, from_browser = os.pipe()
        argv = [need("chromium"), "--headless", "--no-sandbox", "--disable-gpu",
                "--disable-dev-shm-usage", "--remote-debugging-pipe", f"--user-data-dir={self.profile}",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--metrics-recording-only", "--hide-scrollbars",
                "about:blank"]
        # bash moves the pipe ends onto the descriptors Chromium reads and writes.
        script = f'exec "$@" 3<&{to_browser} 4>&{from_browser} {to_browser}<&- {from_browser}>&-'
        self.proc = subprocess.Popen(["bash", "-c", script, "bash", *argv],
                                     pass_fds=(to_browser, from_browser),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._next_id = 0
        self.events = []

    def call(self, method, params=None, session=None, timeout=15):
        """Sends one command and returns its result; events met meanwhile are kept."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._receive(deadline, method)
            if reply.get("id") != self._next_id:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise AssertionError(f"{method}: {reply['error']}")
            return reply["result"]

    def _receive(self, deadline, waiting_for):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self._from_browser], [], [], max(0.0, left))
            if not ready:
                raise AssertionError(f"Chromium did not answer {waiting_for} in time")
            chunk = os.read(self._from_browser, 1 << 16)
            if not chunk:
                raise AssertionError(f"Chromium closed its pipe while answering {waiting_for}")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def close(self):
        try:
            if self.proc.poll() is None:
                self.call("Browser.close", timeout=5)
                self.proc.wait(5)
        except (AssertionError, OSError, subprocess.TimeoutExpired):
            pass
        finally:
            # Chromium's helpers share its session: end them all with it.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(5)
            os.close(self._to_browser)
            os.close(self._from_browser)
            shutil.rmtree(self.profile, ignore_errors=True)


class Page:
    """One tab, with the requests it made and the script errors it raised."""

    def __init__(self, browser, url):
        self.browser = browser
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = browser.call("Target.attachToTarget",
                                    {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Network"):
            self.call(f"{domain}.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1024, "height": 768, "deviceScaleFactor": 1, "mobile": False})
        self.call("Page.navigate", {"url": url})

    def call(self, method, params=None, **kw):
        return self.browser.call(method, params, session=self.session, **kw)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def own_events(self, method):
        return [e["params"] for e in self.browser.events
                if e.get("sessionId") == self.session and e.get("method") == method]

    def polls(self):
        return int(self.evaluate("Number(document.body?.dataset.polls || 0)"))  # body: null while loading

    def wait_for_polls(self, count, timeout):
        wait_until(lambda: self.polls() >= count, timeout, interval=0.1, what=f"{count} polls of the page")

    def state(self):
        """What the page shows, as plain values."""
        return self.evaluate("""({
            polls: Number(document.body.dataset.polls || 0),
            text: document.body.innerText,
            status: document.getElementById("status").textContent,
            statusFailed: document.getElementById("status").classList.contains("failed"),
            cpuTotal: document.getElementById("cpu-total").textContent,
            cpuHistory: document.querySelector("#cpu-history polyline").getAttribute("points"),
            cores: [...document.querySelectorAll("#cores .core")].map(r => ({
                label: r.querySelector(".label").textContent,
                width: r.querySelector(".fill").style.width,
                value: r.querySelector(".value").textContent})),
            memoryWidth: document.getElementById("memory-bar").style.width,
            memoryText: document.getElementById("memory-text").textContent,
            interfaces: [...document.querySelectorAll("#interfaces .interface .label")].map(e => e.textContent),
            filesystems: [...document.querySelectorAll("#filesystems .filesystem")].map(r => ({
                label: r.querySelector(".label").textContent,
                width: r.querySelector(".fill").style.width,
                value: r.querySelector(".value").textContent})),
            cpuAxis: [...document.querySelectorAll("#cpu-history text")].map(t => t.textContent),
            netAxes: [...document.querySelectorAll("#interfaces svg")].map(
                svg => [...svg.querySelectorAll("text")].map(t => t.textContent)),
            pollsSeen: window.corvanePolls,
            pending: [...document.querySelectorAll("#pending .card h3")].map(h => h.textContent),
            system: Object.fromEntries([...document.querySelectorAll("#system dt")].map(
                dt => [dt.textContent, dt.nextElementSibling.textContent])),
            links: [...document.querySelectorAll("nav a")].map(a => a.getAttribute("href")),
        })""")

    def theme(self, scheme):
        self.call("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": scheme}]})

    def background(self):
        return self.evaluate("getComputedStyle(document.body).backgroundColor")

    def screenshot(self):
        return base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"})["data"])


def png_pixels(data):
    """(width, height, set of pixel values) of an 8-bit, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and interlace == 0 and colour in (0, 2, 4, 6), header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    pixels = set()
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        pixels.update(bytes(line[x:x + channels]) for x in range(0, stride, channels))
        previous = line
    return width, height, pixels


def host_cores():
    """The per-core lines of the host's /proc/stat, in order: ["cpu0", ...]."""
    return re.findall(r"^(cpu\d+) ", pathlib.Path("/proc/stat").read_text(), re.M)


def host_memory_total():
    kib = re.search(r"^MemTotal:\s+(\d+) kB", pathlib.Path("/proc/meminfo").read_text(), re.M)
    return int(kib.group(1)) * 1024


def human_bytes(n):
    """The page's own rounding of a byte count."""
    units, i = ["B", "KiB", "MiB", "GiB", "TiB"], 0
    while n >= 1024 and i < len(units) - 1:
        n /= 1024
        i += 1
    return f"{n:.{1 if i else 0}f} {units[i]}"


def uptime_seconds(text):
    d, h, m, s = re.fullmatch(r"(?:(\d+)d )?(\d+)h (\d+)m (\d+)s", text).groups()
    return int(d or 0) * 86400 + int(h) * 3600 + int(m) * 60 + int(s)


@pytest.fixture(scope="module")
def browser():
    b = Browser()
    try:
        yield b
    finally:
        b.close()


def test_page_shows_live_host_figures(exporter, browser):
    origin = f"http://{exporter.host}:{exporter.port}"
    page = Page(browser, origin + "/")
    page.wait_for_polls(1, 15)
    first, first_at = page.state(), time.monotonic()
    page.wait_for_polls(first["polls"] + 2, 15)  # two more polls, two seconds apart
    second, second_at = page.state(), time.monotonic()

    for shown in (first, second):
        assert not re.search(r"NaN|undefined|Infinity", shown["text"]), shown["text"]
        assert not shown["statusFailed"], shown["status"]
        assert [c["label"] for c in shown["cores"]] == host_cores()
        for core in shown["cores"]:  # each bar is as long as its figure says
            percent = float(core["value"].split(" %")[0])
            assert 0 <= percent <= 100 and float(core["width"].rstrip("%")) == percent, core
        assert 0 < float(shown["memoryWidth"].rstrip("%")) <= 100
        assert shown["memoryText"].split(" of ")[1].startswith(human_bytes(host_memory_total()))
        assert f"of {len(host_cores())} cores" in shown["cpuTotal"]
    assert first["links"] == ["metrics", "snapshot.json", "healthz"]

    # The figures move between polls: the sample time, the uptime, the history.
    assert second["status"] != first["status"]
    gained = uptime_seconds(second["system"]["uptime"]) - uptime_seconds(first["system"]["uptime"])
    # (at most one poll period and one min-interval more than the time between the reads)
    assert 2 <= gained <= second_at - first_at + 4, (first["system"], second["system"])
    for shown in (first, second):  # one point of history per poll
        assert len(shown["cpuHistory"].split()) == shown["polls"]

    snapshot = json.loads(exporter.get("/snapshot.json")[2])
    assert second["interfaces"] == [n["name"] for n in snapshot["network"]]

    # File systems: a bar per mount of the sample, as long as its share used,
    # with used and size.
    assert [f["label"] for f in second["filesystems"]] == [d["name"] for d in snapshot["disks"]]
    for fs, disk in zip(second["filesystems"], snapshot["disks"]):
        percent = float(re.search(r"\(([\d.]+) %\)", fs["value"]).group(1))
        assert float(fs["width"].rstrip("%")) == percent, fs
        assert f" of {human_bytes(disk['total_bytes'])} (" in fs["value"], (fs, disk)

    # Charts carry a scale with units and a time axis.
    assert second["cpuAxis"][:3] == ["0 %", "50 %", "100 %"] and "now" in second["cpuAxis"], second["cpuAxis"]
    for axis in second["netAxes"]:
        assert any(t.endswith("/s") for t in axis) and "now" in axis, axis
    assert second["pending"] == ["Load", "Swap", "Pressure", "Container"]

    # CPU shares are the page's own, from the cumulative seconds of its last
    # two polls (not the exporter's rate over its shared sample).
    before, now = second["pollsSeen"]
    before_cores = {c["core"]: c for c in before["cpu"]["cores"]}
    busy = lambda c: c["user_seconds"] + c["system_seconds"] + c["interrupt_seconds"] + c["dpc_seconds"]
    for row, core in zip(second["cores"], now["cpu"]["cores"]):
        was = before_cores[core["core"]]
        total = busy(core) + core["idle_seconds"] - busy(was) - was["idle_seconds"]
        expected = 0 if total <= 0 else min(100, max(0, 100 * (busy(core) - busy(was)) / total))
        assert abs(float(row["value"].split(" %")[0]) - expected) <= 0.051, (row, expected)

    # Works offline: every request went to the exporter, and no script failed.
    urls = [e["request"]["url"] for e in page.own_events("Network.requestWillBeSent")]
    assert urls and all(u.startswith(origin + "/") for u in urls), urls
    assert sum(u == origin + "/snapshot.json" for u in urls) >= second["polls"]
    assert page.own_events("Runtime.exceptionThrown") == []

    png = page.screenshot()
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    shot = ARTEFACTS / "page.png"
    shot.write_bytes(png)
    print(f"screenshot of the page: {shot}")
    width, height, pixels = png_pixels(png)
    assert (width, height) == (1024, 768)
    assert len(pixels) > 1, "the screenshot is one colour"
    memory_fill = bytes.fromhex("3b63b0")
    assert any(p[:3] == memory_fill for p in pixels), "no memory bar in the screenshot"

    # Dark, as the reader's system asks: another background, not blank.
    light = page.background()
    page.theme("dark")
    wait_until(lambda: page.background() != light, 5, interval=0.1, what="the dark theme")
    dark_png = page.screenshot()
    (ARTEFACTS / "page-dark.png").write_bytes(dark_png)
    _, _, dark_pixels = png_pixels(dark_png)
    assert len(dark_pixels) > 1, "the dark screenshot is one colour"
    assert bytes.fromhex("17181a") in {p[:3] for p in dark_pixels}, "no dark background"
    assert any(p[:3] == bytes.fromhex("7d9ee8") for p in dark_pixels), "no memory bar in the dark screenshot"
    page.theme("light")


def test_page_reports_a_lost_exporter(exporter, browser):
    page = Page(browser, f"http://{exporter.host}:{exporter.port}/")
    page.wait_for_polls(1, 15)
    assert exporter.stop() == 0
    wait_until(lambda: page.state()["statusFailed"], 10, interval=0.1, what="the page to notice")
    state = page.state()
    assert state["status"].startswith("cannot fetch snapshot.json"), state["status"]
    assert [c["label"] for c in state["cores"]] == host_cores()  # the last figures stay
