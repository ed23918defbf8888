"""The package against what psutil reads of this host."""

from __future__ import annotations

import json
import re
import subprocess

import psutil

import corvane
from corvane import _layout


def host_cores() -> int:
    """One more than the highest core number within the table among the
    cpuN lines of /proc/stat: the library keeps a row for an offline core
    below it and none past the table (psutil counts online CPUs, uncapped)."""
    with open("/proc/stat") as stat:
        ids = [int(m.group(1)) for line in stat if (m := re.match(r"cpu(\d+) ", line))]
    return max(i for i in ids if i < _layout.MAX_CORES) + 1


def test_core_count_agrees_with_proc_stat_and_total_memory_with_psutil() -> None:
    sample = corvane.sample()
    assert sample.cpu.core_count == host_cores()
    assert len(sample.cpu.cores) == host_cores()
    assert sample.memory.total_physical_bytes == psutil.virtual_memory().total


def test_interface_names_agree_with_psutil() -> None:
    names = {interface.name for interface in corvane.sample().network}
    psutil_names = set(psutil.net_io_counters(pernic=True))
    if len(psutil_names) <= _layout.MAX_NETS:
        assert names == psutil_names
    else:
        assert names < psutil_names


def test_mount_points_both_list_agree_in_size() -> None:
    disks = {disk.name: disk for disk in corvane.sample().disks}
    mounts = {part.mountpoint for part in psutil.disk_partitions(all=True)}
    shared = set(disks) & mounts
    assert "/" in shared
    for mount in shared:
        usage = psutil.disk_usage(mount)
        assert disks[mount].total_bytes == usage.total, mount
        # other processes write meanwhile: free space agrees to within 1 %
        assert abs(disks[mount].free_bytes - usage.free) <= usage.total // 100, mount


def test_is_up_is_a_bool_that_agrees_with_the_operational_state_ip_reports() -> None:
    links = json.loads(subprocess.run(["ip", "-json", "link", "show"], check=True,
                                      capture_output=True, text=True, timeout=30).stdout)
    up_by_ip = {link["ifname"]: link["operstate"] in ("UP", "UNKNOWN") for link in links}
    network = corvane.sample().network
    assert {type(interface.is_up) for interface in network} == {bool}
    shared = [interface for interface in network if interface.name in up_by_ip]
    assert any(interface.name == "lo" for interface in shared)
    for interface in shared:
        assert interface.is_up is up_by_ip[interface.name], interface.name
