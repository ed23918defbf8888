"""Several threads using the package at once."""

from __future__ import annotations

import threading
import time

import corvane

THREADS = 8
SECONDS = 2.0
MAX_CALLS = 20_000  # per thread, a bound besides the clock


def test_eight_threads_sampling_for_two_seconds_get_consistent_samples() -> None:
    first = corvane.sample()
    disk_names = {disk.name for disk in first.disks}
    problems: list[str] = []
    calls = [0] * THREADS
    deadline = time.monotonic() + SECONDS

    def check(sample: corvane.Sample) -> None:
        cpu, memory = sample.cpu, sample.memory
        if cpu.core_count != first.cpu.core_count or len(cpu.cores) != cpu.core_count:
            problems.append(f"core count {cpu.core_count} with {len(cpu.cores)} rows")
        if not 0.0 <= cpu.total_usage_percent <= 100.0:
            problems.append(f"total usage {cpu.total_usage_percent}")
        if memory.total_physical_bytes != first.memory.total_physical_bytes:
            problems.append(f"total memory {memory.total_physical_bytes}")
        if memory.available_physical_bytes > memory.total_physical_bytes:
            problems.append("more memory available than there is")
        if not {disk.name for disk in sample.disks} <= disk_names | {"/"}:
            problems.append(f"disks {[disk.name for disk in sample.disks]}")

    def worker(index: int) -> None:
        try:
            while time.monotonic() < deadline and calls[index] < MAX_CALLS:
                check(corvane.sample())
                if index % 2:  # the other entry points take the same lock
                    corvane.snapshot()
                    corvane.last_error()
                calls[index] += 1
        except Exception as error:  # noqa: BLE001 - any failure is the finding
            problems.append(f"thread {index}: {error!r}")

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=SECONDS + 30)
    assert not any(thread.is_alive() for thread in threads)
    assert problems == []
    assert all(count > 0 for count in calls)
