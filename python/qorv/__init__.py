"""qorv: a tiled image codec for numpy arrays with a native C++ core."""

__version__ = "0.1.0"
