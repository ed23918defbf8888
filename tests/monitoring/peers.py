"""What the monitoring tests share: the exporter tests' process helpers, the
metric table, node_exporter on loopback and a reader of its text."""

import importlib.util
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "monitoring"))
import families  # noqa: E402

# The helpers of tests/serve (processes on free loopback ports, always
# stopped; a real Prometheus server), loaded under a name of their own.
_spec = importlib.util.spec_from_file_location("serve_helpers", ROOT / "tests" / "serve" / "conftest.py")
serve = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(serve)
processes = serve.processes  # the fixture, for the test modules that import it

TABLE = families.load()
OPTIONAL_FILES = pathlib.Path(__file__).resolve().with_name("kernel-tree-with-every-optional-file")


class NodeExporter(serve.Process):
    """Debian's node_exporter with only `collectors`, on a free loopback port."""

    def __init__(self, collectors, *args):
        self.port = serve.free_port()
        super().__init__([serve.need("prometheus-node-exporter"),
                          f"--web.listen-address=127.0.0.1:{self.port}", "--collector.disable-defaults",
                          *(f"--collector.{c}" for c in collectors), *args])
        serve.wait_until(lambda: serve.request(self.port, "/metrics", timeout=2)[0] == 200, 15,
                         what="node_exporter answering")

    def metrics(self):
        status, _, body = serve.request(self.port, "/metrics")
        assert status == 200, body
        return body.decode()


SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? \S+$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="(?:[^"\\]|\\.)*",?')


def exposition_families(text):
    """{family name: (type, label names)} of a Prometheus text exposition; the
    label names are those of every sample of the family together."""
    types, labels = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            types[name] = kind
            labels.setdefault(name, set())
        elif line and not line.startswith("#"):
            m = SAMPLE.match(line)
            assert m, f"not a sample line: {line!r}"
            labels.setdefault(m.group(1), set()).update(LABEL.findall(m.group(2) or ""))
    return {name: (types.get(name, "untyped"), frozenset(names)) for name, names in labels.items()}


# PromQL words that are not metric names where they stand bare.
KEYWORDS = {"and", "or", "unless", "bool", "offset", "by", "without", "on", "ignoring",
            "group_left", "group_right", "inf", "nan"}


def metric_names(expr):
    """The metric names an expression selects. Enough for the queries of this
    folder: strings, matchers, ranges and label lists are removed, then every
    bare word that is not a function, an aggregation or a keyword is a name.
    (That the expression parses at all is Prometheus's to say.)"""
    s = re.sub(r'"(?:[^"\\]|\\.)*"|\'(?:[^\'\\]|\\.)*\'', '""', expr)
    s = re.sub(r"\{[^}]*\}", " ", s)
    s = re.sub(r"\[[^\]]*\]", " ", s)
    s = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", s)
    names = set()
    for m in re.finditer(r"(?<![\w.])[a-zA-Z_:][a-zA-Z0-9_:]*", s):
        if m.group(0) in KEYWORDS or s[m.end():].lstrip().startswith("("):
            continue
        names.add(m.group(0))
    return names
