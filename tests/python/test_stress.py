import random
import threading
import time

import numpy as np
import pytest
import skimage.data

import qorv_v2_cpp as q

SECONDS = 2.0
THREADS = 8


@pytest.fixture(scope="module")
def work():
    """Each operation with its arguments and the result a sequential call gives."""
    rgb = np.ascontiguousarray(skimage.data.astronaut()[100:196, 150:230])
    gray = np.ascontiguousarray(skimage.data.camera()[200:264, 100:196])
    other = np.ascontiguousarray(skimage.data.camera()[210:274, 100:196])

    def encode(image, channels, lossless, token=None, threads=0):
        h, w = image.shape[:2]
        return q.encode_image(image, w, h, channels, 8, quality=6, lossless=lossless, preset="Fast",
                              codec="auto", tile_size=32, threads=threads, token=token)[0]

    def decode(data, roi=None, token=None, threads=0):
        return q.decode_image(data, roi=roi, threads=threads, token=token)["pixels"]

    def compare(token=None, threads=0):
        result = q.compare_images(gray, other, 96, 64, 1, 8)
        return result["difference"], result["mse"], result["maximum_error"]

    ops = []
    for image, channels in ((rgb, 3), (gray, 1)):
        for lossless in (True, False):
            data = encode(image, channels, lossless)
            ops.append((lambda image=image, c=channels, ll=lossless, **kw: encode(image, c, ll, **kw), data))
            ops.append((lambda data=data, **kw: decode(data, **kw), decode(data)))
            roi = (13, 7, 50, 40)
            ops.append((lambda data=data, roi=roi, **kw: decode(data, roi, **kw), decode(data, roi)))
    ops.append((compare, compare()))
    return ops


def test_threads_sharing_tokens_get_sequential_results_or_cancellation(work):
    tokens = [q.OperationToken() for _ in range(3)]
    deadline = time.monotonic() + SECONDS
    failures = []
    counts = {"done": 0, "cancelled": 0}
    lock = threading.Lock()

    def run(seed):
        rng = random.Random(seed)
        try:
            while time.monotonic() < deadline:
                token = rng.choice(tokens + [None])
                if rng.random() < 0.25:
                    # Cancel or reset a shared token while other threads may be using it.
                    victim = rng.choice(tokens)
                    victim.cancel() if rng.random() < 0.5 else victim.reset()
                    continue
                op, expected = rng.choice(work)
                try:
                    result = op(token=token, threads=rng.choice((0, 1, 2)))
                except ValueError as error:
                    if str(error) != "operation cancelled":
                        failures.append(repr(error))
                    with lock:
                        counts["cancelled"] += 1
                    continue
                if result != expected:
                    failures.append(f"result differs from the sequential call (seed {seed})")
                with lock:
                    counts["done"] += 1
        except Exception as error:  # anything else fails the test
            failures.append(repr(error))

    threads = [threading.Thread(target=run, args=(seed,)) for seed in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=SECONDS + 60)
    assert not any(t.is_alive() for t in threads), "a thread did not finish: deadlock"
    assert failures == []
    assert counts["done"] > 0 and counts["cancelled"] > 0
