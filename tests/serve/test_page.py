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

from conftest import ARTEFACTS, CORVANE, need, wait_until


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

    def __init__(self, browser, url, before_load=None):
        """before_load: a script run in the tab before the page's own."""
        self.browser = browser
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = browser.call("Target.attachToTarget",
                                    {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Network"):
            self.call(f"{domain}.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1024, "height": 768, "deviceScaleFactor": 1, "mobile": False})
        if before_load:
            self.call("Page.addScriptToEvaluateOnNewDocument", {"source": before_load})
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
            cards: Object.fromEntries([...document.querySelectorAll("#cards .card")].map(c => [c.id, {
                figures: Object.fromEntries([...c.querySelectorAll("dt")].map(
                    dt => [dt.textContent, dt.nextElementSibling.textContent])),
                bar: c.querySelector(".fill")?.style.width ?? null,
                axis: [...c.querySelectorAll("svg text")].map(t => t.textContent),
                missing: c.querySelector(".pending")?.textContent ?? null}])),
            rates: Object.fromEntries(["interfaces", "disks"].map(id => [id,
                [...document.getElementById(id).querySelectorAll(".rates")].map(r => ({
                    name: r.dataset.name, value: r.querySelector(".value").textContent}))])),
            pollGap: window.corvanePollGap,
            system: Object.fromEntries([...document.querySelectorAll("#system dt")].map(
                dt => [dt.textContent, dt.nextElementSibling.textContent])),
            links: [...document.querySelectorAll("nav a")].map(a => a.getAttribute("href")),
        })""")

    def theme(self, scheme):
        self.call("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": scheme}]})

    def background(self):
        return self.evaluate("getComputedStyle(document.body).backgroundColor")

    def screenshot(self, selector=None):
        """The viewport, or the box of the element `selector` wherever it is on the page."""
        params = {"format": "png"}
        if selector:
            box = self.evaluate(f"""(() => {{ const r = document.querySelector({json.dumps(selector)})
                .getBoundingClientRect(); return {{x: r.x + scrollX, y: r.y + scrollY,
                width: r.width, height: r.height}}; }})()""")
            params.update(clip={**box, "scale": 1}, captureBeyondViewport=True)
        return base64.b64decode(self.call("Page.captureScreenshot", params)["data"])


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


def metric_values(text):
    """{(name, labels text): value} of an exposition."""
    found = {}
    for line in text.splitlines():
        m = re.fullmatch(r"([a-zA-Z_:][\w:]*)(\{.*\})? (\S+)", line)
        if m and not line.startswith("#"):
            found[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return found


def check_cards(shown, exporter, shown_at):
    """The cards show the families of the page's last snapshot, and those agree
    with the exporter's /snapshot.json and /metrics read back to back."""
    drawn = shown["pollsSeen"][-1]["families"]
    snapshot = json.loads(exporter.get("/snapshot.json")[2])["families"]
    body = exporter.get("/metrics")[2]
    metrics = metric_values(body.decode() if isinstance(body, bytes) else body)
    elapsed = time.monotonic() - shown_at + 4  # the page's read is at most a poll and a min interval older
    cards = shown["cards"]
    for card in cards.values():  # every chart of a card has a scale with units and a time axis
        if card["axis"]:
            assert "now" in card["axis"] and any(t.endswith(" tasks") for t in card["axis"]), card

    load, shown_load = drawn["load"], cards["load-card"]["figures"]
    assert drawn["load"]["status"] == snapshot["load"]["status"] == "read"
    assert shown_load["1, 5, 15 min"] == "  ".join(f"{load[k]:.2f}" for k in ("load1", "load5", "load15"))
    assert shown_load["runnable"] == f"{load['runnable']} of {load['tasks']} tasks"
    for key in ("load1", "load5", "load15"):  # the kernel's averages move a little every 5 s
        assert abs(snapshot["load"][key] - metrics[(f"corvane_{key}", "")]) <= 1 + 0.2 * snapshot["load"][key]
        assert abs(load[key] - snapshot["load"][key]) <= 1 + 0.3 * snapshot["load"][key]

    memory, shown_swap = drawn["memory"], cards["swap-card"]["figures"]
    assert shown_swap["total"] == human_bytes(memory["swap_total"]) == human_bytes(snapshot["memory"]["swap_total"])
    assert memory["swap_total"] == metrics[("corvane_memory_SwapTotal_bytes", "")]
    assert shown_swap["free"] == human_bytes(memory["swap_free"])
    if memory["swap_total"]:
        used = memory["swap_total"] - memory["swap_free"]
        assert cards["swap-card"]["bar"] == f"{100 * used / memory['swap_total']:.1f}%"
    else:
        assert cards["swap-card"]["missing"] == "no swap on this host"

    # Pressure: the totals only grow, by at most the time between the reads.
    shown_pressure, metric_kind = cards["pressure-card"]["figures"], {"some": "waiting", "full": "stalled"}
    assert shown_pressure, cards["pressure-card"]
    for label, text in shown_pressure.items():
        resource, kind = label.split()
        figures = drawn["pressure"][resource][kind]
        assert text.endswith(f"(10 s: {figures['avg10']:.2f} %)"), (label, text)
        total = metrics[(f"corvane_pressure_{resource}_{metric_kind[kind]}_seconds_total", "")]
        assert 0 <= snapshot["pressure"][resource][kind]["total_seconds"] - figures["total_seconds"] <= elapsed
        assert abs(total - snapshot["pressure"][resource][kind]["total_seconds"]) <= 1, (label, total)

    cgroup, shown_cgroup = drawn["cgroup"], cards["container-card"]["figures"]
    assert shown_cgroup["cgroup"] == cgroup["path"] == snapshot["cgroup"]["path"]
    ident = f'{{id="{cgroup["path"]}"}}'
    assert cgroup["effective_memory_bytes"] == metrics[("corvane_cgroup_effective_memory_limit_bytes", ident)]
    assert shown_cgroup["memory"] == (f"{human_bytes(cgroup['memory_usage_bytes'])} of "
                                      f"{human_bytes(cgroup['effective_memory_bytes'])}")
    assert shown_cgroup["CPU"].endswith(f" of {cgroup['effective_cpus']:g} CPUs"), shown_cgroup
    busy = metrics[("corvane_cgroup_cpu_usage_seconds_total", f'{{cpu="total",id="{cgroup["path"]}"}}')]
    assert 0 <= busy - cgroup["cpu_usage_ns"] / 1e9 <= elapsed * os.cpu_count()


def shape(value):
    """The keys of a JSON value, nested, with the lists' items merged: what
    two samples of the same host share whatever their figures."""
    if isinstance(value, dict):
        return {k: shape(v) for k, v in value.items()}
    if isinstance(value, list):
        merged = {}
        for item in value:
            merged.update(shape(item) if isinstance(item, dict) else {})
        return [merged]
    return type(value).__name__ if isinstance(value, str) else "number"


def test_snapshot_json_carries_the_commands_families(exporter):
    """/snapshot.json has the families of `corvane snapshot`, key for key,
    fresh in each cycle."""
    whole = json.loads(subprocess.run([CORVANE, "snapshot"], capture_output=True, text=True,
                                      check=True, timeout=30).stdout)
    served = json.loads(exporter.get("/snapshot.json")[2])
    assert served.keys() == whole.keys()  # "container" too
    assert shape(served["container"]) == shape(whole["container"])
    command, first = whole["families"], served["families"]
    assert {k: v["status"] for k, v in first.items()} == {k: v["status"] for k, v in command.items()}
    # Mounts and devices may come and go meanwhile: their lists are left out.
    drop = lambda f: {k: shape(v) for k, v in f.items() if k not in ("filesystems", "disks", "net", "cgroup")}
    assert drop(first) == drop(command)
    time.sleep(1.2)  # past the minimum interval: a new cycle reads the kernel again
    second = json.loads(exporter.get("/snapshot.json")[2])["families"]
    assert second["cpu"]["context_switches"] > first["cpu"]["context_switches"]


def check_page_rates(shown):
    """Network and disk rates are the page's own, from the byte counters of
    its last two snapshots and the time between them; never negative."""
    before, now = shown["pollsSeen"]
    gap = shown["pollGap"]
    assert gap > 0
    per_second = lambda was, is_: ("\u2013" if was is None or is_ < was else human_bytes((is_ - was) / gap) + "/s")
    tables = {"interfaces": ("net", "interfaces", "rx_bytes", "tx_bytes"),
              "disks": ("disks", "devices", "read_bytes", "written_bytes")}
    for box, (name, key, down, up) in tables.items():
        was = {d["name"]: d for d in before["families"][name][key]}
        counters = {d["name"]: d for d in now["families"][name][key]}
        assert shown["rates"][box], box
        for row in shown["rates"][box]:
            c, b = counters[row["name"]], was.get(row["name"], {})
            expected = f"\u2193 {per_second(b.get(down), c[down])}  \u2191 {per_second(b.get(up), c[up])}"
            assert row["value"].startswith(expected), (box, row, expected)
            assert "-" not in row["value"], row
    # The container's CPU share and the pressure shares, alike from two polls.
    g0, g1 = before["families"]["cgroup"], now["families"]["cgroup"]
    share = (g1["cpu_usage_ns"] - g0["cpu_usage_ns"]) / gap / 1e7 / g1["effective_cpus"]  # the page's order
    assert shown["cards"]["container-card"]["figures"]["CPU"].startswith(f"{share:.1f} % of "), (shown["cards"], share)
    for label, text in shown["cards"]["pressure-card"]["figures"].items():
        resource, kind = label.split()
        was, is_ = (p["families"]["pressure"][resource][kind]["total_seconds"] for p in (before, now))
        assert text.startswith(f"{min(100, 100 * ((is_ - was) / gap)):.1f} % "), (label, text)
    assert [r["name"] for r in shown["rates"]["disks"]] == [
        d["name"] for d in now["families"]["disks"]["devices"] if d["read_bytes"] or d["written_bytes"]]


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
    check_cards(second, exporter, second_at)
    check_page_rates(second)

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
    cards_png = page.screenshot("#cards")  # below the fold
    (ARTEFACTS / "page-cards.png").write_bytes(cards_png)
    _, _, card_pixels = png_pixels(cards_png)
    assert bytes.fromhex("ffffff") in {p[:3] for p in card_pixels} and len(card_pixels) > 2, "blank cards"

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
    dark_cards = page.screenshot("#cards")
    (ARTEFACTS / "page-cards-dark.png").write_bytes(dark_cards)
    _, _, dark_card_pixels = png_pixels(dark_cards)
    assert bytes.fromhex("222427") in {p[:3] for p in dark_card_pixels} and len(dark_card_pixels) > 2, \
        "blank dark cards"
    page.theme("light")


# The page's fetch, its first two answers with every counter the page
# takes rates of a petabyte (a nanosecond, a page, a second) higher than the
# kernel's: the third answer's counters are lower, as after a reset. The
# fourth waits until the test calls corvaneRelease().
LIFTED_COUNTERS = """
(() => {
  const realFetch = window.fetch.bind(window), lift = 1e15;
  let answers = 0, release;
  const held = new Promise(resolve => { release = resolve; });
  window.corvaneRelease = () => release();
  const up = (o, k) => { if (o && typeof o[k] === "number") o[k] += lift; };
  window.fetch = async (...args) => {
    if (!String(args[0]).includes("snapshot.json")) return realFetch(...args);
    answers++;
    if (answers === 4) await held;
    const answer = await realFetch(...args);
    if (answers > 2) return answer;
    const snap = await answer.json(), f = snap.families || {};
    for (const d of (f.disks && f.disks.devices) || []) { up(d, "read_bytes"); up(d, "written_bytes"); }
    for (const i of (f.net && f.net.interfaces) || []) { up(i, "rx_bytes"); up(i, "tx_bytes"); }
    up(f.cgroup, "cpu_usage_ns");
    for (const r of ["cpu", "memory", "io"])
      for (const k of ["some", "full"]) up(f.pressure && f.pressure[r] && f.pressure[r][k], "total_seconds");
    up(f.memory && f.memory.vmstat, "pswpin");
    up(f.memory && f.memory.vmstat, "pswpout");
    return new Response(JSON.stringify(snap), {status: answer.status, headers: answer.headers});
  };
})();
"""


def test_page_rates_stay_sane_across_a_counter_reset(exporter, browser):
    page = Page(browser, f"http://{exporter.host}:{exporter.port}/", before_load=LIFTED_COUNTERS)
    page.wait_for_polls(3, 20)
    reset = page.state()
    assert reset["polls"] == 3, "the fourth poll was held back"
    before, now = reset["pollsSeen"]
    assert before["families"]["net"]["interfaces"][0]["rx_bytes"] > now["families"]["net"]["interfaces"][0]["rx_bytes"]
    assert not re.search(r"NaN|undefined|Infinity", reset["text"]), reset["text"]
    # Every rate over the reset is unknown: none negative, none huge.
    dash = "\u2013"
    for box in ("interfaces", "disks"):
        assert reset["rates"][box], box
        for row in reset["rates"][box]:
            assert row["value"].startswith(f"\u2193 {dash}  \u2191 {dash}"), (box, row)
    assert reset["cards"]["container-card"]["figures"]["CPU"].startswith(dash), reset["cards"]["container-card"]
    for label, text in reset["cards"]["pressure-card"]["figures"].items():
        assert text.startswith(dash), (label, text)
    swap = reset["cards"]["swap-card"]["figures"]
    if "in" in swap:
        assert swap["in"] == dash and swap["out"] == dash, swap
    for axis in reset["netAxes"]:  # the charts' scales stay those of real rates
        assert not any(re.search(r"[TPE]i?B", label) for label in axis), axis
    # The next poll, the kernel's counters on both sides: rates again.
    page.evaluate("corvaneRelease()")
    page.wait_for_polls(4, 15)
    after = page.state()
    assert after["polls"] == 4
    check_page_rates(after)


def test_page_reports_a_lost_exporter(exporter, browser):
    page = Page(browser, f"http://{exporter.host}:{exporter.port}/")
    page.wait_for_polls(1, 15)
    assert exporter.stop() == 0
    wait_until(lambda: page.state()["statusFailed"], 10, interval=0.1, what="the page to notice")
    state = page.state()
    assert state["status"].startswith("cannot fetch snapshot.json"), state["status"]
    assert [c["label"] for c in state["cores"]] == host_cores()  # the last figures stay
