"""RUN arguments of the reading commands: run folders, their tarvex.db files, or folders of runs."""

from __future__ import annotations

import glob
import os
from typing import List, Sequence

__all__ = ["expand_runs"]


def expand_runs(paths: Sequence[str]) -> List[str]:
    """Each path as given, except a folder that holds no tarvex.db but run folders that do: its run
    folders, in name order (a folder of runs, such as an output folder)."""
    out: List[str] = []
    for path in paths:
        if os.path.isdir(path) and not os.path.lexists(os.path.join(path, "tarvex.db")):
            found = sorted(
                os.path.dirname(db) for db in glob.glob(os.path.join(glob.escape(path), "tarvex_*", "tarvex.db"))
            )
            if found:
                out.extend(found)
                continue
        out.append(path)
    return out
