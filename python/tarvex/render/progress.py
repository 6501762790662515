"""A progress bar on standard error for long reads of a run, shown only on a terminal."""

from __future__ import annotations

import contextlib
import sys
from typing import Iterator, Optional, Protocol

__all__ = ["progress_bar", "Advance"]


class Advance(Protocol):
    def __call__(self, n: int, label: Optional[str] = None) -> None:
        """Moves the bar on by ``n`` units of work, and names the work now under way when ``label``
        is given."""


@contextlib.contextmanager
def progress_bar(total: int, label: str, enabled: bool, stages: bool = False) -> Iterator[Optional[Advance]]:
    """Yields a function that advances the bar (None when no bar is shown).

    The units are rows, or with ``stages`` steps of unequal length (one query may take most of the
    time), for which the bar shows the time taken so far rather than an estimate of what is left.
    """
    if not enabled or not sys.stderr.isatty():
        yield None
        return
    from rich.console import Console
    from rich.progress import (
        BarColumn,
        MofNCompleteColumn,
        Progress,
        SpinnerColumn,
        TextColumn,
        TimeElapsedColumn,
        TimeRemainingColumn,
    )

    columns = [TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn()]
    if stages:
        # The spinner turns while a long query runs: the engines let go of the interpreter meanwhile.
        columns = [SpinnerColumn()] + columns + [TimeElapsedColumn()]
    else:
        columns.append(TimeRemainingColumn())
    with Progress(*columns, console=Console(stderr=True), transient=True) as bar:
        task = bar.add_task(label, total=total)

        def advance(n: int, label: Optional[str] = None) -> None:
            # A new label is drawn at once: runs read side by side change it faster than the bar
            # redraws, and each should be seen.
            bar.update(task, advance=n, description=label, refresh=label is not None)

        yield advance
