"""The cgroup figures of every face, inside a real cgroup this test makes:
300 MiB of memory and a quota of 50000 us per 100000 us, with 16 MiB of
page cache charged to it; the command's Prometheus text and JSON, and the
exporter's scrape, against the group's own files."""
import importlib.util
import json
import os
import pathlib
import re
import select
import signal
import subprocess
import time
import urllib.request

import pytest

from conftest import BUILD

EXPORTER = str(BUILD / "tools" / "corvane-exporter")
CACHE_BYTES = 16 << 20


def load_cgroups():
    spec = importlib.util.spec_from_file_location(
        "corvane_test_cgroups", pathlib.Path(__file__).resolve().parents[1] / "monitoring/cgroups.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


cgroups = load_cgroups()


@pytest.fixture(scope="module")
def group(tmp_path_factory):
    """The limited group, with page cache charged to it, removed at the end
    whatever happened."""
    if os.geteuid() != 0:
        pytest.skip("making cgroups needs root")
    made = cgroups.LimitedCgroup(cgroups.name_for_test())
    try:
        cache = tmp_path_factory.mktemp("cgroup-cache") / "pages"
        done = run_inside(made, ["dd", "if=/dev/zero", f"of={cache}", "bs=1M", f"count={CACHE_BYTES >> 20}",
                                 "conv=fsync", "status=none"])
        assert done.returncode == 0, done.stderr
        assert inactive_file(made) >= CACHE_BYTES // 2, "the page cache is not the group's"
        yield made
    finally:
        made.remove()


def inactive_file(group):
    stat = group._stat("memory", "memory.stat")
    return stat["inactive_file"] if group.v2 else stat["total_inactive_file"]


def start_inside(group, argv, **kw):
    """`argv` started in the group: a shell that waits until it is moved in,
    then becomes the program."""
    proc = subprocess.Popen(["sh", "-c", 'read go; exec "$@"', "sh", *argv], stdin=subprocess.PIPE, **kw)
    try:
        group.add(proc.pid)
        proc.stdin.write(b"go\n")
        proc.stdin.close()
        proc.stdin = None  # nothing more to send
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return proc


def run_inside(group, argv, timeout=30):
    proc = start_inside(group, argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return subprocess.CompletedProcess(argv, proc.returncode, out.decode(), err.decode())


def samples(text):
    """{name: {labels: value}} of an exposition."""
    out = {}
    for line in text.splitlines():
        m = re.match(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$", line)
        if m:
            out.setdefault(m.group(1), {})[m.group(2) or ""] = float(m.group(3))
    return out


def one(series, name):
    values = series.get(name, {})
    assert len(values) == 1, (name, values)
    return next(iter(values.values()))


def between(value, first, second):
    return min(first, second) <= value <= max(first, second)


def check_limits(series):
    assert one(series, "corvane_cgroup_spec_memory_limit_bytes") == cgroups.MEMORY_LIMIT == 314572800
    assert one(series, "corvane_cgroup_spec_cpu_quota") == cgroups.CPU_QUOTA_US == 50000
    assert one(series, "corvane_cgroup_spec_cpu_period") == cgroups.CPU_PERIOD_US == 100000
    assert one(series, "corvane_cgroup_effective_cpus") == 0.5
    assert one(series, "corvane_cgroup_effective_memory_limit_bytes") == cgroups.MEMORY_LIMIT
    # Limits the group does not set have no series.
    for unset in ("corvane_cgroup_spec_memory_swap_limit_bytes", "corvane_cgroup_spec_memory_high_bytes"):
        assert unset not in series, unset


def test_snapshot_prometheus_inside(group, tool):
    before = group.figures()
    done = run_inside(group, [tool, "snapshot", "--format", "prometheus"])
    after = group.figures()
    assert done.returncode == 0, done.stderr
    series = samples(done.stdout)
    check_limits(series)
    usage = one(series, "corvane_cgroup_memory_usage_bytes")
    inactive = one(series, "corvane_cgroup_memory_total_inactive_file_bytes")
    # The command's own pages are charged while it samples, so its usage is
    # at least the group's before; the page cache does not move meanwhile.
    assert usage >= min(before["corvane_cgroup_memory_usage_bytes"], after["corvane_cgroup_memory_usage_bytes"])
    assert inactive >= CACHE_BYTES // 2
    assert one(series, "corvane_cgroup_memory_working_set_bytes") == usage - inactive
    assert between(one(series, "corvane_cgroup_cpu_usage_seconds_total"),
                   before["corvane_cgroup_cpu_usage_seconds_total"], after["corvane_cgroup_cpu_usage_seconds_total"])


def test_snapshot_json_container_section_inside(group, tool):
    done = run_inside(group, [tool, "snapshot", "--format", "json"])
    assert done.returncode == 0, done.stderr
    container = json.loads(done.stdout)["container"]
    assert container["status"] == "read"
    assert container["memory_limit_bytes"] == cgroups.MEMORY_LIMIT
    assert (container["cpu_quota_us"], container["cpu_period_us"]) == (50000, 100000)
    effective = container["effective"]
    assert (effective["cpus"], effective["cpus_bound"]) == (0.5, "cpu quota")
    assert (effective["memory_bytes"], effective["memory_bound"]) == (cgroups.MEMORY_LIMIT, "memory limit")
    assert effective["working_set_bytes"] == \
        container["memory_usage_bytes"] - container["memory_inactive_file_bytes"]
    assert container["memory_inactive_file_bytes"] >= CACHE_BYTES // 2
    for unset in ("swap_limit_bytes", "memory_high_bytes"):
        assert unset not in container, unset
    assert container["memory_folder"].endswith(group.id)
    assert container["cpu_folder"].endswith(group.id)


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics?collect[]=cgroup", timeout=10) as answer:
        assert answer.status == 200
        return samples(answer.read().decode())


def test_exporter_inside_scraped(group):
    proc = start_inside(group, [EXPORTER, "--listen", "127.0.0.1:0", "--min-interval", "0"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        port, seen, deadline = None, b"", time.monotonic() + 10
        while port is None and time.monotonic() < deadline and proc.poll() is None:
            if select.select([proc.stderr], [], [], 0.2)[0]:
                seen += os.read(proc.stderr.fileno(), 4096)
                m = re.search(rb"listening on http://127\.0\.0\.1:(\d+)/", seen)
                port = int(m.group(1)) if m else None
        assert port is not None, seen.decode(errors="replace")
        check_limits(scrape(port))
        # The working set against the group's files read just before and
        # after a scrape; the exporter's heap settles after its first ones.
        scrape(port)
        tries = []
        for _ in range(5):
            before = group.figures()
            series = scrape(port)
            after = group.figures()
            figures = {name: one(series, name) for name in
                       ("corvane_cgroup_memory_working_set_bytes", "corvane_cgroup_memory_usage_bytes")}
            tries.append((before, figures, after))
            if all(between(v, before[n], after[n]) for n, v in figures.items()):
                break
        else:
            pytest.fail(f"no scrape within the group's figures around it: {tries}")
        assert figures["corvane_cgroup_memory_working_set_bytes"] <= \
            figures["corvane_cgroup_memory_usage_bytes"] - CACHE_BYTES // 2
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    assert proc.returncode == 0
