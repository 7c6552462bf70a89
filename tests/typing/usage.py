"""What a user's code does with qorv, checked by ``mypy --strict`` (``make typecheck``):
every public name must be visible to type checkers and carry its types."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

import qorv


def round_trip(image: npt.NDArray[np.uint8], path: str) -> npt.NDArray[np.generic]:
    token = qorv.OperationToken()
    data: bytes = qorv.encode(image, preset="Fast", lossless=False, quality=8, token=token)
    summary: qorv.ImageInfo = qorv.info(data)
    tiles: Sequence[qorv.TileInfo] = summary.tiles
    assert summary.tile_count == len(tiles) and summary.shape[:2] == image.shape[:2]
    region = qorv.decode(data, roi=(0, 0, 16, 16), progress=lambda stage, done, total: None)
    size: int = qorv.write(path, image, force=False, preset=qorv.PRESETS[0])
    assert size > 0 and region.ndim in (2, 3)
    difference: qorv.Comparison = qorv.compare(image, qorv.read(path), bit_depth=8)
    assert difference.psnr > 0 and qorv.DEFAULT_TILE_SIZE in (16, 256) and "auto" in qorv.CODECS
    with qorv.open(path) as lazy:
        window: npt.NDArray[np.generic] = lazy[0:8, 0:8]
        assert window.shape[:2] == (8, 8) and lazy.info == qorv.info(path)
    with qorv.Writer(path, image.shape, image.dtype, preset="Fast") as writer:
        writer.write(image)
    return difference.difference


def guarded(data: bytes) -> str:
    try:
        qorv.decode(data)
    except qorv.DamagedDataError as error:
        return f"damaged: {error}"
    except qorv.CancelledError:
        return "cancelled"
    except qorv.ResourceLimitError:
        return "too large"
    except qorv.QorvError:
        return "other"
    return "ok"
