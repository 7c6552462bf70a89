// Two-dimensional lifting wavelet transforms of one sample plane: the reversible
// integer 5/3 (lossless) and the irreversible 9/7 in double precision (lossy),
// followed by uniform quantisation to 64-bit integers, and their inverses.
//
// Each level transforms every row, then every column, of a region that halves
// (rounding up) from level to level; a line's output is its low half followed by
// its high half. A line of one sample has no high half and passes through
// unchanged, so planes with a side of 1 or 2 and several levels stay exact.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

#include "format.hpp"
#include "image_view.hpp"
#include "simd/simd.hpp"
#include "wavelet.hpp"

namespace qorv::v2 {

namespace {

// The 5/3 sums are formed in 128 bits: crafted coefficients may sit anywhere in
// the int64 range, and every stored result is clamped back into it.
using Wide = __int128;

// CDF 9/7 lifting coefficients and scaling.
constexpr double kAlpha = -1.586134342;
constexpr double kBeta = -0.05298011854;
constexpr double kGamma = 0.8829110762;
constexpr double kDelta = 0.4435068522;
constexpr double kScale = 1.149604398;

constexpr uint64_t kMaxSamples = uint64_t{1} << 60;
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr double kTwoTo63 = 9223372036854775808.0;

int64_t saturate(Wide value) {
    if (value > kInt64Max) return kInt64Max;
    if (value < kInt64Min) return kInt64Min;
    return static_cast<int64_t>(value);
}

// Conversions from double that stay defined for every input: values beyond the
// int64 range clamp by their sign, NaN becomes 0.
int64_t truncate_to_int64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= kTwoTo63) return kInt64Max;
    if (value <= -kTwoTo63) return kInt64Min;
    return static_cast<int64_t>(value);
}

// Rounds half away from zero, as llround does, without a library call per value:
// below 2^52 the fraction value - trunc(value) is exact; above, values are integers.
int64_t round_to_int64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= kTwoTo63) return kInt64Max;
    if (value <= -kTwoTo63) return kInt64Min;
    const auto truncated = static_cast<int64_t>(value);
    const double fraction = value - static_cast<double>(truncated);
    if (fraction >= 0.5) return truncated + 1;
    if (fraction <= -0.5) return truncated - 1;
    return truncated;
}

// Integer division rounded towards minus infinity. The lifting steps divide by 2
// and 4, where it is an arithmetic shift (C++20 defines >> on negative values as floor).
template <class Int>
inline Int floor_div(Int value, int64_t divisor) {
    if (divisor == 2) return value >> 1;
    if (divisor == 4) return value >> 2;
    Int quotient = value / divisor;
    const Int remainder = value % divisor;
    if (remainder != 0 && ((remainder < 0) != (divisor < 0))) --quotient;
    return quotient;
}

// Line buffers of one call, reused from line to line.
struct LineScratch {
    std::vector<int64_t> even;
    std::vector<int64_t> odd;
    std::vector<double> low;
    std::vector<double> high;
    std::vector<double> columns;  // a block of gathered columns, one after another
};

// A line whose values all stay below 2^60 in magnitude keeps every sum and result
// of a 5/3 step below 2^62, so it runs in plain int64; any other line takes the
// 128-bit path, which clamps each result back into the int64 range.
constexpr int64_t kNarrowLimit = int64_t{1} << 60;

template <class Int>
inline int64_t narrow(Int value) {
    if constexpr (std::is_same_v<Int, int64_t>) {
        return value;
    } else {
        return saturate(value);
    }
}

// Splits an interleaved (forward) or half-ordered (inverse) line into int64 evens
// and odds; returns whether every value is within the narrow range.
bool load53(std::span<const double> line, bool interleaved, LineScratch& s, size_t half, size_t odds) {
    auto& e = s.even;
    auto& o = s.odd;
    e.resize(half);
    o.resize(odds);
    for (size_t i = 0; i < half; ++i) e[i] = truncate_to_int64(interleaved ? line[2 * i] : line[i]);
    for (size_t i = 0; i < odds; ++i) o[i] = truncate_to_int64(interleaved ? line[2 * i + 1] : line[half + i]);
    bool narrow_range = true;
    for (const int64_t v : e) narrow_range &= v > -kNarrowLimit && v < kNarrowLimit;
    for (const int64_t v : o) narrow_range &= v > -kNarrowLimit && v < kNarrowLimit;
    return narrow_range;
}

