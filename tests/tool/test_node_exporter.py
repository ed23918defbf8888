"""Every family corvane shares with node_exporter agrees with the value
node_exporter gives, scraped back to back: node_exporter, corvane,
node_exporter again. A counter lies between node_exporter's two values
(what the kernel counted in between); a level equals node_exporter's where
the kernel's value did not move between them. The series are the same:
node_exporter runs with the filters corvane has by default (node_exporter
1.5's; Debian patches its own build's defaults)."""

import re
import subprocess
import sys
import pathlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "monitoring"))
from peers import NodeExporter, TABLE, processes  # noqa: E402,F401

# node_exporter 1.5's own defaults, which corvane has too.
UPSTREAM_FILTERS = [
    "--collector.filesystem.mount-points-exclude="
    "^/(dev|proc|run/credentials/.+|sys|var/lib/docker/.+|var/lib/containers/storage/.+)($|/)",
    "--collector.netdev.device-exclude=",
]
# Labels an info family shares with node_exporter's: node_exporter takes
# the disks' identity from udev, and an interface's broadcast address,
# alias and duplex word ("unknown" too) from sysfs as they are written;
# corvane has no value for those.
SHARED_LABELS = {
    "corvane_disk_info": ("device", "major", "minor"),
    "corvane_network_info": ("address", "device", "operstate"),
}
# Levels that move with every task the scrapes themselves start or stop.
RESTLESS = {"corvane_procs_running", "corvane_procs_blocked", "corvane_filefd_allocated"}
# Memory levels that the corvane process itself moves while it runs (its own
# mapped libraries, heap, page tables and commit), between node_exporter's
# scrapes before and after it: compared by their series, not their values.
RESTLESS |= {f"corvane_memory_{key}_bytes" for key in (
    "Mapped", "AnonPages", "Active", "Active_anon", "Active_file", "Inactive", "Inactive_anon",
    "Inactive_file", "Committed_AS", "MemFree", "MemAvailable", "Cached", "Buffers", "Dirty",
    "Writeback", "Shmem", "SReclaimable", "SUnreclaim", "KReclaimable", "Slab", "KernelStack",
    "PageTables", "VmallocUsed", "Percpu", "AnonHugePages")}
# Counts that include the corvane process that counts, which node_exporter's
# scrapes do not see.
COUNTS_ITSELF = {"corvane_processes_pids", "corvane_processes_threads"}
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def series(text, rename=False):
    """{(family, labels): value} of an exposition; node_ becomes corvane_."""
    out = {}
    for line in text.splitlines():
        m = SAMPLE.match(line)
        if not m:
            continue
        name = m.group(1)
        if rename and name.startswith("node_"):
            name = "corvane_" + name[len("node_"):]
        labels = dict(LABEL.findall(m.group(2) or ""))
        shared = SHARED_LABELS.get(name)
        key = tuple(sorted((k, v) for k, v in labels.items() if shared is None or k in shared))
        out[(name, key)] = float(m.group(3))
    return out


def corvane_text(tool, collectors, textfiles):
    result = subprocess.run(
        [tool, "snapshot", "--format", "prometheus", "--collector.disable-defaults",
         *(f"--collector.{c}" for c in collectors), f"--collector.textfile.directory={textfiles}"],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode()


def corvane_collectors(tool):
    """The collectors corvane has, as its --help lists them."""
    result = subprocess.run([tool, "--help"], capture_output=True, timeout=30)
    names = set(re.findall(r"^  (\w+) +\[(?:on|off)\]", result.stdout.decode(), re.M))
    assert names, "corvane --help lists no collectors"
    return names


def test_shared_families_agree_with_node_exporter(tool, processes, tmp_path):  # noqa: F811
    shared = [f for f in TABLE if f.peer == "node_exporter"]
    collectors = sorted({f.collector for f in shared} & corvane_collectors(tool))
    assert "loadavg" in collectors and "textfile" in collectors
    textfiles = tmp_path / "textfile"
    textfiles.mkdir()
    (textfiles / "example.prom").write_text("example_metric 1\n")
    node = processes(NodeExporter, collectors, f"--collector.textfile.directory={textfiles}",
                     *UPSTREAM_FILTERS)
    faults, compared = [], 0
    for attempt in range(3):  # a level may move in every round; counters never excuse a fault
        before = series(node.metrics(), rename=True)
        ours = series(corvane_text(tool, collectors, textfiles))
        after = series(node.metrics(), rename=True)
        faults, compared, unmoved = [], 0, 0
        for f in shared:
            if f.collector not in collectors:
                continue
            theirs = {k for k in before if k[0] == f.name}
            if f.name == "corvane_network_speed_bytes":  # node_exporter writes -1 Mb/s for unknown
                theirs = {k for k in theirs if before[k] >= 0}
            mine = {k for k in ours if k[0] == f.name}
            if theirs != mine:
                faults.append(f"{f.name}: only node_exporter {sorted(theirs - mine)[:3]}, "
                              f"only corvane {sorted(mine - theirs)[:3]}")
                continue
            for key in mine:
                low, value, high = before[key], ours[key], after.get(key, before[key])
                compared += 1
                if f.type == "counter":
                    if not low - 1e-9 <= value <= high + 1e-9:
                        faults.append(f"{key}: {value} not within node_exporter's {low} .. {high}")
                elif low == high and f.name not in RESTLESS:
                    unmoved += 1
                    allowed = (low, low + 1) if f.name in COUNTS_ITSELF else (low,)
                    if value not in allowed:
                        faults.append(f"{key}: {value}, node_exporter's {low}")
        if not faults:
            break
    assert not faults, "\n".join(faults)
    assert compared and unmoved, f"{compared} series compared, {unmoved} of them unmoved levels"
