"""The records of libcorvane-ext (corvane_ext.h), each described once in a
field table from which its ctypes mirror and its frozen dataclass are made,
and the families that copy them out.

A record starts with `present`, the mask of the fields measured; a field
whose bit is clear reads None. The library copies a record at the size the
caller gives: the fields both sides know, zero for those only the caller
knows (whose bits it never sets), so a package newer or older than the
library reads what both know and None for the rest.

Binding a family is one `Family` entry in FAMILIES: its number and its
parts, each an accessor of one kind (a record, a table of rows, or a record
per key of a C enum) with the `Record` it copies.
"""

from __future__ import annotations

import ctypes
import dataclasses
import functools
import os
from collections.abc import Mapping
from ctypes import c_char_p, c_double, c_int, c_size_t, c_uint32, c_uint64
from types import MappingProxyType
from typing import Any, Optional

# The Python type of each C field type the records use.
_PYTHON_TYPES: dict[Any, type] = {
    c_double: float, c_uint64: int, c_uint32: int, c_int: int, c_char_p: str,
}

_OWN_BIT = "own"  # a field whose bit is named as the field, in capitals


@dataclasses.dataclass(frozen=True)
class Field:
    """One field of a record after `present`: its C name and type, the name
    of its bit in `present` (by default its own name in capitals; None:
    always measured) and what it holds."""

    name: str
    ctype: Any
    doc: str
    bit: Optional[str] = _OWN_BIT
    public: bool = True  # False: kept in the mirror only (a reserved field)

    @property
    def bit_name(self) -> Optional[str]:
        return self.name.upper() if self.bit == _OWN_BIT else self.bit


@dataclasses.dataclass(frozen=True)
class Flag:
    """A bit of a record's `flags` field, CORVANE_EXT_<C_NAME>_<c_bit>, that
    its dataclass shows as the bool `name`; None unless the `present` bit
    `bit` (if any) is set."""

    name: str
    c_bit: str
    value: int
    bit: Optional[str] = None


@dataclasses.dataclass(frozen=True)
class Record:
    """A record of corvane_ext.h: corvane_ext_<c_name>, whose `present` bits
    are CORVANE_EXT_<C_NAME>_<BIT>, the name of its dataclass, and the bits
    of its `flags` field, if it has one."""

    c_name: str
    python_name: str
    bits: dict[str, int]
    fields: tuple[Field, ...]
    doc: str
    flags: tuple[Flag, ...] = ()

    @property
    def c_type(self) -> str:
        return f"corvane_ext_{self.c_name}"

    @functools.cached_property
    def struct(self) -> type[ctypes.Structure]:
        """The ctypes mirror: `present`, then the fields."""
        fields = [("present", c_uint64)] + [(field.name, field.ctype) for field in self.fields]
        return type(self.python_name + "Struct", (ctypes.Structure,), {"_fields_": fields})

    @functools.cached_property
    def dataclass(self) -> type:
        """The frozen dataclass: one field each, None where not measured."""
        lines = [f"{field.name}: {field.doc}" for field in self.fields if field.public]
        lines += [f"{flag.name}: whether {flag.c_bit} is among the flags" for flag in self.flags]
        doc = f"{self.doc} A field the kernel did not give is None.\n\n" + "\n".join(lines)
        fields = [(field.name, Optional[_PYTHON_TYPES[field.ctype]])
                  for field in self.fields if field.public]
        fields += [(flag.name, Optional[bool]) for flag in self.flags]
        record = dataclasses.make_dataclass(self.python_name, fields, frozen=True,
                                            namespace={"__doc__": doc})
        record.__module__ = "corvane"
        return record

    def values(self, struct: ctypes.Structure) -> dict[str, Any]:
        """The fields of a filled mirror by name: None for each whose bit is
        clear; strings decoded as file names are (os.fsdecode)."""
        present = int(struct.present)  # type: ignore[attr-defined]

        def measured(bit: Optional[str]) -> bool:
            return bit is None or bool(present & self.bits[bit])
        values: dict[str, Any] = {}
        for field in self.fields:
            if field.public:
                value = getattr(struct, field.name) if measured(field.bit_name) else None
                values[field.name] = os.fsdecode(value) if isinstance(value, bytes) else value
        for flag in self.flags:
            values[flag.name] = bool(struct.flags & flag.value) if measured(flag.bit) else None
        return values


