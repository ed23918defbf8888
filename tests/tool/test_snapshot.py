"""`corvane snapshot` on the real host: JSON, streams, exit statuses."""
import fcntl
import json
import os
import pty
import select
import re
import signal
import subprocess
import time

import pytest

from conftest import stop_and_time, wait_until_writes_block

SECTIONS = {"timestamp", "cpu", "memory", "disks", "network", "system", "families", "container"}


def test_default_is_one_compact_json_document_off_a_terminal(run, host_cores):
    result = run("--interval", "0.1")
    assert result.returncode == 0, result.stderr
    text = result.stdout.decode()
    assert text.endswith("}\n") and text.count("\n") == 1
    doc = json.loads(text)
    assert set(doc) == SECTIONS
    assert doc["cpu"]["core_count"] == host_cores
    assert len(doc["cpu"]["cores"]) == host_cores
    with open("/proc/meminfo") as meminfo:
        total_kib = int(meminfo.readline().split()[1])
    assert doc["memory"]["total_physical_bytes"] == total_kib * 1024


def test_pretty_and_compact_give_the_same_document(run):
    pretty = run("snapshot", "--pretty", "-i", "0.05")
    compact = run("snapshot", "--compact", "-i", "0.05")
    assert pretty.returncode == 0 and compact.returncode == 0
    assert b"\n  \"cpu\": {" in pretty.stdout
    assert compact.stdout.count(b"\n") == 1
    a, b = json.loads(pretty.stdout), json.loads(compact.stdout)
    assert set(a) == set(b) == SECTIONS
    assert a["cpu"]["core_count"] == b["cpu"]["core_count"]
    assert [n["name"] for n in a["network"]] == [n["name"] for n in b["network"]]


def run_on_terminal(tool, *args, seconds=30):
    """Runs the tool with a pseudo-terminal as standard output; returns the
    exit status and what it wrote, with the terminal's CR LF made LF."""
    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen([tool, *args], stdin=subprocess.DEVNULL, stdout=follower,
                                stderr=subprocess.PIPE)
    finally:
        os.close(follower)
    out = b""
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 0.5)
            if not ready:
                continue
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # EIO: the tool closed its side
                break
            if not chunk:
                break
            out += chunk
        status = proc.wait(timeout=10)
    finally:
        os.close(leader)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
    return status, out.replace(b"\r\n", b"\n").decode()


@pytest.mark.parametrize(
    "args, documents, indented",
    [
        ([], 1, True),  # one sample on a terminal is for reading
        (["--compact"], 1, False),
        (["--count", "2"], 2, False),  # a stream stays one document a line
        (["--count", "2", "--pretty"], 2, True),
    ],
)
def test_layout_on_a_terminal(tool, args, documents, indented):
    status, text = run_on_terminal(tool, "snapshot", "--interval", "0.05", *args)
    assert status == 0
    decoder = json.JSONDecoder()
    docs, at = [], 0
    while at < len(text.rstrip()):
        doc, at = decoder.raw_decode(text, at)
        docs.append(doc)
        at += len(text[at:]) - len(text[at:].lstrip())
    assert len(docs) == documents
    assert all(set(doc) == SECTIONS for doc in docs)
    assert ('\n  "cpu": {' in text) == indented
    if not indented:
        assert text.count("\n") == documents


def test_a_file_written_from_a_terminal_is_compact(tool, tmp_path):
    target = tmp_path / "sample.json"
    status, text = run_on_terminal(tool, "--interval", "0.05", "--output", str(target))
    assert status == 0 and text == ""
    written = target.read_text()
    assert written.count("\n") == 1 and set(json.loads(written)) == SECTIONS


def test_count_gives_that_many_lines_in_time_order(run):
    result = run("snapshot", "--count", "3", "--interval", "0.2")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().splitlines()
    assert len(lines) == 3
    stamps = [json.loads(line)["timestamp"] for line in lines]
    assert all(set(json.loads(line)) == SECTIONS for line in lines)
    assert stamps == sorted(stamps)
    assert stamps[-1] - stamps[0] <= 2  # three samples 0.2 s apart


