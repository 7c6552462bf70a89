// The Dense decoder, two ways, picked by bit 0 of the first byte:
//   0: one tile payload behind a geometry prefix: width u16 and height u16 (folded
//      into 1..256), channels (folded into 1..16), bit depth (8, 10 or 16 by value
//      mod 3), then the payload;
//   1: an extended container behind nothing more, checksums repaired, decoded with
//      the extension allowed on one or two threads (bit 1).
// Either must succeed or be refused with CorruptData, within the work budget. An
// accepted lossless payload, encoded again at the effort it records, decodes to the same
// samples; an accepted container decodes to its declared size.
#include "dense.hpp"
#include "fuzz_input.hpp"

using namespace qorv;

namespace {

constexpr uint64_t kOutputLimit = uint64_t{64} << 20;
constexpr uint8_t kBitDepths[3] = {8, 10, 16};

int tile_payload(fuzz::FuzzInput& in) {
    const uint32_t width = in.u16() % v2::kMaxTileSize + 1;
    const uint32_t height = in.u16() % v2::kMaxTileSize + 1;
    const uint8_t channels = static_cast<uint8_t>(in.byte() % v2::kMaxChannels + 1);
    const uint8_t depth = kBitDepths[in.byte() % 3];
    const std::vector<uint8_t> payload = in.rest();
    const uint8_t bps = depth == 8 ? 1 : 2;
    const uint64_t output = uint64_t{width} * height * channels * bps;
    std::vector<uint8_t> pixels;
    v2::reset_work_counts();
    try {
        pixels = v2::decode_dense(payload.data(), payload.size(), width, height, channels, depth);
    } catch (const v2::CorruptData&) {
        fuzz::require_within_budget(payload.size(), output);
        return 0;
    }
    fuzz::require_within_budget(payload.size(), output);
    fuzz::require(pixels.size() == output);
    if (v2::dense_payload_max_error(payload.data(), payload.size()) != 0) return 0;
    const v2::ImageView view{pixels.data(), width, height, channels, bps, size_t{width} * channels * bps};
    const uint8_t effort = v2::dense_payload_effort(payload.data(), payload.size());
    const std::vector<uint8_t> again = v2::encode_dense(view, depth, 0, effort);
    fuzz::require(again.size() <= v2::max_dense_payload(width, height, channels));
    fuzz::require(v2::decode_dense(again.data(), again.size(), width, height, channels, depth) == pixels);
    return 0;
}

int container(fuzz::FuzzInput& in, bool two_threads) {
    std::vector<uint8_t> bytes = in.rest();
    fuzz::repair_checksums(bytes, true);
    v2::DecodeOptions options;
    options.max_output_bytes = kOutputLimit;
    options.extended = true;
    options.threads = two_threads ? 2 : 1;
    v2::DecodeResult decoded;
    v2::reset_work_counts();
    const v2::Status status = v2::decode_image(bytes.data(), bytes.size(), options, decoded);
    fuzz::require_within_budget(bytes.size(), fuzz::claimed_output(bytes, status, decoded.pixels.size(), kOutputLimit));
    if (status) {
        fuzz::require(decoded.pixels.size() ==
                      uint64_t{decoded.width} * decoded.height * decoded.channels * (decoded.bit_depth == 8 ? 1 : 2));
    } else {
        fuzz::require(!status.message.empty());
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in{data, size};
    const uint8_t flags = in.byte();
    return (flags & 1) ? container(in, (flags & 2) != 0) : tile_payload(in);
}
