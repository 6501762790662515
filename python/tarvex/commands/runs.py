"""RUN arguments of the reading commands: run folders, their tarvex.db files, or folders of runs."""

from __future__ import annotations

import glob
import os
from typing import List, NamedTuple, Sequence

__all__ = ["Given", "expand_job"]


class Given(NamedTuple):
    path: str
    #: Found inside a folder of runs (a job's output folder) rather than named on the command line:
    #: when it cannot be read, it is named and left out instead of ending the command.
    in_folder: bool


def expand_job(paths: Sequence[str]) -> List[Given]:
    """Each path as given, except a folder that holds no tarvex.db but run folders (tarvex_*): its
    run folders, in name order, those without a readable database included (a folder of runs, such
    as the output folder of a job)."""
    out: List[Given] = []
    for path in paths:
        if os.path.isdir(path) and not os.path.lexists(os.path.join(path, "tarvex.db")):
            found = sorted(d for d in glob.glob(os.path.join(glob.escape(path), "tarvex_*")) if os.path.isdir(d))
            if found:
                out.extend(Given(d, True) for d in found)
                continue
        out.append(Given(path, False))
    return out

