"""qorv_v2_cpp.runtime_info: what the native module reports about itself."""

import re

import pytest

import qorv_v2_cpp as q


def test_runtime_info_keys_types_and_values():
    info = q.runtime_info()
    assert list(info) == [
        "architecture",
        "simd",
        "hardware_threads",
        "codec_version",
        "native_orchestration",
        "execution_policies",
        "zstandard_version",
    ]
    assert info["architecture"] == "x86_64"
    assert info["simd"] in ("avx2", "scalar")
    assert type(info["hardware_threads"]) is int and info["hardware_threads"] >= 1
    assert info["codec_version"] == "2.2"
    assert info["native_orchestration"] is True
    assert info["execution_policies"] == ("synchronous", "threaded")
    assert type(info["execution_policies"]) is tuple
    assert re.fullmatch(r"\d+\.\d+\.\d+", info["zstandard_version"])


def test_runtime_info_returns_a_new_dict_each_call():
    first = q.runtime_info()
    first["simd"] = "changed"
    second = q.runtime_info()
    assert first is not second and second["simd"] != "changed"
    with pytest.raises(TypeError):
        q.runtime_info(1)
