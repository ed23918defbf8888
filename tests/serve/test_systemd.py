"""The systemd unit that runs the exporter: systemd itself accepts it, and it
carries the sandbox the exporter is meant to run in."""

import json
import os
import re
import subprocess

import pytest

from conftest import BUILD, CORVANE, ROOT, need

TEMPLATE = ROOT / "packaging" / "systemd" / "corvane.service.in"
EXPORTER = str(BUILD / "tools" / "corvane-exporter")


class installed_unit:
    """The unit as installing under /usr writes it (@bindir@ filled in)."""

    @staticmethod
    def read_text():
        return TEMPLATE.read_text().replace("@bindir@", "/usr/bin")


UNIT = installed_unit
MAN_PAGE = BUILD / "packaging" / "man" / "corvane.1.gz"


def assignments(text):
    """[(section, key, value)] of a unit file, in order; continuation lines joined."""
    out, section = [], None
    for line in re.sub(r"\\\n", " ", text).splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        out.append((section, key.strip(), value.strip()))
    return out


def setting(text, key, section="Service"):
    """The value systemd ends up with for a key that a later line overrides."""
    values = [v for s, k, v in assignments(text) if s == section and k == key]
    return values[-1] if values else None


@pytest.fixture
def unit_dir(tmp_path):
    """A copy of the unit that starts the built binary, and a manual path where
    its Documentation= page is found."""
    if not MAN_PAGE.is_file():
        pytest.fail(f"{MAN_PAGE} is not built (cmake --build {BUILD})")
    man1 = tmp_path / "man" / "man1"
    man1.mkdir(parents=True)
    (man1 / "corvane.1.gz").write_bytes(MAN_PAGE.read_bytes())
    (tmp_path / "unit").mkdir()
    return tmp_path


