#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing: the compiler,
# SQLite and GoogleTest for the build and the C++ tests, Chromium for the tests of the report page.
set -euo pipefail
need=()
for pkg in libsqlite3-dev libgtest-dev g++ make chromium; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
else
    SUDO=
fi
echo "installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y --no-install-recommends "${need[@]}" || {
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${need[@]}"
}
