"""A progress bar on standard error for long exports, shown only on a terminal."""

from __future__ import annotations

import contextlib
import sys
from typing import Callable, Iterator, Optional

__all__ = ["progress_bar"]


@contextlib.contextmanager
def progress_bar(total: int, label: str, enabled: bool) -> Iterator[Optional[Callable[[int], None]]]:
    """Yields a function that advances the bar by n rows (None when no bar is shown)."""
    if not enabled or not sys.stderr.isatty():
        yield None
        return
    from rich.console import Console
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, TextColumn, TimeRemainingColumn

    with Progress(
        TextColumn("{task.description}"),
        BarColumn(),
        MofNCompleteColumn(),
        TimeRemainingColumn(),
        console=Console(stderr=True),
        transient=True,
    ) as bar:
        task = bar.add_task(label, total=total)
        yield lambda n: bar.advance(task, n)
