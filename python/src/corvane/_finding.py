"""Where a corvane library is looked for, in one order for every library of
the project, and the error that names each place tried."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import Callable, Optional, TypeVar

from ._errors import CorvaneError, LibraryNotFoundError

Library = TypeVar("Library")

PACKAGE_FOLDER = Path(__file__).resolve().parent
_LD_SO_CACHE = "/etc/ld.so.cache"
_RTLD_DI_SERINFO = 4
_RTLD_DI_SERINFOSIZE = 5


class _SearchPath(ctypes.Structure):
    _fields_ = [("dls_name", ctypes.c_char_p), ("dls_flags", ctypes.c_uint)]


class _SearchInfo(ctypes.Structure):
    _fields_ = [("dls_size", ctypes.c_size_t), ("dls_cnt", ctypes.c_uint),
                ("dls_serpath", _SearchPath * 0)]


def loader_folders() -> Optional[list[str]]:
    """The folders the dynamic loader searches for a library this process
    opens by name (LD_LIBRARY_PATH as the process started with it, then the
    system's folders), from glibc's dlinfo; None where it cannot tell."""
    try:
        dlinfo = ctypes.CDLL(None).dlinfo
    except AttributeError:
        return None
    dlinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    dlinfo.restype = ctypes.c_int
    handle = ctypes.CDLL(None)._handle
    sizes = _SearchInfo()
    if dlinfo(handle, _RTLD_DI_SERINFOSIZE, ctypes.byref(sizes)) != 0:
        return None
    buffer = (ctypes.c_char * max(sizes.dls_size, ctypes.sizeof(_SearchInfo)))()
    info = _SearchInfo.from_buffer(buffer)
    info.dls_size, info.dls_cnt = sizes.dls_size, sizes.dls_cnt
    if dlinfo(handle, _RTLD_DI_SERINFO, buffer) != 0:
        return None
    paths = (_SearchPath * info.dls_cnt).from_buffer(buffer, _SearchInfo.dls_serpath.offset)
    return [os.fsdecode(path.dls_name) for path in paths if path.dls_name]


def _system_place(soname: str) -> str:
    folders = loader_folders()
    if folders is None:
        return f"the system's {soname} (the dynamic loader's search path)"
    return f"the system's {soname} (in {', '.join(folders)} and {_LD_SO_CACHE})"


def find(soname: str, variable: str, open_library: Callable[[str], Library],
         system_package: str) -> tuple[Library, str]:
    """Opens the first usable of: the file `variable` names (and nothing
    else when it is set), `soname` next to the package, the system's
    `soname` (from the Debian package `system_package`). Returns the library
    and the path it was opened by; raises LibraryNotFoundError naming every
    place tried and why each failed."""
    places = []
    from_environment = os.environ.get(variable)
    if from_environment:
        candidates = [(f"${variable}", from_environment)]
        advice = f"correct or unset {variable}"
    else:
        places.append(f"${variable}: not set")
        beside = PACKAGE_FOLDER / soname
        candidates = [("next to the package", str(beside))] if beside.exists() else []
        if not candidates:
            places.append(f"next to the package: no {beside}")
        candidates.append((_system_place(soname), soname))
        advice = f"set {variable} to the library's path, or install {system_package}"
    for what, path in candidates:
        try:
            return open_library(path), path
        except CorvaneError as error:
            places.append(f"{what}: {error.message}")
    raise LibraryNotFoundError(f"no usable {soname}; looked at " + "; ".join(places)
                               + f". To fix: {advice}.", places)
