"""Host on libcorvane-ext: the records against the header, fixture roots, the
running system against os.getloadavg() and /proc, and the Host's errors."""

from __future__ import annotations

import ctypes
import dataclasses
import os
import re
import subprocess
import threading
from pathlib import Path
from typing import Any, Optional

import psutil
import pytest

import corvane
from corvane import _ext_layout, _ext_library, _host

from conftest import compile_c, needs, write_tree

pytestmark = pytest.mark.usefixtures("ext_library_path")

C_TYPES = {ctypes.c_double: "double", ctypes.c_uint64: "uint64_t", ctypes.c_uint32: "uint32_t",
           ctypes.c_int: "int", ctypes.c_char_p: "const char *"}


def built_families() -> list[_ext_layout.Family]:
    """The families of the package's table that the built library has (a
    checkout may hold a library older than the package)."""
    offered = corvane.Host().families
    return [family for family in _ext_layout.FAMILIES if family.name in offered]


def built_records() -> list[_ext_layout.Record]:
    records = {id(p.record): p.record for f in built_families() for p in f.parts}
    return list(records.values())


def layout_program() -> str:
    """A C program printing what the compiler makes of every record, bit,
    family number and key of the tables: "NAME KIND VALUE" lines."""
    lines = ["#include <corvane_ext.h>", "#include <stddef.h>", "#include <stdio.h>",
             "#define TYPE(x) _Generic((x), double: \"double\", uint64_t: \"uint64_t\", "
             "uint32_t: \"uint32_t\", int: \"int\", const char *: \"const char *\", "
             "default: \"other\")",
             "#define FIELD(t, f) printf(#t \".\" #f \" offset %zu\\n\", offsetof(t, f)); "
             "printf(#t \".\" #f \" type %s\\n\", TYPE(((t *)0)->f))",
             "#define VALUE(n) printf(#n \" value %llu\\n\", (unsigned long long)(n))",
             "int main(void) {"]
    for c_type, mirror in mirrors():
        lines.append(f'    printf("{c_type} sizeof %zu\\n", sizeof({c_type}));')
        lines += [f"    FIELD({c_type}, {name});" for name, _ in mirror._fields_ if name != "size"]
    for record in built_records():
        upper = record.c_name.upper()
        lines += [f"    VALUE(CORVANE_EXT_{upper}_{bit});" for bit in record.bits]
        lines += [f"    VALUE(CORVANE_EXT_{upper}_{flag.c_bit});" for flag in record.flags]
    for family in built_families():
        upper = family.name.upper()
        lines += [f"    VALUE(CORVANE_EXT_FAMILY_{upper});", f"    VALUE(CORVANE_EXT_{upper});"]
        lines += [f"    VALUE({key});" for part in family.parts for _, key in part.keys]
    lines += ["    return 0;", "}"]
    return "\n".join(lines) + "\n"


class FirstOptions(ctypes.Structure):
    """The options of a library without the file-system family."""

    _fields_ = _ext_layout.Options._fields_[:3]


def mirrors() -> list[tuple[str, type]]:
    options = _ext_layout.Options if "filesystems" in corvane.Host().families else FirstOptions
    return [(record.c_type, record.struct) for record in built_records()] + [
        ("corvane_ext_options", options)]


def c_layout(tmp_path: Path) -> dict[str, str]:
    source = tmp_path / "ext_layout.c"
    source.write_text(layout_program())
    program = compile_c(source, tmp_path / "ext_layout", "-std=c11")
    out = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    return {" ".join(line.split()[:2]): line.split(maxsplit=2)[2] for line in out.splitlines()}


