"""What the commands share about their arguments: the one-line error and its status, and option
types."""

from __future__ import annotations

import math
from typing import Any, Optional

import click

__all__ = ["USAGE_EXIT", "CliError", "Seconds", "COUNT"]

# What a bad RUN or bad input ends with: one line on standard error, this exit status.
USAGE_EXIT = 2


class CliError(click.ClickException):
    exit_code = USAGE_EXIT


class Seconds(click.ParamType):
    """Seconds after the first recorded event: a finite number, small enough for ns arithmetic."""

    name = "seconds"

    def convert(self, value: Any, param: Optional[click.Parameter], ctx: Optional[click.Context]) -> float:
        try:
            seconds = float(value)
        except ValueError:
            self.fail("%r is not a number" % value, param, ctx)
        if not (math.isfinite(seconds) and 0 <= seconds <= 1e9):
            self.fail("%s is not a number of seconds from 0 to 1e9" % value, param, ctx)
        return seconds


# Rows and threads shown: any count a person could ask for, and SQLite's integers hold it.
COUNT = click.IntRange(1, 10**9)
