"""Renderers: turn what the views return into something a person reads (a terminal table, a page)."""