// The two 5/3 updates, with the whole-sample symmetric extension at both ends:
// odds from floor((e[i] + e[i+1]) / 2), evens from floor((o[i-1] + o[i] + 2) / 4).
template <class Int, bool kAdd>
void update_odds53(std::vector<int64_t>& o, const std::vector<int64_t>& e, size_t odds, size_t half) {
    for (size_t i = 0; i < odds; ++i) {
        const Int delta = floor_div(Int{e[i]} + e[std::min(i + 1, half - 1)], 2);
        o[i] = narrow(kAdd ? Int{o[i]} + delta : Int{o[i]} - delta);
    }
}

template <class Int, bool kAdd>
void update_evens53(std::vector<int64_t>& e, const std::vector<int64_t>& o, size_t half, size_t odds) {
    for (size_t i = 0; i < half; ++i) {
        const Int delta = floor_div(Int{o[i == 0 ? 0 : i - 1]} + o[std::min(i, odds - 1)] + 2, 4);
        e[i] = narrow(kAdd ? Int{e[i]} + delta : Int{e[i]} - delta);
    }
}

void lift53_inverse(std::span<double> line, LineScratch& s) {
    const size_t n = line.size();
    if (n < 2) return;
    const size_t half = (n + 1) / 2;
    const size_t odds = n / 2;
    auto& e = s.even;
    auto& o = s.odd;
    if (load53(line, false, s, half, odds)) {
        update_evens53<int64_t, false>(e, o, half, odds);
        update_odds53<int64_t, true>(o, e, odds, half);
    } else {
        update_evens53<Wide, false>(e, o, half, odds);
        update_odds53<Wide, true>(o, e, odds, half);
    }
    for (size_t i = 0; i < half; ++i) line[2 * i] = static_cast<double>(e[i]);
    for (size_t i = 0; i < odds; ++i) line[2 * i + 1] = static_cast<double>(o[i]);
}

// One 9/7 lifting update: the neighbour sum first, then the product, then the
// addition (the build forbids contracting them into a fused multiply-add).
void lift(double* target, const double* a, const double* b, size_t n, double factor) {
    simd::lift97(target, a, b, n, factor);
}

// One 5/3 lifting update on 32-bit lanes or in plain 64-bit integers.
template <class Int>
void lift(Int* target, const Int* a, const Int* b, size_t n, simd::Lift53 step) {
    if constexpr (std::is_same_v<Int, int32_t>) {
        simd::lift53_i32(target, a, b, n, step);
    } else {
        for (size_t i = 0; i < n; ++i) {
            const Int sum = a[i] + b[i];
            switch (step) {
                case simd::Lift53::SubtractHalf: target[i] -= sum >> 1; break;
                case simd::Lift53::AddQuarter: target[i] += (sum + 2) >> 2; break;
                case simd::Lift53::SubtractQuarter: target[i] -= (sum + 2) >> 2; break;
                default: target[i] += sum >> 1; break;
            }
        }
    }
}

// The lifting steps shared by both transforms, given lift(target, a, b, n, step).
// The odd step of a line, odd[i] from even[i] and even[min(i + 1, half - 1)], and the
// even step, even[i] from odd[max(i - 1, 0)] and odd[min(i, odds - 1)]: the interior
// as one contiguous lifting, the mirrored ends one value each.
template <class T, class Step>
void odd_step(T* odd, const T* even, size_t half, size_t odds, Step step) {
    const size_t inner = half > odds ? odds : odds - 1;
    lift(odd, even, even + 1, inner, step);
    if (inner < odds) lift(odd + inner, even + inner, even + inner, 1, step);
}

