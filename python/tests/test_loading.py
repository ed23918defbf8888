"""Where the library is found, loading the wrong thing, and failures of the
library."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import corvane

from conftest import FIXTURES, compile_c


def missing_file(tmp: Path) -> Path:
    return tmp / "missing" / "libcorvane.so.1"


def text_file(tmp: Path) -> Path:
    path = tmp / "not-a-library.so"
    path.write_text("not a shared object")
    return path


@pytest.mark.parametrize("make", [missing_file, text_file])
def test_a_wrong_library_path_raises_naming_it(tmp_path: Path, make) -> None:
    path = make(tmp_path)
    with pytest.raises(corvane.CorvaneError, match=f"cannot load {path}"):
        corvane.load(path)


def test_a_wrong_environment_path_is_named_and_not_replaced_by_another(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    wrong = tmp_path / "nowhere.so"
    monkeypatch.setenv("CORVANE_LIBRARY", str(wrong))
    with pytest.raises(corvane.CorvaneError, match=rf"\$CORVANE_LIBRARY: cannot load {wrong}"):
        corvane.load()


def test_the_environment_variable_is_used(library_path: str, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("CORVANE_LIBRARY", library_path)
    assert corvane.load() == library_path


def test_without_the_variable_a_copy_next_to_the_package_is_used(
        library_path: str, tmp_path: Path) -> None:
    package = tmp_path / "site" / "corvane"
    shutil.copytree(Path(corvane.__file__).parent, package)
    shutil.copy(library_path, package / "libcorvane.so.1")
    environment = {k: v for k, v in os.environ.items() if k != "CORVANE_LIBRARY"}
    environment["PYTHONPATH"] = str(package.parent)
    found = subprocess.run(
        [sys.executable, "-c", "import corvane; print(corvane.library_path())"],
        env=environment, check=True, capture_output=True, text=True, timeout=60).stdout.strip()
    assert found == str(package / "libcorvane.so.1")


def test_a_failing_call_raises_with_the_library_text(tmp_path: Path) -> None:
    fake = compile_c(FIXTURES / "fake_corvane.c", tmp_path / "libfake.so", "-shared", "-fPIC")
    corvane.load(fake)
    for call in (corvane.sample, corvane.snapshot, corvane.collect):
        with pytest.raises(corvane.CorvaneError) as raised:
            call()
        assert raised.value.message == "fake: sampling failed on purpose"
    assert corvane.last_error() == "fake: sampling failed on purpose"
