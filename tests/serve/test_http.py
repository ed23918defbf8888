"""The exporter's HTTP answers: formats, compression, methods, paths, and
how it starts and stops."""

import gzip
import json
import signal
import re
import subprocess
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import CORVANE, VERSION, Exporter, host_cores, metric_values, need


def test_metrics_pass_promtool_and_the_client_parser(exporter):
    status, headers, body = exporter.get("/metrics")
    assert status == 200
    assert headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    check = subprocess.run([need("promtool"), "check", "metrics"], input=body,
                           capture_output=True, timeout=30)
    # node_exporter's meminfo names are what promtool's lint calls camelCase.
    problems = [line for line in (check.stdout + check.stderr).decode().splitlines()
                if not re.match(r"^corvane_memory_\w+ metric names should be written in 'snake_case'", line)]
    assert check.returncode in (0, 3) and not problems, problems
    names = {f.name for f in text_string_to_metric_families(body.decode())}
    assert {"corvane_build_info", "corvane_scrapes", "corvane_collector_scrapes", "corvane_memory_MemTotal_bytes",
            "corvane_cpu_seconds", "corvane_scrape_collector_success", "process_cpu_seconds"} <= names


def test_self_metrics(exporter):
    first = exporter.get("/metrics")[2].decode()
    second = exporter.get("/metrics")[2].decode()
    assert metric_values(first, "corvane_build_info") == {f'{{version="{VERSION}"}}': 1.0}
    assert metric_values(second, "corvane_scrapes_total")[""] == metric_values(first, "corvane_scrapes_total")[""] + 1
    durations = metric_values(first, "corvane_scrape_collector_duration_seconds")
    assert durations and all(0 <= d < 10 for d in durations.values())
    assert metric_values(first, "process_max_fds")[""] > 0


def test_collect_and_exclude_choose_collectors(exporter):
    """node_exporter's collect[] and exclude[]; a name that is not an enabled
    collector is a 400 saying which."""
    status, _, body = exporter.get("/metrics?collect[]=loadavg&collect[]=meminfo&exclude[]=meminfo")
    assert status == 200
    success = metric_values(body.decode(), "corvane_scrape_collector_success")
    assert success == {'{collector="loadavg"}': 1.0}
    assert b"\ncorvane_load1 " in body and b"corvane_memory_MemTotal_bytes" not in body
    status, _, body = exporter.get("/metrics?exclude[]=loadavg")
    assert status == 200 and b"corvane_load1" not in body and b"corvane_cpu_seconds_total" in body
    for query, message in (("collect[]=nosuch", b"unknown collector: nosuch\n"),
                           ("exclude[]=", b"unknown collector: \n"),
                           ("collect[]=processes", b"collector not enabled: processes\n")):
        status, _, body = exporter.get(f"/metrics?{query}")
        assert (status, body) == (400, message), query


@pytest.mark.parametrize("accept,openmetrics", [
    ("application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5,*/*;q=0.1", True),
    ("application/openmetrics-text; version=0.0.1", True),
    ("APPLICATION/OpenMetrics-Text", True),
    ("application/openmetrics-text;q=0, text/plain", False),
    # qualities decide, then the order of the list
    ("application/openmetrics-text;q=0.5, text/plain;q=0.9", False),
    ("text/plain;q=0.5, application/openmetrics-text;q=0.6", True),
    ("text/plain, application/openmetrics-text", False),
    ("application/openmetrics-text, text/plain", True),
    ("application/openmetrics-text;version=1.0.0;q=0.5,application/openmetrics-text;version=0.0.1;q=0.4,"
     "text/plain;version=0.0.4;q=0.3,*/*;q=0.2", True),
    ("text/*;q=0.9, application/*;q=0.8", False),
    ("application/*;q=0.9, text/plain;q=0.8", True),
    ("*/*", False),
    ("application/openmetrics-text;q=bogus, text/plain;q=0.1", False),
    ("text/plain;version=0.0.4", False),
    (None, False),
])
def test_format_follows_accept(exporter, accept, openmetrics):
    status, headers, body = exporter.get("/metrics", headers={"Accept": accept} if accept else {})
    assert status == 200
    if openmetrics:
        assert headers["content-type"] == "application/openmetrics-text; version=1.0.0; charset=utf-8"
        assert body.endswith(b"\n# EOF\n") and body.count(b"# EOF") == 1
    else:
        assert headers["content-type"].startswith("text/plain; version=0.0.4")
        assert b"# EOF" not in body


@pytest.mark.parametrize("path,accept", [
    ("/metrics", None),
    ("/metrics", "application/openmetrics-text"),
    ("/snapshot.json", None),
])
def test_gzip_when_accepted(exporter, path, accept):
    extra = {"Accept": accept} if accept else {}
    status, headers, packed = exporter.get(path, headers={"Accept-Encoding": "deflate, gzip;q=0.8", **extra})
    assert status == 200 and headers["content-encoding"] == "gzip"
    text = gzip.decompress(packed).decode()  # checks the CRC and the length too
    plain = exporter.get(path, headers=extra)[2].decode()
    assert "content-encoding" not in exporter.get(path, headers={"Accept-Encoding": "gzip;q=0", **extra})[1]
    if path == "/snapshot.json":
        assert json.loads(text).keys() == json.loads(plain).keys()
    else:
        # Same families in the same order; only the scrape counter moved on.
        strip = lambda t: [l for l in t.splitlines() if not l.startswith("corvane_scrapes_total")]
        assert [l.split(" ")[0] for l in strip(text)] == [l.split(" ")[0] for l in strip(plain)]


