"""tarvex: memory and call tracing for PyTorch programs."""

__version__ = "0.1.0"
