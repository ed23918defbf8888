"""Host's paths that the real libcorvane-ext takes only on a failing
system, and the reading of a table family, against a stand-in library."""

from __future__ import annotations

import ctypes
from ctypes import c_char_p, c_uint64
from pathlib import Path

import pytest

import corvane
from corvane import _ext_layout, _host

from conftest import FIXTURES, compile_c

ROW = _ext_layout.Record("rows", "Row", {"COUNT": 1, "NAME": 2},
                         (_ext_layout.Field("count", c_uint64, "a count"),
                          _ext_layout.Field("name", c_char_p, "a name")),
                         "A row of the stand-in.")
ROWS = _ext_layout.Part("rows", ROW, "corvane_ext_get_rows_row", counter="corvane_ext_rows_count")


@pytest.fixture
def standin(tmp_path: Path) -> str:
    path = compile_c(FIXTURES / "fake_corvane_ext.c", tmp_path / "libfake-ext.so",
                     "-shared", "-fPIC")
    corvane.load_ext(path)
    return str(path)


@pytest.mark.parametrize("root, error", [
    ("sample-fails", "fake: sampling failed on purpose"),
    ("copy-fails", "fake: no load to copy"),
])
def test_a_failing_call_raises_with_the_handle_text(standin: str, root: str, error: str) -> None:
    host = corvane.Host(root=root)
    for call in (host.sample, host.load_average):
        with pytest.raises(corvane.CorvaneError) as raised:
            call()
        assert raised.value.message == error


def test_a_family_without_its_accessors_is_left_out(standin: str) -> None:
    host = corvane.Host()
    assert host.families == {"load"}
    assert host.load_average() == (1.0, 2.0, 3.0)


def test_the_rows_of_a_table_family_are_read_in_order(standin: str) -> None:
    library = ctypes.CDLL(standin)
    corvane._ext_library._bind(library)
    assert ROWS.bind(library)
    handle = _host._Handle(library, b"/", (), "/")
    try:
        assert library.corvane_ext_sample(handle.pointer) == 0
        rows = ROWS.read(library, handle.pointer)
    finally:
        handle.close()
    assert rows == [ROW.dataclass(count=10, name="first"), ROW.dataclass(count=20, name=None),
                    ROW.dataclass(count=30, name="caf\u00e9")]


def test_the_module_helpers_follow_the_library_loaded_last(standin: str,
                                                           ext_library_path: str) -> None:
    corvane.load_ext(standin)
    assert corvane.load_average() == (1.0, 2.0, 3.0)
    corvane.load_ext(ext_library_path)
    assert corvane.load_average() != (1.0, 2.0, 3.0)
