// The row kernels with both a scalar and an AVX2 form: byte 0 bit 0 also runs the
// AVX2 form (when the processor has AVX2), the rest is the row. All forms and the
// dispatcher must give the same cost and residuals.
#include <vector>

#include "fuzz_input.hpp"
#include "simd/simd.hpp"

using namespace qorv::v2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qorv::fuzz::FuzzInput in{data, size};
    const bool use_avx2 = (in.byte() & 1) && simd::has_avx2();
    const std::vector<uint8_t> row = in.rest();
    std::vector<uint8_t> expected(row.size()), actual(row.size());
    const uint64_t cost = simd::scalar::left_filter_cost(row.data(), row.size());
    simd::scalar::left_filter_emit(row.data(), expected.data(), row.size());
    if (use_avx2) {
        qorv::fuzz::require(simd::avx2::left_filter_cost(row.data(), row.size()) == cost);
        simd::avx2::left_filter_emit(row.data(), actual.data(), row.size());
        qorv::fuzz::require(actual == expected);
    }
    qorv::fuzz::require(simd::left_filter_cost(row.data(), row.size()) == cost);
    simd::left_filter_emit(row.data(), actual.data(), row.size());
    qorv::fuzz::require(actual == expected);
    return 0;
}
