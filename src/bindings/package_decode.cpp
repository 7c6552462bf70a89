// _qorv_decode: the qorv package's private native module. decode_image decodes straight
// into a new, writable numpy array of the image's final shape and dtype, so that
// qorv.decode returns the very buffer the tiles were decoded into; it also reads the
// extended containers (Dense tiles) that encode_dense writes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "decode_call.hpp"

namespace py = pybind11;

namespace qorv::bindings {

namespace {

// Shape (H, W) for one channel and (H, W, C) otherwise; uint8 for 8-bit samples and
// little-endian uint16 for wider ones.
py::dict decode_array(const py::buffer& data, const py::object& roi, uint32_t threads, const py::object& token) {
    return decode_call(data, roi, 2, threads, false, token, [](const v2::DecodePlan& plan) {
        std::vector<py::ssize_t> shape = {plan.height, plan.width};
        if (plan.container.channels != 1) shape.push_back(plan.container.channels);
        const py::dtype dtype = plan.container.bit_depth == 8 ? py::dtype("u1") : py::dtype("<u2");
        py::array pixels(dtype, shape);
        return std::make_pair(py::object(pixels), static_cast<uint8_t*>(pixels.mutable_data()));
    }, true);
}

// The Dense preset: (container bytes, stats with "dense" and "max_error").
py::tuple encode_dense(const py::buffer& pixels, uint32_t width, uint32_t height, uint8_t channels, uint8_t bit_depth,
                       uint32_t max_error, uint16_t tile_size, uint32_t threads, const py::bytes& metadata,
                       const py::object& token) {
    const uint8_t bps = bit_depth == 8 ? 1 : 2;
    const std::vector<uint8_t> copy = copy_in_pixels(pixels, width, height, channels, bit_depth);

    v2::EncodeOptions options;
    options.bit_depth = bit_depth;
    options.dense = true;
    options.max_error = max_error;
    options.tile_size = tile_size;
    options.threads = threads;
    options.metadata = copy_in(metadata);
    const TokenBridge bridge = bridge_token(token);
    options.control = bridge.get();

    const v2::ImageView image{copy.data(), width, height, channels, bps, static_cast<size_t>(width) * channels * bps};
    std::vector<uint8_t> output;
    v2::CodecStats stats;
    raise_on_failure(without_gil([&] { return v2::encode_image(image, options, output, &stats); }));
    py::dict stats_dict = codec_stats_dict(stats);
    stats_dict["dense"] = stats.dense_tiles;
    stats_dict["max_error"] = stats.max_error;
    return py::make_tuple(to_bytes(output), stats_dict);
}

}  // namespace

}  // namespace qorv::bindings

PYBIND11_MODULE(_qorv_decode, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Private native module of the qorv package; use qorv.decode, qorv.read and qorv.encode.";
    m.def("decode_image", &qorv::bindings::decode_array, py::arg("data"), py::arg("roi") = py::none(),
          py::arg("threads") = 0, py::arg("token") = py::none());
    m.def("encode_dense", &qorv::bindings::encode_dense, py::arg("pixels"), py::arg("width"), py::arg("height"),
          py::arg("channels"), py::arg("bit_depth"), py::arg("max_error") = 0, py::arg("tile_size") = 256,
          py::arg("threads") = 0, py::arg("metadata") = py::bytes(), py::arg("token") = py::none());
}
