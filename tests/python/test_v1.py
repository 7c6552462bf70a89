import array
import lzma
import struct

import numpy as np
import pytest
from skimage import data as skdata

import qorv_cpp as q

F32 = np.float32


# ---- numpy references -------------------------------------------------------------------------

def ref_haar(b):
    oh, ow = b.shape[-2] // 2, b.shape[-1] // 2
    a = b[..., 0:2 * oh:2, 0:2 * ow:2]
    bb = b[..., 0:2 * oh:2, 1:2 * ow:2]
    c = b[..., 1:2 * oh:2, 0:2 * ow:2]
    d = b[..., 1:2 * oh:2, 1:2 * ow:2]
    quarter = F32(0.25)
    return ((((a + bb) + c) + d) * quarter, (((a - bb) + c) - d) * quarter,
            (((a + bb) - c) - d) * quarter, (((a - bb) - c) + d) * quarter)


def ref_ihaar(ll, hl, lh, hh):
    out = np.empty(ll.shape[:-2] + (2 * ll.shape[-2], 2 * ll.shape[-1]), F32)
    out[..., 0::2, 0::2] = ((ll + hl) + lh) + hh
    out[..., 0::2, 1::2] = ((ll - hl) + lh) - hh
    out[..., 1::2, 0::2] = ((ll + hl) - lh) - hh
    out[..., 1::2, 1::2] = ((ll - hl) - lh) + hh
    return out


def ref_ycocg_forward(px):
    r, g, b = (px[..., k].copy() for k in range(3))
    co = r - b
    t = b + (co >> 1)
    cg = g - t
    return np.stack([t + (cg >> 1), co, cg], axis=-1)


def ref_round16(v):
    """float32 round half away from zero, kept to 16 bits (inputs stay in int32 range here)."""
    wide = np.abs(v).astype(np.float64)
    return (np.sign(v) * np.floor(wide + 0.5)).astype(np.int64).astype(np.int16)


def ref_params(quality, bit10):
    ds = F32(32 if bit10 else 8)
    qf = F32(quality)
    return (max(F32(1), F32(2) * ds - F32(1.5) * qf), max(F32(1), ds - F32(0.75) * qf),
            max(F32(0), ds / F32(4) - F32(0.2) * qf))


def ref_layers(planes, quality, bit10=False):
    q1, q2, nf = ref_params(quality, bit10)
    def quantise(v, step):
        return np.where(nf > np.abs(v), 0, ref_round16(v / step)).astype(np.int16)
    layers = [[], [], []]
    for plane in planes:
        l1 = ref_haar(plane)
        l2 = ref_haar(l1[0])
        layers[0].append(ref_round16(l2[0]).ravel())
        layers[1] += [quantise(band, q2).ravel() for band in l2[1:]]
        layers[2] += [quantise(band, q1).ravel() for band in l1[1:]]
    return [np.concatenate(layer or [np.zeros(0, np.int16)]).astype("<i2").tobytes() for layer in layers]


def split(stream):
    """(quality byte, compressed layers, end offset) of a lossy stream."""
    offset, layers = 1, []
    for _ in range(3):
        (length,) = struct.unpack_from("<I", stream, offset)
        layers.append(stream[offset + 4:offset + 4 + length])
        offset += 4 + length
    return stream[0], layers, offset


def ref_decode(stream, w, h, chans, bit10=False):
    quality, packed, _ = split(stream)
    q1, q2, _ = ref_params(quality >> 4, bit10)
    layers = [np.frombuffer(lzma.decompress(p), "<i2") for p in packed]
    gh, gw = (h + 15) // 16, (w + 15) // 16
    b2, b1 = 16 * gh * gw, 64 * gh * gw
    out = np.empty((h, w, chans), np.uint8)
    for c in range(chans):
        def band(k, i, size, step):
            return (layers[k][i * size:(i + 1) * size].astype(F32) * step)
        shape2, shape1 = (4 * gh, 4 * gw), (8 * gh, 8 * gw)
        l1_ll = ref_ihaar(band(0, c, b2, F32(1)).reshape(shape2),
                          *(band(1, 3 * c + k, b2, q2).reshape(shape2) for k in range(3)))
        full = ref_ihaar(l1_ll, *(band(2, 3 * c + k, b1, q1).reshape(shape1) for k in range(3)))
        v = full[:h, :w]
        out[..., c] = np.where(v < 0, 0, np.where(v > 255, 255, np.trunc(np.clip(v, 0, 255)))).astype(np.uint8)
    return out


