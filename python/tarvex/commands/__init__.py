"""The commands of `tarvex` that read runs: thin click commands over the views and renderers."""
