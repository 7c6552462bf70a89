// encode_image and decode_image: argument checks, copy-in, token bridge, and the
// result dictionaries.
#include <pybind11/pybind11.h>

#include <optional>

#include "decode_call.hpp"
#include "v2_bindings.hpp"
#include "v2_common.hpp"
#include "v2_token.hpp"

namespace py = pybind11;

namespace qorv::bindings {

namespace {

v2::ExecutionPolicy policy(bool synchronous) {
    return synchronous ? v2::ExecutionPolicy::Synchronous : v2::ExecutionPolicy::Threaded;
}

py::tuple encode_image(const py::buffer& pixels, uint32_t width, uint32_t height, uint8_t channels, uint8_t bit_depth,
                       uint8_t quality, bool lossless, const std::string& preset, const std::string& codec,
                       uint16_t tile_size, uint32_t threads, const py::bytes& metadata, bool synchronous,
                       const py::object& token) {
    const uint8_t bps = bit_depth == 8 ? 1 : 2;
    const std::vector<uint8_t> copy = copy_in_pixels(pixels, width, height, channels, bit_depth);

    v2::EncodeOptions options = common_encode_options(bit_depth, quality, lossless, tile_size, threads, metadata);
    options.execution = policy(synchronous);
    const TokenBridge bridge = bridge_token(token);
    options.control = bridge.get();
    options.preset = preset_from_name(preset);
    options.codec = codec_from_name(codec);

    const v2::ImageView image{copy.data(), width, height, channels, bps, static_cast<size_t>(width) * channels * bps};
    std::vector<uint8_t> output;
    v2::CodecStats stats;
    const v2::Status status = without_gil([&] { return v2::encode_image(image, options, output, &stats); });
    raise_on_failure(status);
    return py::make_tuple(to_bytes(output), codec_stats_dict(stats));
}

// The result's bytes object is made at the planned size and decoded into in place.
py::dict decode_image(const py::buffer& data, const py::object& roi, uint8_t target_layer, uint32_t threads,
                      bool synchronous, const py::object& token) {
    return decode_call(data, roi, target_layer, threads, synchronous, token, [](const v2::DecodePlan& plan) {
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(plan.output_size));
        if (bytes == nullptr) throw py::error_already_set();
        return std::make_pair(py::reinterpret_steal<py::object>(bytes),
                              reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes)));
    });
}

}  // namespace

void register_image_functions(py::module_& m) {
    m.def("encode_image", &encode_image, py::arg("pixels"), py::arg("width"), py::arg("height"), py::arg("channels"),
          py::arg("bit_depth"), py::arg("quality"), py::arg("lossless"), py::arg("preset"), py::arg("codec"),
          py::arg("tile_size"), py::arg("threads") = 0, py::arg("metadata") = py::bytes(""),
          py::arg("synchronous") = false, py::arg("token") = py::none());
    m.def("decode_image", &decode_image, py::arg("data"), py::arg("roi") = py::none(), py::arg("target_layer") = 2,
          py::arg("threads") = 0, py::arg("synchronous") = false, py::arg("token") = py::none());
}

}  // namespace qorv::bindings
