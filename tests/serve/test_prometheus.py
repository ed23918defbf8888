"""The exporter under a real Prometheus server, alone and as a fleet, and
beside node_exporter."""

from prometheus_client.parser import text_string_to_metric_families

from conftest import Exporter, Process, Prometheus, free_port, need, request, wait_until


def online_cores():
    with open("/proc/stat") as stat:
        return sum(1 for line in stat if line.startswith("cpu") and line[3].isdigit())


def mem_total_bytes():
    with open("/proc/meminfo") as f:
        return int(next(l for l in f if l.startswith("MemTotal:")).split()[1]) * 1024


def test_prometheus_scrapes_the_exporter(processes, tmp_path):
    e = processes(Exporter)
    prom = processes(Prometheus, tmp_path, [f"127.0.0.1:{e.port}"])
    wait_until(lambda: prom.scalar('up{job="corvane"}') == 1, 15, what="up == 1")
    wait_until(lambda: prom.scalar("corvane_memory_MemTotal_bytes") == mem_total_bytes(), 15,
               what="memory total")
    wait_until(lambda: prom.scalar('count(corvane_cpu_seconds_total{mode="idle"})') == online_cores(), 15,
               what="an idle series per core")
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
                               "--collector.disable-defaults", "--collector.meminfo", "--collector.cpu"])
    wait_until(lambda: request(port, "/metrics", timeout=2)[0] == 200, 15, what="node_exporter")
    e = processes(Exporter)
    ours = e.get("/metrics")[2].decode()
    theirs = request(port, "/metrics")[2].decode()

    assert list(samples(ours, "corvane_memory_MemTotal_bytes"))[0][1] == \
        list(samples(theirs, "node_memory_MemTotal_bytes"))[0][1]
    cpus_ours = {l["cpu"] for l, _ in samples(ours, "corvane_cpu_seconds_total")}
    cpus_theirs = {l["cpu"] for l, _ in samples(theirs, "node_cpu_seconds_total")}
    assert cpus_ours == cpus_theirs
