#!/usr/bin/env bash
# Prints one interpreter path per CPython minor version from 3.8 to 3.13 found on this machine.
declare -A seen
for candidate in /root/.pyenv/versions/3.*/bin/python3 /usr/local/bin/python3.* /usr/bin/python3.*; do
    [ -x "$candidate" ] || continue
    ver=$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null) || continue
    case "$ver" in 3.8|3.9|3.10|3.11|3.12|3.13) ;; *) continue ;; esac
    # An interpreter without venv support (a bare distribution python) is no use here.
    "$candidate" -c 'import venv, ensurepip' 2>/dev/null || continue
    [ -n "${seen[$ver]:-}" ] && continue
    seen[$ver]=1
    echo "$ver $candidate"
done | sort -t. -k2 -n
