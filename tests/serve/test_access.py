"""TLS and basic authentication from a web config file, and the start-up
errors of a bad one."""

import base64
import socket
import ssl
import subprocess

import bcrypt
import pytest

from conftest import CORVANE, Exporter, need

USER, PASSWORD = "scraper", "s3cret-Passw0rd"


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    """A self-signed certificate for 127.0.0.1 and its key, made by openssl."""
    folder = tmp_path_factory.mktemp("tls")
    subprocess.run([need("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=corvane test",
                    "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(folder / "key.pem"), "-out", str(folder / "cert.pem")],
                   check=True, capture_output=True, timeout=30)
    subprocess.run([need("openssl"), "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-out", str(folder / "other-key.pem")], check=True, capture_output=True, timeout=30)
    return folder


def bcrypt_hash(password, prefix="$2b$"):
    hashed = bcrypt.hashpw(password.encode(), bcrypt.gensalt(rounds=4)).decode()
    return prefix + hashed[4:]


def write_config(folder, text):
    path = folder / "web.yml"
    path.write_text(text)
    return path


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def curl(url, *args):
    r = subprocess.run([need("curl"), "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        *args, url], capture_output=True, text=True, timeout=20)
    return r.stdout, r.stderr


@pytest.fixture(scope="module")
def secured(certificate):
    """An exporter with TLS and two users (one with a $2y$ hash)."""
    config = write_config(certificate, f"""\
tls_server_config:
  cert_file: cert.pem
  key_file: {certificate / 'key.pem'}
basic_auth_users:
  {USER}: {bcrypt_hash(PASSWORD)!r}
  other: "{bcrypt_hash('other-pass', '$2y$')}"
""")
    e = Exporter("--web-config", str(config))
    yield e, certificate / "cert.pem"
    assert e.stop() == 0
    log = "\n".join(e.output())
    for secret in (PASSWORD, "other-pass", "$2b$", "$2y$", "PRIVATE KEY"):
        assert secret not in log


def tls_context(ca):
    return ssl.create_default_context(cafile=str(ca))


@pytest.mark.parametrize("credentials", [(USER, PASSWORD), ("other", "other-pass")])
def test_curl_with_the_ca_and_valid_credentials(secured, credentials):
    e, ca = secured
    assert e.scheme == "https"
    url = f"https://127.0.0.1:{e.port}/metrics"
    code, err = curl(url, "--cacert", str(ca), "-u", ":".join(credentials))
    assert code == "200", err
    code, _ = curl(url, "-u", ":".join(credentials))  # no CA: the certificate is not trusted
    assert code == "000"


@pytest.mark.parametrize("path", ["/metrics", "/snapshot.json", "/", "/nope"])
@pytest.mark.parametrize("authorization", [
    None,
    basic(USER, "wrong"),
    basic(USER, PASSWORD + "x"),
    basic(USER, PASSWORD[:-1]),
    basic("nobody", PASSWORD),
    basic(USER.upper(), PASSWORD),
    basic("other", PASSWORD),
    "Basic " + base64.b64encode(USER.encode()).decode(),  # no colon
    "Basic !!!not-base64!!!",
    "Basic ",
    "Bearer " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode(),
])
def test_missing_wrong_or_malformed_credentials_get_401(secured, path, authorization):
    e, ca = secured
    status, headers, _ = e.get(path, tls_context=tls_context(ca),
                               headers={"Authorization": authorization} if authorization else {})
    assert status == 401
    assert headers["www-authenticate"].startswith('Basic realm="corvane"')


def test_healthz_is_open_and_other_paths_need_credentials(secured):
    e, ca = secured
    assert e.get("/healthz", tls_context=tls_context(ca))[:3:2] == (200, b"ok")
    auth = {"Authorization": basic(USER, PASSWORD)}
    status, _, body = e.get("/metrics", tls_context=tls_context(ca), headers=auth)
    assert status == 200 and b"corvane_memory_MemTotal_bytes" in body
    assert e.get("/nope", tls_context=tls_context(ca), headers=auth)[0] == 404


def test_plain_http_to_a_tls_port_fails(secured):
    e, _ = secured
    with socket.create_connection(("127.0.0.1", e.port), timeout=5) as s:
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        answer = b""
        try:
            while len(answer) < 65536 and (chunk := s.recv(4096)):
                answer += chunk
        except (ConnectionResetError, socket.timeout):
            pass
    assert not answer.startswith(b"HTTP/"), answer[:100]


@pytest.mark.parametrize("text,key", [
    ("tls_server_config:\n  cert_file: missing.pem\n  key_file: key.pem\n", "tls_server_config.cert_file"),
    ("tls_server_config:\n  cert_file: cert.pem\n  key_file: /nonexistent/key.pem\n", "tls_server_config.key_file"),
    ("tls_server_config:\n  cert_file: cert.pem\n", "tls_server_config.key_file"),
    ("tls_server_config:\n  cert_file: garbage.pem\n  key_file: key.pem\n", "tls_server_config.cert_file"),
    ("tls_server_config:\n  cert_file: cert.pem\n  key_file: garbage.pem\n", "tls_server_config.key_file"),
    ("tls_server_config:\n  cert_file: cert.pem\n  key_file: other-key.pem\n", "tls_server_config.key_file"),
    ("tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  client_ca_file: ca.pem\n",
     "tls_server_config.client_ca_file"),
    ("basic_auth_users:\n  alice: plain-text-password\n", "basic_auth_users.alice"),
    ("basic_auth_users:\n  alice: $1$abcdefgh$0123456789012345678901\n", "basic_auth_users.alice"),
    ("basic_auth_users:\n  alice:\n", "basic_auth_users.alice"),
    ("basic_auth_users: [alice]\n", "basic_auth_users"),
    ("http_server_config:\n  http2: true\n", "http_server_config"),
    ("tls_server_config: {cert_file: cert.pem\n", "line "),
    ("basic_auth_users:\n  alice: 'x'\n bob: 'y'\n", "line "),
])
def test_a_bad_config_stops_start_up_naming_file_and_key(certificate, tmp_path, text, key):
    for name in ("cert.pem", "key.pem", "other-key.pem"):
        (tmp_path / name).write_bytes((certificate / name).read_bytes())
    (tmp_path / "garbage.pem").write_text("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
    config = write_config(tmp_path, text)
    r = subprocess.run([CORVANE, "serve", "--listen", "127.0.0.1:0", "--web-config", str(config)],
                       capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
    assert r.returncode == 1 and r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and str(config) in lines[0] and key in lines[0], r.stderr
    assert "plain-text-password" not in r.stderr and "PRIVATE KEY" not in r.stderr


def test_an_unreadable_config_file_stops_start_up(tmp_path):
    missing = tmp_path / "absent.yml"
    r = subprocess.run([CORVANE, "serve", "--listen", "127.0.0.1:0", "--web-config", str(missing)],
                       capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
    assert r.returncode == 1 and str(missing) in r.stderr and "No such file" in r.stderr


def test_users_without_tls_answer_plain_http(processes, tmp_path):
    config = write_config(tmp_path, f"basic_auth_users:\n  {USER}: '{bcrypt_hash(PASSWORD)}'\n")
    e = processes(Exporter, "--web-config", str(config))
    assert e.scheme == "http"
    assert e.get("/metrics")[0] == 401
    assert e.get("/metrics", headers={"Authorization": basic(USER, PASSWORD)})[0] == 200
