"""corvane-exporter --path.rootfs: the host seen through its / mounted at a
folder, as from a container, in a mount namespace of the test's own."""

import subprocess
import tempfile

import pytest

from conftest import BUILD, Process, metric_values, need, request

EXPORTER = str(BUILD / "tools" / "corvane-exporter")


class RootfsExporter(Process):
    """corvane-exporter in a new mount namespace that binds the host's /
    (with its /proc and /sys below) at `folder`, watching it from there."""

    def __init__(self, *args, folder=None):
        if folder is None:
            argv = [EXPORTER, "--listen", "127.0.0.1:0", *args]
        else:
            script = f'mount --make-rprivate / && mount --rbind / "{folder}" && exec "$0" "$@"'
            argv = [need("unshare"), "--mount", "--propagation", "private", "sh", "-c", script,
                    EXPORTER, "--listen", "127.0.0.1:0", "--path.rootfs", folder,
                    "--path.procfs", f"{folder}/proc", "--path.sysfs", f"{folder}/sys/", *args]
        super().__init__(argv)
        self.port = int(self.wait_for_line(r"listening on http://127\.0\.0\.1:(\d+)/").group(1))

    def metrics(self):
        status, _, body = request(self.port, "/metrics")
        assert status == 200
        return body.decode()


def test_rootfs_gives_the_hosts_figures(processes):
    need("mount")
    with tempfile.TemporaryDirectory(prefix="corvane-rootfs-") as folder:
        inside = processes(RootfsExporter, folder=folder)
        host = processes(RootfsExporter)
        seen, own = inside.metrics(), host.metrics()
        inside.stop()

    # Same file systems, named from the host's /, never from the folder.
    for name in ("corvane_filesystem_size_bytes", "corvane_filesystem_files", "corvane_filesystem_readonly"):
        there, here = metric_values(seen, name), metric_values(own, name)
        assert there, name
        assert there == here, name
    assert folder not in seen
    assert 'mountpoint="/"' in seen

    # The kernel's own figures, read below the folder.
    for name in ("corvane_memory_MemTotal_bytes", "corvane_boot_time_seconds"):
        assert metric_values(seen, name) == metric_values(own, name), name
    for name in ("corvane_cpu_seconds_total", "corvane_network_receive_bytes_total", "corvane_disk_info"):
        assert metric_values(seen, name).keys() == metric_values(own, name).keys(), name
    assert metric_values(seen, "corvane_scrape_collector_success") == \
        metric_values(own, "corvane_scrape_collector_success")


@pytest.mark.parametrize("flags, complaint", [
    (["--path.procfs", "/host/proc"], "--path.procfs '/host/proc' is not /proc"),
    (["--path.rootfs", "/host", "--path.sysfs", "/sys"], "--path.sysfs '/sys' is not /host/sys"),
    (["--path.rootfs", "host"], "'host' is not an absolute path"),
])
def test_paths_that_are_not_the_rootfs_are_refused(flags, complaint):
    done = subprocess.run([EXPORTER, *flags], capture_output=True, text=True, timeout=10)
    assert done.returncode == 2
    assert complaint in done.stderr


def test_a_rootfs_that_does_not_exist_stops_it():
    done = subprocess.run([EXPORTER, "--listen", "127.0.0.1:0", "--path.rootfs", "/nonexistent-corvane-root"],
                          capture_output=True, text=True, timeout=10)
    assert done.returncode == 1
    assert "/nonexistent-corvane-root" in done.stderr