template <class T, class Step>
void even_step(T* even, const T* odd, size_t half, size_t odds, Step step) {
    lift(even, odd, odd, 1, step);
    lift(even + 1, odd, odd + 1, odds - 1, step);
    if (half > odds) lift(even + half - 1, odd + odds - 1, odd + odds - 1, 1, step);
}

// Columns of the region whose row r starts at rows + r * pitch, one row of them at a time.
template <class T, class Step>
void odd_rows(T* rows, size_t pitch, size_t rw, size_t half, size_t odds, Step step) {
    for (size_t i = 0; i < odds; ++i) {
        lift(rows + (2 * i + 1) * pitch, rows + 2 * i * pitch, rows + 2 * std::min(i + 1, half - 1) * pitch, rw,
             step);
    }
}

template <class T, class Step>
void even_rows(T* rows, size_t pitch, size_t rw, size_t half, size_t odds, Step step) {
    for (size_t i = 0; i < half; ++i) {
        lift(rows + 2 * i * pitch, rows + (2 * (i == 0 ? 0 : i - 1) + 1) * pitch,
             rows + (2 * std::min(i, odds - 1) + 1) * pitch, rw, step);
    }
}

void lift97_forward(std::span<double> line, LineScratch& s) {
    const size_t n = line.size();
    if (n < 2) return;
    const size_t half = (n + 1) / 2;
    const size_t odds = n / 2;
    auto& e = s.low;
    auto& o = s.high;
    e.resize(half);
    o.resize(odds);
    simd::deinterleave_f64(line.data(), n, e.data(), o.data());
    odd_step(o.data(), e.data(), half, odds, kAlpha);
    even_step(e.data(), o.data(), half, odds, kBeta);
    odd_step(o.data(), e.data(), half, odds, kGamma);
    even_step(e.data(), o.data(), half, odds, kDelta);
    simd::scale_f64(e.data(), line.data(), half, kScale, false);
    simd::scale_f64(o.data(), line.data() + half, odds, kScale, true);
}

// Undoes the forward updates in reverse order. Subtracting a product equals adding
// the product of the negated factor bit for bit, so the update helpers serve both.
void lift97_inverse(std::span<double> line, LineScratch& s) {
    const size_t n = line.size();
    if (n < 2) return;
    const size_t half = (n + 1) / 2;
    const size_t odds = n / 2;
    auto& e = s.low;
    auto& o = s.high;
    e.resize(half);
    o.resize(odds);
    simd::scale_f64(line.data(), e.data(), half, kScale, true);
    simd::scale_f64(line.data() + half, o.data(), odds, kScale, false);
    even_step(e.data(), o.data(), half, odds, -kDelta);
    odd_step(o.data(), e.data(), half, odds, -kGamma);
    even_step(e.data(), o.data(), half, odds, -kBeta);
    odd_step(o.data(), e.data(), half, odds, -kAlpha);
    simd::interleave_f64(e.data(), o.data(), half, odds, line.data());
}

using LineStep = void (*)(std::span<double>, LineScratch&);

// Rows are transformed in place. Columns are gathered into scratch lines a block
// of neighbours at a time, so each pass over the rows reads whole cache lines
// (a column alone, at a power-of-two stride, keeps evicting its own lines).
constexpr uint64_t kColumnBlock = 8;

void transform_rows(std::vector<double>& work, uint64_t w, uint64_t rw, uint64_t rh, LineStep step,
                    LineScratch& s) {
    for (uint64_t y = 0; y < rh; ++y) step(std::span<double>(work.data() + y * w, rw), s);
}

void transform_columns(std::vector<double>& work, uint64_t w, uint64_t rw, uint64_t rh, LineStep step,
                       LineScratch& s) {
    auto& columns = s.columns;
    columns.resize(kColumnBlock * rh);
    for (uint64_t x0 = 0; x0 < rw; x0 += kColumnBlock) {
        const uint64_t block = std::min(kColumnBlock, rw - x0);
        for (uint64_t y = 0; y < rh; ++y) {
            const double* row = work.data() + y * w + x0;
            for (uint64_t j = 0; j < block; ++j) columns[j * rh + y] = row[j];
        }
        for (uint64_t j = 0; j < block; ++j) step(std::span<double>(columns.data() + j * rh, rh), s);
        for (uint64_t y = 0; y < rh; ++y) {
            double* row = work.data() + y * w + x0;
            for (uint64_t j = 0; j < block; ++j) row[j] = columns[j * rh + y];
        }
    }
}