def pad16(image):
    h, w = image.shape[:2]
    return np.pad(image, ((0, -h % 16), (0, -w % 16), (0, 0)), mode="edge")


# ---- fixtures ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def astronaut():
    return skdata.astronaut()


@pytest.fixture(scope="module")
def camera():
    return skdata.camera()


@pytest.fixture(scope="module")
def planes(astronaut):
    """A crop of a photo as float32 channel planes (3, 48, 64)."""
    return np.ascontiguousarray(astronaut[100:148, 200:264].transpose(2, 0, 1).astype(F32))


# ---- argument conventions ---------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: q.calculate_checksum(d=np.zeros(3, np.uint8)),
    lambda: q.c_load_file(path="x"),
    lambda: q.haar_level(b=np.zeros((1, 1, 2, 2), F32)),
    lambda: q.tile_copy(np.zeros((1, 16, 1, 16), F32), np.zeros((1, 16, 1, 16), F32), 0, 0, 1, 1, gw=1),
])
def test_keywords_are_refused(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [
    lambda big: q.tile_copy(np.zeros((1, 16, 1, 16), F32), np.zeros((1, 16, 1, 16), F32), big, 0, 1, 1, 1),
    lambda big: q.c_encode_lossy(np.zeros((1, 16, 16), F32), 1, big, "Fast", {}),
    lambda big: q.c_decode_lossy(b"\x09", big, 16, 1, {}),
    lambda big: q.c_decode_lossy(b"\x09", 16, 16, 1.0, {}),
    lambda big: q.c_decode_lossy("text", 16, 16, 1, {}),
    lambda big: q.c_encode_lossy(np.zeros((1, 16, 16), F32), 1, 0, "Fast", [("bit10", 1)]),
])
def test_unconvertible_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call(2 ** 31)


# ---- colour transform -------------------------------------------------------------------------

def test_ycocg_forward_matches_reference_and_inverts(astronaut):
    pixels = astronaut[:64, :80].astype(np.int32)
    transformed = pixels.copy()
    assert q.ycocg_forward(transformed) is None
    np.testing.assert_array_equal(transformed, ref_ycocg_forward(pixels))
    back = transformed.astype(F32)
    q.ycocg_inverse(back)
    np.testing.assert_array_equal(back, pixels.astype(F32))


def test_ycocg_forward_wraps_and_shifts_arithmetically():
    lo, hi = np.iinfo(np.int32).min, np.iinfo(np.int32).max
    pixels = np.array([[[255, 0, 0], [lo, hi, lo], [hi, lo, hi], [-7, 3, -1]]], np.int32)
    out = pixels.copy()
    q.ycocg_forward(out)
    np.testing.assert_array_equal(out, ref_ycocg_forward(pixels))
    assert out[0, 0].tolist() == [63, 255, -127]


def test_ycocg_inverse_takes_buffers_and_leaves_trailing_items():
    items = np.array([63, 255, -127, 10, -3, 5, 42], F32)
    q.ycocg_inverse(items)
    assert items.tolist() == [255, 0, 0, 7, 13, 10, 42]
    floats = array.array("f", [63, 255, -127])
    q.ycocg_inverse(floats)
    assert floats.tolist() == [255, 0, 0]


@pytest.mark.parametrize("buffer, error", [
    (np.zeros(6, np.float64), ValueError),          # 8-byte items
    (bytes(12), BufferError),                        # read-only exporter
    (np.zeros(12, F32)[::2], (ValueError, BufferError)),  # not contiguous
])
def test_ycocg_inverse_refusals(buffer, error):
    with pytest.raises(error):
        q.ycocg_inverse(buffer)
    with pytest.raises(TypeError):
        q.ycocg_inverse(3.5)


# ---- Haar -------------------------------------------------------------------------------------

def test_haar_level_is_bit_exact_on_odd_planes(camera):
    stack = camera[:74, :91].astype(F32).reshape(2, 1, 37, 91) / F32(7)
    bands = q.haar_level(stack)
    assert isinstance(bands, tuple) and len(bands) == 4
    for got, want in zip(bands, ref_haar(stack)):
        assert got.dtype == F32 and got.shape == (2, 1, 18, 45)
        np.testing.assert_array_equal(got, want)


