"""The peer benchmark still runs end to end: a tiny corpus, one run per figure."""

import os
import pathlib
import sys

import pytest

pytest.importorskip("imagecodecs")
pytest.importorskip("matplotlib")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import peers  # noqa: E402


def test_smoke_run_writes_report_and_plot(tmp_path):
    table = peers.main(["--smoke", "--quiet", "--out-dir", str(tmp_path)])
    report = (tmp_path / "benchmarks.md").read_text()
    assert (tmp_path / "benchmarks.png").stat().st_size > 0
    for class_name, rows in table.items():
        assert f"## {class_name}" in report
        names = {row.setting.name for row in rows}
        assert "qorv Fast lossless, 1 thread" in names and "PNG level 1" in names
        for row in rows:
            assert row.bpp > 0 and row.encode_mbs > 0 and row.decode_mbs > 0
    # The thread-scaling target stands beside the machine's own two-process scaling.
    targets = report.split("## Targets", 1)[1].split("\n## ", 1)[0]
    assert "Fast lossless decode, 16 full tiles: auto threads" in targets
    assert "two one-thread processes at once" in targets
    # Every qorv run carries its bound figures.
    qorv_rows = [r for rows in table.values() for r in rows if r.setting.family.startswith("qorv")]
    assert qorv_rows and all(r.zstd_decode_s > 0 and r.copy_s > 0 for r in qorv_rows)
    # The zarr arrays, when numcodecs and zarr are installed: every codec on every class.
    zarr_section = report.split("## zarr arrays", 1)[1]
    if peers.zarr_settings():
        for class_name in table:
            for codec in ("qorv Fast (zarr 3 codec)", "zarr default: Blosc Zstandard", "imagecodecs PNG (numcodecs)"):
                assert f"| {class_name} | {codec} |" in zarr_section
    else:
        assert "no zarr figures" in zarr_section
    # The lossy curves, the bits at equal PSNR and the stage breakdown are reported.
    assert (tmp_path / "benchmarks_lossy.png").stat().st_size > 0
    for heading in ("## Lossy (photo8)", "Bits at equal PSNR", "## Where a one-thread decode spends its time",
                    "| qorv Balanced | quality 9 |", "| JPEG XL effort 3 |", "| qorv Fast lossless |"):
        assert heading in report
    # The Dense section: its targets, Dense rows on every class and every max error, its plot.
    dense_section = report.split("## Dense beside the codecs of its class", 1)[1]
    assert (tmp_path / "benchmarks_dense.png").stat().st_size > 0
    assert "### Dense targets" in dense_section and "automatic threads, decode: Dense" in dense_section
    for data in ("16-bit scans", "12-bit counts", "4-ch 12-bit stack", "8-bit photos", "12-bit counts, max error 4"):
        assert f"| {data} | qorv Dense" in dense_section


def test_dense_section_replaces_the_one_the_report_holds(tmp_path):
    path = tmp_path / "benchmarks.md"
    path.write_text("# Report\n\n## photo8\n\nrows\n")
    peers.replace_dense_section(path, [peers.DENSE_BEGIN, "first run", peers.DENSE_END])
    peers.replace_dense_section(path, [peers.DENSE_BEGIN, "second run", peers.DENSE_END])
    text = path.read_text()
    assert text.startswith("# Report\n\n## photo8\n\nrows\n")
    assert "second run" in text and "first run" not in text and text.count(peers.DENSE_BEGIN) == 1


def test_dense_benchmark_runs_every_class_and_bound():
    import dense

    figures = dense.main(["--smoke"])
    for data in ("16-bit scans", "12-bit counts", "4-ch 12-bit stack", "8-bit photos"):
        for codec in ("qorv Dense", "JPEG-LS"):
            assert figures[data, codec][0] > 0
    assert all((k, "qorv Dense max_error") in figures for k in (1, 2, 4))


def test_two_builds_compared_row_by_row(capsys):
    """The same build on both sides: every qorv row of the tiny corpus, equal bits per pixel."""
    import compare_builds

    path = os.environ.get("PYTHONPATH", "")
    lines = compare_builds.main([path, path, "--rounds", "1", "--smoke"])
    rows = [line.strip("| ").split(" | ") for line in lines[2:]]  # class, setting, bits before, after, ...
    assert len(rows) == len(peers.corpus(True)) * len(compare_builds.SETTINGS)
    assert all(float(row[2]) > 0 and row[2] == row[3] for row in rows)
