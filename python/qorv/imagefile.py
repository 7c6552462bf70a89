"""Reading and writing the image files the command line works with.

PNG, JPEG, WebP and other common formats go through Pillow, TIFF through tifffile
(16-bit colour and more than four channels), ``.npy`` through numpy, and ``.qor2``
through the codec itself. Every reader returns an array that ``qorv.encode``
accepts, with its bit depth; nothing is silently narrowed.
"""

from __future__ import annotations

import io
import os
from typing import Any

import numpy as np
import numpy.typing as npt

from . import api
from ._files import write_atomically

WRITABLE = (".png", ".tif", ".tiff", ".npy")
_TIFF = (".tif", ".tiff")
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class ImageFileError(ValueError):
    """An image file that cannot be read or written as asked."""


def suffix(path: str | os.PathLike[str]) -> str:
    return os.path.splitext(os.fspath(path))[1].lower()


def load_image(path: str | os.PathLike[str]) -> tuple[npt.NDArray[Any], int]:
    """Reads an image file; returns the pixels and their bit depth."""
    kind = suffix(path)
    if kind == ".qor2":
        with open(path, "rb") as file:
            data = file.read()
        return api.decode(data), api.info(data).bit_depth
    if kind == ".npy":
        try:
            array = np.load(path, allow_pickle=False)
        except (ValueError, EOFError) as error:
            raise ImageFileError(f"not a readable .npy array ({error})") from None
    elif kind in _TIFF:
        array = _load_tiff(path)
    else:
        array = _load_pillow(path)
    _check_pixels(array)
    return array, 8 if array.dtype.itemsize == 1 else 16


def save_image(path: str | os.PathLike[str], array: npt.NDArray[Any]) -> None:
    """Writes an image file in the format its suffix names, atomically."""
    kind = suffix(path)
    buffer = io.BytesIO()
    if kind == ".npy":
        np.save(buffer, array, allow_pickle=False)
    elif kind in _TIFF:
        _save_tiff(buffer, array)
    elif kind == ".png":
        _save_png(buffer, array)
    else:
        raise ImageFileError(f"cannot write {kind or 'a file without suffix'}: use {', '.join(WRITABLE)}")
    write_atomically(path, buffer.getbuffer())


def _check_pixels(array: npt.NDArray[Any]) -> None:
    channels = 1 if array.ndim == 2 else array.shape[-1]
    if array.dtype not in (np.uint8, np.uint16) or array.ndim not in (2, 3) or not 1 <= channels <= 16:
        raise ImageFileError(
            f"unsupported image: {array.dtype} of shape {array.shape} "
            "(qorv takes uint8 or uint16 pixels, 1 to 16 channels)"
        )


def _load_pillow(path: str | os.PathLike[str]) -> npt.NDArray[Any]:
    from PIL import Image, UnidentifiedImageError

    with open(path, "rb") as file:
        head = file.read(26)
    # Pillow narrows 16-bit colour PNGs to 8 bits; refuse rather than lose data.
    if head[:8] == _PNG_SIGNATURE and head[24] == 16 and head[25] in (2, 4, 6):
        raise ImageFileError("16-bit colour PNG is not supported; convert it to TIFF or .npy")
    try:
        with Image.open(path) as image:
            image.load()
            return _pillow_pixels(image)
    except UnidentifiedImageError:
        raise ImageFileError("not an image file Pillow can read") from None


def _pillow_pixels(image: Any) -> npt.NDArray[Any]:
    mode = image.mode
    if mode in ("1", "P", "PA", "CMYK", "YCbCr", "LAB", "HSV", "RGBX", "La"):
        has_alpha = mode in ("PA", "La") or (mode == "P" and "transparency" in image.info)
        image = image.convert("RGBA" if has_alpha else ("L" if mode == "1" else "RGB"))
        mode = image.mode
    array = np.asarray(image)
    if mode.startswith("I"):
        if array.size and (int(array.min()) < 0 or int(array.max()) > 65535):
            raise ImageFileError(f"unsupported image mode {mode}: samples outside 0..65535")
        return array.astype(np.uint16)
    if array.dtype != np.uint8:
        raise ImageFileError(f"unsupported image mode {mode}")
    return array


def _load_tiff(path: str | os.PathLike[str]) -> npt.NDArray[Any]:
    tifffile = _tifffile()
    try:
        with tifffile.TiffFile(path) as tiff:
            page = tiff.pages[0]
            array = page.asarray()
            axes = page.axes
    except tifffile.TiffFileError as error:
        raise ImageFileError(f"not a readable TIFF file ({error})") from None
    if axes == "SYX":
        array = np.moveaxis(array, 0, -1)
    return np.ascontiguousarray(array)


def _save_tiff(buffer: io.BytesIO, array: npt.NDArray[Any]) -> None:
    tifffile = _tifffile()
    channels = 1 if array.ndim == 2 else array.shape[2]
    photometric = "rgb" if channels in (3, 4) else "minisblack"
    extra = {"extrasamples": ["unassalpha"]} if channels in (2, 4) else {}
    tifffile.imwrite(
        buffer, array, photometric=photometric, planarconfig="contig", compression="zlib", **extra
    )


def _save_png(buffer: io.BytesIO, array: npt.NDArray[Any]) -> None:
    from PIL import Image

    channels = 1 if array.ndim == 2 else array.shape[2]
    if not (channels == 1 or (array.dtype == np.uint8 and channels <= 4)):
        raise ImageFileError(
            f"PNG holds 8-bit images of 1 to 4 channels and 16-bit grey; write {channels}-channel "
            f"{array.dtype} images as .tiff or .npy"
        )
    # Pillow picks L, LA, RGB, RGBA or I;16 from the array's shape and dtype.
    image = Image.fromarray(array.reshape(array.shape[:2]) if channels == 1 else array)
    image.save(buffer, format="PNG", compress_level=1)


def _tifffile() -> Any:
    try:
        import tifffile
    except ImportError:
        raise ImageFileError("TIFF files need tifffile: pip install 'qorv[cli]'") from None
    return tifffile