def verify(unit_dir, text):
    unit = unit_dir / "unit" / "corvane.service"
    unit.write_text(text)
    env = dict(os.environ, MANPATH=str(unit_dir / "man"), SYSTEMD_LOG_COLOR="0")
    return subprocess.run([need("systemd-analyze"), "verify", str(unit)], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def with_built_binary(text):
    binary = os.path.abspath(EXPORTER)  # systemd takes absolute paths only
    assert os.access(binary, os.X_OK), f"{binary} is not built"
    return re.sub(r"^ExecStart=/usr/bin/corvane-exporter\b", f"ExecStart={binary}", text, flags=re.M)


# systemd-analyze security's checks and their outcome (True: restricted).
SANDBOX = {
    "UserOrDynamicUser": True, "NoNewPrivileges": True, "ProtectSystem": True,
    "PrivateTmp": True, "RestrictAddressFamilies_AF_PACKET": True,
    "RestrictAddressFamilies_AF_NETLINK": True, "RestrictAddressFamilies_OTHER": True,
    # the exporter listens on IP and needs nothing else
    "RestrictAddressFamilies_AF_INET_INET6": False, "RestrictAddressFamilies_AF_UNIX": False,
    "ProtectClock": True, "ProtectKernelLogs": True, "ProtectHostname": True, "RestrictRealtime": True,
    "UMask": True, "SystemCallFilter_privileged": True, "SystemCallFilter_mount": True,
    "SystemCallFilter_debug": True, "SystemCallFilter_module": True,
    # setrlimit, to raise the open-file limit to fit the connections
    "SystemCallFilter_resources": False,
    # never: emulated, they hide processes and kernel files from the exporter
    "ProtectProc": False, "ProcSubset": False,
}


def test_unit_starts_the_installed_exporter():
    text = UNIT.read_text()
    assert setting(text, "ExecStart").split() == ["/usr/bin/corvane-exporter"]
    assert "@bindir@" not in text, "a placeholder left in the unit"
    # read-only keeps /home measurable: yes would cover it with an empty folder.
    assert setting(text, "ProtectHome") == "read-only"
    assert setting(text, "WantedBy", "Install") == "multi-user.target"


def test_systemd_analyze_verify_accepts_the_unit(unit_dir):
    result = verify(unit_dir, with_built_binary(UNIT.read_text()))
    assert result.returncode == 0 and result.stdout + result.stderr == "", result.stdout + result.stderr


# The check above is only worth something if systemd-analyze speaks up about
# what a broken unit gets wrong; these are the mistakes a unit edit can make.
@pytest.mark.parametrize("change,complaint", [
    (lambda t: t.replace("DynamicUser=yes", "DynamicUsers=yes"), r"Unknown key"),
    (lambda t: re.sub(r"^ExecStart=\S+", "ExecStart=/nonexistent/corvane", t, flags=re.M),
     r"/nonexistent/corvane is not executable"),
    (lambda t: t.replace("man:corvane(1)", "man:corvane-missing(1)"), r"man corvane-missing"),
])
def test_verify_reports_a_broken_unit(unit_dir, change, complaint):
    result = verify(unit_dir, change(with_built_binary(UNIT.read_text())))
    assert re.search(complaint, result.stdout + result.stderr), result.stdout + result.stderr


def test_unit_hardening_as_systemd_reads_it(unit_dir):
    text = UNIT.read_text()
    assert setting(text, "DynamicUser") == "yes"
    assert setting(text, "NoNewPrivileges") == "yes"
    assert setting(text, "ProtectSystem") == "strict"
    assert setting(text, "PrivateTmp") == "yes"
    families = [v for s, k, v in assignments(text) if s == "Service" and k == "RestrictAddressFamilies"]
    assert families and sorted(families[-1].split()) == ["AF_INET", "AF_INET6", "AF_UNIX"], families

    # systemd's own reading of the same unit, key by key: True is restricted.
    unit = unit_dir / "unit" / "corvane.service"
    unit.write_text(with_built_binary(text))
    result = subprocess.run([need("systemd-analyze"), "security", "--offline=yes", "--json=short",
                             str(unit)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=60)
    assert result.stdout, result.stderr
    restricted = {check["json_field"]: check["set"] for check in json.loads(result.stdout)}
    assert {field: restricted.get(field) for field in SANDBOX} == SANDBOX
    for key in ("ProtectProc", "ProcSubset"):
        assert setting(text, key) is None
    assert setting(text, "MemoryMax") and setting(text, "TasksMax") and setting(text, "UMask") == "0077"
    assert setting(text, "LoadCredential") == "tls.key:/etc/corvane/tls.key"


def test_unit_exposure_is_at_most_two(unit_dir):
    unit = unit_dir / "unit" / "corvane.service"
    unit.write_text(with_built_binary(UNIT.read_text()))
    result = subprocess.run([need("systemd-analyze"), "security", "--offline=yes", str(unit)],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    m = re.search(r"Overall exposure level for corvane.service: (\d+\.\d+)", result.stdout)
    assert m, result.stdout + result.stderr
    assert float(m.group(1)) <= 2.0, result.stdout


def syscall_groups():
    """{"@group": [names and @groups]} as this systemd defines them."""
    out = subprocess.run([need("systemd-analyze"), "syscall-filter"], capture_output=True, text=True,
                         timeout=60, stdin=subprocess.DEVNULL).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(names, groups):
    out = set()
    for name in names:
        out |= expand(groups.get(name, []), groups) if name.startswith("@") else {name}
    return out


def test_the_system_call_filter_allows_what_the_exporter_calls(tmp_path):
    """The exporter with TLS and users, under strace, through start-up,
    right and wrong passwords, every path, a reload and a stop: every call
    it makes is one the unit's filter lets through."""
    import base64
    import bcrypt
    import signal
    import ssl
    import tls_files
    from conftest import Exporter, request, wait_until
    text = UNIT.read_text()
    filters = [v for s, k, v in assignments(text) if s == "Service" and k == "SystemCallFilter"]
    groups = syscall_groups()
    allowed = set()
    for f in filters:
        names = f.lstrip("~").split()
        allowed = allowed - expand(names, groups) if f.startswith("~") else allowed | expand(names, groups)
    ca = tls_files.make("CA", ca=True, server=False)
    tls_files.write_pair(tmp_path, "ca", ca)
    tls_files.write_pair(tmp_path, "server", tls_files.make("127.0.0.1", issuer=ca))
    hashed = bcrypt.hashpw(b"pw", bcrypt.gensalt(rounds=4)).decode()
    config = tmp_path / "web.yml"
    config.write_text(f"tls_server_config:\n  cert_file: server.pem\n  key_file: server-key.pem\n"
                      f"basic_auth_users:\n  u: '{hashed}'\n")
    trace = tmp_path / "trace"
    strace = need("strace")

    class Traced(Exporter):
        def __init__(self):
            super(Exporter, self).__init__([strace, "-f", "-qq", "-o", str(trace), CORVANE, "serve", "--listen",
                                            "127.0.0.1:0", "--web-config", str(config)], separate_stdout=True)
            m = self.wait_for_line(r"listening on https://127.0.0.1:(\d+)/", 30)
            self.port, self.host = int(m.group(1)), "127.0.0.1"

    e = Traced()
    try:
        context = ssl.create_default_context(cafile=str(tmp_path / "ca.pem"))
        good = {"Authorization": "Basic " + base64.b64encode(b"u:pw").decode(), "Accept-Encoding": "gzip"}
        for path in ("/metrics", "/snapshot.json", "/", "/healthz"):
            assert request(e.port, path, headers=good, tls_context=context)[0] == 200
        assert request(e.port, "/metrics", headers={"Authorization": "Basic dTp4"}, tls_context=context)[0] == 401
        config.write_text(config.read_text() + "  v: '" + hashed + "'\n")
        e.wait_for_line(r"read again: 2 user", 15)
    finally:
        # The exporter is strace's child; strace ends when it does.
        with open(f"/proc/{e.proc.pid}/task/{e.proc.pid}/children") as f:
            for child in f.read().split():
                os.kill(int(child), signal.SIGTERM)
        assert e.stop(signal.SIGTERM, timeout=15) == 0
    called = set(re.findall(r"^\d+ +(\w+)\(", trace.read_text(), flags=re.M))
    assert "setrlimit" in allowed or "prlimit64" in allowed
    assert called and called - allowed == set(), sorted(called - allowed)


def test_the_socket_unit_verifies(unit_dir):
    socket_unit = ROOT / "packaging" / "systemd" / "corvane.socket"
    (unit_dir / "unit" / "corvane.service").write_text(with_built_binary(UNIT.read_text()))
    (unit_dir / "unit" / "corvane.socket").write_text(socket_unit.read_text())
    env = dict(os.environ, MANPATH=str(unit_dir / "man"), SYSTEMD_LOG_COLOR="0")
    result = subprocess.run([need("systemd-analyze"), "verify", str(unit_dir / "unit" / "corvane.socket")], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout + result.stderr == "", result.stdout + result.stderr
    assert setting(socket_unit.read_text(), "ListenStream", "Socket") == "127.0.0.1:9842"


def test_socket_activation_serves_on_the_sockets_systemd_passes():
    """systemd-socket-activate listens on two addresses and passes both, as
    the socket unit does: the exporter serves on each, binding nothing."""
    from conftest import Process, free_port, request, wait_until
    ports = [free_port(), free_port()]
    activator = Process([need("systemd-socket-activate"), *(f"--listen=127.0.0.1:{p}" for p in ports),
                         EXPORTER])
    try:
        for port in ports:
            wait_until(lambda port=port: request(port, "/healthz", timeout=2)[0] == 200, 15, what=f"port {port}")
        assert request(ports[0], "/metrics")[0] == 200
        listening = [line for line in activator.output() if "listening on" in line]
        assert len(listening) == 2 and all("a socket from systemd" in line for line in listening), listening
    finally:
        activator.stop()
