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
#include <span>
#include <type_traits>

#include "core.hpp"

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

constexpr unsigned kMaxLevels = 8;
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
inline void update_odds(std::vector<double>& o, const std::vector<double>& e, size_t odds, size_t half,
                        double factor) {
    for (size_t i = 0; i < odds; ++i) {
        const double sum = e[i] + e[std::min(i + 1, half - 1)];
        o[i] = o[i] + factor * sum;
    }
}

inline void update_evens(std::vector<double>& e, const std::vector<double>& o, size_t half, size_t odds,
                         double factor) {
    for (size_t i = 0; i < half; ++i) {
        const double sum = o[i == 0 ? 0 : i - 1] + o[std::min(i, odds - 1)];
        e[i] = e[i] + factor * sum;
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
    for (size_t i = 0; i < half; ++i) e[i] = line[2 * i];
    for (size_t i = 0; i < odds; ++i) o[i] = line[2 * i + 1];
    update_odds(o, e, odds, half, kAlpha);
    update_evens(e, o, half, odds, kBeta);
    update_odds(o, e, odds, half, kGamma);
    update_evens(e, o, half, odds, kDelta);
    for (size_t i = 0; i < half; ++i) line[i] = e[i] * kScale;
    for (size_t i = 0; i < odds; ++i) line[half + i] = o[i] / kScale;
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
    for (size_t i = 0; i < half; ++i) e[i] = line[i] / kScale;
    for (size_t i = 0; i < odds; ++i) o[i] = line[half + i] * kScale;
    update_evens(e, o, half, odds, -kDelta);
    update_odds(o, e, odds, half, -kGamma);
    update_evens(e, o, half, odds, -kBeta);
    update_odds(o, e, odds, half, -kAlpha);
    for (size_t i = 0; i < half; ++i) line[2 * i] = e[i];
    for (size_t i = 0; i < odds; ++i) line[2 * i + 1] = o[i];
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

// The 9/7 steps over the columns of a region, a whole row of columns at a time: each
// value sees exactly the operations of its column's line step, in the same order.
void update_rows97(double* target, const double* first, const double* second, size_t rw, double factor) {
    for (size_t x = 0; x < rw; ++x) {
        const double sum = first[x] + second[x];
        target[x] = target[x] + factor * sum;
    }
}

// Rows of the interleaved column region at `rows` (row r at rows + r * pitch): odd rows
// from their even neighbours, even rows from their odd neighbours.
void odd_rows97(double* rows, size_t pitch, size_t rw, size_t half, size_t odds, double factor) {
    for (size_t i = 0; i < odds; ++i) {
        update_rows97(rows + (2 * i + 1) * pitch, rows + 2 * i * pitch, rows + 2 * std::min(i + 1, half - 1) * pitch,
                      rw, factor);
    }
}

void even_rows97(double* rows, size_t pitch, size_t rw, size_t half, size_t odds, double factor) {
    for (size_t i = 0; i < half; ++i) {
        update_rows97(rows + 2 * i * pitch, rows + (2 * (i == 0 ? 0 : i - 1) + 1) * pitch,
                      rows + (2 * std::min(i, odds - 1) + 1) * pitch, rw, factor);
    }
}

void forward_columns97(std::vector<double>& work, uint64_t w, uint64_t rw, uint64_t rh, LineScratch& s) {
    if (rh < 2) return;
    const size_t half = (rh + 1) / 2;
    const size_t odds = rh / 2;
    double* rows = work.data();
    odd_rows97(rows, w, rw, half, odds, kAlpha);
    even_rows97(rows, w, rw, half, odds, kBeta);
    odd_rows97(rows, w, rw, half, odds, kGamma);
    even_rows97(rows, w, rw, half, odds, kDelta);
    auto& block = s.columns;
    block.resize(rw * rh);
    for (size_t r = 0; r < rh; ++r) {
        const double* from = rows + r * w;
        double* to = block.data() + (r % 2 == 0 ? r / 2 : half + r / 2) * rw;
        if (r % 2 == 0) {
            for (size_t x = 0; x < rw; ++x) to[x] = from[x] * kScale;
        } else {
            for (size_t x = 0; x < rw; ++x) to[x] = from[x] / kScale;
        }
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
        if (r % 2 == 0) {
            const double* from = work.data() + (r / 2) * w;
            for (size_t x = 0; x < rw; ++x) to[x] = from[x] / kScale;
        } else {
            const double* from = work.data() + (half + r / 2) * w;
            for (size_t x = 0; x < rw; ++x) to[x] = from[x] * kScale;
        }
    }
    even_rows97(rows, rw, rw, half, odds, -kDelta);
    odd_rows97(rows, rw, rw, half, odds, -kGamma);
    even_rows97(rows, rw, rw, half, odds, -kBeta);
    odd_rows97(rows, rw, rw, half, odds, -kAlpha);
    for (size_t r = 0; r < rh; ++r) std::copy_n(rows + r * rw, rw, work.data() + r * w);
}

// The 5/3 transform on an integer plane: bit for bit the line steps above whenever no
// value strays far from the sample range (then every double of the generic path holds
// an exact integer and each truncation is the identity). Rows are lifted one at a
// time; columns are lifted a whole row of them at once, which the compiler vectorises.
namespace integer53 {

inline int64_t half_floor(int64_t v) { return v >> 1; }
inline int64_t quarter_floor(int64_t v) { return v >> 2; }

// Forward step of one line held interleaved in `x` (n >= 2), result low half then high half.
void forward_line(int64_t* x, size_t n, int64_t* scratch) {
    const size_t half = (n + 1) / 2;
    const size_t odds = n / 2;
    for (size_t i = 0; i < odds; ++i) x[2 * i + 1] -= half_floor(x[2 * i] + x[2 * std::min(i + 1, half - 1)]);
    for (size_t i = 0; i < half; ++i) {
        x[2 * i] += quarter_floor(x[2 * (i == 0 ? 0 : i - 1) + 1] + x[2 * std::min(i, odds - 1) + 1] + 2);
    }
    for (size_t i = 0; i < half; ++i) scratch[i] = x[2 * i];
    for (size_t i = 0; i < odds; ++i) scratch[half + i] = x[2 * i + 1];
    std::copy_n(scratch, n, x);
}

void inverse_line(int64_t* x, size_t n, int64_t* scratch) {
    const size_t half = (n + 1) / 2;
    const size_t odds = n / 2;
    const int64_t* e = x;
    const int64_t* o = x + half;
    for (size_t i = 0; i < half; ++i) {
        scratch[2 * i] = e[i] - quarter_floor(o[i == 0 ? 0 : i - 1] + o[std::min(i, odds - 1)] + 2);
    }
    for (size_t i = 0; i < odds; ++i) {
        scratch[2 * i + 1] = o[i] + half_floor(scratch[2 * i] + scratch[2 * std::min(i + 1, half - 1)]);
    }
    std::copy_n(scratch, n, x);
}

// Row r of the region starts at work + r * w.
void forward_columns(int64_t* work, size_t w, size_t rw, size_t rh, std::vector<int64_t>& scratch) {
    if (rh < 2) return;
    const size_t half = (rh + 1) / 2;
    const size_t odds = rh / 2;
    const auto row = [&](size_t r) { return work + r * w; };
    for (size_t i = 0; i < odds; ++i) {
        int64_t* o = row(2 * i + 1);
        const int64_t* e0 = row(2 * i);
        const int64_t* e1 = row(2 * std::min(i + 1, half - 1));
        for (size_t x = 0; x < rw; ++x) o[x] -= half_floor(e0[x] + e1[x]);
    }
    for (size_t i = 0; i < half; ++i) {
        int64_t* e = row(2 * i);
        const int64_t* o0 = row(2 * (i == 0 ? 0 : i - 1) + 1);
        const int64_t* o1 = row(2 * std::min(i, odds - 1) + 1);
        for (size_t x = 0; x < rw; ++x) e[x] += quarter_floor(o0[x] + o1[x] + 2);
    }
    scratch.resize(rw * rh);
    for (size_t r = 0; r < rh; ++r) {
        const size_t to = r % 2 == 0 ? r / 2 : half + r / 2;
        std::copy_n(row(r), rw, scratch.data() + to * rw);
    }
    for (size_t r = 0; r < rh; ++r) std::copy_n(scratch.data() + r * rw, rw, row(r));
}

void inverse_columns(int64_t* work, size_t w, size_t rw, size_t rh, std::vector<int64_t>& scratch) {
    if (rh < 2) return;
    const size_t half = (rh + 1) / 2;
    const size_t odds = rh / 2;
    scratch.resize(rw * rh);
    // Interleave first: even rows from the low half, odd rows from the high half.
    for (size_t r = 0; r < rh; ++r) {
        const size_t from = r % 2 == 0 ? r / 2 : half + r / 2;
        std::copy_n(work + from * w, rw, scratch.data() + r * rw);
    }
    const auto row = [&](size_t r) { return scratch.data() + r * rw; };
    for (size_t i = 0; i < half; ++i) {
        int64_t* e = row(2 * i);
        const int64_t* o0 = row(2 * (i == 0 ? 0 : i - 1) + 1);
        const int64_t* o1 = row(2 * std::min(i, odds - 1) + 1);
        for (size_t x = 0; x < rw; ++x) e[x] -= quarter_floor(o0[x] + o1[x] + 2);
    }
    for (size_t i = 0; i < odds; ++i) {
        int64_t* o = row(2 * i + 1);
        const int64_t* e0 = row(2 * i);
        const int64_t* e1 = row(2 * std::min(i + 1, half - 1));
        for (size_t x = 0; x < rw; ++x) o[x] += half_floor(e0[x] + e1[x]);
    }
    for (size_t r = 0; r < rh; ++r) std::copy_n(row(r), rw, work + r * w);
}

void forward(std::vector<int64_t>& work, size_t w, size_t h, unsigned levels) {
    std::vector<int64_t> line(w);
    std::vector<int64_t> block;
    size_t rw = w;
    size_t rh = h;
    for (unsigned level = 0; level < levels; ++level) {
        if (rw >= 2) {
            for (size_t y = 0; y < rh; ++y) forward_line(work.data() + y * w, rw, line.data());
        }
        forward_columns(work.data(), w, rw, rh, block);
        rw = (rw + 1) / 2;
        rh = (rh + 1) / 2;
    }
}

void inverse(std::vector<int64_t>& work, size_t w, size_t h, unsigned levels) {
    std::vector<int64_t> line(w);
    std::vector<int64_t> block;
    for (unsigned level = levels; level-- > 0;) {
        const size_t rw = (w + (size_t{1} << level) - 1) >> level;
        const size_t rh = (h + (size_t{1} << level) - 1) >> level;
        inverse_columns(work.data(), w, rw, rh, block);
        if (rw >= 2) {
            for (size_t y = 0; y < rh; ++y) inverse_line(work.data() + y * w, rw, line.data());
        }
    }
}

// Coefficients below this magnitude keep every value of the inverse below 2^50 for up
// to 8 levels (each level grows magnitudes at most 6.25-fold), so doubles would be exact.
constexpr int64_t kInverseLimit = int64_t{1} << 28;

}  // namespace integer53

void check_sample_count(uint64_t count) {
    if (count >= kMaxSamples) throw std::length_error("cannot create std::vector larger than max_size()");
}

}  // namespace

std::vector<int64_t> wavelet_forward(const uint8_t* data, uint32_t w, uint32_t h, uint8_t bps, bool rev,
                                     unsigned levels, double q) {
    // A non-finite quantizer is refused too: dividing by it gives no defined rounding.
    if (data == nullptr || w == 0 || h == 0 || q == 0.0 || !std::isfinite(q) || levels > kMaxLevels) {
        throw std::invalid_argument("invalid wavelet input");
    }
    const uint64_t count = uint64_t{w} * h;
    check_sample_count(count);

    if (rev) {
        // Samples are at most 16 bits: the integer path is exact at every level count.
        std::vector<int64_t> plane(count);
        if (bps == 1) {
            for (uint64_t i = 0; i < count; ++i) plane[i] = data[i];
        } else {
            for (uint64_t i = 0; i < count; ++i) plane[i] = data[2 * i] | (data[2 * i + 1] << 8);
        }
        integer53::forward(plane, w, h, levels);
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

std::vector<uint8_t> wavelet_inverse(const int64_t* coeff, size_t count, uint32_t w, uint32_t h, uint8_t bps,
                                     bool rev, unsigned levels, double q) {
    if (count != uint64_t{w} * h) throw std::invalid_argument("invalid coefficient count");
    if (levels > kMaxLevels || (coeff == nullptr && count > 0)) throw std::invalid_argument("invalid wavelet input");
    check_sample_count(count);

    const int64_t max = bps == 1 ? 255 : 65535;
    if (rev && q == 1.0 && std::all_of(coeff, coeff + count, [](int64_t v) {
            return v > -integer53::kInverseLimit && v < integer53::kInverseLimit;
        })) {
        std::vector<int64_t> plane(coeff, coeff + count);
        integer53::inverse(plane, w, h, levels);
        std::vector<uint8_t> output(checked_mul(count, bps));
        if (bps == 0) return output;
        for (size_t i = 0; i < count; ++i) {
            const auto value = static_cast<uint32_t>(std::clamp<int64_t>(plane[i], 0, max));
            if (bps == 2) {
                output[2 * i] = static_cast<uint8_t>(value);
                output[2 * i + 1] = static_cast<uint8_t>(value >> 8);
            } else {
                output[i * bps] = static_cast<uint8_t>(value);
            }
        }
        return output;
    }

    std::vector<double> work(count);
    for (size_t i = 0; i < count; ++i) work[i] = static_cast<double>(coeff[i]) * q;

    const LineStep step = rev ? lift53_inverse : lift97_inverse;
    LineScratch scratch;
    for (unsigned level = levels; level-- > 0;) {
        const uint64_t rw = (uint64_t{w} + (uint64_t{1} << level) - 1) >> level;
        const uint64_t rh = (uint64_t{h} + (uint64_t{1} << level) - 1) >> level;
        if (rev) {
            transform_columns(work, w, rw, rh, step, scratch);
        } else {
            inverse_columns97(work, w, rw, rh, scratch);
        }
        transform_rows(work, w, rw, rh, step, scratch);
    }

    std::vector<uint8_t> output(checked_mul(count, bps));
    if (bps == 0) return output;
    for (size_t i = 0; i < count; ++i) {
        const auto value = static_cast<uint32_t>(std::clamp<int64_t>(round_to_int64(work[i]), 0, max));
        if (bps == 2) {
            output[2 * i] = static_cast<uint8_t>(value);
            output[2 * i + 1] = static_cast<uint8_t>(value >> 8);
        } else {
            output[i * bps] = static_cast<uint8_t>(value);
        }
    }
    return output;
}

}  // namespace qorv::v2
