"""Helpers for the exporter's tests: processes started on loopback, on free
ports, always stopped at the end of the test that started them."""

import http.client
import os
import pathlib
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", ROOT / "build"))
CORVANE = str(BUILD / "tools" / "corvane")
VERSION = re.search(r"project\(corvane VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
ARTEFACTS = pathlib.Path(os.environ.get("CORVANE_TEST_ARTEFACTS", BUILD / "test-artefacts"))


def host_cores():
    """The core count the library gives this host: one more than the highest
    core number below 128 among the cpuN lines of /proc/stat (offline cores
    below it keep their rows)."""
    with open("/proc/stat") as stat:
        ids = [int(m.group(1)) for line in stat if (m := re.match(r"cpu(\d+) ", line))]
    return max(i for i in ids if i < 128) + 1


def wait_until(check, timeout, interval=0.2, what="condition"):
    """Calls check() until it returns a true value or `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = check()
        except (OSError, http.client.HTTPException, ValueError, KeyError) as e:
            last = e
        if last and not isinstance(last, Exception):
            return last
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}; last: {last!r}")
        time.sleep(interval)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, path="/", method="GET", headers=None, timeout=10, tls_context=None, host="127.0.0.1"):
    """One request on a fresh connection: (status, headers as a dict, body)."""
    if tls_context is not None:
        conn = http.client.HTTPSConnection(host, port, timeout=timeout, context=tls_context)
    else:
        conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def metric_values(text, name):
    """{labels text: value} of every sample of `name` in an exposition."""
    out = {}
    for line in text.splitlines():
        m = re.match(rf"^{re.escape(name)}(\{{[^}}]*\}})? (\S+)$", line)
        if m:
            out[m.group(1) or ""] = float(m.group(2))
    return out


class Process:
    """A child process whose standard error is read by a thread into `lines`."""

    def __init__(self, argv, separate_stdout=False):
        self.argv = argv
        self.lines = []
        self._cond = threading.Condition()
        # With separate_stdout, standard output goes to a file of its own.
        self._stdout = tempfile.TemporaryFile() if separate_stdout else None
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                     stdout=self._stdout or subprocess.PIPE,
                                     stderr=subprocess.PIPE if separate_stdout else subprocess.STDOUT)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def stdout(self):
        self._stdout.seek(0)
        return self._stdout.read()

    def _read(self):
        for raw in (self.proc.stderr or self.proc.stdout):
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for_line(self, pattern, timeout=10):
        """The first match of `pattern` in the output, waiting up to `timeout` s."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        with self._cond:
            while True:
                for line in self.lines:
                    m = rx.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"{self.argv[0]}: no line matching {pattern!r}; output: {self.lines}")
                self._cond.wait(min(left, 0.2))

    def output(self):
        with self._cond:
            return list(self.lines)

    def stop(self, sig=signal.SIGTERM, timeout=5):
        """Sends `sig`, waits up to `timeout` s (then kills); returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._reader.join(5)
        return self.proc.returncode


class Exporter(Process):
    def __init__(self, *args, listen="127.0.0.1:0"):
        super().__init__([CORVANE, "serve", "--listen", listen, *args], separate_stdout=True)
        m = self.wait_for_line(r"listening on (https?)://(\[[^\]]+\]|[^:/]+):(\d+)/")
        self.scheme, self.host, self.port = m.group(1), m.group(2).strip("[]"), int(m.group(3))
        self.pid = self.proc.pid

    def get(self, path="/metrics", **kw):
        return request(self.port, path, host=self.host, **kw)


@pytest.fixture
def processes():
    """Starts processes for one test and stops every one of them afterwards."""
    started = []

    def start(kind, *args, **kw):
        p = kind(*args, **kw)
        started.append(p)
        return p

    yield start
    # Every exporter must also end cleanly (a sanitizer build exits non-zero
    # on a leak or a fault at shutdown).
    failed = []
    for p in reversed(started):
        status = p.stop()
        if isinstance(p, Exporter) and status != 0:
            failed.append((p.argv, status, p.output()[-20:]))
    assert not failed, failed


@pytest.fixture
def exporter(processes):
    """A running exporter on 127.0.0.1, on a port of its own choosing."""
    return processes(Exporter)


def need(program):
    path = shutil.which(program)
    if path is None:
        pytest.fail(f"{program} is not installed (scripts/install-deps installs it)")
    return path


class Prometheus(Process):
    """A Prometheus server with its own data folder, scraping `targets` every second,
    or running the whole configuration `config` (a YAML text) when one is given."""

    def __init__(self, workdir, targets=(), job="corvane", extra_jobs=None, config=None):
        self.port = free_port()
        config_file = workdir / "prometheus.yml"
        if config is None:
            jobs = [(job, targets)] + list((extra_jobs or {}).items())
            config = "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
            for name, tgts in jobs:
                config += f"  - job_name: {name}\n    static_configs:\n      - targets: [{', '.join(repr(t) for t in tgts)}]\n"
        config_file.write_text(config)
        super().__init__([need("prometheus"), f"--config.file={config_file}",
                          f"--storage.tsdb.path={workdir / 'data'}",
                          f"--web.listen-address=127.0.0.1:{self.port}",
                          "--log.level=warn"])
        wait_until(lambda: request(self.port, "/-/ready", timeout=2)[0] == 200, 30, what="Prometheus ready")

    def query(self, expr):
        """The vector result of an instant query: [(labels, value), ...]."""
        import json
        import urllib.parse
        status, _, body = request(self.port, "/api/v1/query?" + urllib.parse.urlencode({"query": expr}), timeout=5)
        assert status == 200, body
        data = json.loads(body)["data"]["result"]
        return [(r["metric"], float(r["value"][1])) for r in data]

    def scalar(self, expr):
        result = self.query(expr)
        return result[0][1] if result else None
