"""sample(interval=...) as psutil's cpu_percent(interval=...), and the time
and interval a sample carries."""

from __future__ import annotations

import socket
import time
from typing import Optional

import psutil
import pytest

import corvane

CHUNK = 64 << 10
CHUNKS = 64  # 4 MiB over loopback, each chunk read back before the next
CLOCK_SLACK = 0.01  # the library's wall-clock interval against the package's monotonic one


def send_over_loopback() -> int:
    """Sends CHUNKS * CHUNK bytes through a TCP connection on 127.0.0.1 and
    reads them back; returns the payload, a floor of what lo received."""
    with socket.create_server(("127.0.0.1", 0)) as server:
        server.settimeout(10)
        with socket.create_connection(server.getsockname(), timeout=10) as client:
            peer, _ = server.accept()
            with peer:
                peer.settimeout(10)
                data = b"x" * CHUNK
                for _ in range(CHUNKS):
                    client.sendall(data)
                    received = 0
                    while received < CHUNK:
                        part = peer.recv(CHUNK - received)
                        assert part, "loopback connection closed early"
                        received += len(part)
    return CHUNKS * CHUNK


def lo_received() -> int:
    return psutil.net_io_counters(pernic=True)["lo"].bytes_recv


def lo_rate(sample: corvane.Sample) -> int:
    return next(row.bytes_recv_sec for row in sample.network if row.name == "lo")


@pytest.mark.parametrize("interval", [None, 0, 0.0, 0.05, 0.2])
def test_the_rates_cover_the_interval_the_sample_reports(
        interval: Optional[float], monkeypatch: pytest.MonkeyPatch) -> None:
    """Traffic made within the interval shows in rate * interval, which is
    at most what lo received from before the call to after it."""
    sent = []
    if interval:  # blocking: the traffic happens while the call sleeps
        corvane.sample()
        real_sleep = time.sleep

        def sleep_and_send(seconds: float) -> None:
            sent.append(send_over_loopback())
            real_sleep(seconds)
        monkeypatch.setattr(time, "sleep", sleep_and_send)
        received_before = lo_received()
    else:  # non-blocking: the traffic happens since the previous sample
        received_before = lo_received()
        corvane.sample()
        sent.append(send_over_loopback())
    wall_before = time.time()
    sample = corvane.sample(interval=interval)
    wall_after = time.time()
    received = lo_received() - received_before

    assert len(sent) == 1
    assert wall_before <= sample.time <= wall_after
    assert sample.interval is not None and sample.interval >= (interval or 0)
    covered = lo_rate(sample) * sample.interval
    assert covered >= sent[0] * (1 - CLOCK_SLACK)
    assert covered <= received * (1 + CLOCK_SLACK)


@pytest.mark.parametrize("interval, covers", [(None, None), (0, None), (0.05, 0.05)])
def test_the_sample_that_initialises_the_library(interval: Optional[float],
                                                  covers: Optional[float]) -> None:
    """After cleanup the non-blocking sample's rates cover no interval; the
    blocking one's cover its interval."""
    corvane.cleanup()
    first = corvane.sample(interval=interval)
    if covers is None:
        assert first.interval is None
    else:
        assert first.interval is not None and first.interval >= covers
    assert corvane.sample().interval is not None


@pytest.mark.parametrize("sample_in_between", [corvane.collect, corvane.snapshot, corvane.sample])
def test_every_entry_point_that_samples_starts_the_next_interval(sample_in_between) -> None:
    corvane.sample()
    time.sleep(0.2)  # what the next interval must not cover
    before = time.monotonic()
    sample_in_between()
    later = corvane.sample()
    assert later.interval is not None and later.interval <= time.monotonic() - before


@pytest.mark.parametrize("interval", [-1, -0.5])
def test_a_negative_interval_is_refused_as_psutil_refuses_it(interval: float) -> None:
    with pytest.raises(ValueError) as psutil_refusal:
        psutil.cpu_percent(interval=interval)
    with pytest.raises(ValueError) as refusal:
        corvane.sample(interval=interval)
    assert str(refusal.value) == str(psutil_refusal.value)
