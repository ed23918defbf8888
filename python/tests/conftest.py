"""The tests run against the libraries of a build tree, loaded explicitly,
and never against an installed copy: CORVANE_TEST_LIBRARY names
libcorvane, else the checkout's build/src/libcorvane.so.1;
CORVANE_TEST_EXT_LIBRARY names libcorvane-ext, else the checkout's
build/src/ext/libcorvane-ext.so.1."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path
from typing import Iterator, Optional

import pytest

import corvane

CHECKOUT = Path(__file__).resolve().parents[2]
INCLUDE = CHECKOUT / "include"
FIXTURES = Path(__file__).resolve().parent / "fixtures"
EXT_HEADER = INCLUDE / "corvane_ext.h"


def built_library() -> str:
    path = os.environ.get("CORVANE_TEST_LIBRARY") or str(CHECKOUT / "build/src/libcorvane.so.1")
    if not Path(path).is_file():
        pytest.exit(f"no built library at {path}; build first or set CORVANE_TEST_LIBRARY", 2)
    return path


@pytest.fixture(scope="session")
def library_path() -> str:
    return built_library()


@pytest.fixture(autouse=True)
def real_library(library_path: str) -> Iterator[None]:
    """Every test starts on the built library, whatever the one before it
    loaded."""
    corvane.load(library_path)
    yield


@pytest.fixture
def ext_library_path() -> str:
    """The built libcorvane-ext, loaded for the test; the tests that use it
    skip in a checkout without the library's header and fail where the
    header is but the library was not built."""
    if not EXT_HEADER.is_file():
        pytest.skip(f"this checkout has no libcorvane-ext ({EXT_HEADER})")
    path = (os.environ.get("CORVANE_TEST_EXT_LIBRARY")
            or str(CHECKOUT / "build/src/ext/libcorvane-ext.so.1"))
    if not Path(path).is_file():
        pytest.fail(f"no built libcorvane-ext at {path}; build first or set "
                    "CORVANE_TEST_EXT_LIBRARY")
    corvane.load_ext(path)
    return path


def compile_c(source: Path, output: Path, *flags: str) -> Path:
    """Compiles a C file against the checkout's header with the system's
    compiler; the output is a program, or a shared object given -shared."""
    compiler = os.environ.get("CC") or shutil.which("cc") or "gcc"
    subprocess.run([compiler, "-std=c99", "-Wall", "-Werror", f"-I{INCLUDE}", *flags,
                    "-o", str(output), str(source)], check=True)
    return output


def needs(*families: str) -> None:
    """Skips the test where the built library has not got `families`."""
    missing = set(families) - corvane.Host().families
    if missing:
        pytest.skip(f"the built libcorvane-ext has no {', '.join(sorted(missing))} family")


def write_tree(root: Path, files: dict[str, Optional[str]]) -> Path:
    """Files below `root` by relative path; None makes a folder there."""
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if text is None:
            path.mkdir()
        else:
            path.write_text(text)
    return root
