"""Finding and loading libcorvane, and every call into it.

The library keeps its state in process-wide globals and is not reentrant,
so one lock serialises every call made through this package."""

from __future__ import annotations

import ctypes
import json
import os
import threading
import time
from typing import Any, Optional, Union

from . import _finding, _layout
from ._errors import CorvaneError, LibraryNotFoundError
from .records import (Disk, Interface, Memory, Sample, System, cpu_from_struct,
                      from_struct)

SONAME = "libcorvane.so.1"
ENVIRONMENT = "CORVANE_LIBRARY"
SYSTEM_PACKAGE = "the Debian package libcorvane1"

PathLike = Union[str, "os.PathLike[str]"]

__all__ = ["CorvaneError", "LibraryNotFoundError", "cleanup", "collect", "last_error",
           "library_path", "load", "sample", "snapshot"]

_lock = threading.RLock()
_library: Optional[ctypes.CDLL] = None
_path: Optional[str] = None
# time.monotonic() at the start of this package's latest corvane_collect, or
# None when the next one initialises the library.
_previous_start: Optional[float] = None


def _bind(library: ctypes.CDLL) -> None:
    """Declares the C signatures of the functions this package calls."""
    c_int, c_char_p, ptr = ctypes.c_int, ctypes.c_char_p, ctypes.POINTER
    signatures: dict[str, tuple[list[Any], Any]] = {
        "corvane_init": ([], c_int),
        "corvane_collect": ([], c_int),
        "corvane_cleanup": ([], None),
        "corvane_last_error": ([], c_char_p),
        "corvane_get_cpu": ([ptr(_layout.CpuInfo)], c_int),
        "corvane_get_memory": ([ptr(_layout.MemInfo)], c_int),
        "corvane_get_system": ([ptr(_layout.SysInfo)], c_int),
        "corvane_get_disks": ([ptr(_layout.DiskInfo), c_int, ptr(c_int)], c_int),
        "corvane_get_network": ([ptr(_layout.NetInfo), c_int, ptr(c_int)], c_int),
        "corvane_get_snapshot_json": ([], c_char_p),
    }
    for name, (argtypes, restype) in signatures.items():
        function = getattr(library, name)
        function.argtypes = argtypes
        function.restype = restype


def _open(path: str) -> ctypes.CDLL:
    """Loads `path`, binds it and checks its records' layout."""
    try:
        library = ctypes.CDLL(path)
        _bind(library)
    except (OSError, AttributeError) as error:
        raise CorvaneError(f"cannot load {path}: {error}") from None
    problems = _layout.layout_mismatches(library)
    if problems:
        raise CorvaneError(f"{path} does not match this package's records: "
                           + "; ".join(problems))
    return library


def load(path: Optional[PathLike] = None) -> str:
    """Loads the library and makes it the one this package calls.

    With `path`, that file. Without, the first that loads of: the
    CORVANE_LIBRARY environment variable, a libcorvane.so.1 next to the
    package, the system's libcorvane.so.1; a library the variable names is
    never replaced by another. Returns the path it loaded; raises
    CorvaneError for `path`, and LibraryNotFoundError (a CorvaneError)
    naming every place it tried.
    """
    global _library, _path, _previous_start
    with _lock:
        if path is not None:
            library, found = _open(os.fspath(path)), os.fspath(path)
        else:
            library, found = _finding.find(SONAME, ENVIRONMENT, _open, SYSTEM_PACKAGE)
        _library, _path, _previous_start = library, found, None
        return found


def _loaded() -> ctypes.CDLL:
    if _library is None:
        load()
    assert _library is not None
    return _library


def library_path() -> str:
    """The path of the library this package calls, loading it if needed."""
    with _lock:
        _loaded()
        assert _path is not None
        return _path


def _error_text(library: ctypes.CDLL) -> str:
    text = library.corvane_last_error()
    return text.decode("utf-8", errors="replace") if text is not None else ""