void forward_columns97(std::vector<double>& work, uint64_t w, uint64_t rw, uint64_t rh, LineScratch& s) {
    if (rh < 2) return;
    const size_t half = (rh + 1) / 2;
    const size_t odds = rh / 2;
    double* rows = work.data();
    odd_rows(rows, w, rw, half, odds, kAlpha);
    even_rows(rows, w, rw, half, odds, kBeta);
    odd_rows(rows, w, rw, half, odds, kGamma);
    even_rows(rows, w, rw, half, odds, kDelta);
    auto& block = s.columns;
    block.resize(rw * rh);
    for (size_t r = 0; r < rh; ++r) {
        const double* from = rows + r * w;
        double* to = block.data() + (r % 2 == 0 ? r / 2 : half + r / 2) * rw;
        simd::scale_f64(from, to, rw, kScale, r % 2 != 0);
    }
    for (size_t r = 0; r < rh; ++r) std::copy_n(block.data() + r * rw, rw, rows + r * w);
}

void inverse_columns97(std::vector<double>& work, uint64_t w, uint64_t rw, uint64_t rh, LineScratch& s) {
    if (rh < 2) return;
    const size_t half = (rh + 1) / 2;
    const size_t odds = rh / 2;
    auto& block = s.columns;
    block.resize(rw * rh);
    double* rows = block.data();
    for (size_t r = 0; r < rh; ++r) {
        double* to = rows + r * rw;
        const double* from = work.data() + (r % 2 == 0 ? r / 2 : half + r / 2) * w;
        simd::scale_f64(from, to, rw, kScale, r % 2 == 0);
    }
    even_rows(rows, rw, rw, half, odds, -kDelta);
    odd_rows(rows, rw, rw, half, odds, -kGamma);
    even_rows(rows, rw, rw, half, odds, -kBeta);
    odd_rows(rows, rw, rw, half, odds, -kAlpha);
    for (size_t r = 0; r < rh; ++r) std::copy_n(rows + r * rw, rw, work.data() + r * w);
}

