// Wavelet tile payload: pads each channel plane of a tile to power-of-two sides,
// transforms it, stores the coefficients by subband as zero runs and zigzag varints.
//
// Layout: padded_height u16, padded_width u16, levels byte (bits 0..6 levels, bit 7
// subband order), coefficient format u8 (0: marker packing, irreversible; 1: marker
// packing, reversible; 2: compact packing, irreversible), quantizer f32, then per channel
// a u32 packed size and the packed coefficients.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "wavelet_tile.hpp"

#include "bytes.hpp"
#include "format.hpp"
#include "lossy_tuning.hpp"
#include "simd/simd.hpp"
#include "status.hpp"
#include "uninitialized.hpp"
#include "wavelet.hpp"
#include "work_counters.hpp"

namespace qorv::v2 {

namespace {

constexpr size_t kWaveletHeaderSize = 10;
constexpr uint32_t kMaxPaddedSide = 256;
constexpr unsigned kMaxEncodeLevels = 3;
constexpr uint8_t kSubbandFlag = 0x80;
constexpr uint8_t kLevelsMask = 0x7F;
constexpr uint8_t kReversibleMarked = 1;
constexpr uint8_t kIrreversibleCompact = 2;

// Band bounds shift a side right by the level; beyond 31 every band is empty.
uint32_t shifted(uint32_t value, unsigned shift) {
    return shift >= 32 ? 0 : value >> shift;
}

// Visits every band row in subband order as (raster index of its first position,
// length): LL, then HL, LH, HH from the coarsest level to the finest.
template <class Visit>
void for_each_subband_row(uint32_t width, uint32_t height, unsigned levels, Visit&& visit) {
    const unsigned top = std::min(levels, 32u);
    const auto band = [&](uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1) {
        if (x1 <= x0) return;
        for (uint64_t y = y0; y < y1; ++y) visit(y * width + x0, x1 - x0);
    };
    band(0, shifted(width, top), 0, shifted(height, top));
    for (unsigned level = top; level >= 1; --level) {
        const uint64_t sw = shifted(width, level);
        const uint64_t sh = shifted(height, level);
        band(sw, 2 * sw, 0, sh);
        band(0, sw, sh, 2 * sh);
        band(sw, 2 * sw, sh, 2 * sh);
    }
}

// Visits every raster index in subband order, each band row by row.
template <class Visit>
void for_each_subband_index(uint32_t width, uint32_t height, unsigned levels, Visit&& visit) {
    for_each_subband_row(width, height, levels, [&](uint64_t first, uint64_t length) {
        for (uint64_t i = first; i < first + length; ++i) visit(i);
    });
}

// Moves coefficients from subband order into raster order, a band row at a time;
// positions no band covers stay zero, and coefficients past the bands are dropped.
void subbands_to_raster(const int64_t* ordered, size_t count, uint32_t width, uint32_t height, unsigned levels,
                        int64_t* raster) {
    size_t covered = 0;
    for_each_subband_row(width, height, levels, [&](uint64_t, uint64_t length) { covered += length; });
    if (covered != count) std::fill_n(raster, count, 0);
    size_t next = 0;
    for_each_subband_row(width, height, levels, [&](uint64_t first, uint64_t length) {
        std::copy_n(ordered + next, length, raster + first);
        next += length;
    });
}

void check_count(size_t size, uint32_t width, uint32_t height) {
    if (size != uint64_t{width} * height) throw std::invalid_argument("invalid coefficient count");
}

uint64_t zigzag(int64_t value) {
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

int64_t unzigzag(uint64_t value) {
    return static_cast<int64_t>((value >> 1) ^ (0 - (value & 1)));
}

// Non-zero coefficients, each after the count of zeros before it; trailing zeros are
// dropped. The marked packing puts a 0x00 marker in front of every pair; the compact
// one does not. Values are added in stream order and their bytes appended to `packed`,
// gathered a few KiB at a time in a local buffer.
class Packer {
public:
    Packer(bool marked, std::vector<uint8_t>& packed) : marked_(marked), packed_(packed) {}
    Packer(const Packer&) = delete;
    Packer& operator=(const Packer&) = delete;
    ~Packer() { flush(); }

    void add(const int64_t* values, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const int64_t value = values[i];
            if (value == 0) {
                ++run_;
                continue;
            }
            if (marked_) buffer_[used_++] = 0x00;
            uint8_t* end = write_varint(buffer_ + used_, run_);
            end = write_varint(end, zigzag(value));
            used_ = static_cast<size_t>(end - buffer_);
            run_ = 0;
            if (used_ > kFlushAt) flush();
        }
    }

private:
    static constexpr size_t kFlushAt = 4096;
    static constexpr size_t kLargestPair = 1 + 2 * kMaxVarintBytes;  // marker, run and value

    void flush() {
        packed_.insert(packed_.end(), buffer_, buffer_ + used_);
        used_ = 0;
    }

    bool marked_;
    std::vector<uint8_t>& packed_;
    uint64_t run_ = 0;
    size_t used_ = 0;
    uint8_t buffer_[kFlushAt + kLargestPair];
};

std::vector<uint8_t> pack(const std::vector<int64_t>& coefficients, bool marked) {
    std::vector<uint8_t> packed;
    Packer(marked, packed).add(coefficients.data(), coefficients.size());
    return packed;
}

// Reads `count` coefficients in stream order, handing each non-zero one to
// store(index, value); the zeros are the caller's.
template <class Store>
void unpack_with(const uint8_t* data, size_t size, size_t count, bool marked, Store&& store) {
    size_t position = 0;
    size_t index = 0;
    const size_t short_pair = marked ? 3 : 2;
    while (position < size && index < count) {
        // The usual pair at once: a run and a value of one byte each (after a good
        // marker), where no varint can be truncated or oversized; anything else, and
        // every error, goes the general way below.
        if (size - position >= short_pair) {
            const uint8_t* pair = data + position + (marked ? 1 : 0);
            if ((!marked || data[position] == 0x00) && pair[0] < 0x80 && pair[1] < 0x80) {
                if (pair[0] > count - index) throw CorruptData("coefficient zero run exceeds tile");
                index += pair[0];
                if (index == count) {
                    position += short_pair - 1;  // the value is left unread, as trailing data
                    break;
                }
                store(index++, unzigzag(pair[1]));
                position += short_pair;
                continue;
            }
        }
        if (marked) {
            if (data[position] != 0x00) throw CorruptData("invalid coefficient marker");
            ++position;
        }
        const uint64_t run = read_varint(data, size, position);
        if (run > count - index) throw CorruptData("coefficient zero run exceeds tile");
        index += static_cast<size_t>(run);
        if (index == count) break;
        store(index++, unzigzag(read_varint(data, size, position)));
    }
    if (position != size) throw CorruptData("trailing coefficient data");
}

// Unpacks `count` coefficients in stream order into output[0..count).
void unpack_into(const uint8_t* data, size_t size, size_t count, bool marked, int64_t* output) {
    std::fill_n(output, count, 0);
    unpack_with(data, size, count, marked, [&](size_t index, int64_t value) { output[index] = value; });
}

// The band rows of a plane in subband order, as (raster index of the first position,
// length).
using BandRows = std::vector<std::pair<uint64_t, uint64_t>>;

// The raster index of each subband-order index, asked in increasing order: the band
// rows of the plane, walked as the indices pass them. Indices past the bands have none.
class SubbandRaster {
public:
    static constexpr size_t kNone = std::numeric_limits<size_t>::max();