@pytest.mark.parametrize(
    "args, named",
    [
        (["--bogus"], "--bogus"),
        (["--bogus=1"], "--bogus"),
        (["-x"], "-x"),
        (["--interval", "abc"], "abc"),
        (["--interval", "0"], "--interval"),
        (["--interval", "0.001"], "--interval"),
        (["--interval", "nan"], "--interval"),
        (["--interval", "86400.5"], "--interval"),
        (["--interval", "1e300"], "--interval"),
        (["--count", "-1"], "--count"),
        (["--count", "2x"], "--count"),
        (["--format", "xml"], "xml"),
        (["--format"], "--format"),
        (["--output", ""], "--output"),
        (["snapshot", "extra"], "extra"),
        (["frobnicate"], "frobnicate"),
        (["top", "--interval", "abc"], "abc"),
        (["top", "--bogus"], "--bogus"),
    ],
)
def test_bad_options_and_values_exit_2_with_one_line(run, args, named):
    result = run(*args)
    assert result.returncode == 2
    assert result.stdout == b""
    message = result.stderr.decode()
    assert message.count("\n") == 1, message
    assert named in message and "--help" in message


def test_help_names_every_option_and_version_prints_one(run):
    result = run("--help")
    assert result.returncode == 0
    text = result.stdout.decode()
    for option in ["--count", "--interval", "--format", "--output", "--pretty",
                   "--compact", "--help", "--version", "top"]:
        assert option in text
    version = run("snapshot", "--version")
    assert version.returncode == 0
    assert re.fullmatch(rb"corvane \d+\.\d+\.\d+\n", version.stdout)