// The 5/3 transform on an integer plane: bit for bit the line steps above whenever no
// value strays far from the sample range (then every double of the generic path holds
// an exact integer and each truncation is the identity). Every step is a lifting of
// contiguous values: rows are split into their evens and odds (or joined from them),
// columns are lifted a whole row of them at a time. Planes whose values provably stay
// within 32 bits run on 32-bit lanes, any other on 64-bit integers.
namespace integer53 {

using simd::Lift53;

template <class Int>
void interleave(const Int* even, const Int* odd, size_t half, size_t odds, Int* out) {
    if constexpr (std::is_same_v<Int, int32_t>) {
        simd::interleave_i32(even, odd, half, odds, out);
    } else {
        for (size_t i = 0; i < half; ++i) out[2 * i] = even[i];
        for (size_t i = 0; i < odds; ++i) out[2 * i + 1] = odd[i];
    }
}

template <class Int>
void deinterleave(const Int* in, size_t n, Int* even, Int* odd) {
    if constexpr (std::is_same_v<Int, int32_t>) {
        simd::deinterleave_i32(in, n, even, odd);
    } else {
        for (size_t i = 0; i < (n + 1) / 2; ++i) even[i] = in[2 * i];
        for (size_t i = 0; i < n / 2; ++i) odd[i] = in[2 * i + 1];
    }
}

// A line of n >= 2 values: interleaved in, low half then high half out (forward), and back.
template <class Int>
void forward_line(Int* x, size_t n, Int* scratch) {
    const size_t half = (n + 1) / 2;
    const size_t odds = n / 2;
    deinterleave(x, n, scratch, scratch + half);
    odd_step(scratch + half, scratch, half, odds, Lift53::SubtractHalf);
    even_step(scratch, scratch + half, half, odds, Lift53::AddQuarter);
    std::copy_n(scratch, n, x);
}

template <class Int>
void inverse_line(Int* x, size_t n, Int* scratch) {
    const size_t half = (n + 1) / 2;
    const size_t odds = n / 2;
    even_step(x, x + half, half, odds, Lift53::SubtractQuarter);
    odd_step(x + half, x, half, odds, Lift53::AddHalf);
    interleave(x, x + half, half, odds, scratch);
    std::copy_n(scratch, n, x);
}

template <class Int>
void forward_columns(Int* work, size_t w, size_t rw, size_t rh, std::vector<Int>& scratch) {
    if (rh < 2) return;
    const size_t half = (rh + 1) / 2;
    const size_t odds = rh / 2;
    odd_rows(work, w, rw, half, odds, Lift53::SubtractHalf);
    even_rows(work, w, rw, half, odds, Lift53::AddQuarter);
    scratch.resize(rw * rh);
    for (size_t r = 0; r < rh; ++r) {
        const size_t to = r % 2 == 0 ? r / 2 : half + r / 2;
        std::copy_n(work + r * w, rw, scratch.data() + to * rw);
    }
    for (size_t r = 0; r < rh; ++r) std::copy_n(scratch.data() + r * rw, rw, work + r * w);
}

template <class Int>
void inverse_columns(Int* work, size_t w, size_t rw, size_t rh, std::vector<Int>& scratch) {
    if (rh < 2) return;
    const size_t half = (rh + 1) / 2;
    const size_t odds = rh / 2;
    scratch.resize(rw * rh);
    // Interleave first: even rows from the low half, odd rows from the high half.
    for (size_t r = 0; r < rh; ++r) {
        const size_t from = r % 2 == 0 ? r / 2 : half + r / 2;
        std::copy_n(work + from * w, rw, scratch.data() + r * rw);
    }
    even_rows(scratch.data(), rw, rw, half, odds, Lift53::SubtractQuarter);
    odd_rows(scratch.data(), rw, rw, half, odds, Lift53::AddHalf);
    for (size_t r = 0; r < rh; ++r) std::copy_n(scratch.data() + r * rw, rw, work + r * w);
}

template <class Int>
void forward(Int* work, size_t w, size_t h, unsigned levels) {
    std::vector<Int> line(w);
    std::vector<Int> block;
    size_t rw = w;
    size_t rh = h;
    for (unsigned level = 0; level < levels; ++level) {
        if (rw >= 2) {
            for (size_t y = 0; y < rh; ++y) forward_line(work + y * w, rw, line.data());
        }
        forward_columns(work, w, rw, rh, block);
        rw = (rw + 1) / 2;
        rh = (rh + 1) / 2;
    }
}

template <class Int>
void inverse(Int* work, size_t w, size_t h, unsigned levels, std::vector<Int>& line, std::vector<Int>& block) {
    line.resize(w);
    for (unsigned level = levels; level-- > 0;) {
        const size_t rw = (w + (size_t{1} << level) - 1) >> level;
        const size_t rh = (h + (size_t{1} << level) - 1) >> level;
        inverse_columns(work, w, rw, rh, block);
        if (rw >= 2) {
            for (size_t y = 0; y < rh; ++y) inverse_line(work + y * w, rw, line.data());
        }
    }
}

// Coefficients below this magnitude keep every value of the inverse below 2^50 for up
// to 8 levels (each level grows magnitudes at most 6.25-fold), so doubles would be exact.
constexpr int64_t kInverseLimit = int64_t{1} << 28;

// Whether a plane whose values are at most `magnitude` in size keeps every sum and
// result of `levels` levels within 32 bits. A line step of values up to M forms sums
// below 4M + 4 and results up to 2.5M + 3 (inverse) or 2M + 2 (forward); rows and
// columns are one step each.
bool fits_32_bits(uint64_t magnitude, unsigned levels) {
    constexpr uint64_t kLimit = uint64_t{1} << 31;
    uint64_t m = magnitude;
    for (unsigned pass = 0; pass < 2 * levels; ++pass) {
        if (m >= kLimit || 4 * m + 4 >= kLimit) return false;
        m = (5 * m) / 2 + 3;
    }
    return m < kLimit;
}

}  // namespace integer53