def _check(library: ctypes.CDLL, result: int, call: str) -> None:
    if result != 0:
        raise CorvaneError(_error_text(library) or f"{call} failed")


def last_error() -> str:
    """The library's last-error text: "None" before any call, empty after
    initialisation, else the text of the latest failure."""
    with _lock:
        return _error_text(_loaded())


def _collect(library: ctypes.CDLL) -> tuple[float, Optional[float]]:
    """Runs one sampling cycle (two on an uninitialised library, as
    corvane_collect would: corvane_init's, then this one). Returns the
    wall-clock time at the start of the cycle and the monotonic seconds
    since the start of the previous one, None when this call initialised
    the library (its rates then cover no interval worth reading)."""
    global _previous_start
    previous, _previous_start = _previous_start, None
    if ctypes.c_int.in_dll(library, "g_initialized").value == 0:
        previous = None
        _check(library, library.corvane_init(), "corvane_init")
    wall, start = time.time(), time.monotonic()
    _check(library, library.corvane_collect(), "corvane_collect")
    _previous_start = start
    return wall, (None if previous is None else start - previous)


def collect() -> None:
    """Takes a new sample (initialising the library on the first call)."""
    with _lock:
        _collect(_loaded())


def cleanup() -> None:
    """Returns the library to its state at load: no previous sample, zeroed
    records. The next call initialises it again."""
    global _previous_start
    with _lock:
        _loaded().corvane_cleanup()
        _previous_start = None


def _copy_table(library: ctypes.CDLL, getter: str, row: type, capacity: int,
                record: type) -> list[Any]:
    rows = (row * capacity)()
    count = ctypes.c_int(0)
    _check(library, getattr(library, getter)(rows, capacity, ctypes.byref(count)), getter)
    return [from_struct(record, rows[i]) for i in range(count.value)]


def sample(interval: Optional[float] = None) -> Sample:
    """Takes a new sample and returns all five records of it, with its
    ``time`` and the ``interval`` its rates cover.

    As psutil's ``cpu_percent(interval)``: with `interval` None or 0, the
    rates cover the time since the previous sample and the call returns at
    once; the first call initialises the library, which takes two samples
    back to back, so its rates cover almost no time (its ``interval`` is
    None): sample once, wait, then sample again. With `interval` > 0 it
    samples, sleeps that many seconds and samples again, so the rates cover
    that interval; other threads' calls wait meanwhile. A negative
    `interval` raises ValueError.
    """
    if interval is not None and interval < 0:
        raise ValueError(f"interval is not positive (got {interval!r})")
    with _lock:
        library = _loaded()
        if interval:
            _collect(library)
            time.sleep(interval)
        wall, covered = _collect(library)
        cpu = _layout.CpuInfo()
        memory = _layout.MemInfo()
        system = _layout.SysInfo()
        _check(library, library.corvane_get_cpu(ctypes.byref(cpu)), "corvane_get_cpu")
        _check(library, library.corvane_get_memory(ctypes.byref(memory)), "corvane_get_memory")
        _check(library, library.corvane_get_system(ctypes.byref(system)), "corvane_get_system")
        disks = _copy_table(library, "corvane_get_disks", _layout.DiskInfo,
                            _layout.MAX_DISKS, Disk)
        network = _copy_table(library, "corvane_get_network", _layout.NetInfo,
                              _layout.MAX_NETS, Interface)
    return Sample(cpu=cpu_from_struct(cpu), memory=from_struct(Memory, memory),
                  disks=disks, network=network, system=from_struct(System, system),
                  time=wall, interval=covered)


def snapshot() -> dict[str, Any]:
    """Takes a new sample and returns the library's JSON document of it,
    parsed: timestamp, cpu, memory, disks, network, system."""
    with _lock:
        library = _loaded()
        _collect(library)
        text = library.corvane_get_snapshot_json()
        if text is None or text == b"{}":
            raise CorvaneError(_error_text(library) or "corvane_get_snapshot_json failed")
    document: dict[str, Any] = json.loads(text)  # text is a copy of the library's
    return document