@dataclasses.dataclass(frozen=True)
class Part:
    """One accessor of a family and the `attribute` its result takes. With
    neither `counter` nor `keys`: int getter(handle, out, size), one
    record. With `counter`: size_t counter(handle) rows, each copied by
    getter(handle, index, out, size), a list. With `keys` (Python name, C
    enumerator; the enumerators number 0 up): getter(handle, key, out,
    size) for each, a read-only mapping by name (with `some_keys`, of the
    keys the library has a record of)."""

    attribute: str
    record: Record
    getter: str
    counter: Optional[str] = None
    keys: tuple[tuple[str, str], ...] = ()
    some_keys: bool = False  # True: a key the library has no record of is left out

    def bind(self, library: ctypes.CDLL) -> bool:
        """Declares the C signatures of its accessors; False when the
        library has not got them."""
        getter = getattr(library, self.getter, None)
        counter = getattr(library, self.counter, None) if self.counter else None
        if getter is None or (self.counter and counter is None):
            return False
        handle, out = ctypes.c_void_p, ctypes.POINTER(self.record.struct)
        index = [c_size_t] if self.counter else [c_int] if self.keys else []
        getter.argtypes, getter.restype = [handle, *index, out, c_size_t], c_int
        if counter is not None:
            counter.argtypes, counter.restype = [handle], c_size_t
        return True

    def read(self, library: ctypes.CDLL, handle: int) -> Any:
        """Its result of the handle's last sample, copied at this package's
        size; None when an accessor fails (the handle's error text says
        why)."""
        getter, struct = getattr(library, self.getter), self.record.struct()

        def copy(*index: int) -> Any:
            if getter(handle, *index, ctypes.byref(struct), ctypes.sizeof(struct)) != 0:
                raise LookupError
            return self.record.dataclass(**self.record.values(struct))
        try:
            if self.counter:
                return [copy(i) for i in range(getattr(library, self.counter)(handle))]
            if self.keys:
                return MappingProxyType({name: record for name, record in
                                         ((name, self._keyed(copy, i))
                                          for i, (name, _) in enumerate(self.keys))
                                         if record is not None})
            return copy()
        except LookupError:
            return None

    def _keyed(self, copy: Any, key: int) -> Any:
        try:
            return copy(key)
        except LookupError:
            if self.some_keys:
                return None
            raise

    @property
    def python_type(self) -> Any:
        record = self.record.dataclass
        return list[record] if self.counter else Mapping[str, record] if self.keys else record


@dataclasses.dataclass(frozen=True)
class Family:
    """A family of corvane_ext.h: `name`, its number
    (CORVANE_EXT_FAMILY_<NAME>; its bit in a set is CORVANE_EXT_<NAME>) and
    its parts. A sample holds the only part's result, or an instance of
    the dataclass `python_name` with one field per part."""

    name: str
    number: int
    parts: tuple[Part, ...]
    python_name: Optional[str] = None
    doc: str = ""

    @property
    def mask(self) -> int:
        return 1 << self.number

    @functools.cached_property
    def dataclass(self) -> Optional[type]:
        if len(self.parts) == 1:
            return None
        doc = self.doc + " " + ", ".join(f"``{p.attribute}``: {p.record.python_name}"
                                         for p in self.parts) + "; None where not copied."
        figures = dataclasses.make_dataclass(
            self.python_name or self.name.capitalize(),
            [(part.attribute, Optional[part.python_type]) for part in self.parts],
            frozen=True, namespace={"__doc__": doc})
        figures.__module__ = "corvane"
        return figures

    @property
    def python_type(self) -> Any:
        return self.dataclass or self.parts[0].python_type

    def bind(self, library: ctypes.CDLL) -> bool:
        return all([part.bind(library) for part in self.parts])

    def read(self, library: ctypes.CDLL, handle: int) -> Optional[Any]:
        """The family's figures of the handle's last sample; None when an
        accessor fails."""
        results = [part.read(library, handle) for part in self.parts]
        if any(result is None for result in results):
            return None
        if self.dataclass is None:
            return results[0]
        return self.dataclass(**{part.attribute: result
                                 for part, result in zip(self.parts, results)})