void check_sample_count(uint64_t count) {
    if (count >= kMaxSamples) throw std::length_error("cannot create std::vector larger than max_size()");
}

}  // namespace

std::vector<int64_t> wavelet_forward(const uint8_t* data, uint32_t w, uint32_t h, uint8_t bps, bool rev,
                                     unsigned levels, double q) {
    // A non-finite quantizer is refused too: dividing by it gives no defined rounding.
    if (data == nullptr || w == 0 || h == 0 || q == 0.0 || !std::isfinite(q) || levels > kMaxWaveletLevels) {
        throw std::invalid_argument("invalid wavelet input");
    }
    const uint64_t count = uint64_t{w} * h;
    check_sample_count(count);

    if (rev) {
        // Samples are at most 16 bits: the integer path is exact at every level count,
        // and within 32 bits at the usual ones.
        std::vector<int64_t> plane(count);
        if (integer53::fits_32_bits(bps == 1 ? 0xFF : 0xFFFF, levels)) {
            std::vector<int32_t> narrow(count);
            if (bps == 1) {
                for (uint64_t i = 0; i < count; ++i) narrow[i] = data[i];
            } else {
                for (uint64_t i = 0; i < count; ++i) narrow[i] = data[2 * i] | (data[2 * i + 1] << 8);
            }
            integer53::forward(narrow.data(), w, h, levels);
            std::copy(narrow.begin(), narrow.end(), plane.begin());
        } else {
            if (bps == 1) {
                for (uint64_t i = 0; i < count; ++i) plane[i] = data[i];
            } else {
                for (uint64_t i = 0; i < count; ++i) plane[i] = data[2 * i] | (data[2 * i + 1] << 8);
            }
            integer53::forward(plane.data(), w, h, levels);
        }
        if (q != 1.0) {
            for (uint64_t i = 0; i < count; ++i) plane[i] = round_to_int64(static_cast<double>(plane[i]) / q);
        }
        return plane;
    }

    std::vector<double> work(count);
    if (bps == 1) {
        for (uint64_t i = 0; i < count; ++i) work[i] = data[i];
    } else {
        for (uint64_t i = 0; i < count; ++i) work[i] = data[2 * i] + 256.0 * data[2 * i + 1];
    }

    const LineStep step = lift97_forward;
    LineScratch scratch;
    uint64_t rw = w;
    uint64_t rh = h;
    for (unsigned level = 0; level < levels; ++level) {
        transform_rows(work, w, rw, rh, step, scratch);
        forward_columns97(work, w, rw, rh, scratch);
        rw = (rw + 1) / 2;
        rh = (rh + 1) / 2;
    }

    std::vector<int64_t> coefficients(count);
    for (uint64_t i = 0; i < count; ++i) coefficients[i] = round_to_int64(work[i] / q);
    return coefficients;
}

// The buffers of wavelet_inverse_into, grown to the largest plane seen and reused.
struct WaveletWorkspace::Buffers {
    std::vector<double> work;
    std::vector<int32_t> narrow, narrow_line, narrow_block;
    std::vector<int64_t> wide, wide_line, wide_block;
    LineScratch lines;
};

WaveletWorkspace::WaveletWorkspace() : buffers(std::make_unique<Buffers>()) {}
WaveletWorkspace::~WaveletWorkspace() = default;

