"""Module initialisation against the real loader: shared singletons and the bind-failure path."""

import os
import shutil
import subprocess
import sys

import pytest

import _tarvex

from conftest import LIB_PATH, run_python

SHARED_STATICS = [
    "Varnis::ConfigManager::Instance()::instance",
    "Varnis::EventTraceManager::Instance()::instance",
    "Varnis::TensorMonitor::GetInstance()::instance",
    "Varnis::TensorDumper::GetInstance()::instance",
    "Varnis::PythonTrace::GetInstance()::instance",
    "Varnis::DescribeTrace::GetInstance()::instance",
    "Utility::CurrentThreadIds()::ids",
]


def unique_symbols(path):
    out = subprocess.run(["readelf", "--dyn-syms", "-W", "-C", path], capture_output=True, text=True, check=True)
    found = {}
    for line in out.stdout.splitlines():
        parts = line.split(None, 7)
        if len(parts) == 8 and parts[7] in SHARED_STATICS:
            found[parts[7]] = (parts[4], parts[6])
    return found


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf")
def test_singletons_have_process_wide_unique_binding():
    module = unique_symbols(_tarvex.__file__)
    service = unique_symbols(LIB_PATH)
    # Every singleton either binary defines is exported UNIQUE, so the loader merges the copies.
    for found in (module, service):
        for name, (binding, section) in found.items():
            assert binding == "UNIQUE", name
            assert section != "UND", name
    assert {"Varnis::ConfigManager::Instance()::instance",
            "Varnis::EventTraceManager::Instance()::instance"} <= set(module)
    assert {"Varnis::ConfigManager::Instance()::instance", "Varnis::EventTraceManager::Instance()::instance",
            "Utility::CurrentThreadIds()::ids"} <= set(service)


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf")
def test_module_needs_the_service_library_and_no_python_library():
    out = subprocess.run(["readelf", "-d", _tarvex.__file__], capture_output=True, text=True, check=True).stdout
    needed = [l.split("[")[1].rstrip("]") for l in out.splitlines() if "(NEEDED)" in l]
    assert "liborvane_varnis.so" in needed
    assert not any(n.startswith("libpython") for n in needed)
    assert "$ORIGIN" in out


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
typedef struct _object PyObject;
int PyModule_AddObject(PyObject* m, const char* name, PyObject* o)
{
    static int (*real)(PyObject*, const char*, PyObject*);
    if (!real) real = (int (*)(PyObject*, const char*, PyObject*))dlsym(RTLD_NEXT, "PyModule_AddObject");
    const char* fail = getenv("TARVEX_FAIL_BIND");
    if (fail && strcmp(name, fail) == 0) return -1;
    return real(m, name, o);
}
"""


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler")
def test_bind_failure_raises_import_error(tmp_path):
    src = tmp_path / "shim.c"
    src.write_text(SHIM)
    lib = tmp_path / "libshim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(src), "-ldl"], check=True)
    proc = run_python(
        """
        import sys
        try:
            import _tarvex
        except ImportError as e:
            print(type(e).__name__, e)
        print("_tarvex" in sys.modules)
        """,
        cwd=tmp_path,
        # Keep what is preloaded already (a sanitizer runtime must stay first).
        env={"LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lib)])),
             "TARVEX_FAIL_BIND": "_describer"},
    )
    assert proc.stdout.splitlines() == ["ImportError Failed to bind _describer", "False"]
