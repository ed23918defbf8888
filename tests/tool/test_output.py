"""`corvane snapshot --output FILE`: every sample replaces FILE atomically,
and a failed write leaves the previous FILE as it was."""
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile
import time

import pytest
from prometheus_client.openmetrics.parser import text_string_to_metric_families


def test_reader_never_sees_a_partial_sample(tool, tmp_path):
    target = tmp_path / "corvane.om"
    writer = subprocess.Popen(
        [tool, "snapshot", "--format", "openmetrics", "--count", "200",
         "--interval", "0.01", "--output", str(target)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    reads = 0
    try:
        deadline = time.monotonic() + 60
        while writer.poll() is None and time.monotonic() < deadline:
            try:
                text = target.read_text(encoding="utf-8")
            except FileNotFoundError:
                continue  # before the first sample
            assert text.endswith("\n# EOF\n") and text.count("# EOF") == 1
            families = list(text_string_to_metric_families(text))
            assert any(f.name == "corvane_build_info" for f in families)
            reads += 1
        out, err = writer.communicate(timeout=10)
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
    assert writer.returncode == 0, err
    assert out == b""
    assert reads > 0
    assert os.listdir(tmp_path) == ["corvane.om"], "a temporary file was left behind"
    assert target.read_text().endswith("# EOF\n")
    assert stat.S_IMODE(target.stat().st_mode) == 0o666 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def unprivileged(command, folder):
    """The command as a user that the folder's permissions bind: root passes
    them, so as root it runs as nobody, from a copy that nobody can reach."""
    if os.geteuid() != 0:
        return command, None
    if shutil.which("setpriv") is None:
        pytest.fail("setpriv is not installed (scripts/install-deps installs util-linux)")
    tool = pathlib.Path(command[0])
    libraries = [tool.parent.parent / "src" / "libcorvane.so.1",
                 tool.parent.parent / "src" / "ext" / "libcorvane-ext.so.1"]
    for f in (tool, *libraries):
        shutil.copy2(f, folder)
    env = dict(os.environ, LD_LIBRARY_PATH=str(folder))
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            str(folder / tool.name), *command[1:]], env


def test_unwritable_folder_leaves_the_file_and_exits_1(tool):
    # Outside pytest's own temporary tree, whose top folder only root may enter.
    base = pathlib.Path(tempfile.mkdtemp(prefix="corvane-output-"))
    try:
        base.chmod(0o755)
        bin_folder = base / "bin"
        bin_folder.mkdir(mode=0o755)
        folder = base / "textfile"
        folder.mkdir()
        target = folder / "corvane.prom"
        target.write_text("# the previous sample\n")
        folder.chmod(0o555)
        command, env = unprivileged(
            [tool, "snapshot", "--format", "prometheus", "--interval", "0.01",
             "--output", str(target)], bin_folder)
        result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=30)
        assert result.returncode == 1
        message = result.stderr.decode()
        assert str(target) in message and "ermission denied" in message, message
        assert message.count("\n") == 1
        assert target.read_text() == "# the previous sample\n"
        assert os.listdir(folder) == ["corvane.prom"]
    finally:
        (base / "textfile").chmod(0o755)
        shutil.rmtree(base)


def test_missing_folder_exits_1_without_output(run, tmp_path):
    target = tmp_path / "absent" / "corvane.json"
    result = run("--interval", "0.01", "--output", str(target))
    assert result.returncode == 1
    assert str(target) in result.stderr.decode()
    assert result.stdout == b""
    assert os.listdir(tmp_path) == []
