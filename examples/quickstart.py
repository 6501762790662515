"""Switches tarvex's event tracing on and off and shows where the results went."""

import ctypes
import os
import sqlite3
import sys

import _tarvex

output = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "tarvex_output")
_tarvex.config(output=output, level="0,1", log_level="info")
_tarvex.start()
_tarvex.stop()

service = ctypes.CDLL(os.path.join(os.path.dirname(_tarvex.__file__), "liborvane_varnis.so"))
service.varnis_run_dir.restype = ctypes.c_size_t
if service.varnis_flush(5000) != 0:
    sys.exit("tarvex: results could not be written")
buf = ctypes.create_string_buffer(4096)
service.varnis_run_dir(buf, len(buf))
run_dir = buf.value.decode()
print("results in", run_dir)
with sqlite3.connect(os.path.join(run_dir, "tarvex.db")) as db:
    for row in db.execute('SELECT "ID", "Event", "Event Type", "Process Id" FROM varnis_dump ORDER BY "ID"'):
        print("  ", row)
