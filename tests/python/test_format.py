"""qorv._format holds the values of the native format header, name for name
(kHeaderSize in src/v2/format.hpp is HEADER_SIZE in Python)."""

import ast
import re
from pathlib import Path

import pytest

from qorv import _format

HEADER_FILE = Path(__file__).resolve().parents[2] / "src" / "v2" / "format.hpp"

# Every name the two sides share; the tile modes and the magic are compared apart.
SHARED = [
    "FORMAT_VERSION",
    "HEADER_SIZE",
    "HEADER_FLAGS_OFFSET",
    "ENTRY_SIZE",
    "FLAG_LOSSLESS",
    "FLAG_COLOR_DECORRELATED",
    "FLAG_WIDE_INDEX",
    "MIN_CHANNELS",
    "MAX_CHANNELS",
    "MIN_TILE_SIZE",
    "MAX_TILE_SIZE",
    "MAX_SIDE",
    "MAX_WIDE_GRID_CELLS",
    "MAX_METADATA_SIZE",
    "MAX_TILES",
    "MAX_PAYLOAD_SIZE",
    "MAX_OUTPUT_BYTES",
    "MAX_WAVELET_LEVELS",
    "ENTROPY_NONE",
    "ENTROPY_ZSTD",
]

# `[inline|static] constexpr <type> kName[N] = value;` or `... kName{value};`
_CONSTANT = re.compile(
    r"^\s*(?:(?:inline|static)\s+)*constexpr\s+[\w:<>,\s]+?\b(k[A-Z]\w*)\s*(?:\[\s*\w*\s*\])?\s*"
    r"(?:=\s*([^;]+?)|\{([^;]*)\})\s*;",
    re.MULTILINE,
)
_TILE_MODE_ENUM = re.compile(r"enum\s+class\s+TileMode\b[^{]*\{([^}]*)\}", re.DOTALL)
_CAST = re.compile(
    r"\b(?:std::)?u?int\d+_t\s*\{([^{}]*)\}|\b(?:std::)?(?:u?int\d+_t|size_t|unsigned)\s*\(([^()]*)\)"
    r"|\bstatic_cast<[^<>]*>\s*\(([^()]*)\)"
)
_UNSIGNED_MAX = re.compile(r"std::numeric_limits<\s*(?:std::)?uint(\d+)_t\s*>::max\(\)|\bUINT(\d+)_MAX\b")
_SUFFIX = re.compile(r"\b(0[xX][0-9a-fA-F']+|\d[\d']*)(?:[uU](?:ll|LL|l|L)?|(?:ll|LL|l|L)[uU]?)?\b")


