"""Finding and loading libcorvane-ext, the companion library of handles.

It is looked for as libcorvane is, with CORVANE_EXT_LIBRARY in place of
CORVANE_LIBRARY. Its state lives in handles (see Host), so only loading is
locked here."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any, Optional, Union

from . import _ext_layout, _finding
from ._errors import CorvaneError

SONAME = "libcorvane-ext.so.1"
ENVIRONMENT = "CORVANE_EXT_LIBRARY"
SYSTEM_PACKAGE = "the Debian package libcorvane-ext1"

PathLike = Union[str, "os.PathLike[str]"]

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_path: Optional[str] = None
_families: frozenset[str] = frozenset()


def _bind(library: ctypes.CDLL) -> frozenset[str]:
    """Declares the C signatures of the functions this package calls and
    returns the names of the families both the library and this package
    know (a family is known to the library by its bit and its accessor)."""
    c_int, c_char_p, c_uint64, ptr = ctypes.c_int, ctypes.c_char_p, ctypes.c_uint64, ctypes.POINTER
    handle = ctypes.c_void_p
    signatures: dict[str, tuple[list[Any], Any]] = {
        "corvane_ext_known_families": ([], c_uint64),
        "corvane_ext_open": ([ptr(_ext_layout.Options), ptr(handle)], c_int),
        "corvane_ext_sample": ([handle], c_int),
        "corvane_ext_error": ([handle], c_char_p),
        "corvane_ext_family_status": ([handle, c_int], c_int),
        "corvane_ext_family_error": ([handle, c_int], c_char_p),
        "corvane_ext_close": ([handle], None),
    }
    for name, (argtypes, restype) in signatures.items():
        function = getattr(library, name)
        function.argtypes, function.restype = argtypes, restype
    known = library.corvane_ext_known_families()
    return frozenset(family.name for family in _ext_layout.FAMILIES
                     if known & family.mask and family.bind(library))


def _open(path: str) -> tuple[ctypes.CDLL, frozenset[str]]:
    try:
        library = ctypes.CDLL(path)
        return library, _bind(library)
    except (OSError, AttributeError) as error:
        raise CorvaneError(f"cannot load {path}: {error}") from None


def load_ext(path: Optional[PathLike] = None) -> str:
    """Loads libcorvane-ext and makes it the one Host objects made from now
    on call. With `path`, that file. Without, the first that loads of: the
    CORVANE_EXT_LIBRARY environment variable (a library it names is never
    replaced by another), a libcorvane-ext.so.1 next to the package, the
    system's. Returns the path it loaded; raises CorvaneError for `path`,
    and LibraryNotFoundError naming every place it tried."""
    global _library, _path, _families
    with _lock:
        if path is not None:
            (library, families), found = _open(os.fspath(path)), os.fspath(path)
        else:
            (library, families), found = _finding.find(SONAME, ENVIRONMENT, _open,
                                                       SYSTEM_PACKAGE)
        _library, _path, _families = library, found, families
        return found


def loaded() -> tuple[ctypes.CDLL, frozenset[str]]:
    """The library Host objects call and the families it offers, loading it
    if needed."""
    if _library is None:
        load_ext()
    with _lock:
        assert _library is not None
        return _library, _families


def ext_library_path() -> str:
    """The path of the libcorvane-ext this package calls, loading it if
    needed."""
    loaded()
    assert _path is not None
    return _path
