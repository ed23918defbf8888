"""The package's version is the project's."""

from __future__ import annotations

import os
from importlib import metadata
from pathlib import Path

import pytest

import corvane
from corvane import _version


def test_the_version_is_the_one_the_tested_library_was_built_with(library_path: str) -> None:
    real_name = Path(os.path.realpath(library_path)).name  # libcorvane.so.MAJOR.MINOR.PATCH
    assert real_name == f"libcorvane.so.{corvane.__version__}"


def test_an_installed_package_has_the_version_of_its_distribution() -> None:
    try:
        installed = metadata.version("corvane")
    except metadata.PackageNotFoundError:
        pytest.skip("the package runs from its source folder, not installed")
    assert corvane.__version__ == installed


@pytest.mark.parametrize("text, version", [
    ("cmake_minimum_required(VERSION 3.25)\nproject(corvane VERSION 1.2.3 LANGUAGES C CXX)\n",
     "1.2.3"),
    ("project(\n    corvane\n    VERSION 2.0\n    DESCRIPTION \"x\")\n", "2.0"),
    ("project(corvane LANGUAGES C)\n", None),
    ("project(other VERSION 9.9.9)\n", None),
])
def test_the_version_is_read_from_the_project_call(tmp_path: Path, text: str,
                                                   version: str) -> None:
    cmake = tmp_path / "CMakeLists.txt"
    cmake.write_text(text)
    assert _version.version_in_cmake(cmake) == version
    assert _version.version_in_cmake(tmp_path / "missing.txt") is None
