"""Host metrics for Linux from the corvane C library.

``sample()`` takes a sample and returns its five records as frozen
dataclasses; ``snapshot()`` returns the library's JSON document as a dict.
Rates are per second over the time between two samples, so sample on a
rhythm of your own. The package serialises its calls into the library,
which is not reentrant: it is safe to use from several threads.
"""

from ._library import (CorvaneError, cleanup, collect, last_error, library_path, load,
                       sample, snapshot)
from .records import Core, Cpu, Disk, Interface, Memory, Sample, System

__all__ = [
    "CorvaneError", "Core", "Cpu", "Disk", "Interface", "Memory", "Sample", "System",
    "cleanup", "collect", "last_error", "library_path", "load", "sample", "snapshot",
]
