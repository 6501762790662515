#!/usr/bin/env bash
# One test run under AddressSanitizer and UndefinedBehaviorSanitizer: the C++ tests, then the Python
# tests against a sanitized build of the module and the service (the sanitizer runtime is preloaded
# into the interpreter, which is not built with it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/sanitize
.venv/bin/python -m cmake -S . -B "$build" -G Ninja -DTARVEX_TESTS=ON -DTARVEX_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE="$(pwd)/.venv/bin/python"
.venv/bin/python -m cmake --build "$build" -j "${JOBS:-$(nproc)}"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$build" && ../../.venv/bin/ctest --output-on-failure -j "${JOBS:-$(nproc)}")

# The sanitized binaries stand in for the installed ones in a throwaway package folder.
site=$(mktemp -d)
trap 'rm -rf "$site"' EXIT
cp "$build"/_tarvex*.so "$build"/liborvane_varnis.so "$site"/
cp -r python/tarvex "$site"/
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
    PYTHONPATH="$site" .venv/bin/python -m pytest -q -p no:cacheprovider tests/python
