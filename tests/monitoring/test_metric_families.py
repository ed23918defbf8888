"""The metric table, monitoring/metric-families.tsv, against the peers it
names: every family shared with node_exporter must have node_exporter's
name (node_ becoming corvane_), type and labels as the real node_exporter
writes them, and the README must show the table as it is."""

import re

from peers import NodeExporter, OPTIONAL_FILES, ROOT, TABLE, exposition_families, families, processes  # noqa: F401

NAME = re.compile(r"^[a-zA-Z_:][a-zA-Z0-9_:]*$")
SUFFIX = {"seconds": "_seconds", "bytes": "_bytes", "hertz": "_hertz"}
RENAMES = (("node_", "corvane_"), ("container_", "corvane_cgroup_"), ("process_", "process_"))


def test_every_row_is_a_valid_family():
    names = [f.name for f in TABLE]
    assert len(names) == len(set(names)), "a family is listed twice"
    faults = []
    for f in TABLE:
        if not NAME.match(f.name) or not all(NAME.match(l) for l in f.labels):
            faults.append(f"{f.name}: not a valid metric or label name")
        if f.type not in ("counter", "gauge", "untyped"):
            faults.append(f"{f.name}: type {f.type}")
        if f.unit not in ("", *SUFFIX, "microseconds"):
            faults.append(f"{f.name}: unit {f.unit}")
        if list(f.labels) != sorted(f.labels):
            faults.append(f"{f.name}: labels not in order")
        if not f.help or "\t" in f.help:
            faults.append(f"{f.name}: no help text")
        if f.counterpart:
            # A shared family's name is its peer's, with the peer's prefix renamed.
            renamed = [f.counterpart.replace(old, new, 1) for old, new in RENAMES if f.counterpart.startswith(old)]
            if renamed != [f.name]:
                faults.append(f"{f.name}: not the name of {f.counterpart} renamed")
        else:
            # corvane's own families follow the naming conventions.
            if f.name.startswith("process_") or not f.name.startswith("corvane_"):
                faults.append(f"{f.name}: corvane's own families start with corvane_")
            if (f.type == "counter") != f.name.endswith("_total"):
                faults.append(f"{f.name}: _total is for counters, and every counter has it")
            if f.unit in SUFFIX and SUFFIX[f.unit] not in f.name:
                faults.append(f"{f.name}: the unit {f.unit} is not in the name")
    assert not faults, "\n".join(faults)


def node_exporter_families(processes, tmp_path):  # noqa: F811
    """What the real node_exporter writes for the collectors of the table:
    once on this host, and once over a small tree holding the files that
    kernels or machines may lack (cpufreq, pressure, the diskstats columns of
    kernel 5.5, every meminfo key), so that no family is missed for want of
    a file here. The host's answer counts where both have a family."""
    collectors = sorted({f.collector for f in TABLE if f.peer == "node_exporter"} - {"exporter"})
    textfiles = tmp_path / "textfile"
    textfiles.mkdir()
    (textfiles / "example.prom").write_text("example_metric 1\n")
    host = processes(NodeExporter, collectors, f"--collector.textfile.directory={textfiles}")
    tree = processes(NodeExporter, ["cpufreq", "pressure", "meminfo", "vmstat", "diskstats"],
                     f"--path.procfs={OPTIONAL_FILES / 'proc'}", f"--path.sysfs={OPTIONAL_FILES / 'sys'}")
    seen = exposition_families(tree.metrics())
    seen.update(exposition_families(host.metrics()))
    return seen


def test_shared_families_are_node_exporters(processes, tmp_path):  # noqa: F811
    theirs = node_exporter_families(processes, tmp_path)
    shared = [f for f in TABLE if f.peer in ("node_exporter", "client library")]
    faults = []
    for f in shared:
        if f.counterpart not in theirs:
            faults.append(f"{f.counterpart}: node_exporter has no such family")
            continue
        kind, labels = theirs[f.counterpart]
        if kind != f.type:
            faults.append(f"{f.name}: type {f.type}, node_exporter's {f.counterpart} is a {kind}")
        # A family without samples here (no labels seen) cannot show its labels.
        if labels and labels != set(f.labels):
            faults.append(f"{f.name}: labels {sorted(f.labels)}, node_exporter's {sorted(labels)}")
    assert not faults, "\n".join(faults)
    # And the families the table calls corvane's own are not node_exporter's
    # under the same name.
    clashes = [f.name for f in TABLE if not f.counterpart and f.name.replace("corvane_", "node_", 1) in theirs]
    assert not clashes, f"node_exporter has these families, name them as counterparts: {clashes}"


def test_readme_shows_the_table():
    readme = (ROOT / "README.md").read_text()
    m = re.search(r"<!-- metric table: monitoring/families.py --markdown -->\n(.*?)<!-- end of metric table -->",
                  readme, re.S)
    assert m, "README.md has no metric table between its markers"
    assert m.group(1) == families.markdown(TABLE), \
        "README.md's metric table differs from monitoring/metric-families.tsv; paste monitoring/families.py --markdown"
