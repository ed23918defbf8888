"""A cgroup made for a test, with a memory limit and a CPU quota, a busy
loop inside so that the quota throttles it, removed again at the end."""

import os
import pathlib
import signal
import subprocess
import time

MEMORY_LIMIT = 300 * 1024 * 1024
CPU_QUOTA_US, CPU_PERIOD_US = 50000, 100000


def cgroup_mounts():
    """{controller: mount point} of the cgroup v1 hierarchies, and "" for
    the cgroup2 one, from /proc/self/mountinfo."""
    mounts = {}
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        left, right = line.split(" - ")
        point, (fstype, _, options) = left.split()[4], right.split()
        if fstype == "cgroup2":
            mounts.setdefault("", point)
        elif fstype == "cgroup":
            for option in options.split(","):
                if option in ("memory", "cpu", "cpuacct"):
                    mounts.setdefault(option, point)
    return mounts


class LimitedCgroup:
    def __init__(self, name):
        mounts = cgroup_mounts()
        self.id = f"/{name}"
        self.v2 = not {"memory", "cpu", "cpuacct"} <= mounts.keys()
        if self.v2:
            root = pathlib.Path(mounts[""])
            (root / "cgroup.subtree_control").write_text("+memory +cpu")
            self.dirs = {"memory": root / name, "cpu": root / name}
        else:
            self.dirs = {c: pathlib.Path(mounts[c]) / name for c in ("memory", "cpu", "cpuacct")}
        for d in set(self.dirs.values()):
            d.mkdir()
        self.busy = None
        try:
            if self.v2:
                self._write("memory", "memory.max", MEMORY_LIMIT)
                self._write("cpu", "cpu.max", f"{CPU_QUOTA_US} {CPU_PERIOD_US}")
            else:
                self._write("memory", "memory.limit_in_bytes", MEMORY_LIMIT)
                self._write("cpu", "cpu.cfs_period_us", CPU_PERIOD_US)
                self._write("cpu", "cpu.cfs_quota_us", CPU_QUOTA_US)
            self.busy = subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"])
            self.add(self.busy.pid)
        except BaseException:
            self.remove()
            raise

    def _write(self, controller, name, value):
        (self.dirs[controller] / name).write_text(f"{value}\n")

    def _read(self, controller, name):
        return (self.dirs[controller] / name).read_text()

    def _stat(self, controller, name):
        return {k: int(v) for k, v in (l.split() for l in self._read(controller, name).splitlines())}

    def add(self, pid):
        for d in set(self.dirs.values()):
            (d / "cgroup.procs").write_text(f"{pid}\n")

    def figures(self):
        """{family: value} of the group's figures that the dashboard shows,
        read from its files as the exporter is to read them."""
        cpu = self._stat("cpu", "cpu.stat")
        if self.v2:
            usage = int(self._read("memory", "memory.current"))
            inactive = self._stat("memory", "memory.stat")["inactive_file"]
            quota, period = self._read("cpu", "cpu.max").split()
            figures = {"corvane_cgroup_cpu_usage_seconds_total": cpu["usage_usec"] / 1e6,
                       "corvane_cgroup_cpu_cfs_throttled_seconds_total": cpu["throttled_usec"] / 1e6,
                       "corvane_cgroup_spec_memory_limit_bytes": int(self._read("memory", "memory.max"))}
        else:
            usage = int(self._read("memory", "memory.usage_in_bytes"))
            inactive = self._stat("memory", "memory.stat")["total_inactive_file"]
            quota, period = self._read("cpu", "cpu.cfs_quota_us"), self._read("cpu", "cpu.cfs_period_us")
            figures = {"corvane_cgroup_cpu_usage_seconds_total": int(self._read("cpuacct", "cpuacct.usage")) / 1e9,
                       "corvane_cgroup_cpu_cfs_throttled_seconds_total": cpu["throttled_time"] / 1e9,
                       "corvane_cgroup_spec_memory_limit_bytes": int(self._read("memory", "memory.limit_in_bytes"))}
        figures.update({"corvane_cgroup_memory_usage_bytes": usage,
                        "corvane_cgroup_memory_working_set_bytes": max(usage - inactive, 0),
                        "corvane_cgroup_spec_cpu_quota": int(quota), "corvane_cgroup_spec_cpu_period": int(period),
                        "corvane_cgroup_cpu_cfs_periods_total": cpu["nr_periods"],
                        "corvane_cgroup_cpu_cfs_throttled_periods_total": cpu["nr_throttled"]})
        return figures

    def remove(self):
        """Stops the busy loop, moves what is left to the parent group and
        removes the group, within a few seconds."""
        if self.busy is not None:
            self.busy.send_signal(signal.SIGKILL)
            self.busy.wait(5)
        for d in set(self.dirs.values()):
            if not d.exists():
                continue
            for pid in (d / "cgroup.procs").read_text().split():
                try:
                    (d.parent / "cgroup.procs").write_text(f"{pid}\n")
                except ProcessLookupError:
                    pass
            for _ in range(50):
                try:
                    d.rmdir()
                    break
                except OSError:
                    time.sleep(0.1)
            assert not d.exists(), f"cannot remove {d}"


def name_for_test():
    return f"corvane-test-{os.getpid()}-{time.monotonic_ns()}"
