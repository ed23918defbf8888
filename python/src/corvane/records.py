"""The figures of one sample, as frozen dataclasses with the field names of
the C records. Rates are per second over the time between the two latest
samples (``Sample.interval``); the first sample after loading has none worth
reading."""

from __future__ import annotations

import ctypes
import dataclasses
from dataclasses import dataclass
from typing import Any, Optional, TypeVar

from . import _layout


@dataclass(frozen=True)
class Core:
    """One logical CPU; ``Cpu.cores[i]`` is the CPU the kernel numbers i.

    Times are cumulative seconds since boot from the cpuN line of
    /proc/stat (ticks divided by the clock rate): ``user_seconds`` includes
    nice time, ``idle_seconds`` includes I/O wait, ``interrupt_seconds`` is
    hardware interrupts (irq) and ``dpc_seconds`` soft interrupts (softirq).
    ``usage_percent`` is the busy share of the ticks between the two latest
    samples, 0 to 100. ``frequency_mhz`` is cpufreq's scaling_cur_freq; 2500
    where the kernel gives none (a default, not a measurement).
    """

    user_seconds: float
    system_seconds: float
    idle_seconds: float
    interrupt_seconds: float
    dpc_seconds: float
    usage_percent: float
    frequency_mhz: int


@dataclass(frozen=True)
class Cpu:
    """The CPU record: ``core_count`` cores from /proc/stat (one more than
    the highest CPU number listed), one ``Core`` each, and
    ``total_usage_percent``, the busy share of all of them together from
    the aggregate cpu line, 0 to 100."""

    core_count: int
    cores: list[Core]
    total_usage_percent: float


@dataclass(frozen=True)
class Memory:
    """Bytes from /proc/meminfo: ``total_physical_bytes`` MemTotal,
    ``available_physical_bytes`` MemAvailable (MemFree + Cached + Buffers on
    kernels without it), ``total_commit_bytes`` CommitLimit,
    ``committed_bytes`` Committed_AS, ``pool_paged_bytes`` SReclaimable,
    ``pool_nonpaged_bytes`` SUnreclaim, ``cache_bytes`` Cached + Buffers.
    ``memory_load_percent`` is the share of MemTotal not available, 0 to 100.
    """

    total_physical_bytes: int
    available_physical_bytes: int
    total_commit_bytes: int
    committed_bytes: int
    pool_paged_bytes: int
    pool_nonpaged_bytes: int
    cache_bytes: int
    memory_load_percent: float


@dataclass(frozen=True)
class Disk:
    """One mounted file system of /proc/mounts. ``name`` is its mount point
    (at most 63 bytes, decoded as UTF-8 with replacement); ``total_bytes``
    and ``free_bytes`` (space available to unprivileged users) come from
    statvfs. The I/O figures come from /proc/diskstats and are host-wide,
    the same on every row, each I/O counted once: ``read_bytes_sec`` and
    ``write_bytes_sec`` (512-byte sectors), ``read_iops`` and ``write_iops``
    (completed requests), ``queue_length`` (requests in progress, summed
    over the devices counted)."""

    name: str
    total_bytes: int
    free_bytes: int
    read_bytes_sec: int
    write_bytes_sec: int
    read_iops: int
    write_iops: int
    queue_length: float


@dataclass(frozen=True)
class Interface:
    """One network interface of /proc/net/dev: ``name`` (decoded as UTF-8
    with replacement), the four rates, the running totals ``errors_in`` and
    ``errors_out`` since boot, and ``is_up``: True when
    /sys/class/net/NAME/operstate says up or unknown (or cannot be read),
    else False (the record's 1 or 0)."""

    name: str
    bytes_recv_sec: int
    bytes_sent_sec: int
    packets_recv_sec: int
    packets_sent_sec: int
    errors_in: int
    errors_out: int
    is_up: bool


@dataclass(frozen=True)
class System:
    """``uptime_seconds`` whole seconds of /proc/uptime; ``process_count``
    and ``thread_count`` from the walk of /proc and each /proc/PID/task;
    ``handle_count`` the allocated file handles of /proc/sys/fs/file-nr (16
    per process where that file cannot be read, a fallback);
    ``context_switches_sec`` the ctxt rate of /proc/stat; and
    ``system_calls_sec``, an estimate (twice the context-switch rate), since
    Linux counts no system calls for the whole host."""

    uptime_seconds: int
    process_count: int
    thread_count: int
    handle_count: int
    context_switches_sec: int
    system_calls_sec: int


@dataclass(frozen=True)
class Sample:
    """One sample of the host: the five records of the library, ``time``,
    the wall-clock time at its start (seconds since the epoch, as
    ``time.time()``), and ``interval``, the seconds (monotonic clock) from
    the start of the previous sample taken through this package to the
    start of this one, which its rates cover; None on the sample that
    initialised the library, whose rates cover no interval worth reading."""

    cpu: Cpu
    memory: Memory
    disks: list[Disk]
    network: list[Interface]
    system: System
    time: float = 0.0
    interval: Optional[float] = None


Record = TypeVar("Record")


def from_struct(record: type[Record], struct: ctypes.Structure) -> Record:
    """The dataclass `record` filled from the ctypes mirror of the same name's
    fields; byte strings become text (UTF-8, bad bytes replaced), and a
    field declared bool a bool."""
    values: dict[str, Any] = {}
    for field in dataclasses.fields(record):  # type: ignore[arg-type]
        value = getattr(struct, field.name)
        if isinstance(value, bytes):
            value = value.decode("utf-8", errors="replace")
        elif field.type in ("bool", bool):
            value = bool(value)
        values[field.name] = value
    return record(**values)


def cpu_from_struct(struct: _layout.CpuInfo) -> Cpu:
    count = min(int(struct.core_count), _layout.MAX_CORES)
    return Cpu(core_count=int(struct.core_count),
               cores=[from_struct(Core, struct.cores[i]) for i in range(count)],
               total_usage_percent=float(struct.total_usage_percent))
