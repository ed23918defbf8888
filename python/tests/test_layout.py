"""The ctypes mirrors against the C layout: what a C compiler makes of the
header, and what the loaded library was built with."""

from __future__ import annotations

import ctypes
import subprocess
from pathlib import Path

import pytest

import corvane
from corvane import _layout

from conftest import FIXTURES, compile_c

MIRRORS = {
    "corvane_core_info": _layout.CoreInfo,
    "corvane_cpu_info": _layout.CpuInfo,
    "corvane_mem_info": _layout.MemInfo,
    "corvane_disk_info": _layout.DiskInfo,
    "corvane_net_info": _layout.NetInfo,
    "corvane_sys_info": _layout.SysInfo,
}


def c_layout(tmp_path: Path) -> dict[tuple[str, str], int]:
    program = compile_c(FIXTURES / "record_layout.c", tmp_path / "record_layout")
    out = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    layout = {}
    for line in out.splitlines():
        record, field, number = line.split()
        layout[(record, field)] = int(number)
    return layout


def test_every_record_has_the_c_size_and_field_offsets(tmp_path: Path) -> None:
    layout = c_layout(tmp_path)
    for record, mirror in MIRRORS.items():
        assert ctypes.sizeof(mirror) == layout[(record, "sizeof")], record
        c_fields = [field for (rec, field) in layout if rec == record and field != "sizeof"]
        assert [name for name, _ in mirror._fields_] == c_fields, record
        for field in c_fields:
            assert getattr(mirror, field).offset == layout[(record, field)], f"{record}.{field}"


def test_the_built_library_passes_the_load_time_check(library_path: str) -> None:
    library = ctypes.CDLL(library_path)
    sizes = {name: _layout.symbol_size(library, name) for name in _layout.GLOBALS}
    assert sizes == {name: ctypes.sizeof(t) for name, t in _layout.GLOBALS.items()}


def test_a_library_with_another_record_layout_is_refused(tmp_path: Path) -> None:
    fake = compile_c(FIXTURES / "fake_corvane.c", tmp_path / "libfake.so",
                     "-shared", "-fPIC", "-DWRONG_MEMORY_RECORD")
    with pytest.raises(corvane.CorvaneError, match=r"g_mem_info is 8 bytes in the library, 64"):
        corvane.load(fake)
