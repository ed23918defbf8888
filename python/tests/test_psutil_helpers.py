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


# ------------------------------------------------------ file systems, I/O

NET_DEV_HEAD = ("Inter-|   Receive                                                |  Transmit\n"
                " face |bytes    packets errs drop fifo frame compressed multicast|"
                "bytes    packets errs drop fifo colls carrier compressed\n")


def net_dev(*lines: str) -> dict[str, Optional[str]]:
    return {"proc/net/dev": NET_DEV_HEAD + "".join(f"{line}\n" for line in lines)}


DISKSTATS = {
    "14, 18 and 20 columns": {"proc/diskstats": (
        "   8       0 sda 100 5 2000 30 200 6 4000 40 0 50 70\n"
        "   8       1 sda1 90 4 1800 25 190 5 3800 35 1 45 60 3 0 24 2\n"
        " 259       0 nvme0n1 7 1 56 3 9 2 72 4 0 6 7 0 0 0 0 11 5\n")},
    "one device": {"proc/diskstats": "   7       0 loop0 1 2 3 4 5 6 7 8 9 10 11\n"},
}


@pytest.mark.parametrize("files", DISKSTATS.values(), ids=DISKSTATS.keys())
def test_disk_io_counters_per_disk_are_psutils_on_the_same_diskstats(
        tmp_path: Path, files: dict[str, Optional[str]], psutil_reading) -> None:
    needs("disks")
    host = corvane.Host(root=write_tree(tmp_path, files))
    psutil_reading(tmp_path)
    ours, theirs = host.disk_io_counters(perdisk=True), psutil.disk_io_counters(perdisk=True)
    assert list(ours) == list(theirs)
    for name in ours:
        assert type(ours[name]).__name__ == "sdiskio"
        assert ours[name]._fields == theirs[name]._fields and ours[name] == theirs[name], name


def test_net_io_counters_are_psutils_on_the_same_net_dev_through_a_wrap(
        tmp_path: Path, psutil_reading) -> None:
    """The second reading has eth0's received bytes start again from 0."""
    needs("net")
    readings = [net_dev("    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0",
                        "  eth0: 5000 50 1 2 0 0 0 3 4000 40 4 5 0 0 0 0"),
                net_dev("    lo: 1500 15 0 0 0 0 0 0 1500 15 0 0 0 0 0 0",
                        "  eth0: 300 60 1 2 0 0 0 3 4500 45 4 5 0 0 0 0"),
                net_dev("    lo: 1600 16 0 0 0 0 0 0 1600 16 0 0 0 0 0 0")]
    host = corvane.Host(root=tmp_path)
    psutil_reading(tmp_path)
    psutil.net_io_counters.cache_clear()
    try:
        for files in readings:
            write_tree(tmp_path, files)
            ours, theirs = host.net_io_counters(pernic=True), psutil.net_io_counters(pernic=True)
            assert ours == theirs
            assert all(type(row).__name__ == "snetio" and row._fields == theirs[name]._fields
                       for name, row in ours.items())
            assert host.net_io_counters() == psutil.net_io_counters()
            assert host.net_io_counters(nowrap=False) == psutil.net_io_counters(nowrap=False)
    finally:
        psutil.net_io_counters.cache_clear()
    assert ours["lo"].bytes_recv == 1600


@pytest.mark.parametrize("helper, each", [("net_io_counters", "pernic"),
                                          ("disk_io_counters", "perdisk")])
def test_without_rows_the_counters_are_none_or_empty_as_in_psutil(
        tmp_path: Path, helper: str, each: str) -> None:
    needs("net", "disks")
    write_tree(tmp_path, {**net_dev(), "proc/diskstats": ""})
    host = corvane.Host(root=tmp_path)
    assert getattr(host, helper)() is None
    assert getattr(host, helper)(**{each: True}) == {}


def test_disk_usage_of_this_host_agrees_with_psutil(tmp_path: Path) -> None:
    needs("filesystems")
    for path in ("/", str(tmp_path), "/dev/shm"):
        if not Path(path).exists():
            continue
        theirs = psutil.disk_usage(path)
        ours = corvane.disk_usage(path)
        assert type(ours).__name__ == "sdiskusage" and ours._fields == theirs._fields
        assert ours.total == theirs.total, path
        # other processes write meanwhile: used and free agree to within 1 %
        assert abs(ours.used - theirs.used) <= theirs.total // 100 + 1, path
        assert abs(ours.free - theirs.free) <= theirs.total // 100 + 1, path
        assert abs(ours.percent - theirs.percent) <= 1.0, path
    with pytest.raises(FileNotFoundError):
        corvane.disk_usage(tmp_path / "missing")


def between(before: dict, ours: dict, after: dict) -> None:
    """Each counter of each name in all three lies between the other two."""
    shared = set(before) & set(ours) & set(after)
    assert shared
    for name in shared:
        for field, low, value, high in zip(ours[name]._fields, before[name], ours[name],
                                           after[name]):
            assert low <= value <= high, (name, field)


def test_net_io_counters_of_this_host_lie_between_two_readings_of_psutil() -> None:
    needs("net")
    before = psutil.net_io_counters(pernic=True, nowrap=False)
    ours = corvane.net_io_counters(pernic=True, nowrap=False)
    after = psutil.net_io_counters(pernic=True, nowrap=False)
    between(before, ours, after)


def test_disk_io_counters_of_this_host_lie_between_two_readings_of_psutil() -> None:
    needs("disks")
    before = psutil.disk_io_counters(perdisk=True, nowrap=False)
    ours = corvane.disk_io_counters(perdisk=True, nowrap=False)
    after = psutil.disk_io_counters(perdisk=True, nowrap=False)
    if not before:
        assert ours == {}
        return
    between(before, ours, after)
    wholes = [psutil.disk_io_counters(nowrap=False), corvane.disk_io_counters(nowrap=False),
              psutil.disk_io_counters(nowrap=False)]
    between(*({"all": whole} for whole in wholes))
