// The kernels the codec runs, scalar twin against AVX2 twin (when the processor has
// AVX2): byte 0 picks the kernel, the next bytes its parameters, the rest its rows or
// lines. Outputs must be identical, doubles bit for bit; every buffer has exactly the
// size the kernel's contract gives it, so a read or write past it is caught.
#include <cstring>
#include <vector>

#include "fuzz_input.hpp"
#include "simd/simd.hpp"

using namespace qorv::v2;
using qorv::fuzz::FuzzInput;
using qorv::fuzz::require;

namespace {

// The processor's own features rather than the build's dispatch: a build that forces
// the scalar kernels still holds both twins.
bool processor_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool processor_has_clmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

template <class T>
std::vector<T> values_of(const std::vector<uint8_t>& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// One 8-bit row and the row above it, halves of the rest.
void row_costs_and_residuals(FuzzInput& in) {
    const std::vector<uint8_t> bytes = in.rest();
    const size_t width = bytes.size() / 2;
    const std::vector<uint8_t> row(bytes.begin(), bytes.begin() + width);
    const std::vector<uint8_t> above(bytes.begin() + width, bytes.begin() + 2 * width);
    uint64_t scalar_costs[4], vector_costs[4];
    simd::scalar::row_costs(row.data(), above.data(), width, scalar_costs);
    simd::avx2::row_costs(row.data(), above.data(), width, vector_costs);
    require(std::memcmp(scalar_costs, vector_costs, sizeof scalar_costs) == 0);
    for (uint8_t kind = 0; kind < 5; ++kind) {
        std::vector<uint8_t> scalar_out(width), vector_out(width);
        simd::scalar::row_residuals(kind, row.data(), above.data(), scalar_out.data(), width);
        simd::avx2::row_residuals(kind, row.data(), above.data(), vector_out.data(), width);
        require(scalar_out == vector_out);
    }
}

// Residual planes of one, two or four rows, their kinds and the row above, as the
// predictive decoder hands them over (a quad's rows one exact row apart); also the
// interleaving of the first row's planes.
void reconstruction(FuzzInput& in, size_t rows) {
    const uint8_t channels = static_cast<uint8_t>(1 + in.byte() % 16);
    const uint8_t bps = static_cast<uint8_t>(1 + in.byte() % 2);
    std::vector<uint8_t> kinds(rows * channels);
    for (auto& kind : kinds) kind = in.byte() % 4;
    const size_t sample_bytes = size_t{channels} * bps;
    const size_t width = in.size / ((rows + 1) * sample_bytes);
    const size_t row_bytes = width * sample_bytes;
    std::vector<std::vector<uint8_t>> planes(rows * channels);
    std::vector<const uint8_t*> residuals;
    for (auto& plane : planes) {
        plane = in.take(width * bps);
        residuals.push_back(plane.data());
    }
    const std::vector<uint8_t> above = in.take(row_bytes);
    std::vector<uint8_t> scratch(simd::reconstruct_scratch_size(width, channels, bps));
    if (rows == 4) {
        std::vector<uint8_t> scalar_out(4 * row_bytes), vector_out(4 * row_bytes);
        simd::scalar::reconstruct_row_quad(residuals.data(), kinds.data(), channels, bps, above.data(),
                                           scalar_out.data(), row_bytes, width, scratch.data());
        simd::avx2::reconstruct_row_quad(residuals.data(), kinds.data(), channels, bps, above.data(), vector_out.data(),
                                         row_bytes, width, scratch.data());
        require(scalar_out == vector_out);
    } else if (rows == 2) {
        std::vector<uint8_t> s0(row_bytes), s1(row_bytes), v0(row_bytes), v1(row_bytes);
        simd::scalar::reconstruct_row_pair(residuals.data(), kinds.data(), residuals.data() + channels,
                                           kinds.data() + channels, channels, bps, above.data(), s0.data(), s1.data(),
                                           width, scratch.data());
        simd::avx2::reconstruct_row_pair(residuals.data(), kinds.data(), residuals.data() + channels,
                                         kinds.data() + channels, channels, bps, above.data(), v0.data(), v1.data(),
                                         width, scratch.data());
        require(s0 == v0 && s1 == v1);
    } else {
        std::vector<uint8_t> scalar_out(row_bytes), vector_out(row_bytes);
        simd::scalar::reconstruct_row(residuals.data(), kinds.data(), channels, bps, above.data(), scalar_out.data(),
                                      width, scratch.data());
        simd::avx2::reconstruct_row(residuals.data(), kinds.data(), channels, bps, above.data(), vector_out.data(),
                                    width, scratch.data());
        require(scalar_out == vector_out);
    }
    std::vector<uint8_t> scalar_rows(row_bytes), vector_rows(row_bytes);
    simd::scalar::interleave_rows(residuals.data(), channels, bps, width, scalar_rows.data());
    simd::avx2::interleave_rows(residuals.data(), channels, bps, width, vector_rows.data());
    require(scalar_rows == vector_rows);
}

// Three lines of equal length: the target and its two neighbours.
template <class T>
void split_lines(const std::vector<T>& values, std::vector<T>& target, std::vector<T>& a, std::vector<T>& b) {
    const size_t n = values.size() / 3;
    target.assign(values.begin(), values.begin() + n);
    a.assign(values.begin() + n, values.begin() + 2 * n);
    b.assign(values.begin() + 2 * n, values.begin() + 3 * n);
}

void lifting53(FuzzInput& in) {
    const auto step = static_cast<simd::Lift53>(in.byte() % 4);
    std::vector<int32_t> values = values_of<int32_t>(in.rest());
    // The callers' bound: sums and results stay inside 32 bits.
    for (auto& v : values) v >>= 2;
    std::vector<int32_t> target, a, b;
    split_lines(values, target, a, b);
    std::vector<int32_t> vector_target = target;
    simd::scalar::lift53_i32(target.data(), a.data(), b.data(), target.size(), step);
    simd::avx2::lift53_i32(vector_target.data(), a.data(), b.data(), vector_target.size(), step);
    require(target == vector_target);
}

void lifting97(FuzzInput& in) {
    const double factor = in.f64();
    std::vector<double> target, a, b;
    split_lines(values_of<double>(in.rest()), target, a, b);
    std::vector<double> vector_target = target;
    simd::scalar::lift97(target.data(), a.data(), b.data(), target.size(), factor);
    simd::avx2::lift97(vector_target.data(), a.data(), b.data(), vector_target.size(), factor);
    require(same_bits(target, vector_target));
}

void scaling(FuzzInput& in) {
    const bool divide = in.byte() & 1;
    const double factor = in.f64();
    const std::vector<double> values = values_of<double>(in.rest());
    std::vector<double> scalar_out(values.size()), vector_out(values.size());
    simd::scalar::scale_f64(values.data(), scalar_out.data(), values.size(), factor, divide);
    simd::avx2::scale_f64(values.data(), vector_out.data(), values.size(), factor, divide);
    require(same_bits(scalar_out, vector_out));
}

// The bit depths the decoder writes: 8 in one byte, 10 and 16 in two.
void samples_from_doubles(FuzzInput& in) {
    static constexpr uint8_t kDepths[] = {8, 10, 16};
    const uint8_t depth = kDepths[in.byte() % 3];
    const uint8_t bps = depth == 8 ? 1 : 2;
    const auto max = static_cast<uint32_t>((1u << depth) - 1);
    const std::vector<double> values = values_of<double>(in.rest());
    std::vector<uint8_t> scalar_out(values.size() * bps), vector_out(values.size() * bps);
    simd::scalar::samples_from_f64(values.data(), values.size(), max, bps, scalar_out.data());
    simd::avx2::samples_from_f64(values.data(), values.size(), max, bps, vector_out.data());
    require(scalar_out == vector_out);
}

void integer_planes(FuzzInput& in) {
    const uint8_t bps = static_cast<uint8_t>(1 + in.byte() % 2);
    const double step = in.f64();
    const std::vector<int64_t> wide = values_of<int64_t>(in.rest());
    require(simd::scalar::magnitude_bound(wide.data(), wide.size()) ==
            simd::avx2::magnitude_bound(wide.data(), wide.size()));
    std::vector<double> scalar_scaled(wide.size()), vector_scaled(wide.size());
    simd::scalar::dequantize_f64(wide.data(), wide.size(), step, scalar_scaled.data());
    simd::avx2::dequantize_f64(wide.data(), wide.size(), step, vector_scaled.data());
    require(same_bits(scalar_scaled, vector_scaled));
    std::vector<int32_t> scalar_narrow(wide.size()), vector_narrow(wide.size());
    simd::scalar::narrow_to_i32(wide.data(), wide.size(), scalar_narrow.data());
    simd::avx2::narrow_to_i32(wide.data(), wide.size(), vector_narrow.data());
    require(scalar_narrow == vector_narrow);
    std::vector<uint8_t> scalar_out(wide.size() * bps), vector_out(wide.size() * bps);
    simd::scalar::samples_from_i32(scalar_narrow.data(), wide.size(), bps, scalar_out.data());
    simd::avx2::samples_from_i32(scalar_narrow.data(), wide.size(), bps, vector_out.data());
    require(scalar_out == vector_out);
}

// A line split into evens and odds and joined again, both ways, for one value type.
template <class T, class Split, class Join>
void interleaving(const std::vector<T>& line, Split scalar_split, Split vector_split, Join scalar_join,
                  Join vector_join) {
    const size_t n = line.size(), half = (n + 1) / 2, odds = n / 2;
    std::vector<T> even(half), odd(odds), vector_even(half), vector_odd(odds);
    scalar_split(line.data(), n, even.data(), odd.data());
    vector_split(line.data(), n, vector_even.data(), vector_odd.data());
    require(same_bits(even, vector_even) && same_bits(odd, vector_odd));
    std::vector<T> joined(n), vector_joined(n);
    scalar_join(even.data(), odd.data(), half, odds, joined.data());
    vector_join(even.data(), odd.data(), half, odds, vector_joined.data());
    require(same_bits(joined, vector_joined) && same_bits(joined, line));
}

void interleavings(FuzzInput& in) {
    const std::vector<uint8_t> bytes = in.rest();
    interleaving(values_of<int32_t>(bytes), simd::scalar::deinterleave_i32, simd::avx2::deinterleave_i32,
                 simd::scalar::interleave_i32, simd::avx2::interleave_i32);
    interleaving(values_of<double>(bytes), simd::scalar::deinterleave_f64, simd::avx2::deinterleave_f64,
                 simd::scalar::interleave_f64, simd::avx2::interleave_f64);
}

// The folding CRC-32 continues any register as the table method does.
void checksum(FuzzInput& in) {
    const uint32_t state = in.u32();
    const std::vector<uint8_t> bytes = in.rest();
    if (!processor_has_clmul()) return;
    require(simd::clmul::crc32_update(state, bytes.data(), bytes.size()) ==
            simd::crc32_table_update(state, bytes.data(), bytes.size()));
}

void colour_step(FuzzInput& in) {
    const auto channels = static_cast<uint8_t>(3 + in.byte() % 14);
    const bool add = in.byte() & 1;
    std::vector<uint8_t> scalar_pixels = in.rest();
    std::vector<uint8_t> vector_pixels = scalar_pixels;
    simd::scalar::shift_green(scalar_pixels.data(), scalar_pixels.size(), channels, add);
    simd::avx2::shift_green(vector_pixels.data(), vector_pixels.size(), channels, add);
    require(scalar_pixels == vector_pixels);
}

// A row's Dense contexts from the two rows above it: the halves of the rest, as 16-bit
// residuals. Every context is an activity bucket, 0..23.
void dense_contexts(FuzzInput& in) {
    const std::vector<uint16_t> values = values_of<uint16_t>(in.rest());
    const size_t width = values.size() / 2;
    const std::vector<uint16_t> up(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(width));
    const std::vector<uint16_t> up2(values.begin() + static_cast<std::ptrdiff_t>(width),
                                    values.begin() + static_cast<std::ptrdiff_t>(2 * width));
    std::vector<uint8_t> scalar_out(width), vector_out(width);
    simd::scalar::dense_contexts(up.data(), up2.data(), width, scalar_out.data());
    simd::avx2::dense_contexts(up.data(), up2.data(), width, vector_out.data());
    require(scalar_out == vector_out);
    for (const uint8_t context : scalar_out) require(context < 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    const uint8_t kernel = in.byte() % 12;
    if (kernel == 9) return checksum(in), 0;
    if (!processor_has_avx2()) return 0;
    switch (kernel) {
        case 0: row_costs_and_residuals(in); break;
        case 1: reconstruction(in, 1); break;
        case 2: reconstruction(in, in.byte() % 2 == 0 ? 2 : 4); break;
        case 3: lifting53(in); break;
        case 4: lifting97(in); break;
        case 5: scaling(in); break;
        case 6: samples_from_doubles(in); break;
        case 7: integer_planes(in); break;
        case 10: colour_step(in); break;
        case 11: dense_contexts(in); break;
        default: interleavings(in); break;
    }
    return 0;
}
