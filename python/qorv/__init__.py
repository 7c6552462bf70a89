"""qorv: a tiled image codec for numpy arrays with a native C++ core.

    import qorv
    data = qorv.encode(image)                  # uint8/uint16 array -> bytes
    image = qorv.decode(data, roi=(0, 0, 64, 64))
    qorv.info(data).tiles_per_mode
    with qorv.open("scan.qor2") as scan:       # lazy: reads only what a slice needs
        window = scan[1000:1400, 2000:2600]

When Pillow is installed, importing qorv also lets ``PIL.Image`` open and save
.qor2 files (see ``qorv.pillow``).
"""

from qorv_v2_cpp import OperationToken

from . import api as _api
from .api import (
    CODECS,
    DEFAULT_TILE_SIZE,
    PRESETS,
    CancelledError,
    Comparison,
    ImageInfo,
    LazyImage,
    ModeCounts,
    TileInfo,
    TileSequence,
    compare,
    decode,
    encode,
    info,
    open,
    read,
    write,
)
from ._writer import Writer

__version__ = "0.1.0"

__all__ = [*_api.__all__, "OperationToken", "Writer"]

try:
    import PIL.Image  # noqa: F401
except ImportError:
    pass
else:
    from . import pillow as _pillow  # noqa: F401  (registers the plugin)
