"""The native modules hold exactly their attributes, in registration order, and no
docstrings of their own: a function's or method's ``__doc__`` is only the signature
line the binding library writes."""

import importlib
import re

import pytest

V1_FUNCTIONS = [
    "ycocg_forward", "ycocg_inverse", "haar_level", "ihaar_level", "calculate_checksum", "block_xor",
    "calculate_frame_diff", "select_best_filters", "parse_header", "c_encode_lossy", "c_decode_lossy",
    "c_save_file", "c_load_file", "paeth_filter", "tile_copy", "untile_copy",
]
V2_FUNCTIONS = [
    "runtime_info", "classify", "encode_predictive", "decode_predictive", "encode_palette", "decode_palette",
    "wavelet_forward", "wavelet_inverse", "crc32", "write_container", "inspect_container", "encode_image",
    "decode_image", "compare_images", "rewrite_metadata",
]


@pytest.mark.parametrize(
    "owner, docstring, attributes",
    [
        ("qorv_v2_cpp", "Portable native kernels for the QORV v2 codec", ["OperationToken", *V2_FUNCTIONS]),
        ("qorv_v2_cpp.OperationToken", None, ["cancel", "reset", "cancelled", "completed", "total", "stage"]),
        ("qorv_cpp", None, V1_FUNCTIONS),
    ],
    ids=["qorv_v2_cpp", "OperationToken", "qorv_cpp"],
)
def test_attributes_in_registration_order_without_docstrings(owner, docstring, attributes):
    module_name, _, class_name = owner.partition(".")
    target = importlib.import_module(module_name)
    if class_name:
        target = getattr(target, class_name)
    assert target.__doc__ == docstring
    # Left out: the interpreter's own dunder names and pybind11's private hook on classes.
    assert [name for name in vars(target) if not re.fullmatch(r"__\w+__|_pybind11_\w+", name)] == attributes
    for name in attributes:
        member = vars(target)[name]
        if isinstance(member, property):
            assert not member.__doc__, f"{owner}.{name}"
        elif not isinstance(member, type):
            assert re.fullmatch(rf"{name}\(.*\) -> [^\n]+\n", member.__doc__), f"{owner}.{name}: {member.__doc__!r}"
