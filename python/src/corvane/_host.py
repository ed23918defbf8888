"""Host: the figures of libcorvane-ext as the kernel keeps them, family by
family, and helpers with psutil's names, arguments and fields."""

from __future__ import annotations

import ctypes
import dataclasses
import enum
import errno
import functools
import math
import os
import resource
import threading
import time
import warnings
from collections import namedtuple
from collections.abc import Iterable, Mapping
from types import MappingProxyType
from typing import Any, Optional, Union

from . import _ext_layout, _ext_library
from ._errors import CorvaneError

PathLike = Union[str, "os.PathLike[str]"]


class Status(enum.IntEnum):
    """What happened to a family in a sample (corvane_ext_status)."""

    NOT_ASKED = 0
    READ = 1
    UNREADABLE = 2
    UNSUPPORTED = 3


@dataclasses.dataclass(frozen=True)
class FamilyStatus:
    """A family's ``status`` in a sample and, unless it was read, ``error``:
    why not (the file and the system's reason)."""

    status: Status
    error: str


class UnavailableError(CorvaneError, OSError):
    """A figure the host could not give: its family was unreadable or is not
    supported by this kernel. An OSError, as os.getloadavg() raises."""


# psutil's named tuples, with its type names and fields (psutil/_common.py
# and, for sdiskio on Linux, psutil/_pslinux.py).
sswap = namedtuple("sswap", ["total", "used", "free", "percent", "sin", "sout"])
sdiskusage = namedtuple("sdiskusage", ["total", "used", "free", "percent"])
snetio = namedtuple("snetio", ["bytes_sent", "bytes_recv", "packets_sent", "packets_recv",
                               "errin", "errout", "dropin", "dropout"])
sdiskio = namedtuple("sdiskio", ["read_count", "write_count", "read_bytes", "write_bytes",
                                 "read_time", "write_time", "read_merged_count",
                                 "write_merged_count", "busy_time"])
_CPU_MODES = ("user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest",
              "guest_nice")


@functools.lru_cache(maxsize=None)
def _scputimes(fields: tuple[str, ...]) -> type:
    """psutil's scputimes for the modes this kernel writes: as psutil, the
    first seven and steal, guest and guest_nice where present."""
    return namedtuple("scputimes", fields)


class _Unwrapper:
    """Keeps counters growing across wraps and resets, as psutil's nowrap:
    where one goes back, what it had reached is added to it from then on.
    A name no longer listed is forgotten."""

    def __init__(self) -> None:
        self._last: dict[str, tuple[int, ...]] = {}
        self._added: dict[str, list[int]] = {}

    def adjust(self, counters: dict[str, tuple[int, ...]]) -> dict[str, tuple[int, ...]]:
        adjusted = {}
        for name, values in counters.items():
            last = self._last.get(name, values)
            added = self._added.setdefault(name, [0] * len(values))
            for i, (old, new) in enumerate(zip(last, values)):
                if new < old:
                    added[i] += old
            self._last[name] = tuple(values)
            adjusted[name] = tuple(value + extra for value, extra in zip(values, added))
        for name in set(self._last) - set(counters):
            del self._last[name], self._added[name]
        return adjusted


def _usage_percent(used: int, total: int) -> float:
    """As psutil's usage_percent(used, total, round_=1)."""
    return round(used / total * 100, 1) if total else 0.0


def _make_sample_type() -> type:
    families = [(family.name, Optional[family.python_type], dataclasses.field(default=None))
                for family in _ext_layout.FAMILIES]
    doc = ("One sample of a Host: ``time``, the wall-clock time at its start (as "
           "``time.time()``); ``status``, each asked family's FamilyStatus by name; "
           "and the figures of each family, None unless it was asked and read: "
           + ", ".join(f"``{family.name}``" for family in _ext_layout.FAMILIES) + ".")
    sample = dataclasses.make_dataclass(
        "HostSample", [("time", float), ("status", Mapping[str, FamilyStatus]), *families],
        frozen=True, namespace={"__doc__": doc})
    sample.__module__ = "corvane"
    return sample


HostSample = _make_sample_type()


