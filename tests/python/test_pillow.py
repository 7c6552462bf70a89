import gc
import io
import warnings

import numpy as np
import pytest
from PIL import Image, ImageFile

import qorv
from package_images import grey8, grey16, photo_rgb, six_channels


def alpha_for(pixels):
    """A real-looking alpha plane: the grey photograph cut to the image's size."""
    return np.resize(grey8(), pixels.shape[:2])


MODES = {
    "L": lambda: grey8(),
    "LA": lambda: np.dstack([grey8(), alpha_for(grey8())]),
    "RGB": lambda: photo_rgb(),
    "RGBA": lambda: np.dstack([photo_rgb(), alpha_for(photo_rgb())]),
    "I;16": lambda: grey16(),
}


@pytest.mark.parametrize("mode", MODES)
def test_round_trip_per_mode(mode, tmp_path):
    pixels = MODES[mode]()
    image = Image.fromarray(pixels)
    assert image.mode == mode
    path = tmp_path / "image.qor2"
    image.save(path)
    assert path.read_bytes()[:4] == b"QOR2"
    with Image.open(path) as reopened:
        assert (reopened.format, reopened.mode, reopened.size) == ("QOR2", mode, image.size)
        assert reopened.info["lossless"] and reopened.info["bit_depth"] == (16 if mode == "I;16" else 8)
        np.testing.assert_array_equal(np.asarray(reopened), pixels)
    np.testing.assert_array_equal(qorv.read(path), pixels)


def test_save_options_reach_the_encoder():
    image = Image.fromarray(photo_rgb())
    lossless, lossy = io.BytesIO(), io.BytesIO()
    image.save(lossless, format="QOR2", preset="Fast", tile_size=64, metadata=b"note")
    image.save(lossy, format="QOR2", lossless=False, quality=4)
    assert lossy.tell() < lossless.tell()
    for buffer, exact in ((lossless, True), (lossy, False)):
        buffer.seek(0)
        with Image.open(buffer) as reopened:
            assert reopened.info["lossless"] is exact
            assert qorv.compare(np.asarray(reopened), photo_rgb()).identical is exact
    assert qorv.info(lossless.getvalue()).tile_size == 64
    assert qorv.info(lossless.getvalue()).metadata == b"note"
    assert lossless.getvalue() == qorv.encode(photo_rgb(), preset="Fast", tile_size=64, metadata=b"note")


def test_ten_bit_containers_open_as_i16():
    pixels = grey16() >> 6
    with Image.open(io.BytesIO(qorv.encode(pixels, bit_depth=10))) as image:
        assert image.mode == "I;16" and image.info["bit_depth"] == 10
        np.testing.assert_array_equal(np.asarray(image), pixels)


def test_opening_is_by_content_not_by_name(tmp_path):
    path = tmp_path / "photo.bin"
    path.write_bytes(qorv.encode(grey8()))
    with Image.open(path) as image:
        assert image.format == "QOR2"
        np.testing.assert_array_equal(np.asarray(image), grey8())


def test_containers_pillow_cannot_hold_are_refused_clearly():
    for pixels in (six_channels(), np.dstack([grey16()] * 3)):
        with pytest.raises(OSError, match="use qorv.read"):
            Image.open(io.BytesIO(qorv.encode(pixels)))


def _flip_in_tile(data, index):
    tile = qorv.info(data).tiles[index]
    damaged = bytearray(data)
    damaged[tile.offset + tile.stored_size // 2] ^= 0x40
    return bytes(damaged)


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda data: _flip_in_tile(data, 5), "checksum mismatch: tile 5 at x=128, y=128"),
        (lambda data: _flip_in_tile(data, 11), "checksum mismatch: tile 11 at x=384, y=256"),
        (lambda data: data[:200], "truncated QOR2 index"),
    ],
    ids=["inner-tile", "last-tile", "cut-index"],
)
def test_damaged_containers_raise_oserror_on_verify_and_on_load(damage, message):
    damaged = damage(qorv.encode(grey8(), tile_size=128))
    for step in (lambda image: image.verify(), lambda image: image.load()):
        with Image.open(io.BytesIO(damaged)) as image:
            with pytest.raises(OSError, match=message) as raised:
                step(image)
        assert isinstance(raised.value, qorv.DamagedDataError)


def test_verify_passes_a_sound_container_without_decoding_it():
    data = qorv.encode(photo_rgb(), tile_size=64)
    with Image.open(io.BytesIO(data)) as image:
        image.verify()
    with Image.open(io.BytesIO(data)) as image:  # opened again to load, as with every format
        np.testing.assert_array_equal(np.asarray(image), photo_rgb())


@pytest.mark.parametrize("mode", ["F", "CMYK"])
def test_unsupported_modes_are_refused_on_save(mode):
    image = Image.new(mode, (8, 8))
    with pytest.raises(OSError, match=f"cannot write mode {mode} as QOR2"):
        image.save(io.BytesIO(), format="QOR2")


def test_mode_i_within_16_bits_saves_as_i16():
    image = Image.fromarray(grey16().astype(np.int32))
    assert image.mode == "I"
    buffer = io.BytesIO()
    image.save(buffer, format="QOR2")
    buffer.seek(0)
    with Image.open(buffer) as reopened:
        assert reopened.mode == "I;16"
        np.testing.assert_array_equal(np.asarray(reopened), grey16())


def _palette(transparent):
    image = Image.fromarray(photo_rgb()).quantize(64)
    if transparent:
        image.info["transparency"] = 3
    return image


