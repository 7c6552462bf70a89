// Conventions shared by every function of the qorv_v2_cpp module: buffer checks,
// copy-in, releasing the interpreter lock around exactly the native call, and
// turning a failed Status into ValueError.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../v2/codec.hpp"

namespace qorv::bindings {

namespace py = pybind11;

// The names the encode functions take for a search preset and a codec.
inline v2::SearchPreset preset_from_name(const std::string& name) {
    if (name == "Fast") return v2::SearchPreset::Fast;
    if (name == "Balanced") return v2::SearchPreset::Balanced;
    if (name == "Extreme") return v2::SearchPreset::Extreme;
    throw py::value_error("unknown preset");
}

inline v2::CodecMode codec_from_name(const std::string& name) {
    if (name == "auto") return v2::CodecMode::Auto;
    if (name == "raw") return v2::CodecMode::Raw;
    if (name == "predictive") return v2::CodecMode::Predictive;
    if (name == "palette") return v2::CodecMode::Palette;
    if (name == "wavelet") return v2::CodecMode::Wavelet;
    throw py::value_error("unknown codec");
}

// Read-only request with strides and format; released when the info goes away.
inline py::buffer_info request_buffer(const py::buffer& buffer) {
    return buffer.request(false);
}

// C order: every axis longer than 1 has the stride of the axes after it.
inline bool is_c_contiguous(const py::buffer_info& view) {
    py::ssize_t expected = view.itemsize;
    for (py::ssize_t axis = view.ndim - 1; axis >= 0; --axis) {
        const py::ssize_t extent = view.shape[static_cast<size_t>(axis)];
        if (extent > 1 && view.strides[static_cast<size_t>(axis)] != expected) return false;
        expected *= extent;
    }
    return true;
}

// Exactly one dimension of 1-byte items with stride 1.
inline bool is_contiguous_bytes(const py::buffer_info& view) {
    return view.ndim == 1 && view.itemsize == 1 && view.strides[0] == 1;
}

// Total bytes covered by a buffer: item count times item size.
inline size_t buffer_bytes(const py::buffer_info& view) {
    return static_cast<size_t>(view.size) * static_cast<size_t>(view.itemsize);
}

// Bytes of a tightly packed width × height × channels image, or nothing when the
// size does not fit in 64 bits (no buffer can then match it).
inline std::optional<uint64_t> image_bytes(uint32_t width, uint32_t height, uint8_t channels,
                                           uint8_t bytes_per_sample) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(width) * height, uint64_t{channels} * bytes_per_sample, &bytes)) {
        return std::nullopt;
    }
    return bytes;
}

inline const uint8_t* buffer_data(const py::buffer_info& view) {
    return static_cast<const uint8_t*>(view.ptr);
}

inline std::vector<uint8_t> copy_in(const py::buffer_info& view) {
    const uint8_t* start = buffer_data(view);
    return std::vector<uint8_t>(start, start + buffer_bytes(view));
}

inline std::string copy_in(const py::bytes& bytes) {
    return std::string(bytes);
}

// The pixels of an encode, checked against the image's properties (ValueError
// otherwise): contiguous, exactly width × height × channels samples of one byte (8-bit)
// or two. The request holds the buffer (it cannot be resized or freed) until the info
// goes away.
inline py::buffer_info request_pixels(const py::buffer& pixels, uint32_t width, uint32_t height, uint8_t channels,
                                      uint8_t bit_depth) {
    py::buffer_info view = request_buffer(pixels);
    if (view.ndim == 0 || !is_c_contiguous(view)) throw py::value_error("pixels must be a contiguous buffer");
    const uint8_t bps = bit_depth == 8 ? 1 : 2;
    // A product that does not fit in 64 bits can match no buffer.
    const std::optional<uint64_t> expected = image_bytes(width, height, channels, bps);
    if (!expected || static_cast<uint64_t>(buffer_bytes(view)) != *expected)
        throw py::value_error("pixel buffer length does not match image properties");
    return view;
}

// request_pixels, copied in.
inline std::vector<uint8_t> copy_in_pixels(const py::buffer& pixels, uint32_t width, uint32_t height, uint8_t channels,
                                           uint8_t bit_depth) {
    return copy_in(request_pixels(pixels, width, height, channels, bit_depth));
}

// The encode options both modules' encode entries take alike, as the caller gave them.
inline v2::EncodeOptions common_encode_options(uint8_t bit_depth, uint8_t quality, bool lossless, uint16_t tile_size,
                                               uint32_t threads, const py::bytes& metadata) {
    v2::EncodeOptions options;
    options.bit_depth = bit_depth;
    options.quality = quality;
    options.lossless = lossless;
    options.tile_size = tile_size;
    options.threads = threads;
    options.metadata = copy_in(metadata);
    return options;
}

// Refuses, with ValueError, a buffer that is not C-contiguous or holds fewer than
// `needed` bytes, before a native function reads `needed` bytes from its start.
inline void require_c_contiguous_bytes(const py::buffer_info& view, uint64_t needed, const char* what) {
    if (!is_c_contiguous(view)) throw py::value_error(std::string(what) + " must be a C-contiguous buffer");
    if (buffer_bytes(view) < needed) throw py::value_error(std::string(what) + " buffer is too short");
}

// Requests a contiguous byte buffer (a container) and copies it, or raises ValueError.
inline std::vector<uint8_t> copy_container_bytes(const py::buffer& data) {
    const py::buffer_info view = request_buffer(data);
    if (!is_contiguous_bytes(view)) throw py::value_error("QOR2 data must be a contiguous byte buffer");
    return copy_in(view);
}

// Runs the native call with the interpreter lock released; the lock is taken back
// before anything else happens, whether the call returns or throws.
template <class Call>
decltype(auto) without_gil(Call&& call) {
    py::gil_scoped_release release;
    return std::forward<Call>(call)();
}

inline void raise_on_failure(const v2::Status& status) {
    if (!status) throw py::value_error(status.message);
}

inline py::bytes to_bytes(const std::vector<uint8_t>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

inline py::bytes to_bytes(const std::string& data) {
    return py::bytes(data.data(), data.size());
}

}  // namespace qorv::bindings
