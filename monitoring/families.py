#!/usr/bin/python3
"""The metric families of corvane's exporter, read from metric-families.tsv.

The table has one row per family: name, type (counter, gauge, untyped),
unit (seconds, bytes, hertz, microseconds, or "-"), label names
(comma-separated, or "-"), the collector that exports it, the family of
node_exporter (node_*), cAdvisor (container_*) or the Prometheus client
libraries (process_*) that gives the same figure, or "-" where corvane alone
has it, and the HELP text.

    monitoring/families.py --markdown   prints the table of README.md
"""

import dataclasses
import pathlib
import sys

TABLE = pathlib.Path(__file__).resolve().with_name("metric-families.tsv")
COLUMNS = ("name", "type", "unit", "labels", "collector", "counterpart", "help")


@dataclasses.dataclass(frozen=True)
class Family:
    name: str
    type: str
    unit: str  # "" when the figure has none
    labels: tuple
    collector: str
    counterpart: str  # "" when corvane alone has the family
    help: str

    @property
    def peer(self):
        """"node_exporter", "cAdvisor", "client library" or ""."""
        for prefix, peer in (("node_", "node_exporter"), ("container_", "cAdvisor"),
                             ("process_", "client library")):
            if self.counterpart.startswith(prefix):
                return peer
        return ""


def load(path=TABLE):
    lines = path.read_text(encoding="utf-8").splitlines()
    header = tuple(lines[0].split("\t"))
    if header != COLUMNS:
        raise ValueError(f"{path}: header {header} is not {COLUMNS}")
    families = []
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split("\t")
        if len(fields) != len(COLUMNS):
            raise ValueError(f"{path}:{number}: {len(fields)} fields, not {len(COLUMNS)}")
        row = dict(zip(COLUMNS, fields))
        none = lambda v: "" if v == "-" else v  # noqa: E731
        families.append(Family(
            name=row["name"], type=row["type"], unit=none(row["unit"]),
            labels=tuple(l for l in none(row["labels"]).split(",") if l),
            collector=row["collector"], counterpart=none(row["counterpart"]), help=row["help"]))
    return families


def markdown(families):
    """The README's table: one row per family, with its counterpart."""
    out = ["| family | type | unit | labels | collector | same figure in | help |",
           "|---|---|---|---|---|---|---|"]
    for f in families:
        labels = ", ".join(f"`{l}`" for l in f.labels) or "—"
        counterpart = f"`{f.counterpart}`" if f.counterpart else "corvane only"
        help_text = f.help.replace("|", "\\|")
        out.append(f"| `{f.name}` | {f.type} | {f.unit or '—'} | {labels} | {f.collector} | "
                   f"{counterpart} | {help_text} |")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    if sys.argv[1:] != ["--markdown"]:
        sys.exit("usage: monitoring/families.py --markdown")
    sys.stdout.write(markdown(load()))