namespace {

void check_inverse(const int64_t* coeff, size_t count, uint32_t w, uint32_t h, unsigned levels) {
    if (count != uint64_t{w} * h) throw std::invalid_argument("invalid coefficient count");
    if (levels > kMaxWaveletLevels || (coeff == nullptr && count > 0)) throw std::invalid_argument("invalid wavelet input");
    check_sample_count(count);
}

void inverse_into(const int64_t* coeff, size_t count, uint32_t w, uint32_t h, uint8_t bps, bool rev,
                  unsigned levels, double q, uint8_t* output, WaveletWorkspace::Buffers& b) {
    const int64_t max = bps == 1 ? 255 : 65535;
    // Exact for the limit below (a power of two); at most twice the largest magnitude
    // for the 32-bit choice, which only ever errs towards 64 bits.
    const uint64_t magnitude = simd::magnitude_bound(coeff, count);
    if (rev && q == 1.0 && magnitude < static_cast<uint64_t>(integer53::kInverseLimit)) {
        if (integer53::fits_32_bits(magnitude, levels)) {
            b.narrow.resize(count);
            simd::narrow_to_i32(coeff, count, b.narrow.data());
            integer53::inverse(b.narrow.data(), w, h, levels, b.narrow_line, b.narrow_block);
            if (bps == 1 || bps == 2) return simd::samples_from_i32(b.narrow.data(), count, bps, output);
            b.wide.assign(b.narrow.begin(), b.narrow.end());
        } else {
            b.wide.assign(coeff, coeff + count);
            integer53::inverse(b.wide.data(), w, h, levels, b.wide_line, b.wide_block);
        }
        // Other sample widths: only the low byte of each is written.
        for (size_t i = 0; i < count; ++i) {
            const auto value = static_cast<uint32_t>(std::clamp<int64_t>(b.wide[i], 0, max));
            if (bps == 2) {
                output[2 * i] = static_cast<uint8_t>(value);
                output[2 * i + 1] = static_cast<uint8_t>(value >> 8);
            } else if (bps != 0) {
                output[i * bps] = static_cast<uint8_t>(value);
            }
        }
        return;
    }

    std::vector<double>& work = b.work;
    work.resize(count);
    for (size_t i = 0; i < count; ++i) work[i] = static_cast<double>(coeff[i]) * q;

    const LineStep step = rev ? lift53_inverse : lift97_inverse;
    for (unsigned level = levels; level-- > 0;) {
        const uint64_t rw = (uint64_t{w} + (uint64_t{1} << level) - 1) >> level;
        const uint64_t rh = (uint64_t{h} + (uint64_t{1} << level) - 1) >> level;
        if (rev) {
            transform_columns(work, w, rw, rh, step, b.lines);
        } else {
            inverse_columns97(work, w, rw, rh, b.lines);
        }
        transform_rows(work, w, rw, rh, step, b.lines);
    }

    if (bps == 1 || bps == 2) {
        simd::samples_from_f64(work.data(), count, static_cast<uint32_t>(max), bps, output);
    } else if (bps > 2) {
        // No sample has this width; only the low byte of each is written, as ever.
        for (size_t i = 0; i < count; ++i) {
            output[i * bps] = static_cast<uint8_t>(std::clamp<int64_t>(round_to_int64(work[i]), 0, max));
        }
    }
}

}  // namespace

void wavelet_inverse_into(const int64_t* coeff, size_t count, uint32_t w, uint32_t h, uint8_t bps, bool rev,
                          unsigned levels, double q, uint8_t* output, WaveletWorkspace& workspace) {
    check_inverse(coeff, count, w, h, levels);
    inverse_into(coeff, count, w, h, bps, rev, levels, q, output, *workspace.buffers);
}

std::vector<uint8_t> wavelet_inverse(const int64_t* coeff, size_t count, uint32_t w, uint32_t h, uint8_t bps,
                                     bool rev, unsigned levels, double q) {
    check_inverse(coeff, count, w, h, levels);
    // Samples of other widths leave their upper bytes zero.
    std::vector<uint8_t> output(checked_mul(count, bps));
    // Kept per thread, like a tile decoder's, so that repeated planes reuse their memory.
    thread_local WaveletWorkspace workspace;
    inverse_into(coeff, count, w, h, bps, rev, levels, q, output.data(), *workspace.buffers);
    return output;
}

}  // namespace qorv::v2
