"""The exceptions the qorv package raises.

Everything qorv itself reports derives from :class:`QorvError`, so one ``except
qorv.QorvError`` catches every codec failure while leaving programming errors
(``TypeError`` for a wrong argument type, ``ValueError`` for an argument out of range)
to the usual handlers:

- :class:`DamagedDataError` (also a ``ValueError``): the bytes are not a container
  qorv can read: truncated, damaged, failing a checksum, or claiming more than the
  data can hold. When one tile's stored bytes are to blame, ``tile``, ``x`` and ``y``
  name it: its index in the file's tile index and its top-left sample in the image.
- :class:`CancelledError`: the work was cancelled through its token or by a signal.
  It is deliberately *not* a ``ValueError``: an ``except ValueError`` around a decode
  must not swallow a cancellation.
- :class:`ResourceLimitError`: the request is valid but exceeds a limit of this
  process: an output above the 1 GiB limit of one ``decode`` or above the ``max_bytes``
  of a read, memory that is not there, or worker threads that could not be started.

One warning, :class:`RecordsWarning` (a ``UserWarning``), says that a container's
records (what the package stores beside the pixels: signedness, carried metadata) are
gone or damaged, so it reads as the plain image: unsigned samples, no carried metadata.
Turn it into an error with ``warnings.simplefilter("error", qorv.RecordsWarning)``.
"""

from __future__ import annotations

__all__ = ["CancelledError", "DamagedDataError", "QorvError", "RecordsWarning", "ResourceLimitError"]


class QorvError(Exception):
    """Base class of every error qorv reports about data or resources."""


class DamagedDataError(QorvError, ValueError):
    """The input is not a readable qorv container (damaged, truncated or inconsistent).

    ``tile``, ``x`` and ``y`` are the damaged tile's index in the file and the place of
    its top-left sample, when one tile's stored bytes failed; None otherwise."""

    def __init__(self, *args: object, tile: int | None = None, x: int | None = None, y: int | None = None) -> None:
        super().__init__(*args)
        self.tile = tile
        self.x = x
        self.y = y


class CancelledError(QorvError):
    """The operation was cancelled through its token (or by Ctrl-C or a signal)."""


class ResourceLimitError(QorvError):
    """The operation needs more than one call may use (output size, threads)."""


class RecordsWarning(UserWarning):
    """A container's records are gone or damaged; it reads as the plain image."""
