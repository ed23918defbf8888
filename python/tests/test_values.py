"""What the package returns against what the library holds."""

from __future__ import annotations

import ctypes
import dataclasses

import corvane
from corvane import _layout


def fields_of(record: object) -> list[str]:
    return [f.name for f in dataclasses.fields(record)]  # type: ignore[arg-type]


def test_a_sample_equals_the_exported_globals_of_the_same_collect(library_path: str) -> None:
    library = ctypes.CDLL(library_path)  # the same handle the package loaded
    corvane.sample()
    sample = corvane.sample()
    cpu = _layout.CpuInfo.in_dll(library, "g_cpu_info")
    memory = _layout.MemInfo.in_dll(library, "g_mem_info")
    system = _layout.SysInfo.in_dll(library, "g_sys_info")
    disks = (_layout.DiskInfo * _layout.MAX_DISKS).in_dll(library, "g_disks")
    nets = (_layout.NetInfo * _layout.MAX_NETS).in_dll(library, "g_nets")
    disk_count = ctypes.c_int.in_dll(library, "g_disk_count").value
    net_count = ctypes.c_int.in_dll(library, "g_net_count").value

    assert sample.cpu.core_count == cpu.core_count > 0
    assert sample.cpu.total_usage_percent == cpu.total_usage_percent
    assert len(sample.cpu.cores) == cpu.core_count
    for i, core in enumerate(sample.cpu.cores):
        for name in fields_of(core):
            assert getattr(core, name) == getattr(cpu.cores[i], name), f"core {i} {name}"
    for record, struct in ((sample.memory, memory), (sample.system, system)):
        for name in fields_of(record):
            assert getattr(record, name) == getattr(struct, name), name

    for rows, table, count in ((sample.disks, disks, disk_count), (sample.network, nets, net_count)):
        assert len(rows) == count
        for row, struct in zip(rows, table):
            assert row.name == struct.name.decode("utf-8", errors="replace")
            for name in fields_of(row)[1:]:
                assert getattr(row, name) == getattr(struct, name), f"{row.name} {name}"


def test_snapshot_is_the_library_document_parsed() -> None:
    document = corvane.snapshot()
    assert list(document) == ["timestamp", "cpu", "memory", "disks", "network", "system"]
    assert list(document["memory"]) == fields_of(corvane.Memory)
    assert list(document["system"]) == fields_of(corvane.System)
    assert document["cpu"]["core_count"] == len(document["cpu"]["cores"])


def test_names_that_are_not_utf8_are_decoded_with_replacement() -> None:
    row = _layout.NetInfo(name=b"eth\xff0")
    assert corvane.records.from_struct(corvane.Interface, row).name == "eth\ufffd0"


def test_last_error_reads_the_library_text(library_path: str) -> None:
    library = ctypes.CDLL(library_path)
    library.corvane_set_error(b"%s %d", b"set from outside", ctypes.c_int(7))
    assert corvane.last_error() == "set from outside 7"
    corvane.cleanup()
    corvane.collect()  # initialising empties the text
    assert corvane.last_error() == ""
