"""ctypes mirrors of the records in corvane.h, and the check that they match
the layout compiled into the library that was loaded."""

from __future__ import annotations

import ctypes
from ctypes import c_char, c_double, c_int, c_int32, c_uint32, c_uint64
from typing import Optional

MAX_CORES = 128
MAX_DISKS = 64
MAX_NETS = 64


class CoreInfo(ctypes.Structure):
    _fields_ = [
        ("user_seconds", c_double),
        ("system_seconds", c_double),
        ("idle_seconds", c_double),
        ("interrupt_seconds", c_double),
        ("dpc_seconds", c_double),
        ("usage_percent", c_double),
        ("frequency_mhz", c_uint32),
    ]


class CpuInfo(ctypes.Structure):
    _fields_ = [
        ("core_count", c_uint32),
        ("cores", CoreInfo * MAX_CORES),
        ("total_usage_percent", c_double),
    ]


class MemInfo(ctypes.Structure):
    _fields_ = [
        ("total_physical_bytes", c_uint64),
        ("available_physical_bytes", c_uint64),
        ("total_commit_bytes", c_uint64),
        ("committed_bytes", c_uint64),
        ("pool_paged_bytes", c_uint64),
        ("pool_nonpaged_bytes", c_uint64),
        ("cache_bytes", c_uint64),
        ("memory_load_percent", c_double),
    ]


class DiskInfo(ctypes.Structure):
    _fields_ = [
        ("name", c_char * 64),
        ("total_bytes", c_uint64),
        ("free_bytes", c_uint64),
        ("read_bytes_sec", c_uint64),
        ("write_bytes_sec", c_uint64),
        ("read_iops", c_uint32),
        ("write_iops", c_uint32),
        ("queue_length", c_double),
    ]


class NetInfo(ctypes.Structure):
    _fields_ = [
        ("name", c_char * 128),
        ("bytes_recv_sec", c_uint64),
        ("bytes_sent_sec", c_uint64),
        ("packets_recv_sec", c_uint64),
        ("packets_sent_sec", c_uint64),
        ("errors_in", c_uint64),
        ("errors_out", c_uint64),
        ("is_up", c_int32),
    ]


class SysInfo(ctypes.Structure):
    _fields_ = [
        ("uptime_seconds", c_uint64),
        ("process_count", c_uint32),
        ("thread_count", c_uint32),
        ("handle_count", c_uint32),
        ("context_switches_sec", c_uint64),
        ("system_calls_sec", c_uint64),
    ]


# Each exported global and the ctypes type whose size it must have.
GLOBALS: dict[str, type] = {
    "g_cpu_info": CpuInfo,
    "g_mem_info": MemInfo,
    "g_disks": DiskInfo * MAX_DISKS,
    "g_disk_count": c_int,
    "g_nets": NetInfo * MAX_NETS,
    "g_net_count": c_int,
    "g_sys_info": SysInfo,
    "g_initialized": c_int,
}


class _Elf64Sym(ctypes.Structure):
    _fields_ = [
        ("st_name", c_uint32),
        ("st_info", ctypes.c_ubyte),
        ("st_other", ctypes.c_ubyte),
        ("st_shndx", ctypes.c_uint16),
        ("st_value", c_uint64),
        ("st_size", c_uint64),
    ]


class _Elf32Sym(ctypes.Structure):
    _fields_ = [
        ("st_name", c_uint32),
        ("st_value", c_uint32),
        ("st_size", c_uint32),
        ("st_info", ctypes.c_ubyte),
        ("st_other", ctypes.c_ubyte),
        ("st_shndx", ctypes.c_uint16),
    ]


class _DlInfo(ctypes.Structure):
    _fields_ = [
        ("dli_fname", ctypes.c_char_p),
        ("dli_fbase", ctypes.c_void_p),
        ("dli_sname", ctypes.c_char_p),
        ("dli_saddr", ctypes.c_void_p),
    ]


_RTLD_DL_SYMENT = 1  # dladdr1: return the symbol's ELF entry


def _dladdr1() -> Optional[ctypes._CFuncPtr]:
    try:
        function = ctypes.CDLL(None).dladdr1
    except AttributeError:
        return None
    function.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo),
                         ctypes.POINTER(ctypes.c_void_p), c_int]
    function.restype = c_int
    return function


def symbol_size(library: ctypes.CDLL, name: str) -> Optional[int]:
    """The size the library's symbol table gives its global `name` (that is,
    sizeof of its C type), or None where the C library cannot tell."""
    dladdr1 = _dladdr1()
    if dladdr1 is None:
        return None
    address = ctypes.addressof(c_char.in_dll(library, name))
    info = _DlInfo()
    entry = ctypes.c_void_p()
    if dladdr1(address, ctypes.byref(info), ctypes.byref(entry), _RTLD_DL_SYMENT) == 0 \
            or not entry.value:
        return None
    sym_type = _Elf64Sym if ctypes.sizeof(ctypes.c_void_p) == 8 else _Elf32Sym
    return int(sym_type.from_address(entry.value).st_size)


def layout_mismatches(library: ctypes.CDLL) -> list[str]:
    """One line for each exported global whose size in the library differs
    from its mirror here; globals the C library cannot size are skipped."""
    problems = []
    for name, mirror in GLOBALS.items():
        size = symbol_size(library, name)
        if size is not None and size != ctypes.sizeof(mirror):
            problems.append(f"{name} is {size} bytes in the library, "
                            f"{ctypes.sizeof(mirror)} in this package")
    return problems
