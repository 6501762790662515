"""Loaded by Python at start-up in every process of a program run by `tarvex run` (this folder is put
first on PYTHONPATH): chains the sitecustomize it shadows, then traces the process like its parent.

It does nothing unless TARVEX_FOLLOW is set, and never lets a failure of its own reach the program.
"""


def _shadowed_sitecustomize(here):
    """Imports the sitecustomize that this one shadows, if there is one, as Python would have."""
    import importlib
    import os
    import sys

    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != here]
    ours = sys.modules.pop("sitecustomize", None)
    try:
        importlib.import_module("sitecustomize")
    except ModuleNotFoundError as exc:
        if exc.name != "sitecustomize":
            raise
    finally:
        # The import that loads this file ends by taking the module from sys.modules: the chained
        # one when there is one, else this one.
        sys.modules.setdefault("sitecustomize", ours)


def _follow():
    import os

    here = os.path.dirname(os.path.abspath(__file__))
    try:
        _shadowed_sitecustomize(here)
    finally:
        if os.environ.get("TARVEX_FOLLOW"):
            try:
                from tarvex import _follow as follow
            except Exception as exc:  # another interpreter, one without tarvex
                import sys

                sys.stderr.write(
                    "tarvex: process %d (%s) is not followed: tarvex does not load there (%s)\n"
                    % (os.getpid(), sys.executable, exc)
                )
            else:
                follow.start_in_child()


_follow()
del _follow, _shadowed_sitecustomize
