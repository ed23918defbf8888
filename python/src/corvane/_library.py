"""Finding and loading libcorvane, and every call into it.

The library keeps its state in process-wide globals and is not reentrant,
so one lock serialises every call made through this package."""

from __future__ import annotations

import ctypes
import json
import os
import threading
from pathlib import Path
from typing import Any, Optional, Union

from . import _layout
from .records import (Disk, Interface, Memory, Sample, System, cpu_from_struct,
                      from_struct)

SONAME = "libcorvane.so.1"
ENVIRONMENT = "CORVANE_LIBRARY"

PathLike = Union[str, "os.PathLike[str]"]


class CorvaneError(Exception):
    """A failure of the library (its last-error text) or of loading it."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


_lock = threading.RLock()
_library: Optional[ctypes.CDLL] = None
_path: Optional[str] = None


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


def _candidates() -> list[tuple[str, str]]:
    """Where the library is looked for, in order: (what, path)."""
    found = []
    from_environment = os.environ.get(ENVIRONMENT)
    if from_environment:
        found.append((f"${ENVIRONMENT}", from_environment))
    beside = Path(__file__).resolve().parent / SONAME
    if beside.exists():
        found.append(("next to the package", str(beside)))
    found.append(("the system's library path", SONAME))
    return found


def load(path: Optional[PathLike] = None) -> str:
    """Loads the library and makes it the one this package calls.

    With `path`, that file. Without, the first that loads of: the
    CORVANE_LIBRARY environment variable, a libcorvane.so.1 next to the
    package, the system's libcorvane.so.1. Returns the path it loaded;
    raises CorvaneError naming every place it tried.
    """
    global _library, _path
    with _lock:
        if path is not None:
            _library, _path = _open(os.fspath(path)), os.fspath(path)
            return _path
        tried = []
        for what, candidate in _candidates():
            try:
                _library, _path = _open(candidate), candidate
                return _path
            except CorvaneError as error:
                tried.append(f"{what}: {error.message}")
                if what == f"${ENVIRONMENT}":
                    break  # a library asked for by name is not replaced by another
        raise CorvaneError("no usable libcorvane; looked at " + "; ".join(tried))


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


def collect() -> None:
    """Takes a new sample (initialising the library on the first call)."""
    with _lock:
        library = _loaded()
        _check(library, library.corvane_collect(), "corvane_collect")


def cleanup() -> None:
    """Returns the library to its state at load: no previous sample, zeroed
    records. The next call initialises it again."""
    with _lock:
        _loaded().corvane_cleanup()


def _copy_table(library: ctypes.CDLL, getter: str, row: type, capacity: int,
                record: type) -> list[Any]:
    rows = (row * capacity)()
    count = ctypes.c_int(0)
    _check(library, getattr(library, getter)(rows, capacity, ctypes.byref(count)), getter)
    return [from_struct(record, rows[i]) for i in range(count.value)]


def sample() -> Sample:
    """Takes a new sample and returns all five records of it.

    The rates cover the time since the previous sample; on the first call
    the library takes two samples back to back, so its rates cover almost
    no time: sample once, wait, then sample again.
    """
    with _lock:
        library = _loaded()
        _check(library, library.corvane_collect(), "corvane_collect")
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
                  disks=disks, network=network, system=from_struct(System, system))


def snapshot() -> dict[str, Any]:
    """Takes a new sample and returns the library's JSON document of it,
    parsed: timestamp, cpu, memory, disks, network, system."""
    with _lock:
        library = _loaded()
        _check(library, library.corvane_collect(), "corvane_collect")
        text = library.corvane_get_snapshot_json()
        if text is None or text == b"{}":
            raise CorvaneError(_error_text(library) or "corvane_get_snapshot_json failed")
    document: dict[str, Any] = json.loads(text)  # text is a copy of the library's
    return document
