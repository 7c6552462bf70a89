#include "lossy_stream.hpp"

#include <array>
#include <span>
#include <string_view>

#include "lossy_format.hpp"

namespace qorv::v1 {

namespace {

constexpr int kPresetExtreme = 9;
constexpr int kPresetDefault = 2;

// Any "bit10" key selects the 10-bit scale, whatever its value.
bool has_bit10(const py::dict& meta) {
    return meta.contains("bit10");
}

}  // namespace

py::bytes c_encode_lossy(const py::array_t<float>& input, int chans, int quality, const std::string& preset,
                         const py::dict& meta) {
    const auto planes = input.unchecked<3>();
    if (quality < 0 || quality > kMaxQuality) throw py::value_error("quality must be in 0..15");
    if (chans < 0 || chans > planes.shape(0)) throw py::value_error("chans must be in 0..input.shape[0]");
    const QuantParams params = quant_params(quality, has_bit10(meta));
    const py::array_t<float> dense = plain_array(input);
    const std::array<std::string, kLayerCount> layers =
        build_layers(dense.data(), chans, planes.shape(1), planes.shape(2), params);

    const py::object compress = py::module_::import("lzma").attr("compress");
    const int lzma_preset = preset == "Extreme" ? kPresetExtreme : kPresetDefault;
    std::string stream(1, static_cast<char>(quality_byte(quality)));
    for (const std::string& layer : layers) {
        const py::bytes packed = compress(py::bytes(layer), py::arg("preset") = lzma_preset);
        append_layer(stream, std::string_view(packed));
    }
    return py::bytes(stream);
}

py::array_t<uint8_t> c_decode_lossy(const py::bytes& data_bytes, int w, int h, int chans, const py::dict& meta) {
    if (w < 0 || h < 0 || chans < 0) throw py::value_error("w, h and chans must not be negative");
    const StreamParts parts = split_stream(std::string_view(data_bytes));
    const QuantParams params = quant_params(parts.quality, has_bit10(meta));

    const py::object decompress = py::module_::import("lzma").attr("decompress");
    std::array<py::bytes, kLayerCount> raw;
    std::array<std::string_view, kLayerCount> layers;
    for (size_t k = 0; k < kLayerCount; ++k) {
        raw[k] = decompress(py::bytes(parts.layers[k].data(), parts.layers[k].size()));
        layers[k] = std::string_view(raw[k]);
    }
    const DecodeGeometry geometry = decode_geometry(w, h);
    check_layer_sizes(layers, geometry, chans);

    py::array_t<uint8_t> result({py::ssize_t{h}, py::ssize_t{w}, py::ssize_t{chans}});
    reconstruct_image(layers, geometry, w, h, chans, params, result.mutable_data());
    return result;
}

py::tuple parse_header(const py::array_t<uint8_t>& d) {
    (void)d.data(0);  // IndexError for a zero-dimensional or empty array
    const py::array_t<uint8_t> bytes = plain_array(d);
    const Header header = read_header(std::span<const uint8_t>(bytes.data(), static_cast<size_t>(bytes.size())));
    return py::make_tuple(header.w, header.h, header.byte12, header.m_len);
}

}  // namespace qorv::v1
