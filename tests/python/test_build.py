"""The build: a prerequisite that is missing is named, and the installed library has no test-only
symbol."""

import os
import subprocess
import sys
import zipfile

import pytest

from conftest import LIB_PATH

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


def exported_symbols(library):
    """The symbols a shared library defines for others, demangled."""
    proc = subprocess.run(["nm", "-D", "-C", "--defined-only", library], capture_output=True, text=True, check=True)
    return {line.split(None, 2)[2] for line in proc.stdout.splitlines() if len(line.split(None, 2)) == 3}


def symbols_only_tests_have(symbols):
    return sorted(s for s in symbols if s.startswith("varnis_testing_") or "Varnis::Faults" in s)


def test_production_wheel_exports_no_test_only_symbol(tmp_path):
    pytest.importorskip("scikit_build_core")
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)  # the compiler is not to run under a sanitizer the tests may preload
    # The build folder of `make install`, so that a production build made before is reused.
    subprocess.run(
        [sys.executable, "-m", "pip", "wheel", REPO, "--no-build-isolation", "--no-deps", "-q", "-w", str(tmp_path),
         "-C", "build-dir=" + os.path.join(REPO, "build", "wheel-{wheel_tag}")],
        check=True, env=env, timeout=1200,
    )
    (wheel,) = tmp_path.glob("tarvex-*.whl")
    with zipfile.ZipFile(str(wheel)) as archive:
        archive.extract("liborvane_varnis.so", str(tmp_path))
    production = exported_symbols(str(tmp_path / "liborvane_varnis.so"))
    assert symbols_only_tests_have(production) == []
    # What the package calls is there all the same.
    assert {"varnis_flush", "varnis_run_dir", "varnis_last_error", "varnis_untraced_thread", "varnis_settings"} <= production

    # The build these tests run against has them: the check above would see them.
    tested = symbols_only_tests_have(exported_symbols(LIB_PATH))
    assert "varnis_testing_set_fault" in tested
    assert any("Varnis::Faults" in s for s in tested), tested
