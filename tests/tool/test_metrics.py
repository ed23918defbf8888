"""`corvane snapshot --format prometheus|openmetrics` read by Prometheus'
own checker and by the text parsers of the Python client."""
import pathlib
import re
import subprocess
import sys

import pytest
from prometheus_client.openmetrics.parser import (
    text_string_to_metric_families as parse_openmetrics,
)
from prometheus_client.parser import text_string_to_metric_families as parse_prometheus

GOLDEN = pathlib.Path(__file__).parent / "golden"
PROMTOOL = "/usr/bin/promtool"


def promtool_problems(text):
    check = subprocess.run([PROMTOOL, "check", "metrics"], input=text,
                           capture_output=True, timeout=30)
    return check.returncode, (check.stdout + check.stderr).decode()


sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "monitoring"))
import families as family_table  # noqa: E402

TABLE = {f.name: f for f in family_table.load()}
# node_exporter's meminfo names keep the kernel's spelling, which promtool's
# lint calls camelCase; the shared names are node_exporter's to choose.
CAMEL = re.compile(r"^(\S+) metric names should be written in 'snake_case' not 'camelCase'$")


def promtool_faults(text):
    """What promtool finds in a text, less the lint of names node_exporter gave."""
    status, problems = promtool_problems(text)
    faults = [line for line in problems.splitlines()
              if not ((m := CAMEL.match(line)) and TABLE.get(m.group(1)) and TABLE[m.group(1)].counterpart)]
    return faults if faults or status in (0, 3) else [f"promtool exited {status}"]


def sample_text(tool, fmt, *args):
    result = subprocess.run([tool, "snapshot", "--format", fmt, *args],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def live_prometheus(tool):
    return sample_text(tool, "prometheus", "--collector.processes")


@pytest.fixture(scope="module")
def live_openmetrics(tool):
    return sample_text(tool, "openmetrics", "--collector.processes")


def test_live_prometheus_text_passes_promtool(live_prometheus):
    faults = promtool_faults(live_prometheus)
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("name", ["two_core_sample.prom"])
def test_golden_prometheus_text_passes_promtool(name):
    status, problems = promtool_problems((GOLDEN / name).read_bytes())
    assert status == 0 and problems == "", problems


def samples_by_name(families):
    by_name = {}
    for family in families:
        for sample in family.samples:
            by_name.setdefault(sample.name, []).append(sample)
    return by_name


@pytest.mark.parametrize("fmt", ["prometheus", "openmetrics"])
def test_live_families_are_the_tables(fmt, live_prometheus, live_openmetrics):
    """Every family written is a row of monitoring/metric-families.tsv, with
    its type and exactly its labels, as both of the client's parsers read it."""
    if fmt == "prometheus":
        families = list(parse_prometheus(live_prometheus.decode()))
    else:
        text = live_openmetrics.decode()
        assert text.endswith("\n# EOF\n")
        families = list(parse_openmetrics(text))
    names = {f.name for f in TABLE.values()}
    faults = []
    for family in families:
        # The parsers name a counter's family without _total.
        row = TABLE.get(family.name) or TABLE.get(family.name + "_total")
        if row is None:
            faults.append(f"{family.name}: not in the table")
            continue
        kind = "unknown" if row.type == "untyped" else row.type  # the client names it so
        if family.type != kind:
            faults.append(f"{row.name}: a {family.type}, the table says {row.type}")
        if not family.samples:
            faults.append(f"{row.name}: a family without samples")
        for sample in family.samples:
            if set(sample.labels) != set(row.labels):
                faults.append(f"{row.name}: labels {sorted(sample.labels)}, the table's {list(row.labels)}")
                break
    assert not faults, "\n".join(faults)
    assert {"corvane_build_info", "corvane_scrape_collector_success"} <= names


def test_collectors_follow_the_flags(tool):
    """--no-collector.NAME drops a collector's families and its success line;
    the default set is node_exporter's."""
    every = parse_prometheus(sample_text(tool, "prometheus").decode())
    success = {s.labels["collector"] for f in every if f.name == "corvane_scrape_collector_success"
               for s in f.samples}
    assert "loadavg" in success and "textfile" in success and "processes" not in success
    text = sample_text(tool, "prometheus", "--no-collector.loadavg").decode()
    assert "corvane_load1" not in text
    assert 'collector="loadavg"' not in text


@pytest.mark.parametrize("name, parse", [
    ("two_core_sample.prom", parse_prometheus),
    ("two_core_sample.om", parse_openmetrics),
])
def test_golden_text_round_trips_escaped_and_replaced_names(name, parse):
    samples = samples_by_name(parse((GOLDEN / name).read_text(encoding="utf-8")))
    mounts = [s.labels["mountpoint"] for s in samples["corvane_filesystem_size_bytes"]]
    assert mounts == ["/", '/srv/a "b" \\c\nd']
    interfaces = [s.labels["interface"] for s in samples["corvane_network_up"]]
    assert interfaces == ["eth0", "br-été", "wl\ufffdan\ufffd"]
