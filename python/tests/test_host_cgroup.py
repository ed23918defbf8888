"""The cgroup family on Host and what the container leaves the caller
(effective_cpus, effective_cpu_count, effective_memory_limit): fixture
roots of v2, hybrid, v1, LXCFS and no cgroup mount, and the package run
inside real cgroups this test makes (the groups of tests/monitoring/
cgroups.py: 300 MiB, quota 50000 per 100000), removed even on failure."""

from __future__ import annotations

import importlib.util
import json
import math
import os
import select
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

import corvane

from conftest import CHECKOUT, needs

pytestmark = pytest.mark.usefixtures("ext_library_path")

TREES = CHECKOUT / "tests/fixtures"
MIB = 1024 * 1024
MEMTOTAL = 16384000 * 1024  # MemTotal of the fixtures but LXCFS's

# fixture: the record's fields, effective_cpus, effective_cpu_count,
# effective_memory_limit, the devices of its I/O rows, its pressure files.
FIXTURES = [
    ("ext-cgroup-v2-nested",
     {"version": 2, "path": "/kubepods/pod1/ctr", "memory_limit_bytes": 512 * MIB,
      "memory_high_bytes": 384 * MIB, "cpu_quota_us": 200000, "cpu_period_us": 100000,
      "cpuset_cpus": "0-3", "cpu_throttled_ns": 7654321000, "working_set_bytes": 140 * MIB,
      "memory_failcnt": None, "lxcfs": 0, "effective_cpus_bound": 3},
     2.0, 2, 512 * MIB, ["sda", "sdb", None], {"cpu", "memory", "io"}),
    ("ext-cgroup-v2-private-namespace",
     {"version": 2, "path": "/", "memory_folder": "sys/fs/cgroup", "cpu_quota_us": 50000,
      "memory_high_bytes": None, "pids_max": None},
     0.5, 1, 256 * MIB, [], set()),
    ("ext-cgroup-v2-root-without-cpu-stat",
     {"cpu_usage_ns": None, "cpu_periods": None, "throttled_share": None,
      "memory_usage_bytes": None, "memory_limit_bytes": None, "cpuset_cpus": "0-3,6-7"},
     6.0, 6, MEMTOTAL, [], set()),
    ("ext-cgroup-hybrid",
     {"version": 3, "path": "/docker/0123abcd", "cpu_folder": "sys/fs/cgroup/cpu,cpuacct",
      "memory_limit_bytes": 300 * MIB, "swap_limit_bytes": 300 * MIB, "memory_failcnt": 12,
      "cpu_throttled_ns": 12500000000, "memory_events_oom_kill": 2},
     0.5, 1, 300 * MIB, ["vda"], {"cpu", "memory"}),
    ("ext-cgroup-v1",  # the leaf unlimited, user-1000.slice at 1 GiB
     {"version": 1, "memory_limit_bytes": 1024 * MIB, "cpu_quota_us": None,
      "working_set_bytes": 0, "effective_cpus_bound": 1, "effective_memory_bound": 4},
     8.0, 8, 1024 * MIB, [], set()),
    ("ext-cgroup-lxcfs",  # /proc shows 2 CPUs and 512 MiB: the quota not applied again
     {"cpu_quota_us": 150000, "memtotal_bytes": 512 * MIB, "lxcfs": 0b10001111,
      "effective_cpus_bound": 5, "effective_memory_bound": 5},
     2.0, 2, 512 * MIB, [], set()),
]


@pytest.mark.parametrize("tree, fields, cpus, count, memory, devices, pressure", FIXTURES,
                         ids=[case[0] for case in FIXTURES])
def test_the_cgroup_of_a_fixture_root(tree: str, fields: dict[str, Any], cpus: float,
                                      count: int, memory: int, devices: list[Any],
                                      pressure: set[str]) -> None:
    needs("cgroup")
    with corvane.Host(root=TREES / tree) as host:
        sample = host.sample(["cgroup"])
        assert sample.status["cgroup"] == corvane.FamilyStatus(corvane.Status.READ, "")
        figures = sample.cgroup
        assert isinstance(figures, corvane.CgroupFigures)
        assert {name: getattr(figures.group, name) for name in fields} == fields
        assert [row.device for row in figures.io] == devices
        assert set(figures.pressure) == pressure
        assert (host.effective_cpus(), host.effective_cpu_count(),
                host.effective_memory_limit()) == (cpus, count, memory)


def test_io_rows_and_pressure_carry_the_files_figures() -> None:
    needs("cgroup")
    figures = corvane.Host(root=TREES / "ext-cgroup-v2-nested").sample(["cgroup"]).cgroup
    first, _, unnamed = figures.io
    assert (first.major, first.minor, first.read_bytes, first.write_operations,
            first.discard_bytes) == (8, 0, 1048576, 512, 4096)
    assert (unnamed.major, unnamed.minor, unnamed.discard_bytes) == (253, 0, None)
    assert figures.pressure["cpu"].some_avg10 == 12.0
    assert (figures.pressure["io"].some_total, figures.pressure["io"].full_total) == (42e-6, None)


