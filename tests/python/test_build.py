"""The build's own messages: a prerequisite that is missing is named."""

import os
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_configure_without_sqlite_names_the_package(tmp_path):
    pytest.importorskip("cmake")
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "cmake",
            "-S",
            REPO,
            "-B",
            str(tmp_path / "build"),
            "-DPython_EXECUTABLE=" + sys.executable,
            # as if SQLite's development files were not installed
            "-DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON",
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert proc.returncode != 0
    message = " ".join(proc.stderr.split())  # CMake wraps its messages
    assert (
        "tarvex needs the SQLite 3 development files (sqlite3.h and the library to link); "
        "on Debian or Ubuntu: apt-get install libsqlite3-dev" in message
    ), proc.stderr
