"""`tarvex dumps RUN [NAME]`: each change of a watched range, who made it and what it changed."""

from __future__ import annotations

import json
from typing import Optional

import click

__all__ = ["dumps"]


@click.command(short_help="Each change of the watched ranges: when, who changed it, what changed.")
@click.argument("run", metavar="RUN")
@click.argument("name", required=False, metavar="[NAME]")
@click.option("--json", "as_json", is_flag=True, help="One JSON object per change and line (times in ns).")
def dumps(run: str, name: Optional[str], as_json: bool) -> None:
    """List each dump of the ranges watched in RUN (a run folder or its tarvex.db), in time order
    per process: the time since the process's first record, the step it fell in (when steps were
    marked), the watch, the function whose return revealed the change (or the checked interval),
    the owner tag, the Python stack when call_stack recorded one, and what changed against the
    range's previous dump: for a tensor whose layout was recorded, the elements changed, the
    largest and mean absolute change and NaN/Inf that appeared; otherwise the bytes changed.

    NAME keeps the watches of that name, or whose name matches it as a glob ('fc*.weight').
    """
    from tarvex.commands.files import opened, standard_output
    from tarvex.render.dump_history import watch_line, write_history
    from tarvex.views.dump_history import history, name_matches, steps_marked, watches_of

    patterns = [name] if name else []
    with opened([run]) as (opened_run,), opened_run.reading(), standard_output() as out:
        con = opened_run.engine
        watched = watches_of(con)
        chosen = [w for w in watched if name_matches(w.name, patterns)]
        if not chosen:
            if watched:
                names = ", ".join(sorted({w.name for w in watched}))
                line = "%s: no watch named %s (watched: %s)" % (opened_run.given, name, names)
            else:
                line = "%s: no range was watched in this run" % opened_run.given
            click.echo(line, err=as_json)
            return
        # Changes are written as they are read: a long history starts showing at once.
        changes = history(con, opened_run.folder, patterns)
        if as_json:
            for change in changes:
                out.write(json.dumps(change) + "\n")
            return
        for w in chosen:
            out.write("Watched %s\n" % watch_line(w))
        out.write("\n")
        if not write_history(changes, out, [w.name for w in chosen], steps_marked(con)):
            out.write("No dump was written for these ranges.\n")