def test_closed_pipe_ends_an_endless_stream_quietly(tool):
    stream = subprocess.Popen(
        [tool, "snapshot", "--count", "0", "--interval", "0.05"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        first = stream.stdout.readline()
        second = stream.stdout.readline()
        stream.stdout.close()  # like `| head -n 2`
        status = stream.wait(timeout=10)
    finally:
        if stream.poll() is None:
            stream.kill()
            stream.wait()
    assert json.loads(first) and json.loads(second)
    assert status == 0
    assert stream.stderr.read() == b""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_signal_ends_an_endless_stream_after_a_whole_line(tool, signum):
    stream = subprocess.Popen(
        [tool, "snapshot", "--count", "0", "--interval", "0.05"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        assert json.loads(stream.stdout.readline())
        stream.send_signal(signum)
        out, err = stream.communicate(timeout=10)
    finally:
        if stream.poll() is None:
            stream.kill()
            stream.wait()
    assert stream.returncode == 0, err
    assert out == b"" or out.endswith(b"\n")
    for line in out.splitlines():
        assert set(json.loads(line)) == SECTIONS


F_SETPIPE_SZ = 1031  # fcntl.h; Python's fcntl module has it from 3.10 only


def unread_pipe():
    """A pipe of one page whose read end nobody reads: (read end, write end)."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    return read_end, write_end


def stopped_terminal():
    """A terminal whose output Ctrl-S has stopped: (master, slave)."""
    master, slave = pty.openpty()
    os.write(master, b"\x13")  # XOFF; the line discipline honours it (IXON)
    return master, slave


@pytest.mark.parametrize("make_output", [unread_pipe, stopped_terminal])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=lambda s: s.name)
def test_signal_ends_a_stream_whose_write_is_blocked_within_a_second(tool, make_output, signum):
    ours, theirs = make_output()
    try:
        stream = subprocess.Popen([tool, "snapshot", "--count", "0", "--interval", "0.01"],
                                  stdin=subprocess.DEVNULL, stdout=theirs, stderr=subprocess.PIPE)
        try:
            wait_until_writes_block(stream.pid)
            status, took = stop_and_time(stream, signum, limit=5)
        finally:
            if stream.poll() is None:
                stream.kill()
                stream.wait()
    finally:
        os.close(ours)
        os.close(theirs)
    assert status == 0, stream.stderr.read()
    assert took < 1.5
    assert stream.stderr.read() == b""


def test_signal_at_any_moment_of_an_output_stream_leaves_one_whole_file(tool, tmp_path):
    target = tmp_path / "corvane.json"
    for delay in [0.0, 0.003, 0.007, 0.011, 0.02, 0.05]:
        target.unlink(missing_ok=True)
        writer = subprocess.Popen(
            [tool, "snapshot", "--count", "0", "--interval", "0.01", "--output", str(target)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            for _ in range(500):  # the first sample is there
                if target.exists() or writer.poll() is not None:
                    break
                time.sleep(0.01)
            time.sleep(delay)
            status, took = stop_and_time(writer, signal.SIGTERM, limit=5)
        finally:
            if writer.poll() is None:
                writer.kill()
                writer.wait()
        assert status == 0, writer.stderr.read()
        assert took < 1.5
        assert os.listdir(tmp_path) == ["corvane.json"], "a temporary file was left behind"
        assert set(json.loads(target.read_text())) == SECTIONS


@pytest.mark.parametrize("fmt, end", [("prometheus", ""), ("openmetrics", "# EOF\n")])
def test_metric_streams_separate_samples_with_a_blank_line(run, fmt, end):
    result = run("-f", fmt, "-n", "3", "-i", "0.05")
    assert result.returncode == 0, result.stderr
    parts = result.stdout.decode().split("\n\n")  # each sample ends in a newline
    samples = [part + "\n" for part in parts[:-1]] + parts[-1:]
    assert len(samples) == 3
    for text in samples:
        assert text.startswith("# HELP ") and "\ncorvane_build_info{" in text
        assert text.endswith("\n" + end) and text.count("# EOF") == (1 if end else 0)


def test_json_holds_the_companions_families(run):
    """The companion's families under "families", each with its status,
    their figures as this host's files give them."""
    result = run("--interval", "0.01", "--compact")
    assert result.returncode == 0, result.stderr
    families = json.loads(result.stdout)["families"]
    assert {"load", "cpu", "memory", "pressure", "host", "filesystems", "disks", "net", "cgroup"} <= set(families)
    assert all(f["status"] in ("read", "unreadable", "unsupported") for f in families.values())
    assert all(("error" in f) == (f["status"] != "read") for f in families.values())
    with open("/proc/meminfo") as meminfo:
        total = next(int(line.split()[1]) * 1024 for line in meminfo if line.startswith("MemTotal:"))
    assert families["memory"]["total"] == total
    assert families["host"]["release"] == os.uname().release
    with open("/proc/stat") as stat:
        cores = [int(line.split()[0][3:]) for line in stat if re.match(r"cpu\d+ ", line)]
    assert [c["core"] for c in families["cpu"]["cores"]] == cores
    with open("/proc/net/dev") as dev:
        names = [line.split(":")[0].strip() for line in dev if ":" in line]
    assert [n["name"] for n in families["net"]["interfaces"]] == names


def test_json_container_section_is_the_cgroup_record_with_its_effective_values(run):
    """"container": the caller's cgroup as the family has it, a limit only
    when one is set, the effective values with what bounds them; the
    limited cases are in tests/tool/test_cgroup_faces.py."""
    result = run("--interval", "0.01", "--compact")
    assert result.returncode == 0, result.stderr
    doc = json.loads(result.stdout)
    container, family = doc["container"], doc["families"]["cgroup"]
    assert container["status"] == family["status"] == "read"
    assert container["version"] in ("v1", "v2", "hybrid")
    for key in ("memory_usage_bytes", "memory_limit_bytes", "cpu_quota_us", "cpu_period_us", "pids_max"):
        assert (key in container) == (key in family), key
    with open("/sys/devices/system/cpu/online") as online:
        count = sum(int(b) - int(a) + 1 for a, _, b in
                    (r.partition("-") if "-" in r else (r, "", r) for r in online.read().strip().split(",")))
    assert container["online_cpu_count"] == count
    effective = container["effective"]
    assert effective["cpus"] == family["effective_cpus"]
    assert effective["memory_bytes"] == family["effective_memory_bytes"] <= container["memtotal_bytes"]
    if "memory_limit_bytes" not in container:
        assert effective["memory_bytes"] == container["memtotal_bytes"]
        assert effective["memory_bound"] == "host"