def _bits(*names: str) -> dict[str, int]:
    """Bits numbered from 0 in the order of `names`."""
    return {name: 1 << number for number, name in enumerate(names)}


def _counters(c_name: str, python_name: str, counters: tuple[tuple[str, str], ...],
              doc: str) -> Record:
    """A record of counters (name, what it counts), each a uint64 with a bit
    of its own, the bits numbered in the counters' order."""
    return Record(c_name, python_name, _bits(*(name.upper() for name, _ in counters)),
                  tuple(Field(name, c_uint64, what) for name, what in counters), doc)


def _columns(names: tuple[str, ...], doc: str, bit: str) -> tuple[Field, ...]:
    """Counters that hold the same kind of figure under one bit."""
    return tuple(Field(name, c_uint64, doc, bit) for name in names)


def _device_number(bit: Optional[str]) -> tuple[Field, ...]:
    """major and minor, under one bit."""
    return tuple(Field(name, c_uint32, "the device number", bit) for name in ("major", "minor"))


LOAD = Record(
    "load", "Load", _bits("AVERAGES", "TASKS", "NEWEST_PID"),
    (Field("load1", c_double, "runnable and uninterruptible tasks, averaged over 1 minute",
           "AVERAGES"),
     Field("load5", c_double, "the same over 5 minutes", "AVERAGES"),
     Field("load15", c_double, "the same over 15 minutes", "AVERAGES"),
     Field("runnable", c_uint64, "tasks running or ready to run now", "TASKS"),
     Field("tasks", c_uint64, "tasks (threads included) in the system", "TASKS"),
     Field("newest_pid", c_uint64, "the process ID given out last", "NEWEST_PID")),
    "The load of /proc/loadavg.")

_MODES = ("user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest",
          "guest_nice")

CPU_TIMES = Record(
    "cpu_times", "CpuTimes", _bits(*(mode.upper() for mode in _MODES), "FREQUENCY"),
    (Field("core", c_uint64, "the kernel's number of the core (cpu7: 7); 0 in the total", None),
     *(Field(mode, c_double, f"seconds in {mode} mode since boot") for mode in _MODES),
     Field("frequency_mhz", c_double, "the core's current clock; never in the total",
           "FREQUENCY"),
     Field("frequency_source", c_uint64, "1: cpufreq, 2: /proc/cpuinfo", "FREQUENCY")),
    "Seconds in each mode of /proc/stat, of one core or of all; guest time is part of user "
    "time and guest_nice part of nice, as the kernel counts them.")

CPU_STAT = _counters(
    "cpu", "CpuStat",
    (("context_switches", "ctxt"), ("interrupts", "intr, its total"),
     ("soft_interrupts", "softirq, its total"),
     ("forks", "processes and threads created since boot"),
     ("running", "tasks running or ready to run now"),
     ("blocked", "tasks waiting for I/O now"),
     ("boot_time", "btime: seconds since the epoch")),
    "The counters of /proc/stat besides the modes.")

