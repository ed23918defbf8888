"""The package's version is the project's, read from the project() call of
the CMakeLists.txt one folder up; a source distribution keeps it in PKG-INFO."""
import pathlib
import re

from setuptools import setup

here = pathlib.Path(__file__).resolve().parent


def project_version() -> str:
    cmake = here.parent / "CMakeLists.txt"
    if cmake.is_file():
        found = re.search(r"project\(\s*corvane\s+VERSION\s+([0-9][0-9.]*)", cmake.read_text())
        if found:
            return found.group(1)
    pkg_info = here / "PKG-INFO"
    if pkg_info.is_file():
        found = re.search(r"^Version: (\S+)$", pkg_info.read_text(), re.M)
        if found:
            return found.group(1)
    raise RuntimeError(f"no corvane version in {cmake} or {pkg_info}")


setup(version=project_version())