    SubbandRaster(BandRows& rows, uint32_t width, uint32_t height, unsigned levels) : rows_(rows) {
        rows_.clear();
        for_each_subband_row(width, height, levels,
                             [&](uint64_t first, uint64_t length) { rows_.emplace_back(first, length); });
    }

    size_t at(size_t index) {
        if (index < end_) return index + shift_;  // within the band row of the last index
        while (row_ < rows_.size() && index - start_ >= rows_[row_].second) {
            start_ += rows_[row_].second;
            ++row_;
        }
        if (row_ == rows_.size()) return kNone;
        end_ = start_ + rows_[row_].second;
        shift_ = rows_[row_].first - start_;  // wraps below zero as size_t, and back when added
        return index + shift_;
    }

private:
    BandRows& rows_;
    size_t row_ = 0;
    size_t start_ = 0;
    size_t end_ = 0;    // the stream index after the current band row
    size_t shift_ = 0;  // raster index minus stream index within it
};

// Unpacks one channel's coefficients straight to their raster places in a plane of
// zeros, place(raster index, value) storing each non-zero one.
template <class T, class Place>
void unpack_to_raster(const uint8_t* data, size_t size, uint32_t width, uint32_t height, unsigned levels, bool subband,
                      bool marked, BandRows& band_rows, T* plane, Place&& place) {
    const size_t count = size_t{width} * height;
    std::fill_n(plane, count, T{0});
    if (!subband) {
        unpack_with(data, size, count, marked, place);
        return;
    }
    SubbandRaster raster(band_rows, width, height, levels);
    unpack_with(data, size, count, marked, [&](size_t index, int64_t value) {
        const size_t at = raster.at(index);
        if (at != SubbandRaster::kNone) place(at, value);
    });
}

std::vector<int64_t> unpack(const uint8_t* data, size_t size, size_t count, bool marked) {
    std::vector<int64_t> output(count);
    unpack_into(data, size, count, marked, output.data());
    return output;
}

unsigned choose_levels(uint32_t padded_width, uint32_t padded_height) {
    uint32_t m = std::min(padded_width, padded_height);
    unsigned levels = 0;
    while (m > 1 && levels < kMaxEncodeLevels) {
        m >>= 1;
        ++levels;
    }
    return levels;
}

// Quantizer of a lossy tile: the quality's base step scaled by the tile's activity,
// the RMS of horizontal and vertical differences on a sampling grid.
float lossy_quantizer(const ImageView& tile, uint8_t quality, float quantizer_scale) {
    const uint32_t shorter = std::min(tile.width, tile.height);
    const uint32_t step = shorter < kActivityFullGrid ? 1 : shorter >> kActivityGridShift;
    double energy = 0.0;
    for (uint32_t y = 0; y < tile.height; y += step) {
        for (uint32_t x = 0; x < tile.width; x += step) {
            for (uint8_t c = 0; c < tile.channels; ++c) {
                const double value = sample(tile, x, y, c);
                if (x >= step) {
                    const double d = value - sample(tile, x - step, y, c);
                    energy += d * d;
                }
                if (y >= step) {
                    const double d = value - sample(tile, x, y - step, c);
                    energy += d * d;
                }
            }
        }
    }
    const uint64_t n = uint64_t{tile.width / step} * (tile.height / step) * tile.channels;
    energy = std::sqrt(energy / (n > 1 ? static_cast<double>(n) : 1.0));
    const float activity = std::clamp(static_cast<float>(energy / kActivityReference), kMinActivity, kMaxActivity);
    const float base_quantizer =
        std::max(kMinQuantizer, static_cast<float>(kQualitySteps - int{quality}) * kStepPerQuality * quantizer_scale);
    return std::max(kMinQuantizer, base_quantizer * activity);
}

// Copies the top-left width × height samples of a decoded plane into channel c of
// interleaved pixels whose rows start `stride` bytes apart.
void copy_plane_into(const uint8_t* plane, uint32_t plane_width, uint8_t* pixels, size_t stride, uint32_t width,
                     uint32_t height, uint8_t channels, uint8_t c, uint8_t bps) {
    const size_t pitch = size_t{channels} * bps;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* from = plane + size_t{y} * plane_width * bps;
        uint8_t* to = pixels + size_t{y} * stride + size_t{c} * bps;
        if (bps == 1) {
            for (uint32_t x = 0; x < width; ++x) to[x * pitch] = from[x];
        } else {
            for (uint32_t x = 0; x < width; ++x) std::copy_n(from + size_t{x} * bps, bps, to + x * pitch);
        }
    }
}

// The reversible plane of one channel in 32 bits, coefficients straight to their raster
// places, and its samples; false, with nothing written to `samples`, when some
// coefficient is too large for that path.
bool unpack_reversible_32(const uint8_t* block, size_t size, uint32_t width, uint32_t height, unsigned levels,
                          bool subband, uint8_t bps, BandRows& band_rows, uint8_t* samples,
                          WaveletWorkspace& workspace) {
    int32_t* values = reversible_plane(workspace, width, height);
    uint64_t magnitude = 0;  // the bitwise OR of |value|, as the plane transform bounds it
    unpack_to_raster(block, size, width, height, levels, subband, true, band_rows, values,
                     [&](size_t at, int64_t value) {
                         const auto bits = static_cast<uint64_t>(value);
                         magnitude |= value < 0 ? 0 - bits : bits;
                         values[at] = static_cast<int32_t>(value);
                     });
    return reversible_inverse_into(width, height, bps, levels, magnitude, samples, workspace);
}

// The work buffers of decoding one wavelet tile. Each stage writes all of what it
// uses before the next reads it, so a buffer that grows again after a smaller (edge)
// tile is not cleared first.
struct TileBuffers {
    std::vector<int64_t, UninitializedAllocator<int64_t>> raster;
    UninitializedBytes plane;
    WaveletWorkspace workspace;
    BandRows band_rows;
};

}  // namespace