_MEMINFO = (
    ("total", "MemTotal"), ("free", "MemFree"), ("available", "MemAvailable"),
    ("buffers", "Buffers"), ("cached", "Cached"), ("swap_cached", "SwapCached"),
    ("active", "Active"), ("inactive", "Inactive"), ("active_anon", "Active(anon)"),
    ("inactive_anon", "Inactive(anon)"), ("active_file", "Active(file)"),
    ("inactive_file", "Inactive(file)"), ("shmem", "Shmem"), ("sreclaimable", "SReclaimable"),
    ("sunreclaim", "SUnreclaim"), ("dirty", "Dirty"), ("writeback", "Writeback"),
    ("mapped", "Mapped"), ("anon_pages", "AnonPages"),
    ("huge_pages_total", "HugePages_Total, in huge pages"),
    ("huge_pages_free", "HugePages_Free, in huge pages"),
    ("huge_pages_rsvd", "HugePages_Rsvd, in huge pages"),
    ("huge_pages_surp", "HugePages_Surp, in huge pages"), ("huge_page_size", "Hugepagesize"),
    ("commit_limit", "CommitLimit"), ("committed_as", "Committed_AS"),
    ("swap_total", "SwapTotal"), ("swap_free", "SwapFree"),
    ("zswap", "Zswap: compressed size of the pages in zswap"),
    ("zswapped", "Zswapped: their size before compression"),
    ("unevictable", "Unevictable: memory that cannot be paged out (mlocked, ramfs, ...)"),
    ("mlocked", "Mlocked"),
    ("kreclaimable", "KReclaimable: kernel memory the kernel can reclaim, slab included"),
    ("slab", "Slab"),
    ("kernel_stack", "KernelStack"),
    ("page_tables", "PageTables"),
    ("sec_page_tables", "SecPageTables: secondary page tables (KVM, IOMMU); since Linux 6.1"),
    ("nfs_unstable", "NFS_Unstable"),
    ("bounce", "Bounce"),
    ("writeback_tmp", "WritebackTmp"),
    ("vmalloc_total", "VmallocTotal"),
    ("vmalloc_used", "VmallocUsed"),
    ("vmalloc_chunk", "VmallocChunk"),
    ("percpu", "Percpu"),
    ("hardware_corrupted", "HardwareCorrupted"),
    ("anon_huge_pages", "AnonHugePages: anonymous transparent huge pages"),
    ("shmem_huge_pages", "ShmemHugePages"),
    ("shmem_pmd_mapped", "ShmemPmdMapped"),
    ("file_huge_pages", "FileHugePages"),
    ("file_pmd_mapped", "FilePmdMapped"),
    ("cma_total", "CmaTotal"),
    ("cma_free", "CmaFree"),
    ("unaccepted", "Unaccepted: memory not yet accepted by a confidential guest; since Linux 6.5"),
    ("hugetlb", "Hugetlb: memory in huge pages of every size; since Linux 5.17"),
    ("direct_map_4k", "DirectMap4k"),
    ("direct_map_2m", "DirectMap2M"),
    ("direct_map_1g", "DirectMap1G"),
    ("balloon", "Balloon: pages a balloon driver took from the guest"),
    ("gpu_active", "GPUActive"),
    ("gpu_reclaim", "GPUReclaim"))

MEMINFO = _counters(
    "memory", "MemInfo", _MEMINFO,
    "/proc/meminfo in bytes, but the four huge page counts.")

VMSTAT = _counters(
    "vmstat", "VmStat",
    (("pswpin", "pages swapped in"), ("pswpout", "pages swapped out"),
     ("pgfault", "page faults, minor and major"), ("pgmajfault", "major page faults"),
     ("oom_kill", "processes the OOM killer ended")),
    "Counters of /proc/vmstat since boot.")

PRESSURE = Record(
    "pressure", "Pressure", _bits("SOME", "FULL"),
    tuple(Field(f"{kind}_{figure}", c_double, text, kind.upper())
          for kind in ("some", "full")
          for figure, text in (("avg10", f"% of time {kind} tasks stalled, over 10 s"),
                               ("avg60", "the same over 60 s"), ("avg300", "over 300 s"),
                               ("total", "seconds stalled since boot"))),
    "One file of /proc/pressure/.")

HOST = Record(
    "host", "HostInfo",
    _bits("HOSTNAME", "RELEASE", "VERSION", "MACHINE", "FILE_HANDLES", "PROCESSES", "THREADS"),
    (Field("hostname", c_char_p, "the host's name (of the caller's UTS namespace)"),
     Field("release", c_char_p, "the kernel's release"),
     Field("version", c_char_p, "the kernel's version"),
     Field("machine", c_char_p, "the machine"),
     Field("file_handles", c_uint64, "file handles allocated", "FILE_HANDLES"),
     Field("file_handles_max", c_uint64, "their most", "FILE_HANDLES"),
     Field("processes", c_uint64, "the process folders of proc/"),
     Field("threads", c_uint64, "their threads, all together")),
    "The host's names and counts.")

