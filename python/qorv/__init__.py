"""qorv: a tiled image codec for numpy arrays with a native C++ core.

    import qorv
    data = qorv.encode(image)                  # uint8/uint16/int8/int16 array -> bytes
    image = qorv.decode(data, roi=(0, 0, 64, 64))
    qorv.info(data).tiles_per_mode
    with qorv.open("scan.qor2") as scan:       # lazy: reads only what a slice needs
        window = scan[1000:1400, 2000:2600]

Errors derive from ``qorv.QorvError`` (see ``qorv.errors``): ``DamagedDataError``
(also a ``ValueError``), ``CancelledError`` and ``ResourceLimitError``; a container whose
records are gone or damaged reads as the plain image with a ``qorv.RecordsWarning``.
``qorv.info(...).records`` (a ``qorv.Records``) holds what the package recorded beside
the pixels: signedness and carried metadata.

When Pillow is installed, importing qorv also lets ``PIL.Image`` open and save
.qor2 files (see ``qorv.pillow``).
"""

# Names are imported as "name as name" so that type checkers see them as the
# package's public interface.
from qorv_v2_cpp import OperationToken as OperationToken

from . import api as _api
from . import errors as _errors
from ._convert import ConvertResult as ConvertResult
from ._convert import convert as convert
from ._info import LevelInfo as LevelInfo
from ._records import Records as Records
from ._records import Resolution as Resolution
from ._records import TiffTag as TiffTag
from ._version import __version__ as __version__
from ._writer import Writer as Writer
from .api import CODECS as CODECS
from .api import DEFAULT_TILE_SIZE as DEFAULT_TILE_SIZE
from .api import PRESETS as PRESETS
from .api import Comparison as Comparison
from .api import ImageInfo as ImageInfo
from .api import LazyImage as LazyImage
from .api import ModeCounts as ModeCounts
from .api import TileInfo as TileInfo
from .api import TileSequence as TileSequence
from .api import compare as compare
from .api import decode as decode
from .api import encode as encode
from .api import info as info
from .api import open as open
from .api import read as read
from .api import write as write
from .errors import CancelledError as CancelledError
from .errors import DamagedDataError as DamagedDataError
from .errors import QorvError as QorvError
from .errors import RecordsWarning as RecordsWarning
from .errors import ResourceLimitError as ResourceLimitError

__all__ = [
    *_api.__all__, *_errors.__all__, "ConvertResult", "OperationToken", "Records", "Resolution", "TiffTag", "Writer",
    "convert",
]

try:
    import PIL.Image  # noqa: F401
except ImportError:
    pass
else:
    from . import pillow as _pillow  # noqa: F401  (registers the plugin)
