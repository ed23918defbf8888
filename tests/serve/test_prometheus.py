"""The exporter under a real Prometheus server, alone and as a fleet, and
beside node_exporter."""

from prometheus_client.parser import text_string_to_metric_families

from conftest import (Exporter, Process, Prometheus, free_port, host_cores, need, request,
                      wait_until)


def mem_total_bytes():
    with open("/proc/meminfo") as f:
        return int(next(l for l in f if l.startswith("MemTotal:")).split()[1]) * 1024


def test_prometheus_scrapes_the_exporter(processes, tmp_path):
    e = processes(Exporter)
    prom = processes(Prometheus, tmp_path, [f"127.0.0.1:{e.port}"])
    wait_until(lambda: prom.scalar('up{job="corvane"}') == 1, 15, what="up == 1")
    wait_until(lambda: prom.scalar("corvane_memory_total_bytes") == mem_total_bytes(), 15,
               what="memory total")
    wait_until(lambda: prom.scalar("count(corvane_cpu_usage_ratio)") == host_cores(), 15,
               what="a usage series per core")
    assert prom.scalar("corvane_scrapes_total") >= 1


def test_a_fleet_of_twenty(processes, tmp_path):
    fleet = [processes(Exporter) for _ in range(20)]
    prom = processes(Prometheus, tmp_path, [f"127.0.0.1:{e.port}" for e in fleet])
    wait_until(lambda: prom.scalar('count(up{job="corvane"} == 1)') == 20, 15, what="20 up")
    for e in fleet[:5]:
        assert e.stop() == 0
    wait_until(lambda: prom.scalar('count(up{job="corvane"} == 1)') == 15, 15, what="15 up")
    assert prom.scalar('count(up{job="corvane"} == 0)') == 5


def samples(text, name):
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            if s.name == name:
                yield s.labels, s.value


def test_agrees_with_node_exporter(processes):
    port = free_port()
    node = processes(Process, [need("prometheus-node-exporter"), f"--web.listen-address=127.0.0.1:{port}",
                               "--collector.disable-defaults", "--collector.meminfo",
                               "--collector.filesystem", "--collector.cpu"])
    wait_until(lambda: request(port, "/metrics", timeout=2)[0] == 200, 15, what="node_exporter")
    e = processes(Exporter)
    ours = e.get("/metrics")[2].decode()
    theirs = request(port, "/metrics")[2].decode()

    assert list(samples(ours, "corvane_memory_total_bytes"))[0][1] == \
        list(samples(theirs, "node_memory_MemTotal_bytes"))[0][1]
    root_ours = [v for l, v in samples(ours, "corvane_filesystem_size_bytes") if l["mountpoint"] == "/"]
    root_theirs = [v for l, v in samples(theirs, "node_filesystem_size_bytes") if l["mountpoint"] == "/"]
    assert root_ours and root_ours[0] == root_theirs[0]
    cpus_ours = {l["cpu"] for l, _ in samples(ours, "corvane_cpu_usage_ratio")}
    cpus_theirs = {l["cpu"] for l, _ in samples(theirs, "node_cpu_seconds_total")}
    # A row for every core number below the count, offline ones too;
    # node_exporter lists the online cores, the highest beyond 127 as well.
    assert cpus_ours == {str(i) for i in range(host_cores())}
    assert {c for c in cpus_theirs if int(c) < 128} <= cpus_ours