def test_ihaar_level_is_bit_exact_and_inverts_even_planes(camera):
    stack = camera[:64, :96].astype(F32).reshape(1, 2, 32, 96) / F32(3)
    bands = q.haar_level(stack)
    back = q.ihaar_level(*bands)
    np.testing.assert_array_equal(back, ref_ihaar(*bands))
    np.testing.assert_allclose(back, stack, atol=1e-4)
    np.testing.assert_array_equal(q.ihaar_level(*q.haar_level(camera[:32, :32].astype(F32)[None, None])),
                                  camera[:32, :32][None, None])


def test_haar_level_degenerate_and_constant_planes():
    assert [b.shape for b in q.haar_level(np.ones((2, 3, 1, 8), F32))] == [(2, 3, 0, 4)] * 4
    ll, hl, lh, hh = q.haar_level(np.full((1, 1, 6, 6), 9.5, F32))
    assert (ll == 9.5).all() and not hl.any() and not lh.any() and not hh.any()


def test_ihaar_level_refuses_mismatched_bands():
    ll = np.zeros((1, 1, 4, 4), F32)
    with pytest.raises(ValueError, match="shape of LL"):
        q.ihaar_level(ll, ll, ll, np.zeros((1, 1, 4, 3), F32))
    with pytest.raises(ValueError, match="shape of LL"):
        q.ihaar_level(ll, np.zeros((1, 1, 3, 4), F32), ll, ll)


# ---- bytes kernels ----------------------------------------------------------------------------

def test_checksum_of_photo_and_known_values(astronaut):
    assert q.calculate_checksum(astronaut) == int(astronaut.sum(dtype=np.uint64)) % 4294967295
    assert q.calculate_checksum(np.frombuffer(b"abc", np.uint8)) == 294
    assert q.calculate_checksum(np.full(16843009, 255, np.uint8)) == 0
    assert q.calculate_checksum(astronaut[:, ::3]) == int(astronaut[:, ::3].sum(dtype=np.uint64)) % 4294967295


def test_block_xor_and_frame_diff_match_numpy(astronaut, camera):
    t, s = astronaut[:, :, 0].copy(), camera.copy()
    q.block_xor(t, s)
    np.testing.assert_array_equal(t, astronaut[:, :, 0] ^ camera)
    q.block_xor(t, t)
    assert not t.any()
    d = np.empty(camera.shape, F32)
    q.calculate_frame_diff(astronaut[:, :, 1], camera, d)
    np.testing.assert_array_equal(d, camera.astype(F32) - astronaut[:, :, 1].astype(F32))


def test_non_contiguous_targets_are_written_back(camera):
    t = np.zeros((64, 64), np.uint8)
    q.block_xor(t[::2, 1::3], camera[:32, :21])
    expected = np.zeros((64, 64), np.uint8)
    expected[::2, 1::3] = camera[:32, :21]
    np.testing.assert_array_equal(t, expected)


def test_shorter_partners_are_refused():
    with pytest.raises(ValueError, match="fewer elements"):
        q.block_xor(np.zeros(10, np.uint8), np.zeros(9, np.uint8))
    with pytest.raises(ValueError, match="fewer elements"):
        q.calculate_frame_diff(np.zeros(10, np.uint8), np.zeros(9, np.uint8), np.zeros(10, F32))
    with pytest.raises(ValueError, match="fewer elements"):
        q.calculate_frame_diff(np.zeros(10, np.uint8), np.zeros(10, np.uint8), np.zeros(9, F32))


# ---- filters ----------------------------------------------------------------------------------

def photo_residuals(camera):
    img = camera[:60, :80].astype(np.int16)
    left = np.zeros_like(img)
    left[:, 1:] = img[:, :-1]
    above = np.zeros_like(img)
    above[1:] = img[:-1]
    above_left = np.zeros_like(img)
    above_left[1:, 1:] = img[:-1, :-1]
    return img, left, above, above_left