MOUNT = Record(
    "mount", "Mount", _bits("DEVICE_NUMBER", "SPACE", "FILES"),
    (Field("flags", c_uint64, "CORVANE_EXT_MOUNT_* flags", None, public=False),
     *(Field(name, c_char_p, doc, None) for name, doc in (
         ("mount_point", "as the mount table names it, below the Host's root"),
         ("source", "the device or what stands for one"), ("type", "the file system's type"),
         ("fs_root", "the folder of its file system mounted here"),
         ("mount_options", "per mount"), ("super_options", "of its file system"))),
     Field("mount_id", c_uint64, "the mount table's id", None),
     Field("parent_id", c_uint64, "the id of the mount it lies on", None),
     *_device_number("DEVICE_NUMBER"),
     Field("usage", c_int, "what became of statvfs: 1 measured, 2 failed, 3 hidden, "
           "4 a network file system not asked for, 5 timed out, 6 still waiting, "
           "7 no worker", None),
     Field("usage_error", c_int, "errno of a failed statvfs, else 0", None),
     Field("size_bytes", c_uint64, "f_blocks x f_frsize", "SPACE"),
     Field("free_bytes", c_uint64, "f_bfree x f_frsize", "SPACE"),
     Field("available_bytes", c_uint64, "f_bavail x f_frsize: free to unprivileged users",
           "SPACE"),
     Field("files", c_uint64, "inodes", "FILES"),
     Field("files_free", c_uint64, "free inodes", "FILES")),
    "A mount of /proc/self/mountinfo and statvfs of it.",
    (Flag("read_only", "READ_ONLY", 1 << 0), Flag("super_read_only", "SUPER_READ_ONLY", 1 << 1),
     Flag("network_fs", "NETWORK_FS", 1 << 2), Flag("hidden", "HIDDEN", 1 << 3),
     Flag("default_selection", "DEFAULT_SELECTION", 1 << 4)))

_IO_COUNTERS = ("reads_completed", "reads_merged", "read_bytes", "read_time_ms",
                "writes_completed", "writes_merged", "written_bytes", "write_time_ms",
                "in_progress", "io_time_ms", "weighted_io_time_ms")

BLOCK_DEVICE = Record(
    "disk", "BlockDevice", _bits("IO", "DISCARDS", "FLUSHES", "KIND", "SIZE", "DEVICE_NUMBER"),
    (Field("flags", c_uint64, "CORVANE_EXT_DISK_IS_* flags", None, public=False),
     Field("name", c_char_p, "the device's name in /proc/diskstats", None),
     *_device_number("DEVICE_NUMBER"),
     *_columns(_IO_COUNTERS, "a column of /proc/diskstats (bytes: sectors x 512)", "IO"),
     *_columns(("discards_completed", "discards_merged", "discarded_bytes", "discard_time_ms"),
               "a column of /proc/diskstats since Linux 4.18", "DISCARDS"),
     *_columns(("flushes_completed", "flush_time_ms"),
               "a column of /proc/diskstats since Linux 5.5", "FLUSHES"),
     Field("size_bytes", c_uint64, "the device's size", "SIZE")),
    "A block device of /proc/diskstats and /sys/class/block.",
    (Flag("is_partition", "IS_PARTITION", 1 << 0, "KIND"),
     Flag("is_stacked", "IS_STACKED", 1 << 1, "KIND")))

_NET_COUNTERS = ("rx_bytes", "rx_packets", "rx_errors", "rx_dropped", "rx_fifo_errors",
                 "rx_frame_errors", "rx_compressed", "rx_multicast", "tx_bytes", "tx_packets",
                 "tx_errors", "tx_dropped", "tx_fifo_errors", "tx_collisions",
                 "tx_carrier_errors", "tx_compressed")

