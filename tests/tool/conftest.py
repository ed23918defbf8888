"""Shared fixtures of the command's tests: where the built tool is, and a
runner that never waits without bound."""
import os
import pathlib
import re
import subprocess
import time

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


def table_capacity(name):
    """A capacity of the library's tables, as its public header defines it."""
    header = (ROOT / "include" / "corvane.h").read_text()
    return int(re.search(rf"#define {name} (\d+)", header).group(1))


@pytest.fixture(scope="session")
def host_cores():
    """The core count the library gives this host: one more than the highest
    core number within the table among the cpuN lines of /proc/stat
    (os.cpu_count() counts online CPUs, with no cap)."""
    capacity = table_capacity("CORVANE_MAX_CORES")
    with open("/proc/stat") as stat:
        ids = [int(m.group(1)) for line in stat if (m := re.match(r"cpu(\d+) ", line))]
    return max(i for i in ids if i < capacity) + 1


@pytest.fixture(scope="session")
def host_interfaces():
    """Interface names of the host's /proc/net/dev, in its order."""
    with open("/proc/net/dev") as dev:
        return [line.split(":", 1)[0].strip() for line in dev if ":" in line]


@pytest.fixture(scope="session")
def max_interfaces():
    return table_capacity("CORVANE_MAX_NETS")


def wait_until_writes_block(pid, quiet=1.2, seconds=15):
    """Waits until process `pid`, which writes at least once a second, has
    written nothing for `quiet` seconds while asleep: a write of it is
    blocked. Fails after `seconds`."""
    def written():
        with open(f"/proc/{pid}/io") as io:
            return next(int(l.split()[1]) for l in io if l.startswith("wchar:"))

    def asleep():
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "S"

    deadline = time.monotonic() + seconds
    last, since = written(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = written()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet and asleep():
            return
    pytest.fail(f"process {pid} kept writing or was not asleep for {seconds} s")


def stop_and_time(process, signum, limit):
    """Sends `signum` and waits at most `limit` seconds for the end: returns
    the exit status and the seconds it took, or fails (killing it)."""
    start = time.monotonic()
    process.send_signal(signum)
    try:
        status = process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        pytest.fail(f"still running {limit} s after signal {signum}")
    return status, time.monotonic() - start
