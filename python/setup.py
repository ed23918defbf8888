"""The package's version is the project's, read from the project() call of
the CMakeLists.txt one folder up (by the package's own _version.py); a
source distribution keeps it in PKG-INFO."""
import importlib.util
import pathlib
import re

from setuptools import setup

here = pathlib.Path(__file__).resolve().parent


def project_version() -> str:
    spec = importlib.util.spec_from_file_location("_version", here / "src/corvane/_version.py")
    assert spec is not None and spec.loader is not None
    versions = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(versions)
    cmake = here.parent / "CMakeLists.txt"
    found = versions.version_in_cmake(cmake)
    if found:
        return found
    pkg_info = here / "PKG-INFO"
    if pkg_info.is_file():
        in_pkg_info = re.search(r"^Version: (\S+)$", pkg_info.read_text(), re.M)
        if in_pkg_info:
            return in_pkg_info.group(1)
    raise RuntimeError(f"no corvane version in {cmake} or {pkg_info}")


setup(version=project_version())