NET_INTERFACE = Record(
    "interface", "NetInterface",
    _bits("COUNTERS", "OPERSTATE", "CARRIER", "MTU", "SPEED", "DUPLEX", "TYPE", "ADDRESS",
          "VIRTUAL"),
    (Field("flags", c_uint64, "CORVANE_EXT_INTERFACE_IS_* flags", None, public=False),
     Field("name", c_char_p, "the interface's name in /proc/net/dev", None),
     *_columns(_NET_COUNTERS, "a column of /proc/net/dev", "COUNTERS"),
     Field("address", c_char_p, "the link address, as sysfs writes it"),
     Field("speed_mbps", c_uint64, "the link's speed", "SPEED"),
     Field("mtu", c_uint32, "the largest packet"),
     Field("type", c_uint32, "ARPHRD_*: 1 Ethernet, 772 loopback"),
     Field("operstate", c_int, "RFC 2863: 0 unknown, 2 down, 5 dormant, 6 up, ..."),
     Field("carrier", c_int, "1 carrier, 0 none"),
     Field("duplex", c_int, "1 half, 2 full"),
     Field("reserved", c_int, "", None, public=False)),
    "A network interface of /proc/net/dev and /sys/class/net.",
    (Flag("is_virtual", "IS_VIRTUAL", 1 << 0, "VIRTUAL"),))

_CGROUP_FIELDS = (
    ("memory_usage_bytes", c_uint64, "memory.current, memory.usage_in_bytes", "MEMORY_USAGE"),
    ("memory_limit_bytes", c_uint64, "memory.max, memory.limit_in_bytes: the lowest over the "
     "visible ancestors; None: no limit", "MEMORY_LIMIT"),
    ("memory_high_bytes", c_uint64, "memory.high (v2); None: none set", "MEMORY_HIGH"),
    ("swap_usage_bytes", c_uint64, "memory.swap.current; v1: memsw usage less memory usage",
     "SWAP_USAGE"),
    ("swap_limit_bytes", c_uint64, "memory.swap.max; v1: memsw limit less memory limit",
     "SWAP_LIMIT"),
    ("memory_anon_bytes", c_uint64, "memory.stat anon; v1: total_rss", "MEMORY_ANON"),
    ("memory_file_bytes", c_uint64, "memory.stat file; v1: total_cache", "MEMORY_FILE"),
    ("memory_active_file_bytes", c_uint64, "memory.stat active_file", "MEMORY_ACTIVE_FILE"),
    ("memory_inactive_file_bytes", c_uint64, "memory.stat inactive_file",
     "MEMORY_INACTIVE_FILE"),
    ("memory_shmem_bytes", c_uint64, "memory.stat shmem", "MEMORY_SHMEM"),
    ("memory_kernel_bytes", c_uint64, "memory.stat kernel; v1: memory.kmem.usage_in_bytes",
     "MEMORY_KERNEL"),
    ("memory_sock_bytes", c_uint64, "memory.stat sock; v1: memory.kmem.tcp.usage_in_bytes",
     "MEMORY_SOCK"),
    ("memory_events_high", c_uint64, "memory.events high", "EVENTS_HIGH"),
    ("memory_events_max", c_uint64, "memory.events max", "EVENTS_MAX"),
    ("memory_events_oom", c_uint64, "memory.events oom", "EVENTS_OOM"),
    ("memory_events_oom_kill", c_uint64, "memory.events oom_kill; v1: memory.oom_control",
     "EVENTS_OOM_KILL"),
    ("memory_failcnt", c_uint64, "v1: times the usage met the limit", "MEMORY_FAILCNT"),
    ("cpu_quota_us", c_uint64, "cpu.max, cpu.cfs_quota_us: CPU time per period; None: no "
     "quota", "CPU_QUOTA"),
    ("cpu_period_us", c_uint64, "cpu.max, cpu.cfs_period_us", "CPU_PERIOD"),
    ("cpuset_cpus", c_char_p, "the CPUs the cgroup may run on, as \"0-3,8\"", "CPUSET"),
    ("cpuset_cpu_count", c_uint64, "how many those are", "CPUSET"),
    ("cpu_usage_ns", c_uint64, "cpu.stat usage_usec, cpuacct.usage", "CPU_USAGE"),
    ("cpu_user_ns", c_uint64, "cpu.stat user_usec, cpuacct.usage_user", "CPU_USER"),
    ("cpu_system_ns", c_uint64, "cpu.stat system_usec, cpuacct.usage_sys", "CPU_SYSTEM"),
    ("cpu_periods", c_uint64, "cpu.stat nr_periods", "CPU_THROTTLING"),
    ("cpu_throttled_periods", c_uint64, "cpu.stat nr_throttled", "CPU_THROTTLING"),
    ("cpu_throttled_ns", c_uint64, "cpu.stat throttled_usec, throttled_time", "CPU_THROTTLING"),
    ("pids_current", c_uint64, "pids.current", "PIDS_CURRENT"),
    ("pids_max", c_uint64, "pids.max; None: no limit", "PIDS_MAX"),
    ("online_cpu_count", c_uint64, "/sys/devices/system/cpu/online", "ONLINE_CPUS"),
    ("memtotal_bytes", c_uint64, "MemTotal of /proc/meminfo", "MEMTOTAL"),
    ("effective_cpus", c_double, "the lowest of the online CPUs, the cpuset's and quota / "
     "period (the CPUs LXCFS shows, under LXCFS)", "EFFECTIVE_CPUS"),
    ("effective_memory_bytes", c_uint64, "the lower of MemTotal and the memory limit "
     "(MemTotal, under LXCFS)", "EFFECTIVE_MEMORY"),
    ("working_set_bytes", c_uint64, "usage less inactive file, not below 0, as cAdvisor "
     "computes it", "WORKING_SET"),
    ("throttled_share", c_double, "throttled periods / periods", "THROTTLED_SHARE"),
    ("effective_cpus_bound", c_uint32, "what bounds effective_cpus: 1 the online CPUs, "
     "2 the cpuset, 3 the quota, 5 LXCFS", "EFFECTIVE_CPUS"),
    ("effective_memory_bound", c_uint32, "what bounds effective_memory_bytes: 1 MemTotal, "
     "4 the memory limit, 5 LXCFS", "EFFECTIVE_MEMORY"),
)

