import os

import numpy as np
import skimage.data

import qorv_v2_cpp as q

PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def test_repeated_encode_decode_does_not_grow_memory():
    # Threaded calls too: each worker creates and frees its own compression contexts.
    image = np.ascontiguousarray(skimage.data.coffee()[100:132, 200:248])
    h, w = image.shape[:2]

    def cycle(i):
        data, _ = q.encode_image(image, w, h, 3, 8, quality=8, lossless=i % 2 == 0, preset="Fast", codec="auto",
                                 tile_size=16, threads=2)
        out = q.decode_image(data, roi=(i % 40, 0, 8, 8) if i % 3 == 0 else None, threads=2)
        assert out["width"] in (8, w)

    for i in range(200):  # warm-up: allocator pools and per-thread caches settle
        cycle(i)
    before = resident_bytes()
    for i in range(1000):
        cycle(i)
    grown = resident_bytes() - before
    # A leak of one tile payload per call would already exceed this.
    assert grown < 2 * 1024 * 1024, f"resident memory grew by {grown} bytes"