class _Handle:
    """One corvane_ext handle, for one set of families."""

    def __init__(self, library: ctypes.CDLL, root: Optional[bytes],
                 families: tuple[_ext_layout.Family, ...], root_text: str, mounts: int = 0,
                 network_fs_timeout_ms: int = 0, cpu: int = 0, kept_descriptors: int = 0) -> None:
        self.library = library
        self.families = families
        options = _ext_layout.Options(size=ctypes.sizeof(_ext_layout.Options), root=root,
                                      families=sum(family.mask for family in families),
                                      mounts=mounts, network_fs_timeout_ms=network_fs_timeout_ms,
                                      cpu=cpu, kept_descriptors=kept_descriptors)
        pointer = ctypes.c_void_p()
        result = library.corvane_ext_open(ctypes.byref(options), ctypes.byref(pointer))
        if result != 0 or not pointer.value:
            code = -result if result < 0 else errno.EINVAL
            if code == errno.E2BIG:
                raise CorvaneError("this libcorvane-ext has no options for file systems"
                                   + (" or cpu frequency" if cpu else "")
                                   + (" or kept descriptors (kept_descriptors=0 asks for none)"
                                      if kept_descriptors else ""))
            raise CorvaneError(f"cannot open a handle on {root_text}: {os.strerror(code)}")
        self.pointer: Optional[int] = pointer.value

    def sample(self) -> Any:
        library, handle = self.library, self.pointer
        wall = time.time()
        if library.corvane_ext_sample(handle) != 0:
            raise CorvaneError(self._error_text())
        statuses: dict[str, FamilyStatus] = {}
        records: dict[str, Any] = {}
        for family in self.families:
            status = Status(library.corvane_ext_family_status(handle, family.number))
            text = library.corvane_ext_family_error(handle, family.number) or b""
            statuses[family.name] = FamilyStatus(status, text.decode("utf-8", "replace"))
            if status == Status.READ:
                records[family.name] = family.read(library, handle)
                if records[family.name] is None:
                    raise CorvaneError(self._error_text())
        return HostSample(time=wall, status=MappingProxyType(statuses), **records)

    def _error_text(self) -> str:
        text = self.library.corvane_ext_error(self.pointer)
        return text.decode("utf-8", "replace") if text else "corvane_ext_sample failed"

    def close(self) -> None:
        if self.pointer is not None:
            self.library.corvane_ext_close(self.pointer)
            self.pointer = None


