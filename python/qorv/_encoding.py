"""``qorv.encode``: an image array checked and encoded by the package's native module
on a helper thread, its records attached. Apart from ``api`` so that the modules that
encode on their own (overview levels, the strip writers, the chunk codecs) build on it
without importing ``api``, through ``encode_with`` and options checked once."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import _qorv_decode
import qorv_v2_cpp

from . import _options, _records
from ._options import EncodeOptions
from ._records import Records
from ._run import ProgressCallback, native_threads, run_native


def encode(
    image: npt.ArrayLike,
    *,
    lossless: bool = True,
    quality: int | None = None,
    preset: str = "Balanced",
    max_error: int = 0,
    effort: int | None = None,
    codec: str = "auto",
    tile_size: int = _options.DEFAULT_TILE_SIZE,
    bit_depth: int | None = None,
    threads: int = 0,
    metadata: bytes = b"",
    token: qorv_v2_cpp.OperationToken | None = None,
    progress: ProgressCallback | None = None,
) -> bytes:
    """Encodes an image into a QOR2 container.

    ``image``: array of shape (H, W) or (H, W, C), 1 <= C <= 16, dtype uint8 (bit
    depth 8) or uint16 (bit depth 16, or 10 when ``bit_depth=10``: samples must then
    be at most 1023), in either byte order. Signed int8 and int16 samples (10-bit:
    -512 to 511) are stored losslessly, offset by half their range, and the container
    records that they are signed, so ``decode`` returns them in their dtype again;
    containers of unsigned samples carry no such record. Floating-point samples are
    refused: scale them to integers first, or store them with a floating-point codec.
    Arrays in another memory order are copied first. Sides may reach 16,777,216
    pixels within 16,777,216 tiles (a grid too large for ``tile_size`` is refused,
    naming a tile size that fits); an image wider or taller than 65,535 pixels is
    written as a version 3 container with a wide index, which this package reads and
    the module ``qorv_v2_cpp`` refuses.

    ``lossless`` keeps every sample exact; with ``lossless=False`` the wavelet mode
    quantises, ``quality`` 10 (best, the default) down to 1 (smallest). A
    ``quality`` with a lossless encode is refused (``ValueError``) rather than
    ignored: it would have no effect, and silently turning the encode lossy would
    lose data the caller meant to keep. ``preset`` is how hard the
    encoder searches ("Fast", "Balanced", "Extreme", any letter case); ``codec``
    "auto" picks a mode per tile, the other names force one mode.

    ``preset="Dense"`` codes the tiles with the Dense mode (context-modelled prediction,
    smallest for high bit depths and noisy data; a tile is stored raw when that is
    smaller): lossless, or with ``max_error=k`` every decoded sample within k of the
    sample given (signed samples too), k from 1 to 255 for 8-bit samples, 1023 for
    10-bit and 65535 for 16-bit; such a container is marked lossy. A container holding
    Dense tiles is version 3, which only this package reads (``qorv_v2_cpp`` refuses
    it). ``effort`` (Dense only) trades speed for size: 1 is the fastest, a fixed model
    meant for writing at camera rate (the median edge predictor, colour channels
    predicted from the one before), 2 the default, 3 the smallest (the predictors
    searched on more rows, each with a reference channel); every Dense tile records its
    effort, which ``qorv.info`` reports. ``max_error`` or ``effort`` with another preset,
    and the Dense preset with ``lossless=False``, ``quality`` or a forced ``codec``, are
    refused (``ValueError``).

    ``tile_size`` (16 to 256) is the side of the square tiles. The default, 256, was
    chosen by measurement (``bench/bench_tile_size.py``: real photographs at 8 and
    16 bits, preset Balanced). Lossless containers are then the smallest or within
    0.6 % of the smallest (32-pixel tiles cost 2-19 % more: less context for the
    predictors and Zstandard, more tile headers), and encodes and decodes run at the
    speed of 128-pixel tiles and up to 1.7 times faster than 32. The price is region
    granularity: a 64 x 64 region decodes the 256-pixel tiles under it, 2.5-4 ms
    lossless and about 9 ms lossy on a 1-megapixel photograph against 1-3 ms with
    64 or 128. For images read mostly in small windows, choose 64 or 128.

    ``threads`` 0 uses one worker per core the process may run on (its affinity
    mask), at most one per tile. The image is read in place while the call runs
    (each tile copied as it is coded), so it must not be changed meanwhile by another
    thread. ``metadata`` is stored as is.
    ``token`` (a ``qorv.OperationToken``) lets another thread watch or cancel the
    call; ``progress(stage, completed, total)`` is called from the calling thread
    while the native work runs. Ctrl-C or ``token.cancel()`` stop the work and
    raise ``KeyboardInterrupt`` or ``qorv.CancelledError``.

    Wrong argument types raise ``TypeError`` and values out of range
    ``ValueError``, before any native work; worker threads the system cannot start
    raise ``qorv.ResourceLimitError``.
    """
    array = np.asarray(image)
    options = EncodeOptions(
        lossless=lossless,
        quality=quality,
        preset=preset,
        max_error=max_error,
        effort=effort,
        codec=codec,
        tile_size=tile_size,
        bit_depth=bit_depth,
        threads=threads,
        metadata=metadata,
        samples=array.dtype,
    )
    return encode_with(array, options, token, progress)


def encode_with(
    image: npt.ArrayLike,
    options: EncodeOptions,
    token: qorv_v2_cpp.OperationToken | None = None,
    progress: ProgressCallback | None = None,
) -> bytes:
    """``qorv.encode`` with its options checked already: the image checked against
    them, encoded and its records attached."""
    array = np.asarray(image)
    signed = array.dtype.kind == "i"
    # Signed samples are offset tile by tile as the native encode copies them, and their
    # record is written behind the payloads in the same buffer.
    pixels, depth = _options.pixels(array, options.bit_depth, options.tile_size, offset_signed=False)
    options = options.at_depth(depth)
    trailer = _records.encode_block(Records(signed=True), depth) if signed else b""
    height, width = pixels.shape[:2]
    channels = 1 if pixels.ndim == 2 else pixels.shape[2]
    _options.check_control(token, progress)
    threads = native_threads(options.threads)  # the caller's cores, not the helper's

    def call(operation: qorv_v2_cpp.OperationToken) -> tuple[bytes, dict[str, int]]:
        # The private module's encode: the Dense preset, and sides above 65,535 (wide
        # index, version 3); every other image comes out byte for byte as from
        # qorv_v2_cpp.encode_image.
        return _qorv_decode.encode(
            pixels.data,
            width,
            height,
            channels,
            depth,
            options.native_quality,
            options.lossless,
            "Balanced" if options.dense else options.preset,
            options.codec,
            options.tile_size,
            threads=threads,
            metadata=options.metadata,
            token=operation,
            dense=options.dense,
            max_error=options.max_error,
            signed_samples=signed,
            trailer=trailer,
            effort=options.native_effort,
        )

    data, _stats = run_native(call, token, progress)
    return data