uint32_t next_power_of_two(uint32_t value) {
    // Capped at 2^31 so that no value can loop forever; tile sides are at most 256.
    const uint32_t target = std::max<uint32_t>(value, 2);
    uint32_t result = 1;
    while (result < target && result < (1u << 31)) result <<= 1;
    return result;
}

uint32_t symmetric_index(int64_t index, uint32_t length) {
    if (length <= 1) return 0;
    const int64_t period = 2 * int64_t{length};
    int64_t folded = index % period;
    if (folded < 0) folded += period;
    return static_cast<uint32_t>(folded < length ? folded : period - 1 - folded);
}

std::vector<int64_t> reorder_subbands(const std::vector<int64_t>& coefficients, uint32_t width, uint32_t height,
                                      unsigned levels) {
    check_count(coefficients.size(), width, height);
    std::vector<int64_t> ordered;
    ordered.reserve(coefficients.size());
    for_each_subband_index(width, height, levels, [&](uint64_t i) { ordered.push_back(coefficients[i]); });
    return ordered;
}

std::vector<int64_t> restore_raster_order(const std::vector<int64_t>& ordered, uint32_t width, uint32_t height,
                                          unsigned levels) {
    check_count(ordered.size(), width, height);
    std::vector<int64_t> raster(ordered.size());
    subbands_to_raster(ordered.data(), ordered.size(), width, height, levels, raster.data());
    return raster;
}

