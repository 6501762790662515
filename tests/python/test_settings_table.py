"""The service's table of settings as the package reads it: the README's table says the same, row by
row, and the keys are those the service names when it refuses one."""

import os
import re

from tarvex._settings import BY_KEY, SETTINGS

from conftest import run_python

README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")


def readme_settings():
    """The rows of the README's settings table as {column: cell}, code marks taken off."""
    with open(README, encoding="utf-8") as f:
        section = f.read().split("\n## Settings\n", 1)[1].split("\n## ", 1)[0]
    lines = [line for line in section.splitlines() if line.startswith("|")]
    header = [cell.strip() for cell in lines[0].strip("|").split("|")]
    rows = []
    for line in lines[2:]:
        cells = [cell.strip().replace("`", "") for cell in line.strip("|").split("|")]
        rows.append(dict(zip(header, cells)))
    return rows


def test_readme_table_is_the_services_row_by_row():
    readme = readme_settings()
    assert [row["key"] for row in readme] == [s.key for s in SETTINGS]
    for row, setting in zip(readme, SETTINGS):
        assert row["value"] == setting.values, setting.key
        assert row["default"] == setting.default, setting.key
        assert row["meaning"] == setting.meaning, setting.key


def test_keys_are_those_a_refusal_names(tmp_path):
    proc = run_python(
        """
        import _tarvex
        try:
            _tarvex.config(bogus="1")
        except ValueError:
            pass
        """,
        cwd=tmp_path,
    )
    known = re.search(r"unknown setting \(known: ([^)]*)\)", proc.stderr)
    assert known, proc.stderr
    assert known.group(1).split(", ") == [s.key for s in SETTINGS]
    assert set(BY_KEY) == {s.key for s in SETTINGS}
