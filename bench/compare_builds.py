"""Two builds of qorv side by side, on the corpus and with the measurement of bench/peers.py.

For a change that must not cost speed (a refactoring, a new compiler flag): each build runs
peers.py's qorv settings at one thread -- Fast and Balanced lossless, Balanced lossy quality
5 (Extreme is left out: its encode takes minutes) -- over peers.py's classes, in a process
of its own whose module path holds that build, the two builds taking turns for --rounds
rounds on the same machine. Per class and setting it prints the bits per pixel of each
build (equal unless the change meant to alter the bytes) and the after/before ratio of
encode and decode MB/s, the best of the rounds for each build.

    python bench/compare_builds.py BEFORE AFTER [--rounds 2] [--smoke]

BEFORE and AFTER are module paths (os.pathsep-separated) that find the native modules
and the package of each build, e.g. /src/old/build/python:/src/old/python.
"""

import argparse
import json
import os
import subprocess
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))
SETTINGS = (("Fast", True, 10), ("Balanced", True, 10), ("Balanced", False, 5))
SKIPPED_CLASSES = ("photo8 large (16 tiles)",)  # one image of many tiles; photo8 has its kind


def child(smoke):
    """Measures the build on this process's module path; prints one JSON object."""
    sys.path.insert(0, BENCH)
    import peers

    peers.ZSTD = peers.Zstd()  # the bounds peers.measure takes beside each qorv figure
    runs, budget = (1, 0.0) if smoke else (peers.MIN_RUNS, peers.RUN_BUDGET)
    results = {}
    for name, images in peers.corpus(smoke).items():
        if name in SKIPPED_CLASSES:
            continue
        for preset, lossless, quality in SETTINGS:
            setting = peers.qorv_setting(preset, lossless, quality, 1)
            size = encode_s = decode_s = pixels = raw = 0
            for image in images:
                result = peers.measure(setting, image, runs, budget)
                size += result.size
                encode_s += result.encode_s
                decode_s += result.decode_s
                pixels += image.pixels.shape[0] * image.pixels.shape[1]
                raw += image.pixels.nbytes
            results[f"{name} | {setting.name}"] = {"bpp": 8 * size / pixels, "encode": raw / encode_s / 1e6,
                                                   "decode": raw / decode_s / 1e6}
    print(json.dumps(results))


def run_build(path, smoke):
    env = dict(os.environ, PYTHONPATH=path)
    command = [sys.executable, os.path.abspath(__file__), "--child", *(["--smoke"] if smoke else [])]
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--smoke", action="store_true", help="peers.py's tiny corpus, one run per figure")
    args = parser.parse_args(argv)
    best = {"before": {}, "after": {}}
    for _ in range(args.rounds):
        for build in ("before", "after"):
            for key, row in run_build(getattr(args, build), args.smoke).items():
                kept = best[build].setdefault(key, dict(row))
                kept["encode"] = max(kept["encode"], row["encode"])
                kept["decode"] = max(kept["decode"], row["decode"])
    lines = ["| class, setting | bits/pixel before | after | encode MB/s before | after | ratio | "
             "decode MB/s before | after | ratio |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for key, old in best["before"].items():
        new = best["after"][key]
        lines.append(f"| {key} | {old['bpp']:.3f} | {new['bpp']:.3f} | {old['encode']:.1f} | {new['encode']:.1f} | "
                     f"{new['encode'] / old['encode']:.2f} | {old['decode']:.1f} | {new['decode']:.1f} | "
                     f"{new['decode'] / old['decode']:.2f} |")
    print("\n".join(lines))
    return lines


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child("--smoke" in sys.argv[2:])
    else:
        main()
