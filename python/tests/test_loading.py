"""Where the library is found, loading the wrong thing, and failures of the
library."""

from __future__ import annotations

import json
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
    with pytest.raises(corvane.LibraryNotFoundError,
                       match=rf"\$CORVANE_LIBRARY: cannot load {wrong}") as raised:
        corvane.load()
    assert len(raised.value.places) == 1
    assert raised.value.message.endswith("correct or unset CORVANE_LIBRARY.")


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


def loader_search_folders() -> list[str]:
    """The system folders the dynamic loader searches, as `ld.so --help`
    lists them."""
    text = subprocess.run(["ld.so", "--help"], check=True, capture_output=True, text=True,
                          timeout=30).stdout
    return [line.split()[0] for line in text.splitlines() if line.endswith("(system search path)")]


def no_library_beside(package: Path) -> str:
    return f"next to the package: no {package / 'libcorvane.so.1'}"


def broken_library_beside(package: Path) -> str:
    text_file(package.parent).rename(package / "libcorvane.so.1")
    return f"next to the package: cannot load {package / 'libcorvane.so.1'}"


@pytest.mark.parametrize("beside", [no_library_beside, broken_library_beside])
def test_without_a_usable_library_the_error_names_every_place_looked_at(
        tmp_path: Path, beside) -> None:
    package = tmp_path / "site" / "corvane"
    shutil.copytree(Path(corvane.__file__).parent, package,
                    ignore=shutil.ignore_patterns("libcorvane.so.1"))
    expected_beside = beside(package)
    empty = tmp_path / "empty"
    empty.mkdir()
    environment = {k: v for k, v in os.environ.items() if k != "CORVANE_LIBRARY"}
    environment.update(PYTHONPATH=str(package.parent), LD_LIBRARY_PATH=str(empty))
    program = ("import json, corvane\n"
               "try:\n"
               "    print(json.dumps({'loaded': corvane.library_path()}))\n"
               "except corvane.LibraryNotFoundError as error:\n"
               "    print(json.dumps({'message': error.message, 'places': error.places}))\n")
    result = json.loads(subprocess.run([sys.executable, "-c", program], env=environment,
                                       check=True, capture_output=True, text=True,
                                       timeout=60).stdout)
    if "loaded" in result:  # e.g. while the Debian package test has it installed
        assert result["loaded"] == "libcorvane.so.1"
        pytest.skip("this host has a libcorvane.so.1 installed")
    places = result["places"]
    assert len(places) == 3
    assert places[0] == "$CORVANE_LIBRARY: not set"
    assert places[1].startswith(expected_beside)
    for folder in [str(empty), *loader_search_folders(), "/etc/ld.so.cache"]:
        assert folder in places[2]
    assert "cannot open shared object file" in places[2]
    assert result["message"].endswith("set CORVANE_LIBRARY to the library's path, "
                                      "or install the Debian package libcorvane1.")
    assert all(place in result["message"] for place in places)