@pytest.mark.parametrize(
    "make, stored_as",
    [
        (lambda: _palette(False), "RGB"),
        (lambda: _palette(True), "RGBA"),
        (lambda: Image.fromarray(photo_rgb()).convert("RGBA").quantize(32).convert("PA"), "RGBA"),
        (lambda: Image.fromarray(grey8() > 100), "L"),
    ],
    ids=["P", "P-transparency", "PA", "1"],
)
def test_palette_and_bilevel_images_are_stored_as_their_expansion(make, stored_as):
    image = make()
    buffer = io.BytesIO()
    image.save(buffer, format="QOR2")
    with Image.open(buffer) as reopened:
        assert reopened.mode == stored_as
        np.testing.assert_array_equal(np.asarray(reopened), np.asarray(image.convert(stored_as)))
    if image.mode == "1":
        assert set(np.unique(np.asarray(reopened))) <= {0, 255}


ICC = b"\0\0\2\x0cqorv" + bytes(range(256))


def test_icc_exif_and_text_travel_as_with_png():
    image = Image.fromarray(photo_rgb())
    exif = Image.Exif()
    exif[0x010F] = "qorv camera"  # Make
    buffer = io.BytesIO()
    image.save(buffer, format="QOR2", icc_profile=ICC, exif=exif, text={"Author": "Ada", "Note": "é\nà"})
    with Image.open(buffer) as reopened:
        assert reopened.info["icc_profile"] == ICC
        assert reopened.getexif()[0x010F] == "qorv camera"
        assert reopened.text == {"Author": "Ada", "Note": "é\nà"} and reopened.info["Author"] == "Ada"
        # Saving the opened image again keeps its ICC profile, as PNG does.
        again = io.BytesIO()
        reopened.save(again, format="QOR2")
    with Image.open(again) as twice:
        assert twice.info["icc_profile"] == ICC
    with pytest.raises(TypeError, match="text must be a dict"):
        image.save(io.BytesIO(), format="QOR2", text=[("Author", "Ada")])


@pytest.mark.parametrize("dpi", [(300, 300), (72, 96.5), (299.9994, 2400.0), (0.25, 1e6)])
def test_dpi_reads_back_as_given_and_is_kept_on_saving_again(dpi):
    buffer = io.BytesIO()
    Image.fromarray(grey8()).save(buffer, format="QOR2", dpi=dpi)
    with Image.open(buffer) as reopened:
        assert reopened.info["dpi"] == pytest.approx(dpi, rel=1e-9)
        again = io.BytesIO()
        reopened.save(again, format="QOR2")
    assert qorv.info(again.getvalue()).records.resolution == qorv.info(buffer.getvalue()).records.resolution


@pytest.mark.parametrize(
    "dpi, error", [((0, 300), ValueError), ((300, float("nan")), ValueError), ((2.0**32, 1), ValueError),
                   ("300", TypeError), ((300,), TypeError), ((True, 300), TypeError)],
)
def test_a_bad_dpi_is_refused(dpi, error):
    with pytest.raises(error, match="dpi must be"):
        Image.fromarray(grey8()).save(io.BytesIO(), format="QOR2", dpi=dpi)


@pytest.mark.parametrize("read", [lambda image: image.crop((10, 10, 60, 40)), lambda image: image.reduce(2)],
                         ids=["crop", "reduce"])
def test_a_read_of_some_tiles_leaves_no_file_open(tmp_path, read):
    """Pillow's own formats close the file on load; a crop or reduce that reads only some tiles does not load."""
    path = tmp_path / "x.qor2"
    qorv.write(path, photo_rgb(), tile_size=32, levels=1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        part = read(Image.open(path))
        gc.collect()
    assert not [warning for warning in caught if issubclass(warning.category, ResourceWarning)]
    # The image stays readable while it lives: two reads from one opened image.
    with Image.open(path) as opened:
        assert np.array_equal(np.asarray(read(opened)), np.asarray(part)) and read(opened).size == part.size


def test_an_image_without_them_is_byte_for_byte_what_qorv_writes():
    buffer = io.BytesIO()
    Image.fromarray(photo_rgb()).save(buffer, format="QOR2")
    assert buffer.getvalue() == qorv.encode(photo_rgb())


@pytest.fixture
def truncated_loads(monkeypatch):
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)


@pytest.mark.parametrize("kept", [0.4, 0.75, 0.999])
def test_a_truncated_file_loads_its_complete_tiles_and_zeros(truncated_loads, kept):
    pixels = photo_rgb()
    data = qorv.encode(pixels, tile_size=64)
    cut = data[: int(len(data) * kept)]
    index = qorv.info(data).tiles
    with Image.open(io.BytesIO(cut)) as image:
        loaded = np.asarray(image)
    complete = 0
    for tile in index:
        box = np.s_[tile.y : tile.y + tile.height, tile.x : tile.x + tile.width]
        if tile.offset + tile.stored_size <= len(cut):
            np.testing.assert_array_equal(loaded[box], pixels[box])
            complete += 1
        else:
            assert not loaded[box].any()
    assert 0 < complete < len(index)


def test_truncated_loads_still_refuse_damage_and_cut_indexes(truncated_loads):
    data = qorv.encode(photo_rgb(), tile_size=64)
    with pytest.raises(OSError):  # a complete tile whose bytes changed is damage, not truncation
        Image.open(io.BytesIO(_flip_in_tile(data, 0)[: len(data) - 10])).load()
    with pytest.raises(OSError):  # the index itself cut short
        Image.open(io.BytesIO(data[:60])).load()


def test_without_truncated_loads_a_cut_file_raises():
    data = qorv.encode(photo_rgb(), tile_size=64)
    with pytest.raises(OSError), Image.open(io.BytesIO(data[: len(data) // 2])) as image:
        image.load()
