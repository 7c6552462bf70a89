"""Container metadata (any bytes) as text, for JSON and for the text fields of
PNG and TIFF files, and the carried records an image file brings (``with_records``).

Metadata that is valid UTF-8 travels as that text; anything else as base64. In
JSON a separate field names the encoding; in a PNG text chunk or a TIFF
ImageDescription, base64 is marked by the prefix ``qorv-base64:`` (text that
itself starts with the prefix, or holds a NUL, which those fields cannot carry, is
also stored as base64).
"""

from __future__ import annotations

import base64
import binascii
import dataclasses

from . import _records

MARKER = "qorv-base64:"
# The keyword of the PNG text chunk that carries a container's metadata.
PNG_KEY = "qorv:metadata"


def as_text(metadata: bytes) -> tuple[str, str]:
    """(text, encoding): the UTF-8 text and "utf-8", or base64 and "base64"."""
    try:
        return metadata.decode("utf-8"), "utf-8"
    except UnicodeDecodeError:
        return base64.b64encode(metadata).decode("ascii"), "base64"


def to_field(metadata: bytes) -> str:
    """The text to store in a PNG or TIFF text field."""
    text, encoding = as_text(metadata)
    if encoding == "utf-8" and "\0" not in text and not text.startswith(MARKER):
        return text
    return MARKER + base64.b64encode(metadata).decode("ascii")


def from_field(text: str | bytes) -> bytes:
    """The metadata bytes that ``to_field`` turned into ``text`` (the field's text,
    or its stored bytes, which are kept exactly)."""
    stored = text.encode("utf-8") if isinstance(text, str) else text
    if stored.startswith(MARKER.encode("ascii")):
        try:
            return base64.b64decode(stored[len(MARKER) :], validate=True)
        except binascii.Error:
            pass
    return stored


def with_records(container: bytes, carried: _records.Records) -> bytes:
    """The container with the metadata records an image file carried, merged into any
    records the encoder attached (its own, such as the samples' signedness, stay)."""
    if not carried:
        return container
    attached = _records.load(container, strict=True)
    given = {
        item.name: getattr(carried, item.name)
        for item in dataclasses.fields(carried)
        if item.name != "signed" and getattr(carried, item.name)
    }
    return _records.attach(container, dataclasses.replace(attached, **given))
