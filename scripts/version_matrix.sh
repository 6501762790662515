#!/usr/bin/env bash
# Builds the module (a test build) for every CPython 3.8-3.13 on the machine and runs the test suite
# with each.
# Tests that need PyTorch skip where it is not installed (it exists for the main 3.11 venv only).
set -euo pipefail
cd "$(dirname "$0")/.."
main_ver=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
status=0
summary=()
while read -r ver py; do
    if [ "$ver" = "$main_ver" ]; then
        summary+=("$ver: covered by the main test run")
        continue
    fi
    venv=".venv-matrix/$ver"
    echo "=== CPython $ver ($py)"
    if [ ! -x "$venv/bin/python" ]; then
        "$py" -m venv "$venv"
    fi
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q pytest scikit-build-core cmake ninja click rich plotly
    # A test build, with the service's test-only entry points, as `make pytest` installs it.
    "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps . -C "build-dir=build/matrix-{wheel_tag}" \
        -C cmake.define.TARVEX_TESTS=ON
    # DuckDB, the views' default engine, as the dev requirements pin it (their markers leave it out
    # where it has no wheel, and a wheel is all we take). Where it is missing, the views default to
    # SQLite and their DuckDB tests skip.
    sed -n '/^duckdb/,/[^\\]$/p' requirements-dev.txt >"$venv/duckdb-requirements.txt"
    "$venv/bin/python" -m pip install -q --only-binary=:all: -r "$venv/duckdb-requirements.txt" \
        || echo "CPython $ver: DuckDB did not install"
    "$venv/bin/python" -c "import duckdb, duckdb_extension_sqlite_scanner" 2>/dev/null \
        || echo "CPython $ver: no DuckDB for it, its views run on SQLite and its DuckDB tests skip"
    if "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python; then
        summary+=("$ver: passed")
    else
        summary+=("$ver: FAILED")
        status=1
    fi
done < <(bash scripts/find_pythons.sh)
printf '%s\n' "--- version matrix" "${summary[@]}"
exit $status