std::vector<uint8_t> pack_coefficients_marked(const std::vector<int64_t>& coefficients) {
    return pack(coefficients, true);
}

std::vector<uint8_t> pack_coefficients_compact(const std::vector<int64_t>& coefficients) {
    return pack(coefficients, false);
}

std::vector<int64_t> unpack_coefficients_marked(const uint8_t* data, size_t size, size_t count) {
    return unpack(data, size, count, true);
}

std::vector<int64_t> unpack_coefficients_compact(const uint8_t* data, size_t size, size_t count) {
    return unpack(data, size, count, false);
}

std::vector<uint8_t> encode_wavelet_tile(const ImageView& tile, uint8_t quality, bool lossless,
                                         std::vector<uint8_t>* reconstructed, float quantizer_scale) {
    validate(tile);
    // A side above 256 would pad to a size the decoder refuses.
    if (tile.width > kMaxPaddedSide || tile.height > kMaxPaddedSide) {
        throw std::invalid_argument("invalid wavelet input");
    }
    const uint32_t padded_height = next_power_of_two(tile.height);
    const uint32_t padded_width = next_power_of_two(tile.width);
    const unsigned levels = choose_levels(padded_width, padded_height);
    const float quantizer = lossless ? 1.0f : lossy_quantizer(tile, quality, quantizer_scale);
    const uint8_t bps = tile.bytes_per_sample;

    std::vector<uint8_t> payload;
    put16(payload, static_cast<uint16_t>(padded_height));
    put16(payload, static_cast<uint16_t>(padded_width));
    payload.push_back(static_cast<uint8_t>(levels | kSubbandFlag));
    payload.push_back(lossless ? kReversibleMarked : kIrreversibleCompact);
    append_float(payload, quantizer);

    if (reconstructed != nullptr) {
        reconstructed->assign(size_t{tile.width} * tile.height * tile.channels * bps, 0);
    }

    // Mirror padding repeats the edge sample; the source index of each padded
    // column and row is the same for every channel.
    std::vector<uint32_t> source_x(padded_width);
    std::vector<uint32_t> source_y(padded_height);
    for (uint32_t px = 0; px < padded_width; ++px) source_x[px] = symmetric_index(px, tile.width);
    for (uint32_t py = 0; py < padded_height; ++py) source_y[py] = symmetric_index(py, tile.height);

    std::vector<uint8_t> plane(size_t{padded_width} * padded_height * bps);
    const size_t pitch = size_t{tile.channels} * bps;
    for (uint8_t c = 0; c < tile.channels; ++c) {
        uint8_t* at = plane.data();
        for (uint32_t py = 0; py < padded_height; ++py) {
            const uint8_t* row = tile.data + size_t{source_y[py]} * tile.row_stride + size_t{c} * bps;
            for (uint32_t px = 0; px < padded_width; ++px) {
                const uint8_t* from = row + source_x[px] * pitch;
                *at++ = from[0];
                if (bps == 2) *at++ = from[1];
            }
        }
        const std::vector<int64_t> coefficients =
            wavelet_forward(plane.data(), padded_width, padded_height, bps, lossless, levels, quantizer);
        const size_t size_at = payload.size();
        put32(payload, 0);
        {
            Packer packer(lossless, payload);
            for_each_subband_row(padded_width, padded_height, levels, [&](uint64_t first, uint64_t length) {
                packer.add(coefficients.data() + first, length);
            });
        }
        const auto packed_size = static_cast<uint32_t>(payload.size() - size_at - 4);
        store32(payload.data() + size_at, packed_size);

        if (reconstructed != nullptr) {
            const std::vector<uint8_t> decoded = wavelet_inverse(coefficients.data(), coefficients.size(), padded_width,
                                                                 padded_height, bps, lossless, levels, quantizer);
            copy_plane_into(decoded.data(), padded_width, reconstructed->data(),
                            size_t{tile.width} * tile.channels * bps, tile.width, tile.height, tile.channels, c, bps);
        }
    }
    return payload;
}