def test_without_a_cgroup_mount_the_host_has_its_cpus_and_memtotal(tmp_path: Path) -> None:
    needs("cgroup", "cpu", "memory")
    root = Path(shutil.copytree(TREES / "ext-cgroup-no-mount", tmp_path / "root"))
    (root / "proc/stat").write_text("cpu  4 0 4 40\n" + "".join(
        f"cpu{n} 1 0 1 10\n" for n in range(3)) + "ctxt 10\n")
    with corvane.Host(root=root) as host:
        sample = host.sample(["cgroup"])
        assert sample.status["cgroup"].status == corvane.Status.UNSUPPORTED
        assert sample.cgroup is None
        assert (host.effective_cpus(), host.effective_cpu_count(),
                host.effective_memory_limit()) == (3.0, 3, MEMTOTAL)


def test_an_unreadable_cgroup_raises_rather_than_guess(tmp_path: Path) -> None:
    needs("cgroup")
    root = Path(shutil.copytree(TREES / "ext-cgroup-v2-nested", tmp_path / "root"))
    (root / "sys/fs/cgroup/kubepods/pod1/ctr/memory.max").write_text("banana\n")
    with corvane.Host(root=root) as host:
        for figure in (host.effective_memory_limit, host.effective_cpus):
            with pytest.raises(corvane.UnavailableError, match="memory.max: neither a number"):
                figure()


def test_a_library_without_the_cgroup_family_gives_no_host_figures_instead() -> None:
    with corvane.Host(root=TREES / "ext-cgroup-v2-nested") as host:
        host._offered = host.families - {"cgroup"}  # as an older libcorvane-ext offers
        for figure in (host.effective_memory_limit, host.effective_cpus,
                       host.effective_cpu_count):
            with pytest.raises(corvane.CorvaneError, match="has no family cgroup"):
                figure()


# --------------------------------------------------------- real cgroups

def limited_cgroup_module() -> Any:
    """tests/monitoring/cgroups.py, the groups the dashboard's test makes."""
    spec = importlib.util.spec_from_file_location(
        "corvane_test_cgroups", CHECKOUT / "tests/monitoring/cgroups.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


PROBE = """
import json, sys
import corvane
sys.stdin.readline()  # moved into the groups
group = corvane.Host().sample(["cgroup"]).cgroup.group
print(json.dumps({"effective_cpus": corvane.effective_cpus(),
                  "effective_cpu_count": corvane.effective_cpu_count(),
                  "effective_memory_limit": corvane.effective_memory_limit(),
                  "group": group.__dict__}), flush=True)
sys.stdin.readline()  # stays in the groups while the test reads their files
"""


def first_line(probe: subprocess.Popen, seconds: float = 30) -> str:
    """The probe's first line, waited for at most `seconds`."""
    ready, _, _ = select.select([probe.stdout], [], [], seconds)
    assert ready, f"the probe printed nothing in {seconds} s"
    return probe.stdout.readline()


def test_inside_real_limited_cgroups(ext_library_path: str) -> None:
    needs("cgroup")
    if os.geteuid() != 0:
        pytest.skip("making cgroups needs root")
    cgroups = limited_cgroup_module()
    group = cgroups.LimitedCgroup(cgroups.name_for_test())
    probe = None
    try:
        probe = subprocess.Popen([sys.executable, "-c", PROBE], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True,
                                 env={**os.environ, "CORVANE_EXT_LIBRARY": ext_library_path})
        group.add(probe.pid)
        before = group.figures()
        probe.stdin.write("go\n")
        probe.stdin.flush()
        got = json.loads(first_line(probe))
        after = group.figures()
        record = got["group"]

        # What the container leaves the probe: 0.5 CPUs, planned as 1; 300 MiB.
        assert got["effective_cpus"] == cgroups.CPU_QUOTA_US / cgroups.CPU_PERIOD_US == 0.5
        assert got["effective_cpu_count"] == math.ceil(0.5) == 1
        assert got["effective_memory_limit"] == cgroups.MEMORY_LIMIT == 300 * MIB
        assert record["effective_cpus_bound"] == 3 and record["effective_memory_bound"] == 4

        # The record against the groups' own files.
        memory_dir = group.dirs["memory"].relative_to("/")
        assert record["memory_folder"] == str(memory_dir)
        assert record["cpu_folder"] == str(group.dirs["cpu"].relative_to("/"))
        assert record["memory_limit_bytes"] == after["corvane_cgroup_spec_memory_limit_bytes"]
        assert (record["cpu_quota_us"], record["cpu_period_us"]) == (
            after["corvane_cgroup_spec_cpu_quota"], after["corvane_cgroup_spec_cpu_period"])
        for name, family in (("cpu_usage_ns", "corvane_cgroup_cpu_usage_seconds_total"),
                             ("cpu_throttled_ns",
                              "corvane_cgroup_cpu_cfs_throttled_seconds_total")):
            assert before[family] - 1e-9 <= record[name] / 1e9 <= after[family] + 1e-9, name
        for name, family in (("cpu_periods", "corvane_cgroup_cpu_cfs_periods_total"),
                             ("cpu_throttled_periods",
                              "corvane_cgroup_cpu_cfs_throttled_periods_total")):
            assert before[family] <= record[name] <= after[family], name
        assert abs(record["memory_usage_bytes"] - after["corvane_cgroup_memory_usage_bytes"]) \
            <= 4 * MIB
        assert 0 < record["memory_usage_bytes"] <= cgroups.MEMORY_LIMIT
    finally:
        if probe is not None:
            probe.kill()
            probe.wait(10)
        group.remove()
    assert not any(d.exists() for d in group.dirs.values())
