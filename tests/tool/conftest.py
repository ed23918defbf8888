"""Shared fixtures of the command's tests: where the built tool is, and a
runner that never waits without bound."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", ROOT / "build"))
TOOL = BUILD / "tools" / "corvane"


@pytest.fixture(scope="session")
def tool():
    if not TOOL.is_file():
        pytest.fail(f"{TOOL} is not built (cmake --build build --target corvane_tool)")
    return str(TOOL)


@pytest.fixture
def run(tool):
    """Runs the tool with arguments, standard input closed, bounded in time."""

    def run_tool(*args, timeout=30, **kwargs):
        return subprocess.run(
            [tool, *args],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=timeout,
            **kwargs,
        )

    return run_tool
