"""Host metrics for Linux from the corvane C library.

``sample()`` takes a sample and returns its five records as frozen
dataclasses; ``sample(interval=1)`` waits a second between two samples, as
psutil's ``cpu_percent(interval=1)`` does; ``snapshot()`` returns the
library's JSON document as a dict. Rates are per second over the time
between two samples, so sample on a rhythm of your own or give an interval.
The package serialises its calls into the library, which is not reentrant:
it is safe to use from several threads.
"""

from ._errors import CorvaneError, LibraryNotFoundError
from ._library import cleanup, collect, last_error, library_path, load, sample, snapshot
from ._version import package_version
from .records import Core, Cpu, Disk, Interface, Memory, Sample, System

__version__ = package_version()

__all__ = [
    "CorvaneError", "Core", "Cpu", "Disk", "Interface", "LibraryNotFoundError", "Memory",
    "Sample", "System", "__version__", "cleanup", "collect", "last_error", "library_path",
    "load", "sample", "snapshot",
]