void decode_wavelet_tile_into(const uint8_t* data, size_t size, uint32_t width, uint32_t height, uint8_t channels,
                              uint8_t bytes_per_sample, uint8_t* out, size_t out_stride) {
    if (size < kWaveletHeaderSize) throw CorruptData("truncated wavelet tile");
    const uint32_t padded_height = read16(data);
    const uint32_t padded_width = read16(data + 2);
    const unsigned levels = data[4] & kLevelsMask;
    const bool subband = (data[4] & kSubbandFlag) != 0;
    const uint8_t coefficient_format = data[5];
    const float quantizer = read_float(data + 6);
    // Every encoder pads a side to at most twice its length; more would only multiply
    // the transform's work on samples that are cut away.
    if (padded_width > kMaxPaddedSide || padded_height > kMaxPaddedSide || padded_width < width ||
        padded_height < height || padded_width > 2 * width || padded_height > 2 * height ||
        levels > kMaxWaveletLevels || coefficient_format > kIrreversibleCompact || !std::isfinite(quantizer) ||
        quantizer <= 0.0f) {
        throw CorruptData("invalid wavelet dimensions");
    }

    const size_t count = size_t{padded_width} * padded_height;
    // A plane of coefficients (8 bytes or fewer each), the transform's column block of as
    // many, and the samples.
    count_allocated(count * (2 * sizeof(int64_t) + bytes_per_sample));
    // A thread's buffers serve all the tiles it decodes (at most 2^16 samples each), so
    // that a tile does not allocate and fault in fresh memory for every plane.
    thread_local TileBuffers buffers;
    auto& raster = buffers.raster;
    auto& plane = buffers.plane;
    const bool irreversible = coefficient_format != kReversibleMarked;
    // Up to four planes are kept and interleaved a row at a time at the end; wider
    // pixels take their channels one plane at a time.
    const size_t plane_bytes = count * bytes_per_sample;
    const bool interleaved = channels <= 4;
    plane.resize(interleaved ? channels * plane_bytes : plane_bytes);
    WaveletWorkspace& workspace = buffers.workspace;
    size_t position = kWaveletHeaderSize;
    for (uint8_t c = 0; c < channels; ++c) {
        if (size - position < 4) throw CorruptData("truncated wavelet channel");
        const uint32_t packed_size = read32(data + position);
        position += 4;
        if (packed_size > size - position) throw CorruptData("truncated wavelet coefficients");
        const bool marked = coefficient_format != kIrreversibleCompact;
        uint8_t* samples = plane.data() + (interleaved ? c * plane_bytes : 0);
        const uint8_t* block = data + position;
        if (irreversible) {
            // Coefficients times the quantizer, converted as the plane transform does.
            double* values = irreversible_plane(workspace, padded_width, padded_height);
            const double step = quantizer;
            unpack_to_raster(block, packed_size, padded_width, padded_height, levels, subband, marked,
                             buffers.band_rows, values,
                             [&](size_t at, int64_t value) { values[at] = static_cast<double>(value) * step; });
            count_transformed(count);
            irreversible_inverse_into(padded_width, padded_height, bytes_per_sample, levels, samples, workspace);
        } else if (quantizer == 1.0f && (bytes_per_sample == 1 || bytes_per_sample == 2) &&
                   unpack_reversible_32(block, packed_size, padded_width, padded_height, levels, subband,
                                        bytes_per_sample, buffers.band_rows, samples, workspace)) {
            count_transformed(count);
        } else {
            // Coefficients the 32-bit path cannot take: a 64-bit raster and the plane
            // transform's own choice of path.
            raster.resize(count);
            int64_t* values = raster.data();
            unpack_to_raster(block, packed_size, padded_width, padded_height, levels, subband, marked,
                             buffers.band_rows, values, [&](size_t at, int64_t value) { values[at] = value; });
            count_transformed(count);
            wavelet_inverse_into(values, count, padded_width, padded_height, bytes_per_sample, true, levels, quantizer,
                                 samples, workspace);
        }
        if (!interleaved) {
            copy_plane_into(samples, padded_width, out, out_stride, width, height, channels, c, bytes_per_sample);
        }
        position += packed_size;
    }
    if (position != size) throw CorruptData("trailing wavelet tile data");
    if (!interleaved) return;
    const uint8_t* rows[4];
    for (uint32_t y = 0; y < height; ++y) {
        for (uint8_t c = 0; c < channels; ++c) {
            rows[c] = plane.data() + c * plane_bytes + size_t{y} * padded_width * bytes_per_sample;
        }
        simd::kernels().interleave_rows(rows, channels, bytes_per_sample, width, out + y * out_stride);
    }
}

std::vector<uint8_t> decode_wavelet_tile(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                                         uint8_t channels, uint8_t bytes_per_sample) {
    std::vector<uint8_t> output(size_t{width} * height * channels * bytes_per_sample, 0);
    count_allocated(output.size());
    decode_wavelet_tile_into(data, size, width, height, channels, bytes_per_sample, output.data(),
                             size_t{width} * channels * bytes_per_sample);
    return output;
}

}  // namespace qorv::v2