def test_snapshot_matches_the_host(exporter):
    status, headers, body = exporter.get("/snapshot.json")
    assert status == 200 and headers["content-type"] == "application/json"
    doc = json.loads(body)
    assert doc["cpu"]["core_count"] == host_cores()
    with open("/proc/meminfo") as f:
        total_kib = int(next(l for l in f if l.startswith("MemTotal:")).split()[1])
    assert doc["memory"]["total_physical_bytes"] == total_kib * 1024


@pytest.mark.parametrize("method,path,status", [
    ("HEAD", "/metrics", 200),
    ("HEAD", "/", 200),
    ("POST", "/metrics", 405),
    ("PUT", "/", 405),
    ("DELETE", "/healthz", 405),
    ("GET", "/nope", 404),
    ("GET", "/metrics/", 404),
    ("GET", "/healthz", 200),
    ("GET", "/", 200),
])
def test_methods_and_paths(exporter, method, path, status):
    got, headers, body = exporter.get(path, method=method)
    assert got == status
    if method == "HEAD":
        assert body == b"" and int(headers["content-length"]) > 0
    if status == 405:
        assert headers["allow"] == "GET, HEAD"
    if path == "/healthz" and method == "GET":
        assert body == b"ok"


def test_page_is_self_contained(exporter):
    status, headers, body = exporter.get("/")
    page = body.decode()
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8"
    for link in ('href="metrics"', 'href="snapshot.json"', 'href="healthz"'):
        assert link in page
    assert "http://" not in page.replace("http://www.w3.org/2000/svg", "") and "https://" not in page


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stops_on_signal_within_a_second(processes, sig):
    e = processes(Exporter)
    e.get("/metrics")
    started = time.monotonic()
    assert e.stop(sig, timeout=5) == 0
    assert time.monotonic() - started < 1.0
    lines = e.output()
    assert e.stdout() == b""
    assert len(lines) == 2, lines
    assert f"corvane {VERSION} listening on http://127.0.0.1:" in lines[0]
    assert re.fullmatch(rf"{LOG_PREFIX}info: stopped on {sig.name}", lines[1]), lines[1]
    # Every line: the time in UTC to the millisecond, the program, the level.
    assert all(re.match(LOG_PREFIX + "(info|warning|error): ", line) for line in lines), lines


LOG_PREFIX = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z corvane-exporter "


def test_a_clients_fault_is_logged_with_its_address(processes):
    e = processes(Exporter)
    assert e.get("/metrics?x=%zz")[0] == 400  # a bad %-escape
    wait = time.monotonic() + 5
    while time.monotonic() < wait and not any("client 127.0.0.1" in line for line in e.output()):
        time.sleep(0.1)
    faults = [line for line in e.output() if "client 127.0.0.1" in line]
    assert faults and re.match(LOG_PREFIX + "warning: client 127.0.0.1: ", faults[0]), e.output()


@pytest.mark.parametrize("args,message", [
    (["--bogus"], "unknown option '--bogus'"),
    (["--listen"], "option '--listen' needs a value"),
    (["--listen", "localhost"], "--listen takes HOST:PORT"),
    (["--listen", "127.0.0.1:70000"], "'70000' is not a port number"),
    (["--min-interval", "-1"], "--min-interval: '-1'"),
    (["--min-interval", "soon"], "--min-interval: 'soon'"),
    (["extra"], "unexpected argument 'extra'"),
])
def test_usage_errors(args, message):
    r = subprocess.run([CORVANE, "serve", *args], capture_output=True, text=True, timeout=10,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 2 and r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and message in lines[0] and "--help" in lines[0], r.stderr


def test_help_names_every_option_and_the_default_port():
    r = subprocess.run([CORVANE, "serve", "--help"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0
    for word in ("--listen", "--min-interval", "--web-config", "127.0.0.1:9842"):
        assert word in r.stdout


def test_port_in_use_stops_start_up(exporter):
    r = subprocess.run([CORVANE, "serve", "--listen", f"127.0.0.1:{exporter.port}"],
                       capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
    assert r.returncode == 1 and f"127.0.0.1:{exporter.port}" in r.stderr


def test_listens_on_ipv6_loopback(processes):
    e = processes(Exporter, listen="[::1]:0")
    assert e.host == "::1"
    assert e.get("/healthz")[0] == 200


def test_listen_is_repeatable(processes):
    from conftest import Process, free_port, request, wait_until
    ports = [free_port(), free_port()]
    e = processes(Process, [CORVANE, "serve", "--listen", f"127.0.0.1:{ports[0]}", "--listen", f"[::1]:{ports[1]}"])
    wait_until(lambda: request(ports[0], "/healthz", timeout=2)[0] == 200, 15, what="the IPv4 address")
    wait_until(lambda: request(ports[1], "/healthz", timeout=2, host="::1")[0] == 200, 15, what="the IPv6 address")
    listening = [line for line in e.output() if "listening on" in line]
    assert [f"127.0.0.1:{ports[0]}/" in listening[0], f"[::1]:{ports[1]}/" in listening[1]] == [True, True], listening