def _default_kept_descriptors() -> int:
    """A handle's share of the process's descriptors: the soft limit / 16,
    at most 256."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return 256
    return max(0, min(256, soft // 16))


class Host:
    """The host's figures through libcorvane-ext, read from the kernel files
    under `root` (its proc/ and sys/; None: the running system's), family by
    family. Cumulative figures are as the kernel keeps them, no rates.

    The file systems it lists are the default selection (as node_exporter's
    defaults: no pseudo or container-overlay file systems), or every mount
    with `every_mount`; network file systems are measured only with
    `measure_network_fs`, and a sample waits at most `network_fs_timeout`
    seconds for them (None: the library's default, one second; a mount
    that does not answer is marked so). Each core's frequency is read only
    with `cpu_frequency` (cpufreq, else "cpu MHz" of /proc/cpuinfo).

    Each of its handles (one per set of families: `sample()`, and each
    helper, has its own) keeps up to `kept_descriptors` descriptors of
    procfs and sysfs files open between samples and reads them again,
    which spares their opening (block devices and interfaces cost about a
    third of what they cost without). None: RLIMIT_NOFILE's soft limit /
    16, at most 256, so that a few handles leave most of the process's
    descriptors to it; 0: none kept.

    One Host may be shared between threads: its calls take its lock. Close
    it (or use it as a context manager) to free its handles at once."""

    def __init__(self, root: Optional[PathLike] = None, *, every_mount: bool = False,
                 measure_network_fs: bool = False,
                 network_fs_timeout: Optional[float] = None, cpu_frequency: bool = False,
                 kept_descriptors: Optional[int] = None) -> None:
        if network_fs_timeout is not None and not network_fs_timeout > 0:
            raise ValueError(f"network_fs_timeout is not positive (got {network_fs_timeout!r})")
        if kept_descriptors is not None and (not isinstance(kept_descriptors, int) or kept_descriptors < 0):
            raise ValueError(f"kept_descriptors is not a count (got {kept_descriptors!r})")
        self._kept = _default_kept_descriptors() if kept_descriptors is None else kept_descriptors
        self._library, self._offered = _ext_library.loaded()
        self._root = None if root is None else os.fspath(root)
        self._mounts = ((_ext_layout.MOUNTS_EVERY if every_mount else 0)
                        | (_ext_layout.MOUNTS_MEASURE_NETWORK if measure_network_fs else 0))
        # 0 leaves the library's default, and is all a library without the
        # file-system family accepts.
        self._timeout_ms = (0 if network_fs_timeout is None
                            else max(1, round(network_fs_timeout * 1000)))
        # Each core's clock costs more than the rest of the cpu family on a
        # host without cpufreq (the kernel formats all of /proc/cpuinfo).
        self._cpu = _ext_layout.CPU_READ_FREQUENCY if cpu_frequency else 0
        self._lock = threading.Lock()
        self._handles: dict[tuple[frozenset[str], int], _Handle] = {}
        self._closed = False
        self._unwrapped: dict[str, _Unwrapper] = {}

    @property
    def root(self) -> Optional[str]:
        return self._root

    @property
    def families(self) -> frozenset[str]:
        """The families this Host can sample: those both the loaded library
        and this package know."""
        return self._offered

    def sample(self, families: Optional[Iterable[str]] = None) -> Any:
        """Reads the chosen families (by name; all of `families` when None)
        once and returns a HostSample. A family that could not be read has
        no record and says why in ``status``."""
        chosen = self._offered if families is None else self._chosen(families)
        return self._sample(chosen, self._mounts)

    def _sample(self, chosen: frozenset[str], mounts: int) -> Any:
        with self._lock:
            if self._closed:
                raise CorvaneError("this Host is closed")
            handle = self._handles.get((chosen, mounts))
            if handle is None:
                root = None if self._root is None else os.fsencode(self._root)
                ordered = tuple(f for f in _ext_layout.FAMILIES if f.name in chosen)
                handle = _Handle(self._library, root, ordered, self._root or "/", mounts,
                                 self._timeout_ms, self._cpu, self._kept)
                self._handles[(chosen, mounts)] = handle
            return handle.sample()

    def _chosen(self, families: Iterable[str]) -> frozenset[str]:
        if isinstance(families, str):
            families = [families]
        chosen = frozenset(families)
        unknown = chosen - set(_ext_layout.BY_NAME)
        if unknown:
            raise ValueError(f"no such family: {', '.join(sorted(unknown))} "
                             f"(families: {', '.join(f.name for f in _ext_layout.FAMILIES)})")
        missing = chosen - self._offered
        if missing:
            raise CorvaneError(f"{_ext_library.ext_library_path()} has no family "
                               f"{', '.join(sorted(missing))}")
        return chosen

    def _record(self, family: str, mounts: Optional[int] = None) -> Any:
        self._chosen([family])
        sample = self._sample(frozenset([family]), self._mounts if mounts is None else mounts)
        status = sample.status[family]
        if status.status != Status.READ:
            raise UnavailableError(status.error or f"{family}: {status.status.name.lower()}")
        return getattr(sample, family)

    # psutil's helpers ------------------------------------------------------

    def load_average(self) -> tuple[float, float, float]:
        """The 1, 5 and 15 minute load averages, as os.getloadavg() (and
        psutil.getloadavg()) return them; UnavailableError, an OSError, when
        the host gives none."""
        load = self._record("load")
        return (load.load1, load.load5, load.load15)

    getloadavg = load_average

    def cpu_times(self, percpu: bool = False) -> Any:
        """As psutil.cpu_times(percpu): an scputimes of seconds in each mode
        since boot for all cores together, or a list of one per core in the
        order of /proc/stat. Its fields are the modes this kernel writes."""
        cpu = self._record("cpu")
        modes = tuple(mode for mode in _CPU_MODES if getattr(cpu.total, mode) is not None)
        if not modes:
            raise UnavailableError("cpu: no mode times in /proc/stat")
        shape = _scputimes(modes)
        rows = cpu.cores if percpu else [cpu.total]
        times = [shape(*(getattr(row, mode) or 0.0 for mode in modes)) for row in rows]
        return times if percpu else times[0]

    def swap_memory(self) -> Any:
        """As psutil.swap_memory(): an sswap of total, used and free bytes
        of swap, percent used, and the bytes swapped in (sin) and out (sout)
        since boot. Where /proc/vmstat has no swap counters sin and sout
        are 0, with a RuntimeWarning, as psutil does."""
        memory = self._record("memory")
        total, free = memory.meminfo.swap_total, memory.meminfo.swap_free
        if total is None or free is None:
            raise UnavailableError("memory: no SwapTotal or SwapFree in /proc/meminfo")
        pages_in, pages_out = memory.vmstat.pswpin, memory.vmstat.pswpout
        if pages_in is None or pages_out is None:
            warnings.warn("'sin' and 'sout' swap memory stats couldn't be determined and "
                          "were set to 0", RuntimeWarning, stacklevel=2)
            pages_in = pages_out = 0
        page = os.sysconf("SC_PAGE_SIZE")
        used = total - free
        return sswap(total, used, free, _usage_percent(used, total), pages_in * page,
                     pages_out * page)

    def disk_usage(self, path: PathLike) -> Any:
        """As psutil.disk_usage(path): an sdiskusage of the total, used and
        free bytes (free to unprivileged users) of the file system that
        holds `path` (below the Host's root), and percent used. Its file
        system is found among every mount by device number, network ones
        measured too; FileNotFoundError where `path` does not exist."""
        device = os.stat(self._inside(path)).st_dev
        mounts = self._record("filesystems", _ext_layout.MOUNTS_EVERY
                              | _ext_layout.MOUNTS_MEASURE_NETWORK)
        for mount in mounts:
            if (mount.major, mount.minor) == (os.major(device), os.minor(device)) \
                    and mount.size_bytes is not None:
                used = mount.size_bytes - mount.free_bytes
                return sdiskusage(mount.size_bytes, used, mount.available_bytes,
                                  _usage_percent(used, used + mount.available_bytes))
        raise UnavailableError(f"filesystems: no measured mount holds {os.fspath(path)}")

    def _inside(self, path: PathLike) -> str:
        if self._root is None:
            return os.fspath(path)
        return os.path.join(self._root, os.fspath(path).lstrip("/"))

    def net_io_counters(self, pernic: bool = False, nowrap: bool = True) -> Any:
        """As psutil.net_io_counters(pernic, nowrap): an snetio of bytes,
        packets, errors and drops sent and received since boot by all
        interfaces together, or a dict of one per interface. With `nowrap`,
        a counter that went back (a wrap or a reset) is added to, so that
        the figures only grow, as psutil does."""
        counters = {row.name: snetio(row.tx_bytes, row.rx_bytes, row.tx_packets,
                                     row.rx_packets, row.rx_errors, row.tx_errors,
                                     row.rx_dropped, row.tx_dropped)
                    for row in self._record("net") if row.rx_bytes is not None}
        return self._shaped("net", snetio, counters, pernic, nowrap)

    def disk_io_counters(self, perdisk: bool = False, nowrap: bool = True) -> Any:
        """As psutil.disk_io_counters(perdisk, nowrap): an sdiskio of the I/O
        counters of /proc/diskstats summed over the whole disks (partitions
        left out, as psutil does), or a dict of one per device (partitions
        too). `nowrap` as in net_io_counters()."""
        devices = [row for row in self._record("disks") if row.reads_completed is not None]
        counters = {row.name: sdiskio(row.reads_completed, row.writes_completed, row.read_bytes,
                                      row.written_bytes, row.read_time_ms, row.write_time_ms,
                                      row.reads_merged, row.writes_merged, row.io_time_ms)
                    for row in devices if perdisk or row.is_partition is False}
        return self._shaped("disks", sdiskio, counters, perdisk, nowrap)

    def _shaped(self, what: str, shape: type, counters: dict[str, Any], each: bool,
                nowrap: bool) -> Any:
        if nowrap:
            with self._lock:
                counters = self._unwrapped.setdefault(what, _Unwrapper()).adjust(counters)
        if not counters:
            return {} if each else None
        if each:
            return {name: shape(*values) for name, values in counters.items()}
        return shape(*(sum(column) for column in zip(*counters.values())))

    # what the container may use -------------------------------------------

    def effective_cpus(self) -> float:
        """The CPUs the caller's cgroup leaves it, as a float: the lowest of
        the online CPUs, its cpuset's CPUs and its CPU quota / period (0.5
        for a quota of 50000 per 100000); under LXCFS, the CPUs it shows.
        Outside any cgroup, or in one without limits, the online CPUs; where
        no cgroup file system is mounted, the CPUs of /proc/stat."""
        group = self._cgroup()
        if group is not None and group.effective_cpus is not None:
            return group.effective_cpus
        return float(len(self._record("cpu").cores))

    def effective_cpu_count(self) -> int:
        """How many CPUs to plan for, as an int for pools and worker counts:
        effective_cpus() rounded up (a quota of 1.5 CPUs gives 2, 0.5 gives
        1), as the JVM's availableProcessors() and .NET's ProcessorCount
        round a quota, and on the running system (no root) no more than the
        CPUs this process may run on (os.sched_getaffinity), so that
        outside a container it is what os.process_cpu_count() gives."""
        count = max(1, math.ceil(self.effective_cpus()))
        if self._root is None:
            count = min(count, len(os.sched_getaffinity(0)))
        return count

    def effective_memory_limit(self) -> int:
        """The bytes of memory the caller's cgroup leaves it: the lower of
        MemTotal and its memory limit, the lowest over its visible
        ancestors; under LXCFS, the MemTotal it shows. Outside any cgroup,
        in one without a limit, or where no cgroup file system is mounted,
        MemTotal (psutil.virtual_memory().total)."""
        group = self._cgroup()
        if group is not None and group.effective_memory_bytes is not None:
            return group.effective_memory_bytes
        total = self._record("memory").meminfo.total
        if total is None:
            raise UnavailableError("memory: no MemTotal in /proc/meminfo")
        return total

    def _cgroup(self) -> Any:
        """The record of the caller's cgroup; None where no cgroup file
        system is mounted. A library without the cgroup family raises: its
        host figures would be the very answer these helpers mend."""
        self._chosen(["cgroup"])
        sample = self._sample(frozenset(["cgroup"]), self._mounts)
        status = sample.status["cgroup"]
        if status.status == Status.UNSUPPORTED:
            return None
        if status.status != Status.READ:
            raise UnavailableError(status.error or "cgroup: unreadable")
        return sample.cgroup.group

    # lifetime ----------------------------------------------------------------

    def close(self) -> None:
        """Frees the Host's handles; sampling afterwards raises."""
        with self._lock:
            self._closed = True
            handles, self._handles = list(self._handles.values()), {}
        for handle in handles:
            handle.close()

    def __enter__(self) -> Host:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - nothing to report to at collection time
            pass

    def __repr__(self) -> str:
        return f"corvane.Host(root={self._root!r})"


_default_lock = threading.Lock()
_default: Optional[Host] = None


def default_host() -> Host:
    """The Host of the running system that the module's helpers use, on the
    library loaded last."""
    global _default
    with _default_lock:
        if _default is None or _default._library is not _ext_library.loaded()[0]:
            _default = Host()
        return _default


def load_average() -> tuple[float, float, float]:
    """The running system's load averages, as os.getloadavg()."""
    return default_host().load_average()


getloadavg = load_average


def cpu_times(percpu: bool = False) -> Any:
    """The running system's CPU times, as psutil.cpu_times(percpu)."""
    return default_host().cpu_times(percpu)


def swap_memory() -> Any:
    """The running system's swap, as psutil.swap_memory()."""
    return default_host().swap_memory()


def disk_usage(path: PathLike) -> Any:
    """The file system of `path`, as psutil.disk_usage(path)."""
    return default_host().disk_usage(path)


def net_io_counters(pernic: bool = False, nowrap: bool = True) -> Any:
    """The running system's interfaces, as psutil.net_io_counters()."""
    return default_host().net_io_counters(pernic, nowrap)


def disk_io_counters(perdisk: bool = False, nowrap: bool = True) -> Any:
    """The running system's block devices, as psutil.disk_io_counters()."""
    return default_host().disk_io_counters(perdisk, nowrap)


def effective_cpus() -> float:
    """The CPUs this process's cgroup leaves it, as a float (0.5 for a
    quota of half a CPU); the online CPUs outside one. See
    Host.effective_cpus()."""
    return default_host().effective_cpus()


def effective_cpu_count() -> int:
    """How many CPUs this process may use, rounded up to an int, for sizing
    pools: os.process_cpu_count() that knows the container's quota and
    cpuset. See Host.effective_cpu_count()."""
    return default_host().effective_cpu_count()


def effective_memory_limit() -> int:
    """The bytes of memory this process's cgroup leaves it; MemTotal
    outside one or without a limit. See Host.effective_memory_limit()."""
    return default_host().effective_memory_limit()
