"""The Grafana dashboard of monitoring/grafana: every query parses, names
only families of the metric table, and returns data from a real Prometheus
server that has scraped the exporter's families for a minute."""

import json
import re
import threading
import time

import pytest

from cgroups import LimitedCgroup, name_for_test
from peers import NodeExporter, ROOT, TABLE, metric_names, processes, serve  # noqa: F401
from test_rules import promtool

DASHBOARD = ROOT / "monitoring" / "grafana" / "corvane-host.json"


def queries():
    """(where, expression) of every panel's targets and every variable's
    query (the series selector inside label_values())."""
    dashboard = json.loads(DASHBOARD.read_text())
    found = []
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            found.append((f"{panel['title']} / {target['refId']}", target["expr"]))
    for variable in dashboard["templating"]["list"]:
        if variable["type"] == "query":
            m = re.fullmatch(r"label_values\((.+), *\w+\)", variable["query"]["query"])
            assert m, f"variable {variable['name']}: not label_values(SELECTOR, LABEL)"
            found.append((f"variable {variable['name']}", m.group(1)))
    return found


def substituted(expr, job, instance):
    return (expr.replace("$__rate_interval", "15s").replace("$job", job).replace("$instance", instance))


def test_every_panel_has_queries_over_the_templated_source():
    dashboard = json.loads(DASHBOARD.read_text())
    ids = [p["id"] for p in dashboard["panels"]]
    assert len(ids) == len(set(ids)), "panel ids repeat"
    for panel in dashboard["panels"]:
        if panel["type"] == "row":
            continue
        assert panel.get("targets"), f"{panel['title']}: no query"
        assert panel["datasource"]["uid"] == "${datasource}", panel["title"]
        for target in panel["targets"]:
            # Every query is about the chosen host.
            assert 'job="$job", instance="$instance"' in target["expr"], f"{panel['title']}: {target['expr']}"


def test_every_query_parses_and_names_only_families_of_the_table(tmp_path):
    # promtool has no query parser of its own; it parses each expression of
    # a rules file, so each query becomes a recording rule.
    rules = {"groups": [{"name": "dashboard", "rules": [
        {"record": f"dashboard:query_{i}", "expr": substituted(expr, "corvane", "127.0.0.1:9842")}
        for i, (_, expr) in enumerate(queries())]}]}
    (tmp_path / "queries.yml").write_text(json.dumps(rules))
    r = promtool("check", "rules", str(tmp_path / "queries.yml"))
    assert r.returncode == 0, r.stdout + r.stderr
    known = {f.name for f in TABLE}
    unknown = {where: metric_names(expr) - known for where, expr in queries()}
    assert {k: v for k, v in unknown.items() if v} == {}


class CgroupTextfile:
    """The cgroup families of `cgroup` as a textfile for node_exporter,
    rewritten every half second from the group's files until stop()."""

    def __init__(self, folder, cgroup):
        self._types = {f.name: f.type for f in TABLE}
        self._folder, self._cgroup = folder, cgroup
        self._stopping = threading.Event()
        self._write()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _write(self):
        text = "".join(f"# TYPE {name} {self._types[name]}\n{name}{{id=\"{self._cgroup.id}\"}} {value}\n"
                       for name, value in self._cgroup.figures().items())
        (self._folder / "cgroup.prom.tmp").write_text(text)
        (self._folder / "cgroup.prom.tmp").rename(self._folder / "cgroup.prom")

    def _run(self):
        while not self._stopping.wait(0.5):
            self._write()

    def stop(self):
        self._stopping.set()
        self._thread.join(5)
        return 0


# The source Prometheus scrapes in the test below: corvane's exporter.
# node_exporter, renamed, can stand in for it (SOURCE = node_exporter_stand_in)
# to tell a fault of the dashboard from one of the exporter.
def node_exporter_stand_in(processes, workdir, cgroup):  # noqa: F811
    """A stand-in, not corvane: node_exporter, whose families Prometheus
    renames from node_* to corvane_* as it scrapes them, and a textfile with
    the cgroup families (which node_exporter lacks) read from the files of a
    cgroup with limits. Returns the target and the extra lines of its
    scrape job."""
    textfiles = workdir / "textfile"
    textfiles.mkdir()
    processes(CgroupTextfile, textfiles, cgroup)
    collectors = sorted({f.collector for f in TABLE if f.peer == "node_exporter"} - {"exporter"})
    node = processes(NodeExporter, collectors, f"--collector.textfile.directory={textfiles}")
    relabel = ("    metric_relabel_configs:\n"
               "      - {source_labels: [__name__], regex: 'node_(.*)', target_label: __name__, replacement: 'corvane_$1'}\n")
    return f"127.0.0.1:{node.port}", relabel


def corvane_exporter(processes, workdir, cgroup):  # noqa: F811
    """corvane's exporter, inside the cgroup with limits."""
    exporter = processes(serve.Exporter)
    cgroup.add(exporter.pid)
    return f"127.0.0.1:{exporter.port}", ""


SOURCE = corvane_exporter


@pytest.fixture
def limited_cgroup():
    group = LimitedCgroup(name_for_test())
    yield group
    group.remove()


SCRAPE_SECONDS = 60


def test_every_query_returns_data_after_a_minute_of_scrapes(limited_cgroup, processes, tmp_path):  # noqa: F811
    target, job_extra = SOURCE(processes, tmp_path, limited_cgroup)
    config = ("global: {scrape_interval: 1s, scrape_timeout: 1s, evaluation_interval: 1s}\n"
              "scrape_configs:\n"
              "  - job_name: corvane\n"
              f"    static_configs: [{{targets: ['{target}']}}]\n" + job_extra)
    started = time.monotonic()
    prom = processes(serve.Prometheus, tmp_path, config=config)
    serve.wait_until(lambda: prom.scalar('up{job="corvane"}') == 1, 15, what="the source scraped")
    time.sleep(max(0.0, SCRAPE_SECONDS - (time.monotonic() - started)))
    empty = [f"{where}: {expr}" for where, expr in queries()
             if not prom.query(substituted(expr, "corvane", target))]
    assert not empty, "queries without data:\n" + "\n".join(empty)
