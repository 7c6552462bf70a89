"""Overview levels stored with an image: what every writer stores, how each reader finds
them, and how a bad level directory is refused without hiding the full image."""

from __future__ import annotations

import dataclasses
import json
import os
import pickle
import warnings

import numpy as np
import pytest

import qorv
import qorv_v2_cpp
from qorv import _levels, _records
from qorv._pyramid import halve


def pyramid(image, count):
    levels = [image]
    for _ in range(count):
        levels.append(halve(levels[-1]))
    return levels


def random_image(shape, dtype, seed=0, high=None):
    info = np.iinfo(dtype)
    rng = np.random.default_rng(seed)
    return rng.integers(info.min, info.max if high is None else high, shape, endpoint=True).astype(dtype)


CASES = {
    "odd gray": ((257, 130), np.uint8, {}, "auto", 4),
    "signed rgb": ((130, 257, 3), np.int16, {}, 2, 2),
    "16 channels 10-bit": ((70, 45, 16), np.uint16, {"bit_depth": 10}, "auto", 2),
    "signed 8-bit": ((33, 64), np.int8, {"preset": "Fast"}, 6, 6),
}


@pytest.mark.parametrize(("shape", "dtype", "options", "levels", "count"), CASES.values(), ids=CASES.keys())
def test_write_stores_each_halved_level_and_every_reader_finds_it(tmp_path, shape, dtype, options, levels, count):
    image = random_image(shape, dtype, high=1023 if options.get("bit_depth") == 10 else None)
    path = tmp_path / "levels.qor2"
    qorv.write(path, image, levels=levels, tile_size=32, **options)
    expected = pyramid(image, count)
    data = path.read_bytes()
    # Every decoder of the container still reads the full image.
    plain = qorv_v2_cpp.decode_image(data)["pixels"]
    assert len(plain) == image.nbytes
    assert np.array_equal(qorv.decode(data), image)

    info = qorv.info(path)
    assert [(level.height, level.width) for level in info.levels] == [level.shape[:2] for level in expected]
    with warnings.catch_warnings(), qorv.open(path) as opened:
        warnings.simplefilter("error")
        assert len(opened.levels) == count + 1 and opened.levels[0] is opened
        for number, (lazy, want) in enumerate(zip(opened.levels, expected)):
            assert lazy.shape == want.shape and lazy.dtype == image.dtype
            assert np.array_equal(np.asarray(lazy), want)
            assert np.array_equal(lazy[1::2, ::-3], want[1::2, ::-3])
            roi = (want.shape[1] // 3, want.shape[0] // 2, want.shape[1] - want.shape[1] // 3, 1)
            window = want[roi[1] : roi[1] + 1, roi[0] :]
            assert np.array_equal(lazy.read(roi), window)
            assert np.array_equal(qorv.read(path, level=number, roi=roi), window)
            assert np.array_equal(qorv.read(data, level=number, roi=roi), window)
        copied = pickle.loads(pickle.dumps(opened.levels[-1]))
        assert np.array_equal(copied[:], expected[-1]) and copied.level == count
    # Each level's container is what one encode of that level writes, back to back
    # from the end of the full image, with no records of its own.
    stored = [_records.to_stored(level, 8 if dtype in (np.int8, np.uint8) else 16) if image.dtype.kind == "i" else level
              for level in expected]
    for level_info, level in zip(info.levels[1:], stored[1:]):
        piece = data[level_info.offset : level_info.offset + level_info.size]
        assert piece == qorv.encode(level, tile_size=32, **options)
    assert info.levels[1].offset == info.levels[0].size
    assert info.levels[-1].offset + info.levels[-1].size < len(data)


def test_lossy_levels_take_the_full_images_options(tmp_path):
    image = random_image((300, 200, 3), np.uint8, 3)
    path = tmp_path / "lossy.qor2"
    qorv.write(path, image, levels=2, lossless=False, quality=6, preset="Fast")
    with qorv.open(path) as opened:
        for lazy, want in zip(opened.levels, pyramid(image, 2)):
            assert not lazy.info.lossless
            assert qorv.compare(np.asarray(lazy), want).psnr > 20


def test_without_levels_the_file_is_the_plain_encode(tmp_path):
    image = random_image((200, 100), np.int8, 4)
    for levels, tile in ((None, 64), (0, 64), ("auto", 256), ("AUTO", 200)):
        qorv.write(tmp_path / "plain.qor2", image, levels=levels, tile_size=tile)
        assert (tmp_path / "plain.qor2").read_bytes() == qorv.encode(image, tile_size=tile)
        assert len(qorv.info(tmp_path / "plain.qor2").levels) == 1
        with qorv.open(tmp_path / "plain.qor2") as opened:
            assert opened.levels == (opened,)


@pytest.mark.parametrize(
    ("levels", "error"),
    [("some", ValueError), (True, TypeError), (1.5, TypeError), (-1, ValueError), (10, ValueError)],
)
def test_levels_option_is_checked_before_writing(tmp_path, levels, error):
    # A 300 x 200 image reaches one pixel after 9 halvings.
    with pytest.raises(error, match="levels"):
        qorv.write(tmp_path / "x.qor2", np.zeros((300, 200), np.uint8), levels=levels)
    assert not (tmp_path / "x.qor2").exists()
    qorv.write(tmp_path / "x.qor2", np.zeros((300, 200), np.uint8), levels=9)
    last = qorv.info(tmp_path / "x.qor2").levels[-1]
    assert (last.width, last.height) == (1, 1)


def test_level_numbers_are_checked(tmp_path):
    path = tmp_path / "two.qor2"
    qorv.write(path, np.zeros((64, 64), np.uint8), levels=2, tile_size=16)
    for level, error in ((3, ValueError), (-1, ValueError), (1.0, TypeError)):
        with pytest.raises(error, match="level"):
            qorv.read(path, level=level)
    with pytest.raises(ValueError, match="outside"):
        qorv.read(path, level=2, roi=(0, 0, 17, 1))


@pytest.fixture(scope="module")
def layered():
    image = random_image((96, 80, 3), np.uint8, 5)
    main = qorv.encode(image, tile_size=16)
    containers = [qorv.encode(level, tile_size=16) for level in pyramid(image, 2)[1:]]
    return image, _levels.with_levels(main, containers)


def rewritten(data, change):
    records = _records.load(data)
    return _records.attach(data, dataclasses.replace(records, levels=change(records.levels)))


def flag_level(data, number):
    records = _records.load(data)
    offset = records.levels[number - 1][0]
    out = bytearray(data)
    out[offset + 5] |= _records.FLAG_RECORDS
    return bytes(out)


DAMAGE = {
    "level before the index": (lambda d: rewritten(d, lambda p: ((40, p[0][1]), p[1])), [1]),
    "level past the file": (lambda d: rewritten(d, lambda p: (p[0], (p[1][0], 1 << 40))), [2]),
    "level into the records": (lambda d: rewritten(d, lambda p: (p[0], (p[1][0], p[1][1] + 8))), [2]),
    "levels overlap": (lambda d: rewritten(d, lambda p: ((p[0][0], p[0][1] + 30), p[1])), [1, 2]),
    "levels swapped": (lambda d: rewritten(d, lambda p: (p[1], p[0])), [1, 2]),
    "level shorter than a header": (lambda d: rewritten(d, lambda p: ((p[0][0], 10), p[1])), [1]),
    "level cut inside its payloads": (lambda d: rewritten(d, lambda p: ((p[0][0], p[0][1] - 1), p[1])), [1]),
    "level claims records": (lambda d: flag_level(d, 2), [2]),
}


@pytest.mark.parametrize(("damage", "bad"), DAMAGE.values(), ids=DAMAGE.keys())
def test_a_bad_level_is_refused_when_read_and_the_rest_still_reads(layered, damage, bad):
    image, data = layered
    data = damage(data)
    expected = pyramid(image, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.array_equal(qorv.read(data), image)
        assert len(qorv.info(data).levels) == 3
        with qorv.open(data) as opened:
            levels = opened.levels
            assert np.array_equal(levels[0][:], image)
            for number in (1, 2):
                if number in bad:
                    for read in (lambda: levels[number][:], lambda: qorv.read(data, level=number)):
                        with pytest.raises(qorv.DamagedDataError, match=f"overview level {number} is damaged"):
                            read()
                else:
                    assert np.array_equal(levels[number][:], expected[number])


def test_a_level_of_another_image_is_refused(layered):
    image, _ = layered
    main = qorv.encode(image, tile_size=16)
    for other in (np.zeros((48, 40), np.uint8), np.zeros((48, 40, 3), np.uint16), np.zeros((40, 48, 3), np.uint8)):
        data = _levels.with_levels(main, [qorv.encode(other, tile_size=16)])
        assert np.array_equal(qorv.read(data), image)
        with pytest.raises(qorv.DamagedDataError, match="overview level 1 is damaged: its container holds"):
            qorv.read(data, level=1)


def test_records_rewrites_keep_the_levels(layered, tmp_path):
    image, data = layered
    carried = _records.Records(axes="YXS", text=(("k", "v"),))
    from qorv import _metadata

    updated = _metadata.with_records(data, carried)
    assert _records.load(updated).axes == "YXS"
    assert np.array_equal(qorv.read(updated, level=2), pyramid(image, 2)[2])
    # Writing the levels again replaces the old ones.
    again = _levels.with_levels(updated, [qorv.encode(halve(image), tile_size=16)])
    assert len(qorv.info(again).levels) == 2 and len(again) < len(updated)
    assert np.array_equal(qorv.read(again, level=1), halve(image))


def test_closing_the_image_closes_its_levels(tmp_path):
    path = tmp_path / "closed.qor2"
    qorv.write(path, np.zeros((64, 64), np.uint8), levels=1, tile_size=16)
    opened = qorv.open(path)
    level = opened.levels[1]
    opened.close()
    assert level.closed
    with pytest.raises(ValueError, match="closed"):
        level[:]


# ---- levels built while streaming ----


STREAMS = {
    "odd sizes, ragged strips": ((257, 130), np.uint8, {"tile_size": 16}, "auto", [7, 1, 3, 50, 1000]),
    "row by row, odd tile size": ((101, 77, 3), np.int16, {"tile_size": 17}, 3, [1] * 101),
    "one strip, 10-bit": ((90, 64, 2), np.uint16, {"tile_size": 32, "bit_depth": 10}, 2, [90]),
}


@pytest.mark.parametrize(("shape", "dtype", "options", "levels", "strips"), STREAMS.values(), ids=STREAMS.keys())
def test_writer_levels_equal_the_single_call(tmp_path, shape, dtype, options, levels, strips):
    image = random_image(shape, dtype, 6, high=1023 if options.get("bit_depth") == 10 else None)
    qorv.write(tmp_path / "one.qor2", image, levels=levels, **options)
    with qorv.Writer(tmp_path / "streamed.qor2", shape, dtype, levels=levels, **options) as writer:
        top = 0
        for rows in strips:
            writer.write(image[top : top + rows])
            top += rows
    assert (tmp_path / "streamed.qor2").read_bytes() == (tmp_path / "one.qor2").read_bytes()
    assert sorted(os.listdir(tmp_path)) == ["one.qor2", "streamed.qor2"]


def test_writer_with_levels_refuses_bad_levels_and_leaves_nothing(tmp_path):
    with pytest.raises(ValueError, match="levels"):
        qorv.Writer(tmp_path / "x.qor2", (64, 64), np.uint8, levels=40)
    writer = qorv.Writer(tmp_path / "x.qor2", (64, 64), np.uint8, levels=2, tile_size=16)
    writer.write(np.zeros((10, 64), np.uint8))
    with pytest.raises(ValueError, match="incomplete"):
        writer.close()
    assert os.listdir(tmp_path) == []



# ---- Dask ----


@pytest.mark.parametrize(
    ("shape", "dtype", "options", "strip_height"),
    [((300, 130, 3), np.uint8, {"tile_size": 32}, 64), ((77, 50), np.int16, {"tile_size": 17}, 17)],
    ids=["even strips halved in tasks", "odd strips halved here"],
)
def test_dask_imwrite_levels_equal_the_single_call_and_read_back(tmp_path, shape, dtype, options, strip_height):
    da = pytest.importorskip("dask.array")
    qorv_dask = pytest.importorskip("qorv.dask")
    image = random_image(shape, dtype, 7)
    qorv.write(tmp_path / "one.qor2", image, levels="auto", **options)
    lazy = da.from_array(image, chunks=(23, 40) + shape[2:])
    qorv_dask.imwrite(lazy, tmp_path / "dask.qor2", levels="auto", strip_height=strip_height, **options)
    assert (tmp_path / "dask.qor2").read_bytes() == (tmp_path / "one.qor2").read_bytes()
    expected = pyramid(image, len(qorv.info(tmp_path / "one.qor2").levels) - 1)
    multiscale = qorv_dask.imread_levels(tmp_path / "dask.qor2")
    assert [array.shape for array in multiscale] == [level.shape for level in expected]
    for number, want in enumerate(expected):
        assert np.array_equal(qorv_dask.imread(tmp_path / "dask.qor2", level=number).compute(), want)
        assert np.array_equal(multiscale[number].compute(), want)
    with pytest.raises(ValueError, match="level 9 does not exist"):
        qorv_dask.imread(tmp_path / "dask.qor2", level=9)


def test_dask_stack_writes_levels_per_plane(tmp_path):
    da = pytest.importorskip("dask.array")
    qorv_dask = pytest.importorskip("qorv.dask")
    stack = random_image((2, 40, 60), np.uint16, 8)
    qorv_dask.imwrite(da.from_array(stack), tmp_path / "plane.qor2", stack=True, levels=2, tile_size=16)
    for number in range(2):
        assert np.array_equal(qorv.read(tmp_path / f"plane_{number}.qor2", level=2), pyramid(stack[number], 2)[2])
    both = qorv_dask.imread(tmp_path / "plane_*.qor2", level=1)
    assert np.array_equal(both.compute(), np.stack([halve(plane) for plane in stack]))


# ---- command line ----


def cli(*args):
    from qorv import cli as command_line

    return command_line.main([str(arg) for arg in args])


def test_cli_encodes_lists_and_decodes_levels(tmp_path, capsys):
    image = random_image((150, 90, 3), np.uint8, 9)
    np.save(tmp_path / "in.npy", image)
    assert cli("encode", tmp_path / "in.npy", tmp_path / "out.qor2", "--levels", "auto", "--tile-size", "32", "-q") == 0
    qorv.write(tmp_path / "api.qor2", image, levels="auto", tile_size=32)
    assert (tmp_path / "out.qor2").read_bytes() == (tmp_path / "api.qor2").read_bytes()
    capsys.readouterr()
    assert cli("info", tmp_path / "out.qor2") == 0
    assert "levels    3 below the full image: 45 x 75, 23 x 38, 12 x 19" in capsys.readouterr().out
    assert cli("info", tmp_path / "out.qor2", "--json") == 0
    listed = json.loads(capsys.readouterr().out)["levels"]
    assert [(level["width"], level["height"]) for level in listed] == [(90, 150), (45, 75), (23, 38), (12, 19)]
    assert cli("decode", tmp_path / "out.qor2", tmp_path / "level.npy", "--level", "2", "--roi", "3,4,10,20", "-q") == 0
    np.testing.assert_array_equal(np.load(tmp_path / "level.npy"), pyramid(image, 2)[2][4:24, 3:13])
    assert cli("decode", tmp_path / "out.qor2", tmp_path / "none.npy", "--level", "4") == 2
    assert "level 4 does not exist" in capsys.readouterr().err
    assert not (tmp_path / "none.npy").exists()


def test_cli_levels_add_keeps_the_image_metadata_and_records(tmp_path, capsys):
    image = random_image((120, 70), np.int16, 10)
    carried = _records.Records(axes="YX", unknown=((0x0123, b"later"),))
    from qorv import _metadata

    plain = _metadata.with_records(qorv.encode(image, tile_size=16, metadata=b"\0user"), carried)
    path = tmp_path / "scan.qor2"
    path.write_bytes(plain)
    assert cli("levels", "add", path, "--levels", "2", "--preset", "Fast", "-q") == 0
    data = path.read_bytes()
    assert data[6 : qorv.info(plain).levels[0].size] == plain[6 : qorv.info(plain).levels[0].size]
    assert qorv.info(data).metadata == b"\0user"
    assert dataclasses.replace(_records.load(data), levels=()) == _records.load(plain)
    expected = pyramid(image, 2)
    for number in range(3):
        np.testing.assert_array_equal(qorv.read(path, level=number), expected[number])
    # Again, with levels down to one tile: the old levels are replaced; with none, the
    # file is the one it was.
    assert cli("levels", "add", path, "-q") == 0
    assert len(qorv.info(path).levels) == 4 and len(path.read_bytes()) < len(data) + 2000
    assert cli("levels", "add", path, "--levels", "0", "-q") == 0
    assert path.read_bytes() == plain


def test_cli_levels_add_refuses_what_it_would_lose_and_leaves_the_file(tmp_path, capsys):
    path = tmp_path / "gone.qor2"
    data = qorv.encode(np.zeros((64, 64), np.int8), tile_size=16)
    path.write_bytes(data[:-3])  # the records' trailer cut
    assert cli("levels", "add", path) == 2
    assert "records are gone" in capsys.readouterr().err
    assert path.read_bytes() == data[:-3]
    assert sorted(os.listdir(tmp_path)) == ["gone.qor2"]
    with pytest.raises(SystemExit, match="2"):
        cli("encode", tmp_path / "gone.qor2", tmp_path / "x.qor2", "--levels", "many")
    assert "expected auto or a number of levels, got 'many'" in capsys.readouterr().err


# ---- Pillow ----


def damaged_full_image(image, **options):
    """A file with levels whose full image has one damaged tile: what reads only the
    levels still works."""
    data = bytearray(_levels.encode_with_levels(image, "auto", options))
    first = qorv.info(bytes(data)).tiles[0]
    data[first.offset + first.stored_size // 2] ^= 0xFF
    with pytest.raises(qorv.DamagedDataError):
        qorv.decode(bytes(data))
    return bytes(data)


@pytest.mark.parametrize("mode", ["L", "RGB"])
def test_pillow_reduce_by_two_reads_the_level_and_equals_pillows_own(tmp_path, mode):
    Image = pytest.importorskip("PIL.Image")
    image = random_image((257, 131, 3) if mode == "RGB" else (257, 131), np.uint8, 11)
    path = tmp_path / "reduce.qor2"
    path.write_bytes(damaged_full_image(image, tile_size=32))
    with Image.open(path) as opened:
        reduced = opened.reduce(2)
    assert reduced.mode == mode and reduced.size == (66, 129)
    np.testing.assert_array_equal(np.asarray(reduced), np.asarray(Image.fromarray(image).reduce(2)))
    with Image.open(path) as opened:
        four = np.asarray(opened.reduce(4)).astype(int)
    pillows = np.asarray(Image.fromarray(image).reduce(4)).astype(int)
    # Halving twice rounds twice: within 1 of Pillow's one mean, except at the odd right
    # edge, where Pillow averages a box of three columns evenly.
    assert np.abs(four - pillows)[:, :-1].max() <= 1


def test_pillow_reduce_falls_back_where_a_level_does_not_serve(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    image = random_image((64, 48, 2), np.uint8, 12)
    qorv.write(tmp_path / "la.qor2", image, levels=1, tile_size=16)
    qorv.write(tmp_path / "gray.qor2", image[:, :, 0], levels=1, tile_size=16)
    pillows = Image.fromarray(image, "LA")
    cases = [("la.qor2", 2, pillows.reduce(2)), ("gray.qor2", 4, Image.fromarray(image[:, :, 0]).reduce(4)),
             ("gray.qor2", 3, Image.fromarray(image[:, :, 0]).reduce(3))]
    for name, factor, expected in cases:
        with Image.open(tmp_path / name) as opened:
            np.testing.assert_array_equal(np.asarray(opened.reduce(factor)), np.asarray(expected))
    with Image.open(tmp_path / "gray.qor2") as opened:
        box = opened.reduce(2, box=(0, 0, 32, 32))
    expected = Image.fromarray(image[:, :, 0]).reduce(2, (0, 0, 32, 32))
    np.testing.assert_array_equal(np.asarray(box), np.asarray(expected))


def test_pillow_reduce_of_sixteen_bit_grey_reads_the_level(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    image = random_image((70, 33), np.uint16, 13)
    qorv.write(tmp_path / "grey16.qor2", image, levels="auto", tile_size=16)
    with Image.open(tmp_path / "grey16.qor2") as opened:
        reduced = opened.reduce(4)
    assert reduced.mode == "I;16"
    np.testing.assert_array_equal(np.asarray(reduced), halve(halve(image)))


def test_pillow_thumbnail_and_draft_decode_the_nearest_level(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    photo = skimage_photo()
    path = tmp_path / "photo.qor2"
    path.write_bytes(damaged_full_image(photo, tile_size=64))
    levels = pyramid(photo, 3)
    with Image.open(path) as opened:
        # The smallest level at least 100 x 60 is level 2 (128 x 128).
        assert opened.draft(None, (100, 60)) == ("RGB", (0, 0, 128.0, 128.0))
        assert opened.size == (128, 128)
        np.testing.assert_array_equal(np.asarray(opened), levels[2])
    with Image.open(path) as opened:
        opened.thumbnail((50, 50))
        assert opened.size == (50, 50)
        thumbnail = np.asarray(opened).astype(int)
    own = Image.fromarray(photo)
    own.thumbnail((50, 50))
    assert np.abs(thumbnail - np.asarray(own)).mean() < 2
    with Image.open(path) as opened:
        assert opened.draft(None, (600, 600)) is None and opened.size == (512, 512)


def skimage_photo():
    data = pytest.importorskip("skimage.data")
    return np.ascontiguousarray(data.astronaut())


def test_many_files_task_writes_levels(tmp_path):
    qorv_dask = pytest.importorskip("qorv.dask")
    image = random_image((90, 70, 3), np.uint8, 14)
    np.save(tmp_path / "in.npy", image)
    size, error = qorv_dask._encode_file(str(tmp_path / "in.npy"), str(tmp_path / "out.qor2"),
                                         {"levels": 2, "tile_size": 16, "threads": 1})
    assert error is None and size == (tmp_path / "out.qor2").stat().st_size
    qorv.write(tmp_path / "api.qor2", image, levels=2, tile_size=16)
    assert (tmp_path / "out.qor2").read_bytes() == (tmp_path / "api.qor2").read_bytes()
    with pytest.raises(ValueError, match="levels"):
        qorv_dask.encode_files([tmp_path / "in.npy"], tmp_path / "dir", levels="most")


def test_levels_read_through_a_file_object(layered):
    import io

    image, data = layered
    file = io.BytesIO(b"lead" + data)
    file.seek(4)
    with qorv.open(file) as opened:
        np.testing.assert_array_equal(opened.levels[2][:], pyramid(image, 2)[2])
        np.testing.assert_array_equal(opened.levels[1].read((0, 0, 8, 8)), halve(image)[:8, :8])
    assert file.tell() == 4
    np.testing.assert_array_equal(qorv.read(file, level=1), halve(image))


def test_dask_imwrite_levels_on_a_cluster(tmp_path):
    da = pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    qorv_dask = pytest.importorskip("qorv.dask")
    image = random_image((200, 90, 3), np.uint8, 15)
    qorv.write(tmp_path / "one.qor2", image, levels="auto", tile_size=16)
    with distributed.Client(processes=False, n_workers=1, threads_per_worker=2, dashboard_address=":0"):
        qorv_dask.imwrite(da.from_array(image, chunks=(50, 90, 3)), tmp_path / "cluster.qor2", levels="auto",
                          tile_size=16, strip_height=32)
    assert (tmp_path / "cluster.qor2").read_bytes() == (tmp_path / "one.qor2").read_bytes()


def test_levels_add_codes_the_levels_of_a_lossy_file_lossy(tmp_path):
    image = random_image((100, 60, 3), np.uint8, 16)
    path = tmp_path / "lossy.qor2"
    qorv.write(path, image, lossless=False, quality=7, tile_size=32)
    assert _levels.add_to_file(path, 1, quality=7)[0] == 1
    with qorv.open(path) as opened:
        level = opened.levels[1]
        assert not level.info.lossless and level.info.tile_size == 32
        assert qorv.compare(level[:], halve(image)).psnr > 20
