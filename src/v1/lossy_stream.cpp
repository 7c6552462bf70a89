#include "lossy_stream.hpp"

#include <array>
#include <span>
#include <string_view>

#include "lossy_format.hpp"

namespace qorv::v1 {

namespace {

constexpr int kPresetExtreme = 9;
constexpr int kPresetDefault = 2;

// Room a decompressed layer may take beyond the values the image needs.
constexpr uint64_t kLayerMargin = uint64_t{1} << 20;

// Decompresses one layer as lzma.decompress does (every concatenated stream, data after
// the first one that is not a stream ignored), but never more than `cap` bytes: a layer
// that would exceed it is refused with ValueError. Each stream is still read to its
// end, so its integrity check runs.
py::bytes decompress_layer(const py::module_& lzma, std::string_view compressed, uint64_t cap) {
    const py::object decompressor_type = lzma.attr("LZMADecompressor");
    const py::object lzma_error = lzma.attr("LZMAError");
    py::list pieces;
    uint64_t total = 0;
    py::bytes rest(compressed.data(), compressed.size());
    while (true) {
        const py::object decompressor = decompressor_type();
        // Asking for one byte beyond the cap tells a layer at the cap from a longer one.
        const uint64_t room = cap - total;
        const py::ssize_t limit =
            room >= static_cast<uint64_t>(PY_SSIZE_T_MAX) ? -1 : static_cast<py::ssize_t>(room + 1);
        py::bytes piece;
        try {
            piece = decompressor.attr("decompress")(rest, py::arg("max_length") = limit);
        } catch (py::error_already_set& error) {
            if (pieces.empty() || !error.matches(lzma_error)) throw;
            break;
        }
        total += static_cast<uint64_t>(py::len(piece));
        if (total > cap) throw py::value_error("decompressed layer is too large");
        pieces.append(piece);
        if (!decompressor.attr("eof").cast<bool>()) {
            py::set_error(lzma_error, "Compressed data ended before the end-of-stream marker was reached");
            throw py::error_already_set();
        }
        rest = decompressor.attr("unused_data");
        if (py::len(rest) == 0) break;
    }
    return py::bytes("").attr("join")(pieces);
}

// Any "bit10" key selects the 10-bit scale, whatever its value.
bool has_bit10(const py::dict& meta) {
    return meta.contains("bit10");
}

}  // namespace

py::bytes c_encode_lossy(const py::array_t<float>& input, int chans, int quality, const std::string& preset,
                         const py::dict& meta) {
    const auto planes = input.unchecked<3>();
    if (quality < 0 || quality > kMaxQuality) throw py::value_error("quality must be in 0..15");
    // The decoder rebuilds whole 16 x 16 blocks; other sides give streams it refuses.
    if (planes.shape(1) % 16 != 0 || planes.shape(2) % 16 != 0) {
        throw py::value_error("input height and width must be multiples of 16");
    }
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

    const DecodeGeometry geometry = decode_geometry(w, h);
    const std::array<uint64_t, kLayerCount> needed = layer_bytes_needed(geometry, chans);
    const py::module_ lzma = py::module_::import("lzma");
    std::array<py::bytes, kLayerCount> raw;
    std::array<std::string_view, kLayerCount> layers;
    for (size_t k = 0; k < kLayerCount; ++k) {
        const uint64_t cap = needed[k] > UINT64_MAX - kLayerMargin ? UINT64_MAX : needed[k] + kLayerMargin;
        raw[k] = decompress_layer(lzma, parts.layers[k], cap);
        layers[k] = std::string_view(raw[k]);
    }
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
