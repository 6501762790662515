"""The settings the service takes, as its own table describes them (read once, at import): what
`config` passes on, and what the command line offers."""

from __future__ import annotations

from typing import Dict, NamedTuple, Tuple

from tarvex._native import service_settings

__all__ = ["Setting", "SETTINGS", "BY_KEY"]


class Setting(NamedTuple):
    key: str
    values: str  # the forms it takes, for people
    default: str  # in the form it is given in
    meaning: str


SETTINGS: Tuple[Setting, ...] = tuple(Setting(*line.split("\t")) for line in service_settings().splitlines())
BY_KEY: Dict[str, Setting] = {setting.key: setting for setting in SETTINGS}