def test_every_mirror_has_the_layout_bits_and_numbers_of_the_header(tmp_path: Path) -> None:
    layout = c_layout(tmp_path)
    for c_type, mirror in mirrors():
        assert int(layout[f"{c_type} sizeof"]) == ctypes.sizeof(mirror), c_type
        for name, ctype in mirror._fields_:
            if name == "size":  # only its offset, 0, is not printed
                continue
            assert int(layout[f"{c_type}.{name} offset"]) == getattr(mirror, name).offset, name
            assert layout[f"{c_type}.{name} type"] == C_TYPES[ctype], f"{c_type}.{name}"
    for record in built_records():
        upper = record.c_name.upper()
        for bit, value in record.bits.items():
            assert int(layout[f"CORVANE_EXT_{upper}_{bit} value"]) == value, bit
        for flag in record.flags:
            assert int(layout[f"CORVANE_EXT_{upper}_{flag.c_bit} value"]) == flag.value, flag
        used = {f.bit_name for f in record.fields} | {flag.bit for flag in record.flags}
        assert used - {None} == set(record.bits), record.c_name
    for family in built_families():
        upper = family.name.upper()
        assert int(layout[f"CORVANE_EXT_FAMILY_{upper} value"]) == family.number
        assert int(layout[f"CORVANE_EXT_{upper} value"]) == family.mask
        for part in family.parts:
            for index, (_, key) in enumerate(part.keys):
                assert int(layout[f"{key} value"]) == index, key


def test_the_built_library_offers_every_family_of_the_table() -> None:
    needs(*_ext_layout.BY_NAME)
    assert corvane.Host().families == set(_ext_layout.BY_NAME)


# -------------------------------------------------------------- fixture roots

LOAD_CASES = [
    ("every field", {"proc/loadavg": "0.50 1.25 12.00 3/456 7890\n"},
     corvane.Load(load1=0.5, load5=1.25, load15=12.0, runnable=3, tasks=456, newest_pid=7890)),
    ("no newest pid", {"proc/loadavg": "0.50 1.25 12.00 3/456\n"},
     corvane.Load(load1=0.5, load5=1.25, load15=12.0, runnable=3, tasks=456, newest_pid=None)),
    ("averages only", {"proc/loadavg": "1.00 2.00 3.00\n"},
     corvane.Load(load1=1.0, load5=2.0, load15=3.0, runnable=None, tasks=None, newest_pid=None)),
    ("no file", {"proc/stat": "cpu 1 2 3 4\n"}, None),
    ("empty file", {"proc/loadavg": ""}, None),
    ("a folder", {"proc/loadavg": None}, None),
    ("no averages", {"proc/loadavg": "busy\n"}, None),
]


@pytest.mark.parametrize("files, expected", [case[1:] for case in LOAD_CASES],
                         ids=[case[0] for case in LOAD_CASES])
def test_the_load_of_a_fixture_root(tmp_path: Path, files: dict[str, Optional[str]],
                                    expected: Any) -> None:
    with corvane.Host(root=write_tree(tmp_path, files)) as host:
        sample = host.sample(["load"])
        if expected is None:
            assert sample.status["load"].status == corvane.Status.UNREADABLE
            assert "loadavg" in sample.status["load"].error
            assert sample.load is None
            with pytest.raises(OSError, match="loadavg"):
                host.load_average()
        else:
            assert sample.status["load"] == corvane.FamilyStatus(corvane.Status.READ, "")
            assert sample.load == expected
            assert host.getloadavg() == (expected.load1, expected.load5, expected.load15)


def test_a_family_not_asked_for_has_no_record_and_no_status(tmp_path: Path) -> None:
    write_tree(tmp_path, {"proc/loadavg": "1.00 2.00 3.00 1/2 3\n"})
    sample = corvane.Host(root=tmp_path).sample([])
    assert dict(sample.status) == {}
    assert all(getattr(sample, f.name) is None for f in _ext_layout.FAMILIES)