# Its bits are numbered in the order the fields first name them.
CGROUP = Record(
    "cgroup", "Cgroup", _bits(*dict.fromkeys(bit for *_, bit in _CGROUP_FIELDS)),
    (Field("version", c_uint32, "1: cgroup v1 only, 2: v2, 3: v1 controllers beside v2", None),
     Field("lxcfs", c_uint32, "CORVANE_EXT_CGROUP_LXCFS_* bits of the files LXCFS serves "
           "(0: none)", None),
     Field("path", c_char_p, "the cgroup's path as /proc/self/cgroup gives it (v2's, else the "
           "memory controller's)", None),
     Field("memory_folder", c_char_p, "the folder read for memory, below the root", None),
     Field("cpu_folder", c_char_p, "the folder read for CPU, below the root", None),
     *(Field(name, ctype, doc, bit) for name, ctype, doc, bit in _CGROUP_FIELDS)),
    "The caller's own cgroup: its limits (None: not set) and use, and what they leave to the "
    "caller; times in nanoseconds on v1 and v2 alike.")

CGROUP_IO = Record(
    "cgroup_io", "CgroupIo", _bits("BYTES", "OPERATIONS", "DISCARDS", "DEVICE"),
    (*_device_number(None),
     Field("device", c_char_p, "the device's name, \"sda\""),
     Field("read_bytes", c_uint64, "io.stat rbytes, blkio's Read bytes", "BYTES"),
     Field("write_bytes", c_uint64, "io.stat wbytes, blkio's Write bytes", "BYTES"),
     Field("read_operations", c_uint64, "io.stat rios, blkio's Read", "OPERATIONS"),
     Field("write_operations", c_uint64, "io.stat wios, blkio's Write", "OPERATIONS"),
     Field("discard_bytes", c_uint64, "io.stat dbytes", "DISCARDS"),
     Field("discard_operations", c_uint64, "io.stat dios", "DISCARDS")),
    "The cgroup's I/O on one block device: io.stat (v2), blkio.throttle (v1).")

