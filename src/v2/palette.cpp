// Palette tile codec: a 2-byte entry count, the entries (whole pixels, in order of
// first appearance) and one index byte per pixel in raster order.
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "palette.hpp"

#include "bytes.hpp"
#include "status.hpp"

namespace qorv::v2 {

namespace {

constexpr size_t kMaxEntries = 256;

}  // namespace

std::vector<uint8_t> encode_palette(const ImageView& v) {
    validate(v);
    const size_t pixel_bytes = static_cast<size_t>(v.channels) * v.bytes_per_sample;
    // Keys view the pixel bytes in the caller's buffer, which outlives this call.
    std::unordered_map<std::string_view, uint16_t> lookup;
    lookup.reserve(kMaxEntries + 1);
    std::vector<std::string_view> palette;
    palette.reserve(kMaxEntries);
    std::vector<uint8_t> indices;
    indices.reserve(checked_mul(v.width, v.height));

    std::string_view previous;
    uint8_t previous_index = 0;
    for (uint32_t y = 0; y < v.height; ++y) {
        const char* row = reinterpret_cast<const char*>(v.data) + static_cast<size_t>(y) * v.row_stride;
        for (uint32_t x = 0; x < v.width; ++x) {
            const std::string_view pixel(row + static_cast<size_t>(x) * pixel_bytes, pixel_bytes);
            // Runs of one colour are common; they skip the hash lookup.
            if (!palette.empty() && pixel == previous) {
                indices.push_back(previous_index);
                continue;
            }
            auto found = lookup.find(pixel);
            if (found == lookup.end()) {
                if (palette.size() == kMaxEntries) return {};
                found = lookup.emplace(pixel, static_cast<uint16_t>(palette.size())).first;
                palette.push_back(pixel);
            }
            previous = pixel;
            previous_index = static_cast<uint8_t>(found->second);
            indices.push_back(previous_index);
        }
    }

    std::vector<uint8_t> out;
    out.reserve(2 + palette.size() * pixel_bytes + indices.size());
    put16(out, static_cast<uint16_t>(palette.size()));
    for (const std::string_view entry : palette) out.insert(out.end(), entry.begin(), entry.end());
    out.insert(out.end(), indices.begin(), indices.end());
    return out;
}

std::vector<uint8_t> decode_palette(const uint8_t* data, size_t size, uint32_t w, uint32_t h, uint8_t ch, uint8_t bps) {
    // Samples are one or two bytes; 0 (with zero channels) leaves an empty result.
    if (bps > 2) throw CorruptData("invalid palette payload");
    if (size < 2) throw CorruptData("truncated palette");
    const size_t count = read16(data);
    if (count == 0 || count > kMaxEntries) throw CorruptData("invalid palette");
    const size_t pixel_bytes = static_cast<size_t>(ch) * bps;
    const size_t table_end = 2 + count * pixel_bytes;
    uint64_t pixels = 0;
    uint64_t expected = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(w), h, &pixels) ||
        __builtin_add_overflow(table_end, pixels, &expected) || expected != size) {
        throw CorruptData("invalid palette payload");
    }
    std::vector<uint8_t> out(checked_mul(pixels, pixel_bytes));
    const uint8_t* table = data + 2;
    const uint8_t* indices = data + table_end;
    for (size_t i = 0; i < pixels; ++i) {
        const size_t index = indices[i];
        if (index >= count) throw CorruptData("palette index out of range");
        if (pixel_bytes != 0) std::memcpy(out.data() + i * pixel_bytes, table + index * pixel_bytes, pixel_bytes);
    }
    return out;
}

}  // namespace qorv::v2
