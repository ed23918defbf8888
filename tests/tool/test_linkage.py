"""The command alone loads no HTTP, TLS or YAML library: those are the
exporter's, a program of its own that `corvane serve` runs."""
import re
import subprocess

from conftest import BUILD

SERVER_LIBRARIES = re.compile(r"libmicrohttpd|libgnutls|libyaml|libp11-kit|libnettle|libhogweed|libgmp|libz\.")


def loaded(program):
    """What the dynamic linker loads for a program: ldd's names."""
    out = subprocess.run(["ldd", str(program)], capture_output=True, text=True, timeout=30, check=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def needed(program):
    out = subprocess.run(["readelf", "-d", str(program)], capture_output=True, text=True, timeout=30,
                         check=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", out))


def test_the_command_loads_no_server_library(tool):
    assert not {n for n in needed(tool) if SERVER_LIBRARIES.search(n)}
    assert not {n for n in loaded(tool) if SERVER_LIBRARIES.search(n)}


def test_the_exporter_has_them_and_serve_runs_it(tool, run):
    exporter = BUILD / "tools" / "corvane-exporter"
    names = needed(exporter)
    assert any("microhttpd" in n for n in names) and any("gnutls" in n for n in names), names
    result = run("serve", "--version")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().startswith("corvane-exporter ")
