// How hard the encoder searches: an option of EncodeOptions that the entropy stage
// turns into its level, in a header of its own so that codec.hpp need not include the
// stage.
#pragma once

#include <cstdint>

namespace qorv::v2 {

// How hard the encoder searches; among other things it picks the Zstandard level.
enum class SearchPreset : uint8_t { Fast = 0, Balanced = 1, Extreme = 2 };

}  // namespace qorv::v2
