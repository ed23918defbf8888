"""The alerting and recording rules of monitoring/prometheus: they load,
their unit tests pass, every alert has a test in which it fires, and they
use only the families of the metric table."""

import subprocess

import yaml

from peers import ROOT, TABLE, metric_names, serve

RULES = ROOT / "monitoring" / "prometheus" / "corvane.rules.yml"
RULE_TESTS = ROOT / "monitoring" / "prometheus" / "corvane.rules.test.yml"


def rules():
    return [r for g in yaml.safe_load(RULES.read_text())["groups"] for r in g["rules"]]


def promtool(*args):
    return subprocess.run([serve.need("promtool"), *args], capture_output=True, text=True, timeout=120)


def test_promtool_checks_the_rules():
    r = promtool("check", "rules", str(RULES))
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"SUCCESS: {len(rules())} rules found" in r.stdout


def test_the_unit_tests_of_the_rules_pass():
    r = promtool("test", "rules", str(RULE_TESTS))
    assert r.returncode == 0 and "SUCCESS" in r.stdout, r.stdout + r.stderr


def test_every_alert_fires_in_a_unit_test():
    firing = {case["alertname"] for test in yaml.safe_load(RULE_TESTS.read_text())["tests"]
              for case in test.get("alert_rule_test", []) if case.get("exp_alerts")}
    alerts = {r["alert"] for r in rules() if "alert" in r}
    assert alerts - firing == set(), "alerts that no unit test sees firing"


def test_the_rules_use_only_families_of_the_table():
    known = {f.name for f in TABLE} | {r["record"] for r in rules() if "record" in r} | {"up"}
    unknown = {(r.get("alert") or r.get("record")): metric_names(r["expr"]) - known for r in rules()}
    assert {k: v for k, v in unknown.items() if v} == {}
    # The extraction itself finds the names it must.
    assert metric_names('1 - a_bytes{x="b c"} / on (d) b_total[5m] offset 1h > bool 0.5 and rate(c[1m])') == \
        {"a_bytes", "b_total", "c"}
