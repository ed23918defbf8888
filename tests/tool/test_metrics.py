"""`corvane snapshot --format prometheus|openmetrics` read by Prometheus'
own checker and by the text parsers of the Python client."""
import pathlib
import subprocess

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


def mem_total_bytes():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no MemTotal in /proc/meminfo")


def sample_text(tool, fmt):
    result = subprocess.run([tool, "snapshot", "--format", fmt, "--interval", "0.2"],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture(scope="module")
def live_prometheus(tool):
    return sample_text(tool, "prometheus")


@pytest.fixture(scope="module")
def live_openmetrics(tool):
    return sample_text(tool, "openmetrics")


def test_live_prometheus_text_passes_promtool(live_prometheus):
    status, problems = promtool_problems(live_prometheus)
    assert status == 0 and problems == "", problems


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
def test_live_text_matches_the_host(fmt, live_prometheus, live_openmetrics, host_cores,
                                    host_interfaces):
    if fmt == "prometheus":
        families = list(parse_prometheus(live_prometheus.decode()))
    else:
        families = list(parse_openmetrics(live_openmetrics.decode()))
    samples = samples_by_name(families)
    assert samples["corvane_memory_total_bytes"][0].value == mem_total_bytes()
    usage = samples["corvane_cpu_usage_ratio"]
    assert sorted(int(s.labels["cpu"]) for s in usage) == list(range(host_cores))
    assert all(0 <= s.value <= 1 for s in usage)
    assert len(samples["corvane_cpu_seconds_total"]) == 5 * host_cores
    assert samples["corvane_cpu_cores"][0].value == host_cores
    interfaces = {s.labels["interface"] for s in samples["corvane_network_up"]}
    assert interfaces <= set(host_interfaces)
    assert "lo" in interfaces
    types = {f.name: f.type for f in families}
    assert types["corvane_cpu_seconds"] == "counter"  # both parsers drop _total
    assert types["corvane_memory_total_bytes"] == "gauge"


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