def test_a_field_the_library_does_not_know_reads_none() -> None:
    """A package newer than the library: its record has a field more, whose
    bit the library never sets."""
    load = _ext_layout.LOAD
    newer = dataclasses.replace(load, bits={**load.bits, "LATER": 1 << 63},
                                fields=(*load.fields, _ext_layout.Field("later", ctypes.c_double,
                                                                        "a later figure")))
    family = dataclasses.replace(_ext_layout.BY_NAME["load"],
                                 parts=(_ext_layout.Part("load", newer, "corvane_ext_get_load"),))
    library = ctypes.CDLL(corvane.ext_library_path())  # a handle of its own to bind
    _ext_library._bind(library)
    assert family.bind(library)
    handle = _host._Handle(library, None, (family,), "/")
    try:
        record = handle.sample().load
    finally:
        handle.close()
    assert record.later is None
    assert None not in (record.load1, record.load5, record.load15)


# --------------------------------------------------------- the running system

# /proc/loadavg shows the kernel's averages (fixed point, 1/2048) plus
# 10/2048, cut to two decimals; os.getloadavg() gives them exactly.
PRINTED_ABOVE = 10 / 2048


def printed_from(exact: float, printed: float) -> bool:
    return exact + PRINTED_ABOVE - 0.01 - 1e-9 <= printed <= exact + PRINTED_ABOVE + 1e-9


def test_load_average_is_what_os_getloadavg_gives() -> None:
    before = os.getloadavg()
    ours = corvane.load_average()
    after = os.getloadavg()
    assert isinstance(ours, tuple) and len(ours) == 3
    assert any(all(printed_from(k, o) for o, k in zip(ours, kernel))
               for kernel in (before, after)), (ours, before, after)
    assert corvane.getloadavg is corvane.load_average


def test_the_load_record_of_the_running_system_agrees_with_proc() -> None:
    load = corvane.Host().sample(["load"]).load
    pid_max = int(Path("/proc/sys/kernel/pid_max").read_text())
    assert load is not None and None not in dataclasses.astuple(load)
    assert 1 <= load.runnable <= load.tasks  # this thread ran while the kernel wrote it
    assert 0 < load.newest_pid <= pid_max


def test_the_cpu_figures_of_this_host_agree_with_psutil_and_proc_stat() -> None:
    needs("cpu")
    before = psutil.cpu_stats().ctx_switches
    cpu = corvane.Host().sample(["cpu"]).cpu
    after = psutil.cpu_stats().ctx_switches
    assert before <= cpu.stat.context_switches <= after
    assert cpu.stat.boot_time == int(psutil.boot_time())
    with open("/proc/stat") as stat:
        numbers = [int(m.group(1)) for line in stat if (m := re.match(r"cpu(\d+) ", line))]
    assert [core.core for core in cpu.cores] == numbers


def test_each_cores_frequency_only_with_cpu_frequency(tmp_path: Path) -> None:
    needs("cpu")
    write_tree(tmp_path, {"proc/stat": "cpu 1 2 3 4\ncpu0 1 2 3 4\n",
                          "proc/cpuinfo": "processor\t: 0\ncpu MHz\t\t: 2596.120\n\n"})
    for asked, mhz, source in ((False, None, None), (True, 2596.12, 2)):
        with corvane.Host(root=tmp_path, cpu_frequency=asked) as host:
            core, = host.sample(["cpu"]).cpu.cores
            assert (core.frequency_mhz, core.frequency_source) == (mhz, source), asked


def vmstat(key: str) -> int:
    with open("/proc/vmstat") as lines:
        return next(int(line.split()[1]) for line in lines if line.split()[0] == key)


def test_the_memory_figures_of_this_host_agree_with_psutil_and_proc_vmstat() -> None:
    needs("memory")
    before = vmstat("pgfault")
    memory = corvane.Host().sample(["memory"]).memory
    after = vmstat("pgfault")
    assert memory.meminfo.total == psutil.virtual_memory().total
    assert before <= memory.vmstat.pgfault <= after