def test_select_best_filters_matches_reference(camera):
    img, left, above, above_left = photo_residuals(camera)
    candidates = [img, img - left, img - above, (img - (left + above) // 2).astype(np.int16) * 3]
    best = q.select_best_filters(*candidates)
    costs = np.stack([np.abs(r.astype(np.uint8).view(np.int8).astype(np.int64)).sum(axis=1) for r in candidates])
    assert best.dtype == np.uint8 and best.shape == (60,)
    np.testing.assert_array_equal(best, costs.argmin(axis=0))
    assert len(set(best.tolist())) > 1


def test_select_best_filters_signed_byte_costs_and_ties():
    def row(*values):
        return np.array([values], np.int16)
    assert q.select_best_filters(row(200), row(128), row(256), row(-1)).tolist() == [2]
    assert q.select_best_filters(row(56), row(-56), row(200), row(56)).tolist() == [0]
    same = np.arange(12, dtype=np.int16).reshape(3, 4)
    assert q.select_best_filters(same, same, same, same).tolist() == [0, 0, 0]


@pytest.mark.parametrize("shapes, error, message", [
    ([(3,), (2, 2), (2, 2), (2, 2)], IndexError, "invalid axis: 1 (ndim = 1)"),
    ([(), (2, 2), (2, 2), (2, 2)], IndexError, "invalid axis: 0 (ndim = 0)"),
    ([(2, 2), (2, 2), (2,), (4,)], IndexError, "too many indices for an array: 2 (ndim = 1)"),
    ([(2, 2), (2, 2), (2, 2), (0, 2)], IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    ([(2, 0), (2, 0), (2, 0), (2, 0)], IndexError, "index 0 is out of bounds for axis 1 with size 0"),
    ([(2, 2), (2, 2), (2, 1), (2, 2)], ValueError, "r1, r2 and r3 must have the shape of r0"),
    ([(2, 2), (2, 2), (2, 2, 1), (2, 2)], ValueError, "array has incorrect number of dimensions: 3; expected 2"),
])
def test_select_best_filters_checks(shapes, error, message):
    with pytest.raises(error) as info:
        q.select_best_filters(*(np.zeros(s, np.int16) for s in shapes))
    assert str(info.value) == message


def test_paeth_filter_matches_reference(camera):
    img, left, above, above_left = photo_residuals(camera)
    out = np.empty_like(img)
    q.paeth_filter(img, left, above, above_left, out)
    a, b, c = (x.astype(np.int32) for x in (left, above, above_left))
    p = a + b - c
    pa, pb, pc = np.abs(p - a), np.abs(p - b), np.abs(p - c)
    prediction = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    np.testing.assert_array_equal(out, (img.astype(np.int32) - prediction).astype(np.int16))


def test_paeth_filter_picks_left_on_ties_wraps_and_reads_larger_inputs():
    arr = np.array([[-32768, 5]], np.int16)
    same = np.array([[1, 7]], np.int16)
    out = np.zeros((3, 4), np.int16)
    q.paeth_filter(arr, np.pad(same, 2), same, same, out)  # larger left and out: leading block used
    assert out.tolist() == [[-32768, 5, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]
    q.paeth_filter(arr, same, same, same, out)
    assert out[0, :2].tolist() == [32767, -2]
    with pytest.raises(ValueError, match="at least the size of arr"):
        q.paeth_filter(arr, same[:, :1], same, same, out)
    with pytest.raises(ValueError, match="at least the size of arr"):
        q.paeth_filter(arr, same, same, same, out[:1, :1])


# ---- tiles ------------------------------------------------------------------------------------

def block_grid(image):
    h, w = image.shape
    return np.ascontiguousarray(image.reshape(h // 16, 16, w // 16, 16).astype(F32))


def test_tile_copy_round_trip_on_photo(camera):
    grid = block_grid(camera[:96, :128])  # 6 x 8 blocks
    gh, gw, size = 6, 8, 4
    rebuilt = np.zeros_like(grid)
    for ty in range(0, gh, size):
        for tx in range(0, gw, size):
            tile = np.full((size, 16, size, 16), -1, F32)
            q.tile_copy(grid, tile, ty, tx, size, gh, gw)
            rows, cols = min(size, gh - ty), min(size, gw - tx)
            np.testing.assert_array_equal(tile[:rows, :, :cols], grid[ty:ty + rows, :, tx:tx + cols])
            assert (tile[rows:] == -1).all() and (tile[:, :, cols:] == -1).all()
            q.untile_copy(tile, rebuilt, ty, tx, size, gh, gw)
    np.testing.assert_array_equal(rebuilt, grid)


def test_edge_tile_copies_one_block_row(camera):
    grid = block_grid(camera[:64, :64])
    tile = np.full((4, 16, 4, 16), 7, F32)
    q.tile_copy(grid, tile, 3, 0, 4, 4, 4)
    np.testing.assert_array_equal(tile[0], grid[3])
    assert (tile[1:] == 7).all()
    q.tile_copy(grid, tile, 0, 0, 0, 4, 4)  # tile_size 0 copies nothing
    assert (tile[1:] == 7).all()


@pytest.mark.parametrize("source_shape, target_shape, ty, tx, tile_size, gh, gw, message", [
    ((4, 16, 4, 16), (2, 16, 2, 16), -1, 0, 2, 4, 4, "must not be negative"),
    ((4, 16, 4, 16), (2, 16, 2, 16), 0, -3, 2, 4, 4, "must not be negative"),
    ((4, 16, 4, 16), (2, 16, 2, 16), 0, 0, 2, 5, 4, None),      # fits: gh only clips
    ((4, 16, 4, 16), (2, 16, 2, 16), 3, 0, 2, 5, 4, "outside"),  # block row 4 beyond source
    ((4, 16, 4, 16), (2, 16, 2, 16), 0, 0, 3, 4, 4, "outside"),  # tile array too small
    ((4, 16, 4, 16), (2, 16, 2, 16), 2147483000, 0, 2147483647, 2147483647, 4, "outside"),
    ((4, 8, 4, 16), (2, 16, 2, 16), 0, 0, 2, 4, 4, "shape"),
    ((4, 16, 4, 16), (2, 16, 2, 15), 0, 0, 2, 4, 4, "shape"),
])
def test_tile_copy_bounds(source_shape, target_shape, ty, tx, tile_size, gh, gw, message):
    source, target = np.ones(source_shape, F32), np.zeros(target_shape, F32)
    if message is None:
        q.tile_copy(source, target, ty, tx, tile_size, gh, gw)
        assert (target == 1).all()
        return
    with pytest.raises(ValueError, match=message):
        q.tile_copy(source, target, ty, tx, tile_size, gh, gw)
    assert not target.any()
    with pytest.raises(ValueError):
        q.untile_copy(target, source, ty, tx, tile_size, gh, gw)


# ---- binding checks and conversions -----------------------------------------------------------

def z(shape, dtype):
    return np.zeros(shape, dtype)
GRID = (1, 16, 1, 16)


@pytest.mark.parametrize("call, error, message", [
    (lambda: q.ycocg_forward(z((4, 3), np.int32)), ValueError,
     "array has incorrect number of dimensions: 2; expected 3"),
    (lambda: q.haar_level(z((2, 2, 2), F32)), ValueError, "array has incorrect number of dimensions: 3; expected 4"),
    (lambda: q.ihaar_level(*[z((1, 1, 1, 1), F32)] * 3, z((1, 1, 1), F32)), ValueError,
     "array has incorrect number of dimensions: 3; expected 4"),
    (lambda: q.paeth_filter(*[z((2, 2), np.int16)] * 4, z(4, np.int16)), ValueError,
     "array has incorrect number of dimensions: 1; expected 2"),
    (lambda: q.tile_copy(z(GRID, F32), z((16, 16), F32), 0, 0, 1, 1, 1), ValueError,
     "array has incorrect number of dimensions: 2; expected 4"),
    (lambda: q.c_encode_lossy(z((16, 16), F32), 1, 0, "Fast", {}), ValueError,
     "array has incorrect number of dimensions: 2; expected 3"),
    (lambda: q.ycocg_forward(z((2, 2, 4), np.int32)), ValueError, "ycocg_forward needs an array of shape (H, W, 3)"),
    (lambda: q.calculate_checksum(np.uint8(3)), IndexError, "too many indices for an array: 1 (ndim = 0)"),
    (lambda: q.calculate_checksum(z((0, 3), np.uint8)), IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    (lambda: q.block_xor(z(3, np.uint8), np.uint8(1)), IndexError, "too many indices for an array: 1 (ndim = 0)"),
    (lambda: q.block_xor(z(0, np.uint8), z(0, np.uint8)), IndexError,
     "index 0 is out of bounds for axis 0 with size 0"),
    (lambda: q.calculate_frame_diff(z(0, np.uint8), z(3, np.uint8), z(3, F32)), IndexError,
     "index 0 is out of bounds for axis 0 with size 0"),
    (lambda: q.parse_header(np.uint8(0)), IndexError, "too many indices for an array: 1 (ndim = 0)"),
    (lambda: q.parse_header(z(0, np.uint8)), IndexError, "index 0 is out of bounds for axis 0 with size 0"),
    (lambda: q.parse_header(z(16, np.uint8)), ValueError, "header needs at least 17 bytes"),
])
def test_binding_check_messages(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("call", [
    lambda: q.ycocg_forward(read_only(z((1, 1, 3), np.int32))),
    lambda: q.block_xor(read_only(z(3, np.uint8)), z(3, np.uint8)),
    lambda: q.calculate_frame_diff(z(0, np.uint8), z(0, np.uint8), read_only(z(3, F32))),  # d is checked first
    lambda: q.paeth_filter(*[z((1, 1), np.int16)] * 4, read_only(z((1, 1), np.int16))),
    lambda: q.untile_copy(z(GRID, F32), read_only(z(GRID, F32)), 0, 0, 1, 1, 1),
])
def test_read_only_targets_are_refused(call):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == "array is not writeable"


@pytest.mark.parametrize("make, run", [
    (lambda: np.ones((2, 2, 3)), q.ycocg_forward),
    (lambda: np.ones(4, np.int32), lambda t: q.block_xor(t, np.full(4, 3, np.uint8))),
    (lambda: np.ones(4), lambda d: q.calculate_frame_diff(np.zeros(4, np.uint8), np.full(4, 9, np.uint8), d)),
    (lambda: np.ones((2, 2), np.int32), lambda o: q.paeth_filter(*[np.full((2, 2), 5, np.int16)] * 4, o)),
    (lambda: np.ones(GRID), lambda t: q.tile_copy(np.zeros(GRID, F32), t, 0, 0, 1, 1, 1)),
])
def test_in_place_functions_write_converted_copies(make, run):
    target = make()
    before = target.copy()
    run(target)
    np.testing.assert_array_equal(target, before)


def test_read_only_inputs_convert_other_dtypes_and_lists():
    assert q.calculate_checksum([1, 2, 3]) == 6
    assert q.calculate_checksum(np.array([-1, 300])) == 255 + 44  # unsafe cast wraps
    assert q.calculate_checksum(np.array([1.9, 2.2])) == 3
    ll, _, _, _ = q.haar_level(np.ones((1, 1, 2, 2), np.float64))
    assert ll.dtype == F32 and ll.item() == 1.0


# ---- lossy stream -----------------------------------------------------------------------------

def test_stream_layout_and_layers(camera):
    plane = camera[200:232, 300:332].astype(F32)[None]
    stream = q.c_encode_lossy(plane, 1, 3, "Fast", {})
    quality, packed, end = split(stream)
    assert quality == 0x39 and end == len(stream) == 13 + sum(map(len, packed))
    raw = [lzma.decompress(p) for p in packed]
    assert [len(r) for r in raw] == [128, 384, 1536]
    assert raw == ref_layers(plane, 3)
    assert packed == [lzma.compress(r, preset=2) for r in raw]
    decoded = q.c_decode_lossy(stream, 30, 30, 1, {})
    assert decoded.shape == (30, 30, 1) and decoded.dtype == np.uint8 and decoded.flags.c_contiguous
    np.testing.assert_array_equal(decoded, ref_decode(stream, 30, 30, 1))


def test_encoder_layers_match_reference_on_photo(planes):
    for quality, meta in [(0, {}), (5, {}), (15, {"bit10": 0})]:
        stream = q.c_encode_lossy(planes, 3, quality, "Fast", meta)
        _, packed, _ = split(stream)
        assert [lzma.decompress(p) for p in packed] == ref_layers(planes, quality, "bit10" in meta)


@pytest.mark.parametrize("preset, level", [("Extreme", 9), ("extreme", 2), ("Fast", 2), ("", 2)])
def test_preset_selects_lzma_level(planes, preset, level):
    _, packed, _ = split(q.c_encode_lossy(planes, 2, 7, preset, {}))
    assert packed == [lzma.compress(lzma.decompress(p), preset=level) for p in packed]


def test_bit10_key_presence_selects_the_scale(planes):
    with_true = q.c_encode_lossy(planes, 3, 4, "Fast", {"bit10": True})
    assert q.c_encode_lossy(planes, 3, 4, "Fast", {"bit10": False}) == with_true
    assert q.c_encode_lossy(planes, 3, 4, "Fast", {}) != with_true


def test_photo_round_trip_with_padding(astronaut):
    image = astronaut[37:137, 51:181]  # 100 x 130 -> padded to 112 x 144
    padded = pad16(image)
    assert padded.shape == (112, 144, 3)
    stream = q.c_encode_lossy(np.ascontiguousarray(padded.transpose(2, 0, 1), dtype=F32), 3, 15, "Fast", {})
    small = q.c_decode_lossy(stream, 130, 100, 3, {})
    full = q.c_decode_lossy(stream, 144, 112, 3, {})
    np.testing.assert_array_equal(small, full[:100, :130])
    np.testing.assert_array_equal(small, ref_decode(stream, 130, 100, 3))
    error = small.astype(np.float64) - image
    assert 10 * np.log10(255 ** 2 / np.mean(error ** 2)) > 30


@pytest.mark.parametrize("quality, meta", [(0, {}), (7, {}), (15, {}), (0, {"bit10": 1}), (15, {"bit10": 1})])
def test_constant_image_decodes_exactly(quality, meta):
    stream = q.c_encode_lossy(np.full((2, 48, 32), 100, F32), 2, quality, "Fast", meta)
    assert (q.c_decode_lossy(stream, 32, 48, 2, meta) == 100).all()


def test_zero_channels():
    stream = q.c_encode_lossy(np.zeros((0, 16, 16), F32), 0, 0, "Fast", {})
    _, packed, _ = split(stream)
    assert packed == [lzma.compress(b"", preset=2)] * 3
    assert q.c_decode_lossy(stream, 16, 16, 0, {}).shape == (16, 16, 0)


def test_decoder_clamps_and_truncates():
    # A one-block LL value spreads to the whole block; details stay zero.
    def decode_ll(value):
        layers = [np.full(16, value, "<i2").tobytes(), bytes(96), bytes(512)]
        stream = b"\x09" + b"".join(struct.pack("<I", len(c)) + c for c in map(lzma.compress, layers))
        return q.c_decode_lossy(stream, 16, 16, 1, {})
    assert (decode_ll(-3) == 0).all()
    assert (decode_ll(300) == 255).all()
    assert (decode_ll(128) == 128).all()


def test_non_finite_and_huge_inputs_encode_to_defined_values():
    planes = np.full((1, 16, 16), 100, F32)
    planes[0, :4, :4] = np.nan
    planes[0, 4:8, :4] = np.inf
    planes[0, 8:12, :4] = -1e30
    planes[0, 12:, :4] = 70000.0  # rounds past int16 and wraps
    _, packed, _ = split(q.c_encode_lossy(planes, 1, 15, "Fast", {}))
    ll = np.frombuffer(lzma.decompress(packed[0]), "<i2").reshape(4, 4)
    assert ll[:, 0].tolist() == [0, -1, 0, 70000 - 65536]  # NaN 0; +-inf and -1e30 saturate to int32, then wrap
    assert (ll[:, 1:] == 100).all()


@pytest.mark.parametrize("shape, quality, chans, message", [
    ((1, 16, 16), -1, 1, "quality"), ((1, 16, 16), 16, 1, "quality"), ((1, 16, 16), 3, 2, "chans"),
    ((1, 16, 16), 3, -1, "chans"),
    # Sides the decoder's 16 x 16 blocks do not tile would give a stream it refuses.
    ((1, 40, 40), 3, 1, "multiples of 16"), ((1, 16, 24), 3, 1, "multiples of 16"),
    ((2, 8, 16), 3, 2, "multiples of 16"),
])
def test_encoder_refusals(shape, quality, chans, message):
    with pytest.raises(ValueError, match=message):
        q.c_encode_lossy(np.zeros(shape, F32), chans, quality, "Fast", {})


@pytest.fixture(scope="module")
def photo_stream(astronaut):
    planes = np.ascontiguousarray(astronaut[:32, :48].transpose(2, 0, 1), dtype=F32)
    return q.c_encode_lossy(planes, 3, 9, "Fast", {})


@pytest.mark.parametrize("args, message", [
    ((b"", 48, 32, 3), "empty"),
    ((None, 48, 32, 3), "truncated"),             # last byte cut
    ((None, 64, 32, 3), "too short"),             # layers for a larger grid
    ((None, 48, 32, 4), "too short"),             # more channels than encoded
    ((None, 2 ** 31 - 1, 2 ** 31 - 1, 2 ** 31 - 1), "too short"),
    ((None, -1, 32, 3), "negative"),
    ((None, 48, -16, 3), "negative"),
    ((None, 48, 32, -1), "negative"),
])
def test_decoder_refuses_malformed_requests(photo_stream, args, message):
    data = photo_stream if args[0] is None else args[0]
    if message == "truncated":
        data = data[:-1]
    with pytest.raises(ValueError, match=message):
        q.c_decode_lossy(data, *args[1:], {})


def test_decoder_ignores_trailing_bytes_and_passes_lzma_errors(photo_stream):
    reference = q.c_decode_lossy(photo_stream, 48, 32, 3, {})
    np.testing.assert_array_equal(q.c_decode_lossy(photo_stream + b"junk", 48, 32, 3, {}), reference)
    corrupt = bytearray(photo_stream)
    corrupt[10] ^= 0xFF
    with pytest.raises(lzma.LZMAError):
        q.c_decode_lossy(bytes(corrupt), 48, 32, 3, {})


def test_mutated_streams_raise_only_value_or_lzma_errors(photo_stream):
    rng = np.random.default_rng(20240611)
    outcomes = {"ok": 0, "ValueError": 0, "LZMAError": 0}
    for _ in range(3000):
        data = bytearray(photo_stream)
        kind = rng.integers(4)
        if kind == 0:
            for pos in rng.integers(len(data), size=rng.integers(1, 4)):
                data[pos] = rng.integers(256)
        elif kind == 1:
            data = data[:rng.integers(len(data))]
        elif kind == 2:
            offset = [1, 5 + len(split(photo_stream)[1][0])][rng.integers(2)]
            data[offset:offset + 4] = struct.pack("<I", int(rng.integers(2 ** 32)))
        else:
            pos = rng.integers(len(data))
            data[pos:pos] = rng.bytes(int(rng.integers(1, 5)))
        w, h, chans = (int(v) for v in rng.integers([1, 1, 0], [80, 80, 5]))
        try:
            out = q.c_decode_lossy(bytes(data), w, h, chans, {})
            assert out.shape == (h, w, chans)
            outcomes["ok"] += 1
        except ValueError:
            outcomes["ValueError"] += 1
        except lzma.LZMAError:
            outcomes["LZMAError"] += 1
    assert all(outcomes.values()), outcomes


def test_parse_header():
    header = bytes.fromhex("00000000" "10000000" "20000000" "03" "05000000")
    assert q.parse_header(np.frombuffer(header, np.uint8)) == (16, 32, 3, 5)
    assert q.parse_header(list(header) + [99]) == (16, 32, 3, 5)
    wide = np.frombuffer(b"\xff" * 4 + struct.pack("<IIBI", 2 ** 32 - 1, 7, 255, 2 ** 31), np.uint8)
    assert q.parse_header(wide) == (2 ** 32 - 1, 7, 255, 2 ** 31)
    spread = np.zeros(34, np.uint8)
    spread[::2] = np.frombuffer(header, np.uint8)
    assert q.parse_header(spread[::2]) == (16, 32, 3, 5)


# ---- file helpers -----------------------------------------------------------------------------

@pytest.mark.parametrize("content", [b"", b"\x00\x01\x00qorv\xff" * 1000])
def test_file_round_trip(tmp_path, content):
    path = str(tmp_path / "f.bin")
    q.c_save_file(path, b"x" * 20000)
    assert q.c_save_file(path, content) is None
    assert q.c_load_file(path) == content


@pytest.mark.parametrize("call, message", [
    (lambda d: q.c_load_file(str(d / "missing")), "Could not open file for reading."),
    (lambda d: q.c_load_file(str(d)), "Could not open file for reading."),
    (lambda d: q.c_save_file(str(d / "no" / "f"), b"x"), "Could not open file for writing."),
    (lambda d: q.c_save_file(str(d), b"x"), "Could not open file for writing."),
    (lambda d: q.c_save_file(str(d / "a\0b"), b"x"), "Could not open file for writing."),
    (lambda d: q.c_save_file("/dev/full", b"x" * 10), "File write error."),
])
def test_file_errors(tmp_path, call, message):
    with pytest.raises(RuntimeError) as info:
        call(tmp_path)
    assert str(info.value) == message


def test_file_argument_types(tmp_path):
    path = tmp_path / "f.bin"
    q.c_save_file(str(path).encode(), b"abc")
    assert q.c_load_file(str(path)) == b"abc"
    with pytest.raises(TypeError):
        q.c_save_file(str(path), bytearray(b"abc"))
    with pytest.raises(TypeError):
        q.c_load_file(path)
