// Python functions over the single-tile kernels: classification and the predictive and
// palette codecs. Pixel buffers are read in place; payloads are copied in.
#include <pybind11/pybind11.h>

#include "../v2/classify.hpp"
#include "../v2/palette.hpp"
#include "../v2/predictive.hpp"
#include "v2_bindings.hpp"
#include "v2_common.hpp"

namespace py = pybind11;

namespace qorv::bindings {

namespace {

// A tightly packed view of the caller's pixels. Arguments that cannot form a view are
// refused by the core's own check first; then the buffer must hold the whole view.
v2::ImageView pixel_view(const py::buffer_info& pixels, uint32_t width, uint32_t height, uint8_t channels,
                         uint8_t bytes_per_sample) {
    v2::ImageView view;
    view.data = buffer_data(pixels);
    view.width = width;
    view.height = height;
    view.channels = channels;
    view.bytes_per_sample = bytes_per_sample;
    view.row_stride = static_cast<size_t>(width) * channels * bytes_per_sample;
    v2::validate(view);
    uint64_t needed = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(view.row_stride), height, &needed)) needed = UINT64_MAX;
    require_c_contiguous_bytes(pixels, needed, "pixels");
    return view;
}

// Registers a function of (pixels, width, height, channels, bytes per sample) that runs
// `kernel` on the pixel view with the lock released.
template <class Kernel, class Convert>
void def_pixel_kernel(py::module_& m, const char* name, Kernel kernel, Convert convert) {
    m.def(name, [kernel, convert](const py::buffer& pixels, uint32_t width, uint32_t height, uint8_t channels,
                                  uint8_t bytes_per_sample) {
        const py::buffer_info buffer = request_buffer(pixels);
        const v2::ImageView view = pixel_view(buffer, width, height, channels, bytes_per_sample);
        return convert(without_gil([&] { return kernel(view); }));
    });
}

// Registers a decoder of (payload bytes, width, height, channels, bytes per sample).
template <class Decoder>
void def_payload_decoder(py::module_& m, const char* name, Decoder decoder) {
    m.def(name, [decoder](const py::bytes& payload, uint32_t width, uint32_t height, uint8_t channels,
                          uint8_t bytes_per_sample) {
        const std::string data = copy_in(payload);
        const auto* start = reinterpret_cast<const uint8_t*>(data.data());
        return to_bytes(
            without_gil([&] { return decoder(start, data.size(), width, height, channels, bytes_per_sample); }));
    });
}

const auto as_bytes = [](const std::vector<uint8_t>& data) { return to_bytes(data); };

}  // namespace

void register_tile_codecs(py::module_& m) {
    // Every function here is positional only: no argument names are declared.
    def_pixel_kernel(m, "classify", v2::classify_tile, [](v2::TileMode mode) { return static_cast<int>(mode); });
    def_pixel_kernel(m, "encode_predictive", v2::encode_predictive, as_bytes);
    def_payload_decoder(m, "decode_predictive", v2::decode_predictive);
    def_pixel_kernel(m, "encode_palette", v2::encode_palette, as_bytes);
    def_payload_decoder(m, "decode_palette", v2::decode_palette);
}

}  // namespace qorv::bindings
