"""The package's version: the project's, written once, in the project()
call of the checkout's CMakeLists.txt. setup.py reads it from there through
this module; an installed package reads its distribution's metadata."""

from __future__ import annotations

import re
from importlib import metadata
from pathlib import Path
from typing import Optional

# In a checkout, python/src/corvane/ lies three folders below its top.
_FOLDERS = Path(__file__).resolve().parents
CHECKOUT_CMAKE = _FOLDERS[3] / "CMakeLists.txt" if len(_FOLDERS) > 3 else None
_PROJECT_CALL = re.compile(r"\bproject\(\s*corvane\s+VERSION\s+([0-9][0-9.]*)")


def version_in_cmake(path: Path) -> Optional[str]:
    """The VERSION of the project(corvane ...) call in `path`, or None."""
    try:
        found = _PROJECT_CALL.search(path.read_text())
    except OSError:
        return None
    return found.group(1) if found else None


def package_version() -> str:
    """The checkout's version when the package runs from its source folder,
    else the installed distribution's; "0+unknown" when neither says."""
    from_checkout = version_in_cmake(CHECKOUT_CMAKE) if CHECKOUT_CMAKE else None
    if from_checkout:
        return from_checkout
    try:
        return metadata.version("corvane")
    except metadata.PackageNotFoundError:
        return "0+unknown"
