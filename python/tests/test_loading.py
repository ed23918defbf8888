"""Where the library is found, loading the wrong thing, and failures of the
library."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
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


@dataclass(frozen=True)
class Library:
    """One library of the project as the package looks for it."""

    soname: str
    variable: str
    load: str  # the package's function that finds and loads it
    path: str  # the one that names the library loaded
    install: str  # the advice beside setting the variable


LIBRARIES = [
    Library("libcorvane.so.1", "CORVANE_LIBRARY", "load", "library_path",
            "the Debian package libcorvane1"),
    Library("libcorvane-ext.so.1", "CORVANE_EXT_LIBRARY", "load_ext", "ext_library_path",
            "the Debian package libcorvane-ext1"),
]
BY_SONAME = pytest.mark.parametrize("library", LIBRARIES, ids=lambda library: library.soname)


@BY_SONAME
def test_a_wrong_environment_path_is_named_and_not_replaced_by_another(
        library: Library, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    wrong = tmp_path / "nowhere.so"
    monkeypatch.setenv(library.variable, str(wrong))
    with pytest.raises(corvane.LibraryNotFoundError,
                       match=rf"\${library.variable}: cannot load {wrong}") as raised:
        getattr(corvane, library.load)()
    assert len(raised.value.places) == 1
    assert raised.value.message.endswith(f"correct or unset {library.variable}.")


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


def no_library_beside(library: Path) -> str:
    return f"next to the package: no {library}"


def broken_library_beside(library: Path) -> str:
    text_file(library.parent.parent).rename(library)
    return f"next to the package: cannot load {library}"


@BY_SONAME
@pytest.mark.parametrize("beside", [no_library_beside, broken_library_beside])
def test_without_a_usable_library_the_error_names_every_place_looked_at(
        library: Library, tmp_path: Path, beside) -> None:
    package = tmp_path / "site" / "corvane"
    shutil.copytree(Path(corvane.__file__).parent, package,
                    ignore=shutil.ignore_patterns("*.so.1"))
    expected_beside = beside(package / library.soname)
    empty = tmp_path / "empty"
    empty.mkdir()
    environment = {k: v for k, v in os.environ.items() if k != library.variable}
    environment.update(PYTHONPATH=str(package.parent), LD_LIBRARY_PATH=str(empty))
    program = ("import json, corvane\n"
               "try:\n"
               f"    print(json.dumps({{'loaded': corvane.{library.path}()}}))\n"
               "except corvane.LibraryNotFoundError as error:\n"
               "    print(json.dumps({'message': error.message, 'places': error.places}))\n")
    result = json.loads(subprocess.run([sys.executable, "-c", program], env=environment,
                                       check=True, capture_output=True, text=True,
                                       timeout=60).stdout)
    if "loaded" in result:  # e.g. while the Debian package test has it installed
        assert result["loaded"] == library.soname
        pytest.skip(f"this host has a {library.soname} installed")
    places = result["places"]
    assert len(places) == 3
    assert places[0] == f"${library.variable}: not set"
    assert places[1].startswith(expected_beside)
    for folder in [str(empty), *loader_search_folders(), "/etc/ld.so.cache"]:
        assert folder in places[2]
    assert "cannot open shared object file" in places[2]
    assert result["message"].endswith(f"set {library.variable} to the library's path, "
                                      f"or install {library.install}.")
    assert all(place in result["message"] for place in places)
