"""Host's helpers against psutil's of the same name: on fixture trees, which
psutil reads too through its PROCFS_PATH, and on this host."""

from __future__ import annotations

from pathlib import Path
from typing import Callable, Iterator, Optional

import psutil
import pytest

import corvane

from conftest import needs, write_tree

pytestmark = pytest.mark.usefixtures("ext_library_path")

SLACK = 1e-6  # seconds: the two divide the same ticks, perhaps rounding apart


def stat(*lines: str) -> dict[str, Optional[str]]:
    return {"proc/stat": "\n".join(lines) + "\nctxt 500\nbtime 1700000000\n"}


CPU_TREES = {
    "ten modes": stat("cpu  4705 356 584 3699 23 23 0 12 5 1",
                      "cpu0 2000 156 284 1699 13 3 0 6 5 1",
                      "cpu1 2705 200 300 2000 10 20 0 6 0 0"),
    "seven modes, before Linux 2.6.11": stat("cpu  4705 356 584 3699 23 23 7",
                                             "cpu0 4705 356 584 3699 23 23 7"),
    "eight modes, an offline core between": stat("cpu  300 0 30 3000 3 0 0 9",
                                                 "cpu0 100 0 10 1000 1 0 0 3",
                                                 "cpu2 200 0 20 2000 2 0 0 6"),
}

MEMINFO = "MemTotal:       16384000 kB\nMemFree:         8192000 kB\n"
SWAP_TREES = {
    "swap in use": {"proc/meminfo": MEMINFO + "SwapTotal: 2097148 kB\nSwapFree: 1048576 kB\n",
                    "proc/vmstat": "pgfault 5\npswpin 10\npswpout 20\n"},
    "no swap": {"proc/meminfo": MEMINFO + "SwapTotal: 0 kB\nSwapFree: 0 kB\n",
                "proc/vmstat": "pswpin 0\npswpout 0\n"},
}


@pytest.fixture
def psutil_reading(monkeypatch: pytest.MonkeyPatch) -> Iterator[Callable[[Path], None]]:
    """Points psutil's procfs at a fixture tree's proc/, and back after."""
    yield lambda root: monkeypatch.setattr(psutil, "PROCFS_PATH", str(root / "proc"))
    monkeypatch.undo()
    # psutil keeps the fields of cpu_times() from the last stat file it
    # has not read before; make it read the host's again.
    set_fields = psutil._pslinux.set_scputimes_ntuple
    set_fields.cache_clear()
    set_fields(psutil.PROCFS_PATH)


@pytest.mark.parametrize("files", CPU_TREES.values(), ids=CPU_TREES.keys())
def test_cpu_times_are_psutils_on_the_same_proc_stat(
        tmp_path: Path, files: dict[str, Optional[str]], psutil_reading) -> None:
    needs("cpu")
    host = corvane.Host(root=write_tree(tmp_path, files))
    psutil_reading(tmp_path)
    assert_same_times(host.cpu_times(), psutil.cpu_times())
    ours, theirs = host.cpu_times(percpu=True), psutil.cpu_times(percpu=True)
    assert len(ours) == len(theirs)
    for our_core, their_core in zip(ours, theirs):
        assert_same_times(our_core, their_core)


def assert_same_times(ours, theirs) -> None:
    assert type(ours).__name__ == type(theirs).__name__ == "scputimes"
    assert ours._fields == theirs._fields
    for mode, our_value, their_value in zip(ours._fields, ours, theirs):
        assert abs(our_value - their_value) <= SLACK, mode


@pytest.mark.parametrize("files", SWAP_TREES.values(), ids=SWAP_TREES.keys())
def test_swap_memory_is_psutils_on_the_same_files(
        tmp_path: Path, files: dict[str, Optional[str]], psutil_reading) -> None:
    needs("memory")
    host = corvane.Host(root=write_tree(tmp_path, files))
    psutil_reading(tmp_path)
    ours, theirs = host.swap_memory(), psutil.swap_memory()
    assert type(ours).__name__ == "sswap" and ours._fields == theirs._fields
    assert ours == theirs


def test_without_swap_counters_sin_and_sout_are_0_with_a_warning_as_in_psutil(
        tmp_path: Path, psutil_reading) -> None:
    needs("memory")
    write_tree(tmp_path, {"proc/meminfo": MEMINFO + "SwapTotal: 8 kB\nSwapFree: 4 kB\n"})
    psutil_reading(tmp_path)
    with pytest.warns(RuntimeWarning, match="'sin' and 'sout'"):
        ours = corvane.Host(root=tmp_path).swap_memory()
    with pytest.warns(RuntimeWarning):
        theirs = psutil.swap_memory()
    assert ours == theirs == (8192, 4096, 4096, 50.0, 0, 0)


@pytest.mark.parametrize("helper, files", [
    ("cpu_times", {"proc/stat": "intr 5\n"}),
    ("cpu_times", {}),
    ("swap_memory", {"proc/meminfo": MEMINFO}),
    ("swap_memory", {}),
])
def test_a_figure_the_tree_lacks_raises_an_os_error(tmp_path: Path, helper: str,
                                                    files: dict[str, Optional[str]]) -> None:
    needs("cpu", "memory")
    write_tree(tmp_path, {"proc/version": "Linux\n", **files})
    with pytest.raises(corvane.UnavailableError) as raised:
        getattr(corvane.Host(root=tmp_path), helper)()
    assert isinstance(raised.value, OSError)


# ---------------------------------------------------------------- this host

def test_cpu_times_of_this_host_lie_between_two_readings_of_psutil() -> None:
    """iowait is left out: the kernel's count of it can go back."""
    needs("cpu")
    before, before_cores = psutil.cpu_times(), psutil.cpu_times(percpu=True)
    ours, our_cores = corvane.cpu_times(), corvane.cpu_times(percpu=True)
    after, after_cores = psutil.cpu_times(), psutil.cpu_times(percpu=True)
    assert len(before_cores) == len(our_cores) == len(after_cores)
    for low, value, high in [(before, ours, after), *zip(before_cores, our_cores, after_cores)]:
        assert value._fields == low._fields
        for mode in value._fields:
            if mode != "iowait":
                assert getattr(low, mode) - SLACK <= getattr(value, mode) \
                    <= getattr(high, mode) + SLACK, mode


def test_swap_memory_of_this_host_agrees_with_psutil() -> None:
    needs("memory")
    before = psutil.swap_memory()
    ours = corvane.swap_memory()
    after = psutil.swap_memory()
    assert ours.total == before.total == after.total
    assert ours.used == ours.total - ours.free
    assert ours.percent == (round(ours.used / ours.total * 100, 1) if ours.total else 0.0)
    for name in ("sin", "sout"):
        assert getattr(before, name) <= getattr(ours, name) <= getattr(after, name), name
