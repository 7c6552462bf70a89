// The lossy stream's Python entry points. They call the interpreter's `lzma` module, so
// this is the one part of the core built on pybind11.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace qorv::v1 {

namespace py = pybind11;

// `a` itself when its memory is C-contiguous and aligned, so that it can be addressed
// as a plain T array; otherwise such a copy of it. Used by every v1 entry point.
template <class T>
py::array_t<T> plain_array(const py::array_t<T>& a) {
    constexpr int kPlain = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if ((a.flags() & kPlain) == kPlain) return a;
    return py::array_t<T>(a.attr("copy")());
}

// `input` float32 (C, H, W); the first `chans` planes are encoded at H x W.
py::bytes c_encode_lossy(const py::array_t<float>& input, int chans, int quality, const std::string& preset,
                         const py::dict& meta);

// A new uint8 (h, w, chans) array rebuilt on the 16 x 16 block grid covering h x w.
py::array_t<uint8_t> c_decode_lossy(const py::bytes& data_bytes, int w, int h, int chans, const py::dict& meta);

// (w, h, byte 12, m_len) of a 17-byte header.
py::tuple parse_header(const py::array_t<uint8_t>& d);

}  // namespace qorv::v1
