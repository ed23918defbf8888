"""Many clients, slow clients and hostile input: every answer still comes,
no client holds the exporter, and what it holds returns to where it was."""

import asyncio
import errno
import os
import random
import resource
import select
import socket
import time

import pytest

from conftest import Exporter, metric_values, wait_until


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(l for l in f if l.startswith("VmRSS:")).split()[1])


def cycles(e):
    return metric_values(e.get("/metrics")[2].decode(), "corvane_collector_scrapes_total")[""]


@pytest.fixture
def loaded_exporter(processes):
    """An exporter, warmed up (every format and encoding made once), with its
    open files and resident memory at that point."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    e = processes(Exporter, "--min-interval", "1")
    for headers in ({}, {"Accept": "application/openmetrics-text"}, {"Accept-Encoding": "gzip"}):
        for path in ("/metrics", "/snapshot.json", "/"):
            assert e.get(path, headers=headers)[0] == 200
    e.baseline = (open_files(e.pid), resident_kib(e.pid))
    yield e
    files, rss = e.baseline
    wait_until(lambda: open_files(e.pid) <= files, 15, what=f"open files back to {files}")
    # Memory the connections took is given back once they are gone (the
    # exporter trims its heap within a sweep); allow allocator slack.
    limit = rss + max(2048, rss // 4)
    wait_until(lambda: resident_kib(e.pid) <= limit, 5, what=f"resident memory back under {limit} KiB")
    assert e.get("/healthz")[0] == 200


async def keep_alive_scraper(port, deadline, statuses, source="127.0.0.1"):
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 10)
    try:
        while time.monotonic() < deadline:
            writer.write(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
            lines = head.decode().split("\r\n")
            length = next(int(l.split(":")[1]) for l in lines if l.lower().startswith("content-length:"))
            await asyncio.wait_for(reader.readexactly(length), 10)
            statuses.append(int(lines[0].split()[1]))
    finally:
        writer.close()


def test_500_keep_alive_scrapers_for_ten_seconds(loaded_exporter):
    """From ten loopback addresses, 50 each: within the limit per source."""
    e = loaded_exporter
    before = cycles(e)
    started = time.monotonic()
    statuses = []

    async def run():
        deadline = time.monotonic() + 10
        return await asyncio.gather(*(keep_alive_scraper(e.port, deadline, statuses, f"127.0.0.{1 + i % 10}")
                                      for i in range(500)),
                                    return_exceptions=True)

    errors = [r for r in asyncio.run(run()) if isinstance(r, BaseException)]
    elapsed = time.monotonic() - started
    kinds = sorted({repr(r) for r in errors})
    assert not errors, (f"{len(errors)} of 500 clients failed: {kinds[:5]}", e.output()[-10:])
    assert len(statuses) >= 500 and set(statuses) == {200}
    taken = cycles(e) - before
    assert 1 <= taken <= elapsed / 1.0 + 2, (taken, elapsed)


def test_slow_clients_are_dropped_and_hold_no_one_up(loaded_exporter):
    e = loaded_exporter
    slow = []
    for i in range(100):  # from two other loopback addresses, within the limit per source
        s = socket.create_connection(("127.0.0.1", e.port), timeout=5, source_address=(f"127.0.0.{2 + i % 2}", 0))
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
        slow.append(s)
    try:
        open_slow, worst = set(slow), 0.0
        started = time.monotonic()
        while open_slow and time.monotonic() - started < 15:
            for s in list(open_slow):
                try:
                    s.sendall(b"a")
                except OSError:
                    open_slow.discard(s)
            readable, _, _ = select.select(list(open_slow), [], [], 0)
            for s in readable:
                try:
                    if s.recv(4096) == b"":
                        open_slow.discard(s)
                except OSError:
                    open_slow.discard(s)
            t0 = time.monotonic()
            assert e.get("/metrics", timeout=5)[0] == 200
            worst = max(worst, time.monotonic() - t0)
            time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
        dropped_after = time.monotonic() - started
        assert not open_slow, f"{len(open_slow)} slow clients still connected"
        assert dropped_after < 5 + 3  # the five-second request timeout, give or take a sweep
        assert worst < 1.0
    finally:
        for s in slow:
            s.close()


def read_until_closed(s, limit=1 << 20):
    data = b""
    while len(data) < limit:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


@pytest.mark.parametrize("request_bytes", [
    b"GET /" + b"a" * 100_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 100_000 + b"\r\n\r\n",
    b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + b"X-Many: c\r\n" * 5000 + b"\r\n",
])
def test_oversized_requests_are_refused(loaded_exporter, request_bytes):
    with socket.create_connection(("127.0.0.1", loaded_exporter.port), timeout=10) as s:
        try:
            s.sendall(request_bytes)
        except (BrokenPipeError, ConnectionResetError):
            return  # closed before it was all sent
        answer = read_until_closed(s)
    assert answer == b"" or answer.split(b" ")[1].startswith(b"4"), answer[:200]


def test_random_bytes_and_half_closed_connections(loaded_exporter):
    """All at once: each gets an error answer or is closed, by the request
    timeout at the latest, and the exporter keeps answering."""
    e = loaded_exporter
    rng = random.Random(20261222)
    pending = {}
    try:
        for i in range(200):
            s = socket.create_connection(("127.0.0.1", e.port), timeout=10)
            pending[s] = b""
            try:
                if i % 2:
                    s.sendall(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4096))))
                else:
                    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n"[: rng.randrange(1, 30)])
                s.shutdown(socket.SHUT_WR)
            except (BrokenPipeError, ConnectionResetError, OSError) as error:
                # The exporter may answer garbage and close before the rest
                # is sent or the write side shut: closed is a valid outcome.
                assert error.errno in (errno.EPIPE, errno.ECONNRESET, errno.ENOTCONN), error
        deadline = time.monotonic() + 5 + 5  # the request timeout and a margin
        while pending and time.monotonic() < deadline:
            readable, _, _ = select.select(list(pending), [], [], 0.5)
            for s in readable:
                try:
                    chunk = s.recv(65536)
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    pending[s] += chunk
                else:
                    answer = pending.pop(s)
                    s.close()
                    assert answer == b"" or answer.split(b" ")[1].startswith(b"4"), answer[:200]
        assert not pending, f"{len(pending)} connections still open"
    finally:
        for s in pending:
            s.close()
    assert e.proc.poll() is None
    assert e.get("/metrics")[0] == 200