def pressure_totals(resource: str) -> dict[str, float]:
    """The total of each line of /proc/pressure/RESOURCE, in seconds; none
    where the file cannot be read."""
    try:
        text = Path("/proc/pressure", resource).read_text()
    except OSError:
        return {}
    return {line.split()[0]: int(line.split("total=")[1]) / 1e6 for line in text.splitlines()}


def test_the_pressure_of_this_host_agrees_with_proc_pressure() -> None:
    needs("pressure")
    resources = ("cpu", "memory", "io", "irq")
    before = {resource: pressure_totals(resource) for resource in resources}
    sample = corvane.Host().sample(["pressure"])
    after = {resource: pressure_totals(resource) for resource in resources}
    if not any(before.values()):
        assert sample.status["pressure"].status == corvane.Status.UNSUPPORTED
        return
    assert set(sample.pressure) == set(resources)
    for resource, record in sample.pressure.items():
        for kind in ("some", "full"):
            total = getattr(record, f"{kind}_total")
            if kind not in before[resource]:
                assert total is None, (resource, kind)
            else:
                assert before[resource][kind] - 1e-6 <= total <= after[resource][kind] + 1e-6


def test_the_host_record_agrees_with_uname_and_file_nr() -> None:
    needs("host")
    host = corvane.Host().sample(["host"]).host
    uname = os.uname()
    assert (host.hostname, host.release, host.version, host.machine) == \
        (uname.nodename, uname.release, uname.version, uname.machine)
    assert host.file_handles_max == int(Path("/proc/sys/fs/file-nr").read_text().split()[2])
    assert host.threads >= host.processes > 0


# ----------------------------------------------------------------- the errors

def test_a_root_that_cannot_be_opened_is_named(tmp_path: Path) -> None:
    missing = tmp_path / "missing"
    with pytest.raises(corvane.CorvaneError, match=f"{missing}: No such file or directory"):
        corvane.Host(root=missing).sample()


@pytest.mark.parametrize("families", [["load", "nothing"], "nothing"])
def test_an_unknown_family_is_refused(families: Any) -> None:
    with pytest.raises(ValueError, match="no such family: nothing"):
        corvane.Host().sample(families)


def test_a_closed_host_refuses_to_sample() -> None:
    host = corvane.Host()
    host.sample()
    host.close()
    with pytest.raises(corvane.CorvaneError, match="closed"):
        host.sample()
    host.close()  # a second close does nothing


def test_threads_sharing_a_host_each_get_whole_samples(tmp_path: Path) -> None:
    write_tree(tmp_path, {"proc/loadavg": "0.50 1.25 12.00 3/456 7890\n"})
    host = corvane.Host(root=tmp_path)
    expected = corvane.Load(0.5, 1.25, 12.0, 3, 456, 7890)
    problems: list[str] = []

    def worker() -> None:
        for _ in range(500):
            try:
                if host.sample().load != expected:
                    problems.append("a torn or wrong load record")
            except Exception as error:  # noqa: BLE001 - any failure is the finding
                problems.append(repr(error))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert problems == []


def test_kept_descriptors_give_the_devices_and_links_of_a_host_that_keeps_none() -> None:
    """A Host keeps sysfs descriptors between samples by default; its rows
    are those of one that keeps none, sample after sample."""
    def devices(s: Any) -> list[tuple[Any, ...]]:
        return [(d.name, d.size_bytes, d.is_partition, d.is_stacked) for d in s.disks]

    def links(s: Any) -> list[tuple[Any, ...]]:
        return [(n.name, n.address, n.speed_mbps, n.mtu, n.type, n.operstate, n.carrier, n.duplex, n.is_virtual)
                for n in s.net]

    with corvane.Host() as kept, corvane.Host(kept_descriptors=0) as plain:
        for _ in range(3):
            ours = kept.sample(["disks", "net"])
            theirs = plain.sample(["disks", "net"])
            assert devices(ours) == devices(theirs)
            assert links(ours) == links(theirs)
    with pytest.raises(ValueError):
        corvane.Host(kept_descriptors=-1)