_PRESSURE_KEYS = (("cpu", "CORVANE_EXT_PRESSURE_CPU"), ("memory", "CORVANE_EXT_PRESSURE_MEMORY"),
                  ("io", "CORVANE_EXT_PRESSURE_IO"), ("irq", "CORVANE_EXT_PRESSURE_IRQ"))

FAMILIES: tuple[Family, ...] = (
    Family("load", 0, (Part("load", LOAD, "corvane_ext_get_load"),)),
    Family("cpu", 1, (Part("stat", CPU_STAT, "corvane_ext_get_cpu"),
                      Part("total", CPU_TIMES, "corvane_ext_get_cpu_total"),
                      Part("cores", CPU_TIMES, "corvane_ext_get_cpu_core",
                           counter="corvane_ext_cpu_core_count")),
           "CpuFigures", "The cpu family: /proc/stat's counters, and the times of all cores "
           "and of each in the order of /proc/stat."),
    Family("memory", 2, (Part("meminfo", MEMINFO, "corvane_ext_get_memory"),
                         Part("vmstat", VMSTAT, "corvane_ext_get_vmstat")),
           "MemoryFigures", "The memory family."),
    Family("pressure", 3, (Part("resources", PRESSURE, "corvane_ext_get_pressure",
                                keys=_PRESSURE_KEYS),)),
    Family("host", 4, (Part("host", HOST, "corvane_ext_get_host"),)),
    Family("filesystems", 5, (Part("mounts", MOUNT, "corvane_ext_get_mount_row",
                                   counter="corvane_ext_mount_count"),)),
    Family("disks", 6, (Part("devices", BLOCK_DEVICE, "corvane_ext_get_disk_row",
                             counter="corvane_ext_disk_count"),)),
    Family("net", 7, (Part("interfaces", NET_INTERFACE, "corvane_ext_get_interface_row",
                           counter="corvane_ext_interface_count"),)),
    Family("cgroup", 8, (Part("group", CGROUP, "corvane_ext_get_cgroup"),
                         Part("io", CGROUP_IO, "corvane_ext_get_cgroup_io_row",
                              counter="corvane_ext_cgroup_io_count"),
                         Part("pressure", PRESSURE, "corvane_ext_get_cgroup_pressure",
                              keys=_PRESSURE_KEYS, some_keys=True)),
           "CgroupFigures", "The cgroup family: the caller's own cgroup, its I/O per block "
           "device, and its own pressure (cpu.pressure, ... of its v2 folder) by resource, "
           "of the files it has."),
)

# Bits of the options' `mounts`.
MOUNTS_EVERY = 1 << 0
MOUNTS_MEASURE_NETWORK = 1 << 1
MOUNTS_OF_INIT = 1 << 2  # proc/1/mountinfo: for a root that is another system's /

# Bits of the options' `cpu`.
CPU_READ_FREQUENCY = 1 << 0

BY_NAME: dict[str, Family] = {family.name: family for family in FAMILIES}

RECORDS: tuple[Record, ...] = tuple(
    {id(part.record): part.record for family in FAMILIES for part in family.parts}.values())


def public_types() -> dict[str, type]:
    """The dataclasses a sample holds, by name, for the package to export."""
    types = {record.python_name: record.dataclass for record in RECORDS}
    types.update({family.dataclass.__name__: family.dataclass
                  for family in FAMILIES if family.dataclass is not None})
    return types


class Options(ctypes.Structure):
    """corvane_ext_options."""

    _fields_ = [("size", c_size_t), ("root", c_char_p), ("families", c_uint64),
                ("mounts", c_uint64), ("network_fs_timeout_ms", c_uint64), ("cpu", c_uint64),
                ("host", c_uint64), ("processes", c_uint64), ("kept_descriptors", c_uint64),
                ("memory", c_uint64), ("net", c_uint64), ("disks", c_uint64)]
