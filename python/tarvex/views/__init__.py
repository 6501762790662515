"""Views of run folders: queries that return data; the renderers in tarvex.render format it."""
