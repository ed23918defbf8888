"""Hostile clients and careless operators: requests that break the framing
or the target, floods of connections, wrong passwords and log lines, and web
configs that cannot be meant, each against a running exporter."""

import base64
import concurrent.futures
import os
import re
import socket
import ssl
import stat
import subprocess
import threading
import time

import bcrypt
import pytest

import tls_files
from conftest import CORVANE, Exporter, metric_values, need, wait_until

USER, PASSWORD = "scraper", "s3cret-Passw0rd"


def basic(user, password, scheme="Basic"):
    return f"{scheme} " + base64.b64encode(f"{user}:{password}".encode()).decode()


def bcrypt_hash(password, rounds=4):
    return bcrypt.hashpw(password.encode(), bcrypt.gensalt(rounds=rounds)).decode()


def exchange(port, data, timeout=8, source="127.0.0.1"):
    """Sends raw bytes and reads until the server closes or `timeout`:
    (answer, closed by the server)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as s:
        s.sendall(data)
        answer, closed = b"", False
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                closed = True
                break
            except socket.timeout:
                break
            if not chunk:
                closed = True
                break
            answer += chunk
        return answer, closed


def status_of(answer):
    return int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else None


H = b"Host: 127.0.0.1\r\n"


# (name, request, status or None for a close without answer). Each must be
# answered and closed at once, well before the request timeout.
HOSTILE_REQUESTS = [
    ("body by Content-Length", b"GET /metrics HTTP/1.1\r\n" + H + b"Content-Length: 5\r\n\r\nhello", 400),
    ("two Content-Lengths", b"GET /metrics HTTP/1.1\r\n" + H + b"Content-Length: 0\r\nContent-Length: 5\r\n\r\nhello", 400),
    ("Content-Length and chunked", b"GET /metrics HTTP/1.1\r\n" + H +
     b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    ("unknown Transfer-Encoding", b"GET /metrics HTTP/1.1\r\n" + H + b"Transfer-Encoding: gzip\r\n\r\n", 400),
    ("chunked body", b"GET /healthz HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400),
    ("%00 in the path", b"GET /metrics%00x HTTP/1.1\r\n" + H + b"\r\n", 400),
    ("%00 in the query", b"GET /metrics?a=%00 HTTP/1.1\r\n" + H + b"\r\n", 400),
    ("bad escape", b"GET /metrics%zz HTTP/1.1\r\n" + H + b"\r\n", 400),
    ("cut escape", b"GET /metrics%2 HTTP/1.1\r\n" + H + b"\r\n", 400),
    ("POST with a body", b"POST /metrics HTTP/1.1\r\n" + H + b"Content-Length: 5\r\n\r\nhello", 400),
    ("300 query parameters", b"GET /metrics?" + b"&".join(b"a%d=b" % i for i in range(300)) +
     b" HTTP/1.1\r\n" + H + b"\r\n", None),
]


@pytest.mark.parametrize("name,data,status", HOSTILE_REQUESTS, ids=[r[0] for r in HOSTILE_REQUESTS])
def test_hostile_requests_are_refused_and_closed_at_once(exporter, name, data, status):
    started = time.monotonic()
    answer, closed = exchange(exporter.port, data)
    assert closed, answer[:200]
    assert time.monotonic() - started < 2, "closed only by the request timeout"
    if status is None:
        assert answer == b"" or status_of(answer) >= 400, answer[:200]
    else:
        assert status_of(answer) == status, answer[:200]
        assert b"\r\nConnection: close\r\n" in answer
    assert exporter.get("/healthz")[0] == 200


@pytest.mark.parametrize("target,status", [
    ("/%6detrics", 200),        # a good escape is decoded
    ("/metrics?x=1", 200),      # parameters are ignored
    ("/metrics%2Fx", 404),
])
def test_good_escapes_are_decoded(exporter, target, status):
    assert exporter.get(target)[0] == status


def test_a_length_of_zero_keeps_the_connection(exporter):
    with socket.create_connection(("127.0.0.1", exporter.port), timeout=5) as s:
        for _ in range(3):
            s.sendall(b"GET /healthz HTTP/1.1\r\n" + H + b"Content-Length: 0\r\n\r\n")
            answer = b""
            while not answer.endswith(b"ok"):
                chunk = s.recv(4096)
                assert chunk, answer
                answer += chunk
            assert status_of(answer) == 200


@pytest.fixture
def one_user(processes, tmp_path):
    config = tmp_path / "web.yml"
    config.write_text(f"basic_auth_users:\n  {USER}: '{bcrypt_hash(PASSWORD)}'\n")
    return processes(Exporter, "--web-config", str(config))


def test_every_401_carries_one_challenge(one_user):
    """One response object for every 401 once gathered a challenge per request."""
    with socket.create_connection(("127.0.0.1", one_user.port), timeout=10) as s:
        f = s.makefile("rb")
        for i in range(600):
            s.sendall(b"GET /metrics HTTP/1.1\r\n" + H + b"\r\n")
            head = []
            while (line := f.readline()) not in (b"\r\n", b""):
                head.append(line)
            assert head and head[0].startswith(b"HTTP/1.1 401"), (i, head)
            challenges = [l for l in head if l.lower().startswith(b"www-authenticate:")]
            assert challenges == [b'WWW-Authenticate: Basic realm="corvane"\r\n'], (i, head)
            length = next(int(l.split(b":")[1]) for l in head if l.lower().startswith(b"content-length:"))
            assert f.read(length) == b"unauthorized\n"


@pytest.mark.parametrize("scheme", ["Basic", "basic", "BASIC", "bAsIc"])
def test_the_scheme_name_is_case_insensitive(one_user, scheme):
    assert one_user.get("/metrics", headers={"Authorization": basic(USER, PASSWORD, scheme)})[0] == 200
    assert one_user.get("/metrics", headers={"Authorization": basic(USER, "wrong", scheme)})[0] == 401


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_password_is_hashed_once_then_remembered(processes, tmp_path):
    """At cost 12 a hash takes a tenth of a second or more: scrapes with the
    same password, at once or one after another, cost about one, and each
    wrong one costs one."""
    config = tmp_path / "web.yml"
    config.write_text(f"basic_auth_users:\n  {USER}: '{bcrypt_hash(PASSWORD, 12)}'\n")
    e = processes(Exporter, "--web-config", str(config), "--min-interval", "60")
    good = {"Authorization": basic(USER, PASSWORD)}
    e.get("/healthz")
    before = cpu_seconds(e.pid)
    assert e.get("/metrics", headers={"Authorization": basic(USER, "wrong")})[0] == 401
    one_hash = cpu_seconds(e.pid) - before
    # Eight at once before any has matched: they share one check.
    before = cpu_seconds(e.pid)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert list(pool.map(lambda _: e.get("/metrics", headers=good)[0], range(8))) == [200] * 8
    assert cpu_seconds(e.pid) - before < 3 * one_hash
    before = cpu_seconds(e.pid)
    for _ in range(20):
        assert e.get("/metrics", headers=good)[0] == 200
    remembered = cpu_seconds(e.pid) - before
    before = cpu_seconds(e.pid)
    for _ in range(5):
        assert e.get("/metrics", headers={"Authorization": basic(USER, "wrong")})[0] == 401
    wrong = cpu_seconds(e.pid) - before
    assert one_hash >= 0.05, one_hash
    assert remembered < 3 * one_hash, (remembered, one_hash)
    assert wrong > 3 * one_hash, (wrong, one_hash)  # failures are never remembered
    # A changed password in the file no longer matches, though it did before.
    config.write_text(f"basic_auth_users:\n  {USER}: '{bcrypt_hash('another', 4)}'\n")
    wait_until(lambda: e.get("/metrics", headers=good)[0] == 401, 10, what="the new hash in use")
    assert e.get("/metrics", headers={"Authorization": basic(USER, "another")})[0] == 200


def test_an_unknown_user_costs_what_a_known_one_does(processes, tmp_path):
    config = tmp_path / "web.yml"
    config.write_text(f"basic_auth_users:\n  fast: '{bcrypt_hash('x', 4)}'\n  {USER}: '{bcrypt_hash(PASSWORD, 12)}'\n")
    e = processes(Exporter, "--web-config", str(config))

    def cost(user):
        before = cpu_seconds(e.pid)
        for _ in range(3):
            assert e.get("/metrics", headers={"Authorization": basic(user, "wrong")})[0] == 401
        return cpu_seconds(e.pid) - before

    known_slow = cost(USER)
    # Unknown names are checked against the hash of a user picked by name:
    # of a few names, some cost what the cost-12 user does.
    unknown = [cost(f"nobody{i}") for i in range(16)]
    assert max(unknown) > known_slow / 2, (unknown, known_slow)


def test_password_checks_are_bounded_and_health_stays_open(processes, tmp_path):
    """Wrong passwords from many clients wait for two checker threads; past
    the queue they get 503 at once, and /healthz is answered meanwhile."""
    config = tmp_path / "web.yml"
    config.write_text(f"basic_auth_users:\n  {USER}: '{bcrypt_hash(PASSWORD, 12)}'\n")
    e = processes(Exporter, "--web-config", str(config))

    def wrong(i):
        data = f"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: {basic(USER, f'wrong{i}')}\r\n\r\n"
        answer, _ = exchange(e.port, data.encode(), timeout=30, source=f"127.0.0.{1 + i % 4}")
        return status_of(answer)

    with concurrent.futures.ThreadPoolExecutor(120) as pool:
        futures = [pool.submit(wrong, i) for i in range(120)]
        time.sleep(0.5)
        health = [e.get("/healthz", timeout=5)[0] for _ in range(5)]
        statuses = [f.result() for f in futures]
    assert health == [200] * 5
    # Two checks run and 64 wait; of 120 at once, most of the rest get 503.
    assert set(statuses) == {401, 503} and statuses.count(503) >= 20, statuses


def test_client_faults_are_summed_up_per_source(processes):
    e = processes(Exporter)
    for i in range(300):
        exchange(e.port, b"GET /metrics%00 HTTP/1.1\r\n" + H + b"\r\n", source="127.0.0.5")
    about = lambda: [l for l in e.output() if "127.0.0.5" in l]
    assert len(about()) == 1, about()
    line = wait_until(lambda: [l for l in about() if "299 more like the last" in l], 15, what="a summary")
    assert len(line) == 1 and len(about()) == 2


def test_a_flood_from_one_source_leaves_room_for_another(processes):
    """One address holds all it may (and more are turned away); a scrape
    from another address is answered, and the flood's idle connections are
    dropped once the header time is up."""
    e = processes(Exporter)
    flood = []
    try:
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", e.port), timeout=5, source_address=("127.0.0.7", 0))
            flood.append(s)
        status, _, body = e.get("/metrics", timeout=5)
        assert status == 200 and b"corvane_memory_MemTotal_bytes" in body

        def open_count():
            alive = 0
            for s in flood:
                s.setblocking(False)
                try:
                    alive += s.recv(1) != b""
                except BlockingIOError:
                    alive += 1
                except OSError:
                    pass
            return alive
        assert open_count() <= 64
        wait_until(lambda: open_count() == 0, 5, what="idle connections dropped")
        # The library's line for each refused connection is summed up.
        refused = [l for l in e.output() if "limit" in l]
        assert 1 <= len(refused) <= 2, refused
    finally:
        for s in flood:
            s.close()


# ---- web configs

def run_with_config(path, timeout=10):
    return subprocess.run([CORVANE, "serve", "--listen", "127.0.0.1:0", "--web-config", str(path)],
                          capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def valid_hash():
    return bcrypt_hash("pw")


BAD_CONFIGS = [
    ("empty", "", "top level: empty"),
    ("comment only", "# nothing here\n", "top level: empty"),
    ("empty document", "---\n...\n", "top level: empty"),
    ("empty users", "basic_auth_users:\n", "basic_auth_users: empty"),
    ("empty users mapping", "basic_auth_users: {{}}\n", "basic_auth_users: empty"),
    ("empty tls", "tls_server_config:\n", "tls_server_config: empty"),
    ("two documents", "---\n---\nbasic_auth_users:\n  a: '{hash}'\n", "2 YAML documents"),
    ("a second document", "basic_auth_users:\n  a: '{hash}'\n---\nbasic_auth_users:\n  b: '{hash}'\n",
     "2 YAML documents"),
    ("duplicate cert_file", "tls_server_config:\n  cert_file: cert.pem\n  cert_file: cert.pem\n  key_file: cert-key.pem\n",
     "tls_server_config.cert_file: given twice"),
    ("duplicate user", "basic_auth_users:\n  a: '{hash}'\n  a: '{hash}'\n", "basic_auth_users.a: given twice"),
    ("duplicate section", "basic_auth_users:\n  a: '{hash}'\nbasic_auth_users:\n  b: '{hash}'\n",
     "basic_auth_users: given twice"),
    ("altered last character", "basic_auth_users:\n  a: '{altered}'\n", "basic_auth_users.a: not a bcrypt hash"),
    ("short hash", "basic_auth_users:\n  a: '{short}'\n", "basic_auth_users.a: not a bcrypt hash"),
    ("cost 31", "basic_auth_users:\n  a: '{cost31}'\n", "basic_auth_users.a: bcrypt cost 31"),
    ("deep nesting", "[" * 100000, "nested deeper than"),
    ("deep mappings", "a:\n" + "".join(" " * i + "b:\n" for i in range(1, 40)), "nested deeper than"),
    ("alias", "basic_auth_users: &u\n  a: '{hash}'\ntls_server_config: *u\n", "aliases"),
    ("unknown version", "tls_server_config:\n  cert_file: cert.pem\n  key_file: cert-key.pem\n  min_version: TLS14\n",
     "tls_server_config.min_version"),
    ("min above max", "tls_server_config:\n  cert_file: cert.pem\n  key_file: cert-key.pem\n"
     "  min_version: TLS13\n  max_version: TLS12\n", "tls_server_config.min_version"),
    ("unknown suite", "tls_server_config:\n  cert_file: cert.pem\n  key_file: cert-key.pem\n  cipher_suites: [TLS_FOO]\n",
     "tls_server_config.cipher_suites"),
    ("suites not a list", "tls_server_config:\n  cert_file: cert.pem\n  key_file: cert-key.pem\n  cipher_suites: x\n",
     "tls_server_config.cipher_suites"),
    ("control bytes in a value", "tls_server_config:\n  cert_file: cert.pem\n  key_file: cert-key.pem\n"
     '  cipher_suites: ["TLS_\\n\\nX\\e[31m"]\n', "cipher_suites: 'TLS_\\x0a\\x0aX\\x1b[31m'"),
    ("unknown curve", "tls_server_config:\n  cert_file: cert.pem\n  key_file: cert-key.pem\n  curve_preferences: [P999]\n",
     "tls_server_config.curve_preferences"),
    ("unknown client auth", "tls_server_config:\n  cert_file: cert.pem\n  key_file: cert-key.pem\n"
     "  client_auth_type: Sometimes\n", "tls_server_config.client_auth_type"),
    ("verify without a CA", "tls_server_config:\n  cert_file: cert.pem\n  key_file: cert-key.pem\n"
     "  client_auth_type: RequireAndVerifyClientCert\n", "tls_server_config.client_ca_file"),
    ("a CA without a check", "tls_server_config:\n  cert_file: cert.pem\n  key_file: cert-key.pem\n"
     "  client_ca_file: cert.pem\n", "tls_server_config.client_auth_type"),
    ("cert is /dev/zero", "tls_server_config:\n  cert_file: /dev/zero\n  key_file: cert-key.pem\n",
     "tls_server_config.cert_file: cannot read /dev/zero: not a regular file"),
    ("key is a FIFO", "tls_server_config:\n  cert_file: cert.pem\n  key_file: fifo\n",
     "tls_server_config.key_file: cannot read"),
    ("cert too big", "tls_server_config:\n  cert_file: big.pem\n  key_file: cert-key.pem\n",
     "tls_server_config.cert_file: cannot read"),
]


@pytest.fixture
def config_folder(tmp_path):
    tls_files.write_pair(tmp_path, "cert", tls_files.make("corvane test"))
    os.mkfifo(tmp_path / "fifo")
    with open(tmp_path / "big.pem", "wb") as f:
        f.truncate(2 << 20)
    return tmp_path


@pytest.mark.parametrize("name,text,message", BAD_CONFIGS, ids=[c[0] for c in BAD_CONFIGS])
def test_configs_that_cannot_be_meant_are_refused(config_folder, name, text, message):
    good = valid_hash()
    text = text.format(hash=good, altered=good[:-1] + "/", short=good[:-1],
                       cost31=good[:4] + "31" + good[6:])
    config = config_folder / "web.yml"
    config.write_text(text)
    started = time.monotonic()
    r = run_with_config(config)
    assert time.monotonic() - started < 5
    assert r.returncode == 1 and r.stdout == "", (r.returncode, r.stderr)
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and re.match(r"\S+Z corvane-exporter error: " + re.escape(f"{config}: "), lines[0]) \
        and message in lines[0], r.stderr


@pytest.mark.parametrize("name", ["/dev/zero", "fifo", "folder", "big"])
def test_a_config_that_is_no_small_regular_file_is_refused(tmp_path, name):
    special = {"/dev/zero": "/dev/zero", "fifo": tmp_path / "fifo", "folder": tmp_path, "big": tmp_path / "big"}
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "big").write_bytes(b"#" * (2 << 20))
    r = run_with_config(special[name])
    assert r.returncode == 1, r.stderr
    why = "larger than" if name == "big" else "not a regular file"
    assert f"web config {special[name]}: {why}" in r.stderr, r.stderr


def test_an_empty_config_path_is_a_usage_error():
    r = run_with_config("")
    assert r.returncode == 2 and "--web-config" in r.stderr


def test_warnings_for_a_readable_key_and_certificates_out_of_date(processes, tmp_path):
    tls_files.write_pair(tmp_path, "old", tls_files.make("old", days=(-10, -1)), key_mode=0o644)
    tls_files.write_pair(tmp_path, "new", tls_files.make("new", days=(1, 10)))
    for stem, expect in (("old", ["can be read by other users (mode 0644)", "the certificate expired on"]),
                         ("new", ["the certificate is not valid before"])):
        config = tmp_path / f"{stem}.yml"
        config.write_text(f"tls_server_config:\n  cert_file: {stem}.pem\n  key_file: {stem}-key.pem\n")
        e = processes(Exporter, "--web-config", str(config))
        warnings = [l for l in e.output() if str(config) in l]
        assert len(warnings) == len(expect), warnings
        for text in expect:
            assert any(text in l for l in warnings), (text, warnings)


# ---- TLS

@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pki")
    ca = tls_files.make("test CA", ca=True, server=False)
    tls_files.write_pair(folder, "ca", ca)
    tls_files.write_pair(folder, "server", tls_files.make("127.0.0.1", issuer=ca))
    tls_files.write_pair(folder, "client", tls_files.make("client", issuer=ca, server=False))
    tls_files.write_pair(folder, "stranger", tls_files.make("stranger", server=False))
    tls_files.write_pair(folder, "other-server", tls_files.make("127.0.0.1", issuer=ca))
    return folder


def tls_exporter(processes, folder, extra=""):
    config = folder / f"web-{abs(hash(extra))}.yml"
    config.write_text("tls_server_config:\n  cert_file: server.pem\n  key_file: server-key.pem\n" + extra)
    return processes(Exporter, "--web-config", str(config))


def s_client(port, *args):
    """True if openssl completes a handshake with these options."""
    r = subprocess.run([need("openssl"), "s_client", "-connect", f"127.0.0.1:{port}", "-brief", *args],
                       input="", capture_output=True, text=True, timeout=20)
    return "CONNECTION ESTABLISHED" in r.stdout + r.stderr


OLD = ["-cipher", "DEFAULT:@SECLEVEL=0"]


@pytest.mark.parametrize("extra,allowed,refused", [
    ("", [["-tls1_3"], ["-tls1_2"], ["-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"]],
     [["-tls1_1", *OLD], ["-tls1", *OLD], ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA"],
      ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256"]]),
    ("  min_version: TLS10\n", [["-tls1_1", *OLD], ["-tls1_3"]], [["-tls1_2", "-cipher", "AES128-GCM-SHA256"]]),
    ("  max_version: TLS12\n", [["-tls1_2"]], [["-tls1_3"]]),
    ("  min_version: TLS13\n", [["-tls1_3"]], [["-tls1_2"]]),
    ("  max_version: TLS12\n  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384]\n",
     [["-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"]],
     [["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"]]),
    ("  curve_preferences: [CurveP384]\n", [["-tls1_3", "-groups", "P-384"]], [["-tls1_3", "-groups", "P-256"]]),
])
def test_tls_versions_suites_and_curves(processes, pki, extra, allowed, refused):
    e = tls_exporter(processes, pki, extra)
    for args in allowed:
        assert s_client(e.port, *args), args
    for args in refused:
        assert not s_client(e.port, *args), args


def curl(port, folder, *args):
    r = subprocess.run([need("curl"), "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        "--cacert", str(folder / "ca.pem"), *args, f"https://127.0.0.1:{port}/metrics"],
                       capture_output=True, text=True, timeout=20)
    return r.stdout


@pytest.mark.parametrize("auth_type,none,trusted,stranger", [
    ("RequireAndVerifyClientCert", "000", "200", "000"),
    ("VerifyClientCertIfGiven", "200", "200", "000"),
    ("RequireAnyClientCert", "000", "200", "200"),
    ("RequestClientCert", "200", "200", "200"),
])
def test_client_certificates(processes, pki, auth_type, none, trusted, stranger):
    e = tls_exporter(processes, pki, f"  client_ca_file: ca.pem\n  client_auth_type: {auth_type}\n")
    with_cert = lambda stem: ["--cert", str(pki / f"{stem}.pem"), "--key", str(pki / f"{stem}-key.pem")]
    assert curl(e.port, pki) == none
    assert curl(e.port, pki, *with_cert("client")) == trusted
    assert curl(e.port, pki, *with_cert("stranger")) == stranger


def peer_certificate(port, ca):
    context = ssl.create_default_context(cafile=str(ca))
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            return s.getpeercert(binary_form=True)


def test_certificate_and_users_are_read_again_when_their_files_change(processes, tmp_path, pki):
    for name in ("server.pem", "server-key.pem"):
        (tmp_path / name).write_bytes((pki / name).read_bytes())
    (tmp_path / "server-key.pem").chmod(0o600)
    config = tmp_path / "web.yml"
    config.write_text("tls_server_config:\n  cert_file: server.pem\n  key_file: server-key.pem\n"
                      f"basic_auth_users:\n  alice: '{bcrypt_hash('a')}'\n")
    e = processes(Exporter, "--web-config", str(config))
    context = ssl.create_default_context(cafile=str(pki / "ca.pem"))
    get = lambda user, pw: e.get("/metrics", tls_context=context, headers={"Authorization": basic(user, pw)})[0]
    first = peer_certificate(e.port, pki / "ca.pem")
    assert get("alice", "a") == 200
    config.write_text(config.read_text().replace("alice", "bob"))
    wait_until(lambda: get("bob", "a") == 200, 10, what="the new user")
    assert get("alice", "a") == 401
    # A broken file is reported and the settings before stay.
    (tmp_path / "server.pem").write_text("not a certificate\n")
    e.wait_for_line(r"tls_server_config.cert_file: not a PEM certificate.*still serving", 10)
    assert get("bob", "a") == 200
    for name in ("pem", "key.pem"):
        (tmp_path / f"server.{name}" if name == "pem" else tmp_path / "server-key.pem").write_bytes(
            (pki / ("other-server.pem" if name == "pem" else "other-server-key.pem")).read_bytes())
    wait_until(lambda: peer_certificate(e.port, pki / "ca.pem") != first, 10, what="the new certificate")
    assert get("bob", "a") == 200


# ---- what the exporter cannot see

def test_hidden_processes_are_reported(tmp_path):
    """Under a /proc mounted with hidepid=invisible (in a mount namespace of
    its own), an unprivileged exporter says it cannot see every process."""
    if os.geteuid() != 0:
        pytest.skip("needs root to mount a procfs in a new mount namespace")
    need("unshare")
    need("setpriv")
    port_file = tmp_path / "out"
    script = (f"mount -t proc -o hidepid=invisible proc /proc && "
              f"exec setpriv --reuid=65534 --regid=65534 --clear-groups {CORVANE} serve --listen 127.0.0.1:0")
    p = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                         stdout=subprocess.DEVNULL, stderr=open(port_file, "w"), stdin=subprocess.DEVNULL)
    try:
        m = wait_until(lambda: re.search(r"listening on http://127.0.0.1:(\d+)/", port_file.read_text()), 10,
                       what="the exporter listening")
        from conftest import request
        status, _, body = request(int(m.group(1)), "/metrics")
        assert status == 200
        assert metric_values(body.decode(), "corvane_sees_every_process") == {"": 0.0}
        assert "cannot see every process" in port_file.read_text()
    finally:
        p.terminate()
        p.wait(10)


def test_a_full_view_is_reported_too(exporter):
    body = exporter.get("/metrics")[2].decode()
    assert metric_values(body, "corvane_sees_every_process") == {"": 1.0}
    assert metric_values(body, "corvane_kernel_files_unreadable") == {"": 0.0}


@pytest.mark.parametrize("with_tls", [False, True], ids=["http", "https"])
def test_mixed_load_with_users(processes, tmp_path, pki, with_tls):
    """Right, wrong and missing passwords, health checks and a change of the
    users file, all at once for a few seconds (scripts/test runs this under
    ThreadSanitizer too): every answer is the one its request deserves."""
    config = tmp_path / "web.yml"
    tls = ("tls_server_config:\n  cert_file: " + str(pki / "server.pem") + "\n  key_file: " +
           str(pki / "server-key.pem") + "\n") if with_tls else ""
    users = f"basic_auth_users:\n  {USER}: '{bcrypt_hash(PASSWORD, 6)}'\n"
    config.write_text(tls + users)
    e = processes(Exporter, "--web-config", str(config), "--min-interval", "0.2")
    context = ssl.create_default_context(cafile=str(pki / "ca.pem")) if with_tls else None
    deadline = time.monotonic() + 4
    kinds = {
        "good": ({"Authorization": basic(USER, PASSWORD)}, "/metrics", {200}),
        "wrong": ({"Authorization": basic(USER, "wrong")}, "/snapshot.json", {401, 503}),
        "none": ({}, "/metrics", {401}),
        "health": ({}, "/healthz", {200}),
    }

    def client(kind):
        headers, path, allowed = kinds[kind]
        seen = set()
        while time.monotonic() < deadline:
            status = e.get(path, headers=headers, tls_context=context, timeout=30)[0]
            seen.add(status)
            assert status in allowed, (kind, status)
        return seen

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        futures = [pool.submit(client, kind) for kind in list(kinds) * 4]
        time.sleep(1)
        config.write_text(tls + users + f"  other: '{bcrypt_hash('x')}'\n")  # read again meanwhile
        results = [f.result() for f in futures]
    assert all(results)
    e.wait_for_line(r"read again: 2 user\(s\)", 5)


def test_a_key_from_systemd_credentials(processes, tmp_path, pki):
    """The unit hands a root-only key over as the credential tls.key; a
    relative key_file is looked up there first."""
    credentials, config_dir = tmp_path / "credentials", tmp_path / "etc"
    credentials.mkdir()
    config_dir.mkdir()
    (credentials / "tls.key").write_bytes((pki / "server-key.pem").read_bytes())
    (credentials / "tls.key").chmod(0o400)
    config = config_dir / "web.yml"
    config.write_text(f"tls_server_config:\n  cert_file: {pki / 'server.pem'}\n  key_file: tls.key\n")
    r = run_with_config(config)  # no credentials: the key is not beside the config
    assert r.returncode == 1 and "tls_server_config.key_file: cannot read" in r.stderr
    os.environ["CREDENTIALS_DIRECTORY"] = str(credentials)
    try:
        e = processes(Exporter, "--web-config", str(config))
    finally:
        del os.environ["CREDENTIALS_DIRECTORY"]
    assert e.scheme == "https"
    assert e.get("/healthz", tls_context=ssl.create_default_context(cafile=str(pki / "ca.pem")))[0] == 200


def test_the_librarys_faults_are_summed_up_in_whole_lines(processes):
    """The library's messages end in a newline; the summary of a flood of
    them is still one line of the exporter's own."""
    e = processes(Exporter)
    for _ in range(50):
        exchange(e.port, b"GET /metrics HTTP/1.1\r\n" + H + b"Content-Length: abc\r\n\r\n", source="127.0.0.6")
    wait_until(lambda: any("more like the last" in l for l in e.output()), 15, what="a summary")
    lines = e.output()
    assert all(re.match(r"\S+Z corvane-exporter (info|warning|error): ", l) for l in lines), lines
    summary = [l for l in lines if "more like the last" in l]
    assert len(summary) >= 1 and all("libmicrohttpd: " in l for l in summary), summary
