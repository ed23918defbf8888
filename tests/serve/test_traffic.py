"""Counters, not rates: two Prometheus servers scrape one exporter every
second while the live page polls it in Chromium and a curl loops, and a
burst of traffic goes over lo. Each server's increase() of lo's received
bytes over the window is what /proc/net/dev counted in it, within 1 %:
no scraper takes another's share."""

import json
import socket
import subprocess
import threading
import time
import urllib.parse

from conftest import Exporter, Prometheus, free_port, need, request, wait_until
from test_page import Browser, Page

BURST_BYTES = 200 * 1024 * 1024


def lo_received():
    with open("/proc/net/dev") as f:
        for line in f:
            name, _, counters = line.partition(":")
            if name.strip() == "lo":
                return int(counters.split()[0])
    raise AssertionError("no lo in /proc/net/dev")


def send_over_lo(total):
    """Sends `total` bytes to a listener of our own on 127.0.0.1."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        got = []

        def drain():
            conn, _ = server.accept()
            with conn:
                n = 0
                while chunk := conn.recv(1 << 20):
                    n += len(chunk)
                got.append(n)

        reader = threading.Thread(target=drain)
        reader.start()
        with socket.create_connection(server.getsockname(), timeout=30) as out:
            chunk = b"x" * (1 << 20)
            for _ in range(total // len(chunk)):
                out.sendall(chunk)
        reader.join(30)
        assert got == [total]


def query(prom, expr, at):
    status, _, body = request(prom.port, "/api/v1/query?" + urllib.parse.urlencode({"query": expr, "time": at}),
                              timeout=10)
    assert status == 200, body
    result = json.loads(body)["data"]["result"]
    assert len(result) == 1, result
    return result[0]


def increase_between(prom, started_at, ended_at):
    """increase() of lo's received bytes from the server's last scrape
    before `started_at` to its first after `ended_at`: a window that ends
    on scrapes, so that increase() has nothing to extrapolate."""
    series = 'corvane_network_receive_bytes_total{device="lo"}'
    scraped = [float(t) for t, _ in query(prom, f"{series}[60s]", ended_at + 3)["values"]]
    first = max(t for t in scraped if t <= started_at)
    last = min(t for t in scraped if t >= ended_at)
    window_ms = round((last - first) * 1000)
    return float(query(prom, f"increase({series}[{window_ms}ms])", last)["value"][1])


def test_two_servers_the_page_and_curl_each_see_every_byte(processes, tmp_path):
    e = processes(Exporter)
    servers = []
    for i in range(2):
        (tmp_path / f"prometheus-{i}").mkdir()
        servers.append(processes(Prometheus, tmp_path / f"prometheus-{i}", [f"127.0.0.1:{e.port}"]))
    for prom in servers:
        wait_until(lambda prom=prom: prom.scalar('up{job="corvane"}') == 1, 15, what="the exporter scraped")

    stop = threading.Event()

    def curl_loop():
        curl = need("curl")
        for _ in range(10000):  # bounded; ends with the test
            if stop.is_set():
                return
            subprocess.run([curl, "-s", "-o", "/dev/null", f"http://127.0.0.1:{e.port}/metrics"], timeout=10)
            time.sleep(0.2)

    looping = threading.Thread(target=curl_loop)
    looping.start()
    browser = Browser()
    try:
        page = Page(browser, f"http://127.0.0.1:{e.port}/")
        page.wait_for_polls(1, 15)
        time.sleep(3)  # scrapes, page and curl all running
        started_at, before = time.time(), lo_received()
        time.sleep(2)
        send_over_lo(BURST_BYTES)
        time.sleep(2)
        ended_at, after = time.time(), lo_received()
        time.sleep(3)  # both servers have scraped past the end
        assert page.polls() >= 3
    finally:
        stop.set()
        looping.join(15)
        browser.close()
    counted = after - before
    assert counted >= BURST_BYTES
    for prom in servers:
        seen = increase_between(prom, started_at, ended_at)
        assert abs(seen - counted) <= counted / 100, (seen, counted)
