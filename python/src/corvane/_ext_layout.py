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

    @property
    def bit_name(self) -> Optional[str]:
        return self.name.upper() if self.bit == _OWN_BIT else self.bit


@dataclasses.dataclass(frozen=True)
class Record:
    """A record of corvane_ext.h: corvane_ext_<c_name>, whose `present` bits
    are CORVANE_EXT_<C_NAME>_<BIT>, and the name of its dataclass."""

    c_name: str
    python_name: str
    bits: dict[str, int]
    fields: tuple[Field, ...]
    doc: str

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
        lines = [f"{field.name}: {field.doc}" for field in self.fields]
        doc = f"{self.doc} A field the kernel did not give is None.\n\n" + "\n".join(lines)
        record = dataclasses.make_dataclass(
            self.python_name,
            [(field.name, Optional[_PYTHON_TYPES[field.ctype]]) for field in self.fields],
            frozen=True, namespace={"__doc__": doc})
        record.__module__ = "corvane"
        return record

    def values(self, struct: ctypes.Structure) -> dict[str, Any]:
        """The fields of a filled mirror by name: None for each whose bit is
        clear; strings decoded as file names are (os.fsdecode)."""
        present = int(struct.present)  # type: ignore[attr-defined]
        values: dict[str, Any] = {}
        for field in self.fields:
            bit = field.bit_name
            value = getattr(struct, field.name) if bit is None or present & self.bits[bit] else None
            values[field.name] = os.fsdecode(value) if isinstance(value, bytes) else value
        return values


@dataclasses.dataclass(frozen=True)
class Part:
    """One accessor of a family and the `attribute` its result takes. With
    neither `counter` nor `keys`: int getter(handle, out, size), one
    record. With `counter`: size_t counter(handle) rows, each copied by
    getter(handle, index, out, size), a list. With `keys` (Python name, C
    enumerator; the enumerators number 0 up): getter(handle, key, out,
    size) for each, a read-only mapping by name."""

    attribute: str
    record: Record
    getter: str
    counter: Optional[str] = None
    keys: tuple[tuple[str, str], ...] = ()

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
                return MappingProxyType({name: copy(i) for i, (name, _) in enumerate(self.keys)})
            return copy()
        except LookupError:
            return None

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


def _uint64s(*fields: tuple[str, str]) -> tuple[Field, ...]:
    """Counters, each with a bit of its own."""
    return tuple(Field(name, c_uint64, doc) for name, doc in fields)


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

CPU_STAT = Record(
    "cpu", "CpuStat",
    _bits("CONTEXT_SWITCHES", "INTERRUPTS", "SOFT_INTERRUPTS", "FORKS", "RUNNING", "BLOCKED",
          "BOOT_TIME"),
    _uint64s(("context_switches", "ctxt"), ("interrupts", "intr, its total"),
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
    ("zswapped", "Zswapped: their size before compression"))

MEMINFO = Record(
    "memory", "MemInfo", _bits(*(name.upper() for name, _ in _MEMINFO)), _uint64s(*_MEMINFO),
    "/proc/meminfo in bytes, but the four huge page counts.")

VMSTAT = Record(
    "vmstat", "VmStat", _bits("PSWPIN", "PSWPOUT", "PGFAULT", "PGMAJFAULT", "OOM_KILL"),
    _uint64s(("pswpin", "pages swapped in"), ("pswpout", "pages swapped out"),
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
                                keys=(("cpu", "CORVANE_EXT_PRESSURE_CPU"),
                                      ("memory", "CORVANE_EXT_PRESSURE_MEMORY"),
                                      ("io", "CORVANE_EXT_PRESSURE_IO"),
                                      ("irq", "CORVANE_EXT_PRESSURE_IRQ"))),)),
    Family("host", 4, (Part("host", HOST, "corvane_ext_get_host"),)),
)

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

    _fields_ = [("size", c_size_t), ("root", c_char_p), ("families", c_uint64)]
