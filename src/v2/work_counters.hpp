// Work counters of the decoders: what a call spent on the bytes it was given. Every
// entry that reads outside bytes keeps these proportional to its input plus its
// output (see docs/robustness.md); the fuzz targets check that bound after each call.
//
// The counters are process-wide and relaxed: a handful of additions per tile, read
// by a test or a fuzz target between calls.
#pragma once

#include <atomic>
#include <cstdint>

namespace qorv::v2 {

struct WorkCounts {
    uint64_t bytes_allocated = 0;      // buffers sized from the input: outputs, raw payloads, planes
    uint64_t samples_transformed = 0;  // wavelet plane samples run through the inverse transform
    uint64_t bytes_checksummed = 0;    // payload bytes run through CRC-32
};

namespace detail {
inline std::atomic<uint64_t> allocated_bytes{0};
inline std::atomic<uint64_t> transformed_samples{0};
inline std::atomic<uint64_t> checksummed_bytes{0};
}  // namespace detail

inline void count_allocated(uint64_t bytes) {
    detail::allocated_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

inline void count_transformed(uint64_t samples) {
    detail::transformed_samples.fetch_add(samples, std::memory_order_relaxed);
}

inline void count_checksummed(uint64_t bytes) {
    detail::checksummed_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

inline WorkCounts work_counts() {
    return {detail::allocated_bytes.load(std::memory_order_relaxed),
            detail::transformed_samples.load(std::memory_order_relaxed),
            detail::checksummed_bytes.load(std::memory_order_relaxed)};
}

inline void reset_work_counts() {
    detail::allocated_bytes.store(0, std::memory_order_relaxed);
    detail::transformed_samples.store(0, std::memory_order_relaxed);
    detail::checksummed_bytes.store(0, std::memory_order_relaxed);
}

}  // namespace qorv::v2
