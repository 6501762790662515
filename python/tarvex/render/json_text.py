"""Views as JSON, for other programs: the data exactly as the view returned it."""

from __future__ import annotations

import json
from typing import IO, Any, Dict, Sequence

__all__ = ["write_json"]


def write_json(results: Sequence[Dict[str, Any]], out: IO[str]) -> None:
    """One result as a JSON object, several as a list of them."""
    out.write(json.dumps(results if len(results) > 1 else results[0], indent=1))
    out.write("\n")
