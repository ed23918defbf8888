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

ROWS = _ext_layout.Family(
    name="rows", number=1, bits={"COUNT": 1, "NAME": 2}, table=True,
    fields=(_ext_layout.Field("count", c_uint64, "COUNT", "a count"),
            _ext_layout.Field("name", c_char_p, "NAME", "a name")),
    doc="Rows of the stand-in.")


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


def test_families_the_package_does_not_know_are_left_out(standin: str) -> None:
    host = corvane.Host()
    assert host.families == {"load"}
    assert host.load_average() == (1.0, 2.0, 3.0)


def test_the_rows_of_a_table_family_are_read_in_order(standin: str) -> None:
    library = ctypes.CDLL(standin)
    corvane._ext_library._bind(library)
    assert _ext_layout.bind(library, ROWS)
    handle = _host._Handle(library, b"/", (ROWS,), "/")
    try:
        assert library.corvane_ext_sample(handle.pointer) == 0
        rows = _ext_layout.read(library, handle.pointer, ROWS)
    finally:
        handle.close()
    assert rows == [ROWS.record(count=10, name="first"), ROWS.record(count=20, name=None),
                    ROWS.record(count=30, name="caf\u00e9")]


def test_the_module_helpers_follow_the_library_loaded_last(standin: str,
                                                           ext_library_path: str) -> None:
    corvane.load_ext(standin)
    assert corvane.load_average() == (1.0, 2.0, 3.0)
    corvane.load_ext(ext_library_path)
    assert corvane.load_average() != (1.0, 2.0, 3.0)
