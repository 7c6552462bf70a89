"""The version of the qorv package, written here only: the build reads it from this
file into the wheel's metadata, and ``qorv.__version__`` imports it. It is not the
codec's version, which ``qorv_v2_cpp.runtime_info()["codec_version"]`` reports."""

__version__ = "0.1.0"
