"""Host metrics for Linux from the corvane C libraries.

``sample()`` takes a sample of libcorvane's five records and returns them as
frozen dataclasses; ``sample(interval=1)`` waits a second between two
samples, as psutil's ``cpu_percent(interval=1)`` does; ``snapshot()``
returns the library's JSON document as a dict. Rates are per second over
the time between two samples, so sample on a rhythm of your own or give an
interval. The package serialises its calls into the library, which is not
reentrant: it is safe to use from several threads.

``Host(root=None)`` reads the figures of the companion library
libcorvane-ext as the kernel keeps them, family by family, and offers
helpers with psutil's names, arguments and fields (``load_average()``, also
as ``getloadavg()``, ``cpu_times(percpu)``, ``swap_memory()``,
``disk_usage(path)``, ``net_io_counters(pernic)``,
``disk_io_counters(perdisk)``); the module-level helpers use a Host of the
running system. ``effective_cpu_count()``, ``effective_cpus()`` and
``effective_memory_limit()`` say what this process's cgroup (a container)
leaves it: the host's CPUs and MemTotal where no limit is set.
"""

from ._errors import CorvaneError, LibraryNotFoundError
from ._ext_layout import public_types as _ext_types
from ._ext_library import ext_library_path, load_ext
from ._host import (FamilyStatus, Host, HostSample, Status, UnavailableError, cpu_times,
                    disk_io_counters, disk_usage, effective_cpu_count, effective_cpus,
                    effective_memory_limit, getloadavg, load_average, net_io_counters,
                    swap_memory)
from ._library import cleanup, collect, last_error, library_path, load, sample, snapshot
from ._version import package_version
from .records import Core, Cpu, Disk, Interface, Memory, Sample, System

__version__ = package_version()

# The dataclasses of Host samples, made from the companion's field tables:
# Load, CpuStat, CpuTimes, CpuFigures, MemInfo, VmStat, MemoryFigures,
# Pressure, HostInfo, Mount, BlockDevice, NetInterface, Cgroup, CgroupIo,
# CgroupFigures.
globals().update(_ext_types())

__all__ = [
    "CorvaneError", "Core", "Cpu", "Disk", "FamilyStatus", "Host", "HostSample", "Interface",
    "LibraryNotFoundError", "Memory", "Sample", "Status", "System", "UnavailableError",
    "__version__", "cleanup", "collect", "cpu_times", "disk_io_counters", "disk_usage",
    "effective_cpu_count", "effective_cpus", "effective_memory_limit", "ext_library_path",
    "getloadavg", "net_io_counters",
    "last_error", "library_path", "load", "load_average", "load_ext", "sample", "snapshot",
    "swap_memory",
    *sorted(_ext_types()),
]
