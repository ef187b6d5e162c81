"""Type stubs for the Kova extension module."""

__version__: str
