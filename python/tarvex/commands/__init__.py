"""The tarvex commands, one file each: options and messages here, the work in the views and renderers."""