def snake(name):
    """kMaxTileSize -> MAX_TILE_SIZE."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name[1:]).upper()


def integer(text):
    """The value of an integer constant expression as the header writes it: literals
    with suffixes and digit separators, casts such as uint64_t{1}, the largest
    unsigned values, and + - * << |."""
    text = _UNSIGNED_MAX.sub(lambda m: str((1 << int(m.group(1) or m.group(2))) - 1), text.strip())
    text = _CAST.sub(lambda m: f"({next(group for group in m.groups() if group is not None)})", text)
    text = _SUFFIX.sub(lambda m: m.group(1).replace("'", ""), text)

    def value(node):
        if isinstance(node, ast.Constant) and type(node.value) is int:
            return node.value
        if isinstance(node, ast.BinOp):
            operations = {ast.Add: int.__add__, ast.Sub: int.__sub__, ast.Mult: int.__mul__,
                          ast.LShift: int.__lshift__, ast.BitOr: int.__or__}
            return operations[type(node.op)](value(node.left), value(node.right))
        raise ValueError(f"not an integer expression: {text!r}")

    return value(ast.parse(text, mode="eval").body)


def magic(text):
    """The bytes of a magic written as "QOR2", {'Q', 'O', 'R', '2'} or {0x51, ...}."""
    text = text.strip().strip("{}").strip()
    if text.startswith('"'):
        return ast.literal_eval(text).encode("ascii")
    return bytes(
        ord(ast.literal_eval(item)) if item.startswith("'") else integer(item)
        for item in (part.strip() for part in text.split(",")) if item
    )


def native_constants(source):
    """Python name -> value for every integer constant and the magic in the header."""
    source = re.sub(r"//[^\n]*|/\*.*?\*/", "", source, flags=re.DOTALL)
    found = {}
    for match in _CONSTANT.finditer(source):
        name, text = snake(match.group(1)), match.group(2) if match.group(2) is not None else match.group(3)
        if name == "MAGIC":
            found[name] = magic(text)
            continue
        try:
            found[name] = integer(text)
        except (ValueError, SyntaxError, KeyError):
            pass  # not an integer (a table, a floating-point tuning number)
    return found


def native_tile_modes(source, constants):
    """Mode names in the order of their numbers, from the TileMode enum or kTileMode* constants."""
    numbered = {name[len("TILE_MODE_"):].lower(): value for name, value in constants.items()
                if name.startswith("TILE_MODE_")}
    enum = _TILE_MODE_ENUM.search(source)
    if enum is not None:
        following = 0
        for item in filter(None, (part.strip() for part in enum.group(1).split(","))):
            label, _, number = item.partition("=")
            following = integer(number) if number.strip() else following
            numbered[label.strip().lower()] = following
            following += 1
    return tuple(sorted(numbered, key=numbered.get))


@pytest.fixture(scope="module")
def header_source():
    if not HEADER_FILE.exists():
        pytest.skip(f"{HEADER_FILE.name} is not in this tree")
    return HEADER_FILE.read_text()


def test_python_constants_equal_their_native_twins(header_source):
    native = native_constants(header_source)
    missing = [name for name in [*SHARED, "MAGIC"] if name not in native]
    assert not missing, f"{HEADER_FILE.name} defines no twin of {missing}"
    twins = {name: value for name, value in native.items() if hasattr(_format, name)}
    assert {name: getattr(_format, name) for name in twins} == twins
    assert native_tile_modes(header_source, native) == _format.TILE_MODES + _format.EXTENDED_TILE_MODES


@pytest.mark.parametrize(
    "line, name, value",
    [
        ("constexpr size_t kHeaderSize = 26;", "HEADER_SIZE", 26),
        ("inline constexpr std::uint64_t kMaxOutputBytes = 1ull << 30;", "MAX_OUTPUT_BYTES", 1 << 30),
        ("constexpr uint64_t kMaxPayloadSize = 4'294'967'295u;", "MAX_PAYLOAD_SIZE", 4294967295),
        ("static constexpr uint32_t kMaxTiles{0x100'0000};", "MAX_TILES", 1 << 24),
        ("constexpr uint64_t kMaxOutputBytes = uint64_t{1} << 30;  // 1 GiB", "MAX_OUTPUT_BYTES", 1 << 30),
        ("constexpr auto kMaxSide = static_cast<uint32_t>(65535);", "MAX_SIDE", 65535),
        ("constexpr uint64_t kMaxPayloadSize = std::numeric_limits<uint32_t>::max();", "MAX_PAYLOAD_SIZE", 2**32 - 1),
        ("constexpr size_t kMaxMetadataSize = 16 * 1024 * 1024;", "MAX_METADATA_SIZE", 16777216),
        ("constexpr uint8_t kMagic[4] = {'Q', 'O', 'R', '2'};", "MAGIC", b"QOR2"),
        ("constexpr std::array<uint8_t, 4> kMagic{0x51, 0x4F, 0x52, 0x32};", "MAGIC", b"QOR2"),
        ("constexpr char kMagic[] = \"QOR2\";", "MAGIC", b"QOR2"),
    ],
)
def test_the_header_reader_takes_each_written_form(line, name, value):
    assert native_constants(line) == {name: value}


@pytest.mark.parametrize(
    "source",
    [
        "enum class TileMode : uint8_t { Raw = 0, Predictive = 1, Palette = 2, Wavelet = 3, Dense = 4 };",
        "enum class TileMode : std::uint8_t {\n    Raw,\n    Predictive,\n    Palette,\n    Wavelet,\n    Dense,\n};",
        "constexpr uint8_t kTileModeWavelet = 3;\nconstexpr uint8_t kTileModeRaw = 0;\n"
        "constexpr uint8_t kTileModeDense = 4;\n"
        "constexpr uint8_t kTileModePalette = 2;\nconstexpr uint8_t kTileModePredictive = 1;",
    ],
    ids=["enum", "enum-implicit", "constants"],
)
def test_tile_modes_from_the_enum_or_constants(source):
    assert native_tile_modes(source, native_constants(source)) == _format.TILE_MODES + _format.EXTENDED_TILE_MODES
