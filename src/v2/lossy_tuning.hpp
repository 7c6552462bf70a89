// Tuning of lossy wavelet tiles: how the quality and a tile's activity set its
// quantizer, and how much its distortion weighs against its size when the encoder
// picks a tile's mode.
#pragma once

#include <cstdint>

namespace qorv::v2 {

// Quality runs from 1 (coarsest) to 10 (finest); the quantizer step and the
// distortion weight both grow with kQualitySteps - quality.
constexpr int kQualitySteps = 11;
constexpr float kStepPerQuality = 2.5f;
// No quantizer goes below 1: finer steps would only spend bits on rounding noise.
constexpr float kMinQuantizer = 1.0f;

// Activity is the RMS of the differences between neighbours on a sampling grid of
// about 2^kActivityGridShift points a side (every sample on tiles shorter than
// kActivityFullGrid), relative to kActivityReference and clamped to
// [kMinActivity, kMaxActivity].
constexpr uint32_t kActivityFullGrid = 64;
constexpr unsigned kActivityGridShift = 5;
constexpr double kActivityReference = 40.0;
constexpr float kMinActivity = 0.5f;
constexpr float kMaxActivity = 2.0f;

// Every lossy wavelet tile is tried at these quantizer scales.
constexpr float kQuantizerScales[] = {1.0f, 0.9f};

// A tile's score is its size plus samples * MSE / weight, the weight being
// kDistortionWeight * (kQualitySteps - quality)^2 and at least 1.
constexpr double kDistortionWeight = 16.0;
constexpr double kMinDistortionWeight = 1.0;

}  // namespace qorv::v2
