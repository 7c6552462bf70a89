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

#include "bytes.hpp"
#include "format.hpp"
#include "image_view.hpp"
#include "simd/simd.hpp"
#include "status.hpp"
#include "uninitialized.hpp"
#include "wavelet.hpp"

namespace qorv::v2 {

namespace {

template <class T>
using PlaneBuffer = std::vector<T, UninitializedAllocator<T>>;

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

template <class Int>
int64_t narrow(Int value) {
    if constexpr (std::is_same_v<Int, int64_t>) {
        return value;
    } else {
        return saturate(value);
    }
}

using simd::Lift53;

// The lifting updates of one 5/3 or 9/7 step over n values: target[i] updated from
// a[i] + b[i]. The 9/7 forms the neighbour sum first, then the product, then the
// addition (the build forbids contracting them into a fused multiply-add).
void lift(double* target, const double* a, const double* b, size_t n, double factor) {
    simd::kernels().lift97(target, a, b, n, factor);
}

void lift(int32_t* target, const int32_t* a, const int32_t* b, size_t n, Lift53 step) {
    simd::kernels().lift53_i32(target, a, b, n, step);
}

// The 5/3 updates on 64-bit values, summed in Sum: int64 where no sum can overflow,
// Wide on the wide path, where every result is clamped back into the int64 range.
template <class Sum>
void lift53_int64(int64_t* target, const int64_t* a, const int64_t* b, size_t n, Lift53 step) {
    for (size_t i = 0; i < n; ++i) {
        const Sum sum = Sum{a[i]} + b[i];
        Sum value = target[i];
        switch (step) {
            case Lift53::SubtractHalf: value -= sum >> 1; break;
            case Lift53::AddQuarter: value += (sum + 2) >> 2; break;
            case Lift53::SubtractQuarter: value -= (sum + 2) >> 2; break;
            default: value += sum >> 1; break;
        }
        target[i] = narrow(value);
    }
}

void lift(int64_t* target, const int64_t* a, const int64_t* b, size_t n, Lift53 step) {
    lift53_int64<int64_t>(target, a, b, n, step);
}

// A 5/3 step of the wide path.
struct Saturating {
    Lift53 step;
};

void lift(int64_t* target, const int64_t* a, const int64_t* b, size_t n, Saturating step) {
    lift53_int64<Wide>(target, a, b, n, step.step);
}

// A set of lines that one lifting step updates together: `half` even and `odds` odd
// lines of `width` values each, line k of either parity `stride` values after line
// k - 1. The evens and odds of one line are lines of one value (stride and width 1);
// the columns of a region are lifted a whole row at a time (its even and odd rows,
// two rows apart).
struct Lines {
    size_t stride;
    size_t width;
    size_t half;
    size_t odds;
};

// `count` lines in a row; contiguous ones as one lifting.
template <class T, class Step>
void lift_lines(T* target, const T* a, const T* b, size_t count, const Lines& l, Step step) {
    if (l.stride == l.width) return lift(target, a, b, count * l.width, step);
    for (size_t k = 0; k < count; ++k) lift(target + k * l.stride, a + k * l.stride, b + k * l.stride, l.width, step);
}

// The odd step, odd[k] from even[k] and even[min(k + 1, half - 1)], and the even step,
// even[k] from odd[max(k - 1, 0)] and odd[min(k, odds - 1)] (the whole-sample symmetric
// extension at both ends), over lines [k0, k1): the interior as one lifting, the
// mirrored ends alone.
template <class T, class Step>
void odd_step(T* odd, const T* even, const Lines& l, Step step, size_t k0, size_t k1) {
    const size_t inner = std::min(k1, l.half > l.odds ? l.odds : l.odds - 1);
    if (k0 < inner)
        lift_lines(odd + k0 * l.stride, even + k0 * l.stride, even + (k0 + 1) * l.stride, inner - k0, l, step);
    if (k1 > inner && k1 == l.odds) {
        const size_t end = (l.odds - 1) * l.stride;
        lift(odd + end, even + end, even + end, l.width, step);
    }
}

template <class T, class Step>
void even_step(T* even, const T* odd, const Lines& l, Step step, size_t k0, size_t k1) {
    if (k0 == 0 && k1 > 0) {
        lift(even, odd, odd, l.width, step);
        k0 = 1;
    }
    const size_t inner = std::min(k1, l.odds);
    if (k0 < inner) {
        lift_lines(even + k0 * l.stride, odd + (k0 - 1) * l.stride, odd + k0 * l.stride, inner - k0, l, step);
    }
    if (l.half > l.odds && k1 == l.half && k0 < k1) {
        const size_t last = (l.odds - 1) * l.stride;
        lift(even + (l.half - 1) * l.stride, odd + last, odd + last, l.width, step);
    }
}

// One step of a lifting program: the lines it updates and its factor.
template <class Step>
struct LiftStep {
    bool evens;
    Step step;
};

// Runs a lifting program, each step over every line, so that a value sees exactly the
// updates, from exactly the neighbours, that whole steps one after another would give
// it. Steps may run `chunk` lines at a time: a step then updates a line as soon as the
// step before has finished the neighbours it reads, and the lines it rewrites are
// ones no earlier step will read again. On the columns of a plane, where a line is a
// row, all steps thus pass the rows while they are still in cache.
template <class T, class Step, size_t N>
void run_program(T* even, T* odd, const Lines& l, const LiftStep<Step> (&program)[N], size_t chunk) {
    const auto lines = [&](size_t s) { return program[s].evens ? l.half : l.odds; };
    size_t done[N] = {};
    while (done[N - 1] < lines(N - 1)) {
        for (size_t s = 0; s < N; ++s) {
            size_t ready = 0;
            if (s == 0) {
                ready = std::min(lines(0), done[0] + chunk);
            } else if (done[s - 1] == lines(s - 1)) {
                ready = lines(s);
            } else if (program[s].evens) {
                // even[k] reads odd[k - 1] and odd[k].
                ready = std::min(done[s - 1], l.half);
            } else {
                // odd[k] reads even[k] and even[k + 1].
                ready = std::min(done[s - 1] > 0 ? done[s - 1] - 1 : 0, l.odds);
            }
            if (ready <= done[s]) continue;
            if (program[s].evens) {
                even_step(even, odd, l, program[s].step, done[s], ready);
            } else {
                odd_step(odd, even, l, program[s].step, done[s], ready);
            }
            done[s] = ready;
        }
    }
}

constexpr size_t kWholeLines = std::numeric_limits<size_t>::max();

// The two transforms as lifting programs on a set of lines. normalise() moves the
// values of one half between the lifting buffer and the output: the 9/7 multiplies
// the low half by kScale and divides the high half by it going forward, and undoes
// that going back; the 5/3 copies.
struct Cdf97 {
    static void forward(double* even, double* odd, const Lines& l, size_t chunk = kWholeLines) {
        static constexpr LiftStep<double> kProgram[] = {
            {false, kAlpha}, {true, kBeta}, {false, kGamma}, {true, kDelta}};
        run_program(even, odd, l, kProgram, chunk);
    }

    // The forward updates in reverse order. Subtracting a product equals adding the
    // product of the negated factor bit for bit, so the same lifting serves both.
    static void inverse(double* even, double* odd, const Lines& l, size_t chunk = kWholeLines) {
        static constexpr LiftStep<double> kProgram[] = {
            {true, -kDelta}, {false, -kGamma}, {true, -kBeta}, {false, -kAlpha}};
        run_program(even, odd, l, kProgram, chunk);
    }

    static void normalise(const double* in, double* out, size_t n, bool divide) {
        simd::kernels().scale_f64(in, out, n, kScale, divide);
    }
};

// Step is Lift53, or Saturating for the wide path.
template <class Step>
struct Lifting53 {
    template <class Int>
    static void forward(Int* even, Int* odd, const Lines& l, size_t chunk = kWholeLines) {
        static constexpr LiftStep<Step> kProgram[] = {{false, Step{Lift53::SubtractHalf}},
                                                      {true, Step{Lift53::AddQuarter}}};
        run_program(even, odd, l, kProgram, chunk);
    }

    template <class Int>
    static void inverse(Int* even, Int* odd, const Lines& l, size_t chunk = kWholeLines) {
        static constexpr LiftStep<Step> kProgram[] = {{true, Step{Lift53::SubtractQuarter}},
                                                      {false, Step{Lift53::AddHalf}}};
        run_program(even, odd, l, kProgram, chunk);
    }

    template <class Int>
    static void normalise(const Int* in, Int* out, size_t n, bool) {
        std::copy_n(in, n, out);
    }
};

using Reversible = Lifting53<Lift53>;

template <class T>
void interleave(const T* even, const T* odd, size_t half, size_t odds, T* out) {
    if constexpr (std::is_same_v<T, int32_t>) {
        simd::kernels().interleave_i32(even, odd, half, odds, out);
    } else if constexpr (std::is_same_v<T, double>) {
        simd::kernels().interleave_f64(even, odd, half, odds, out);
    } else {
        for (size_t i = 0; i < half; ++i) out[2 * i] = even[i];
        for (size_t i = 0; i < odds; ++i) out[2 * i + 1] = odd[i];
    }
}

template <class T>
void deinterleave(const T* in, size_t n, T* even, T* odd) {
    if constexpr (std::is_same_v<T, int32_t>) {
        simd::kernels().deinterleave_i32(in, n, even, odd);
    } else if constexpr (std::is_same_v<T, double>) {
        simd::kernels().deinterleave_f64(in, n, even, odd);
    } else {
        for (size_t i = 0; i < (n + 1) / 2; ++i) even[i] = in[2 * i];
        for (size_t i = 0; i < n / 2; ++i) odd[i] = in[2 * i + 1];
    }
}

// A line of n >= 2 values: interleaved in, low half then high half out (forward), and back.
template <class Filter, class T>
void forward_line(T* x, size_t n, T* scratch) {
    const Lines l{1, 1, (n + 1) / 2, n / 2};
    deinterleave(x, n, scratch, scratch + l.half);
    Filter::forward(scratch, scratch + l.half, l);
    Filter::normalise(scratch, x, l.half, false);
    Filter::normalise(scratch + l.half, x + l.half, l.odds, true);
}

// The inverse reads the line from `in` and writes it to `out`, which may be the same.
template <class Filter, class T>
void inverse_line(const T* in, T* out, size_t n, T* scratch) {
    const Lines l{1, 1, (n + 1) / 2, n / 2};
    Filter::normalise(in, scratch, l.half, true);
    Filter::normalise(in + l.half, scratch + l.half, l.odds, false);
    Filter::inverse(scratch, scratch + l.half, l);
    interleave(scratch, scratch + l.half, l.half, l.odds, out);
}

// Rows of columns lifted together while the program passes them (see run_program).
constexpr size_t kColumnChunk = 4;

// The columns of the rw × rh region at the start of a plane whose rows stand `width`
// values apart, lifted a whole row of them at a time; even rows go to the low half, odd
// rows to the high half (forward), and back.
template <class Filter, class T>
void forward_columns(T* work, size_t width, size_t rw, size_t rh, PlaneBuffer<T>& block) {
    if (rh < 2) return;
    const Lines l{2 * width, rw, (rh + 1) / 2, rh / 2};
    Filter::forward(work, work + width, l);
    block.resize(rw * rh);
    for (size_t r = 0; r < rh; ++r) {
        const size_t to = r % 2 == 0 ? r / 2 : l.half + r / 2;
        Filter::normalise(work + r * width, block.data() + to * rw, rw, r % 2 != 0);
    }
    for (size_t r = 0; r < rh; ++r) std::copy_n(block.data() + r * rw, rw, work + r * width);
}

// The inverse leaves the region's rows in `block`, rw values each, one after another;
// the row step that follows reads them from there.
template <class Filter, class T>
void inverse_columns(const T* work, size_t width, size_t rw, size_t rh, PlaneBuffer<T>& block) {
    const Lines l{2 * rw, rw, (rh + 1) / 2, rh / 2};
    block.resize(rw * rh);
    for (size_t r = 0; r < rh; ++r) {
        const size_t from = r % 2 == 0 ? r / 2 : l.half + r / 2;
        Filter::normalise(work + from * width, block.data() + r * rw, rw, r % 2 == 0);
    }
    Filter::inverse(block.data(), block.data() + rw, l, kColumnChunk);
}

// A plane's values and the buffers of its transform, reused from call to call. Every
// value is written before it is read, so growing a buffer writes nothing: the column
// block, shrunk at the coarse levels and grown again at the fine ones, would otherwise
// be zeroed for every plane.
template <class T>
struct Plane {
    PlaneBuffer<T> values;
    PlaneBuffer<T> line;
    PlaneBuffer<T> block;
};

// Each level transforms every row, then every column, of its region.
template <class Filter, class T>
void forward(Plane<T>& p, size_t width, size_t height, unsigned levels) {
    p.line.resize(width);
    size_t rw = width;
    size_t rh = height;
    for (unsigned level = 0; level < levels; ++level) {
        if (rw >= 2) {
            for (size_t y = 0; y < rh; ++y) forward_line<Filter>(p.values.data() + y * width, rw, p.line.data());
        }
        forward_columns<Filter>(p.values.data(), width, rw, rh, p.block);
        rw = (rw + 1) / 2;
        rh = (rh + 1) / 2;
    }
}

template <class Filter, class T>
void inverse(Plane<T>& p, size_t width, size_t height, unsigned levels) {
    p.line.resize(width);
    T* values = p.values.data();
    for (unsigned level = levels; level-- > 0;) {
        const size_t rw = (width + (size_t{1} << level) - 1) >> level;
        const size_t rh = (height + (size_t{1} << level) - 1) >> level;
        const bool columns = rh >= 2;
        if (columns) inverse_columns<Filter>(values, width, rw, rh, p.block);
        const T* rows = columns ? p.block.data() : values;
        const size_t stride = columns ? rw : width;
        for (size_t y = 0; y < rh; ++y) {
            if (rw >= 2) {
                inverse_line<Filter>(rows + y * stride, values + y * width, rw, p.line.data());
            } else if (columns) {
                values[y * width] = rows[y];
            }
        }
    }
}

// Coefficients below this magnitude keep every value of the inverse below 2^50 for up
// to 8 levels (each level grows magnitudes at most 6.25-fold), so the 5/3 on integers
// gives what the wide path below would.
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

// The wide path: the inverse 5/3 of coefficients that no bound holds (a quantizer
// other than 1, or crafted magnitudes), on a plane of doubles. Each line is truncated
// to int64 before its step and stored back as doubles after it; a line whose values
// all stay below 2^60 in magnitude keeps every sum and result below 2^62 and runs in
// plain int64, any other sums in 128 bits.
struct WideLines {
    std::vector<int64_t> values;
    std::vector<int64_t> scratch;
    std::vector<double> columns;  // a block of gathered columns, one after another
};

constexpr int64_t kNarrowLimit = int64_t{1} << 60;

void wide_inverse_line(std::span<double> line, WideLines& s) {
    const size_t n = line.size();
    if (n < 2) return;
    s.values.resize(n);
    s.scratch.resize(n);
    bool narrow_range = true;
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = truncate_to_int64(line[i]);
        s.values[i] = v;
        narrow_range &= v > -kNarrowLimit && v < kNarrowLimit;
    }
    if (narrow_range) {
        inverse_line<Reversible>(s.values.data(), s.values.data(), n, s.scratch.data());
    } else {
        inverse_line<Lifting53<Saturating>>(s.values.data(), s.values.data(), n, s.scratch.data());
    }
    for (size_t i = 0; i < n; ++i) line[i] = static_cast<double>(s.values[i]);
}

// Columns are gathered into scratch lines a block of neighbours at a time, so each
// pass over the rows reads whole cache lines (a column alone, at a power-of-two
// stride, keeps evicting its own lines).
constexpr uint64_t kColumnBlock = 8;

void wide_inverse(PlaneBuffer<double>& work, uint64_t width, uint64_t height, unsigned levels, WideLines& s) {
    for (unsigned level = levels; level-- > 0;) {
        const uint64_t rw = (width + (uint64_t{1} << level) - 1) >> level;
        const uint64_t rh = (height + (uint64_t{1} << level) - 1) >> level;
        auto& columns = s.columns;
        columns.resize(kColumnBlock * rh);
        for (uint64_t x0 = 0; x0 < rw; x0 += kColumnBlock) {
            const uint64_t block = std::min(kColumnBlock, rw - x0);
            for (uint64_t y = 0; y < rh; ++y) {
                const double* row = work.data() + y * width + x0;
                for (uint64_t j = 0; j < block; ++j) columns[j * rh + y] = row[j];
            }
            for (uint64_t j = 0; j < block; ++j) wide_inverse_line(std::span<double>(columns.data() + j * rh, rh), s);
            for (uint64_t y = 0; y < rh; ++y) {
                double* row = work.data() + y * width + x0;
                for (uint64_t j = 0; j < block; ++j) row[j] = columns[j * rh + y];
            }
        }
        for (uint64_t y = 0; y < rh; ++y) wide_inverse_line(std::span<double>(work.data() + y * width, rw), s);
    }
}

// A plane's samples: one byte each at 1 byte per sample, two (little-endian) otherwise.
template <class T>
void load_samples(const uint8_t* data, uint64_t count, uint8_t bps, PlaneBuffer<T>& out) {
    out.resize(count);
    if (bps == 1) {
        for (uint64_t i = 0; i < count; ++i) out[i] = data[i];
    } else {
        for (uint64_t i = 0; i < count; ++i) out[i] = static_cast<T>(read16(data + 2 * i));
    }
}

// Samples of `bps` bytes from value(i) clamped to [0, max]. No sample has a width
// other than 1 or 2; of such, only the low byte of each is written.
template <class Value>
void store_samples(size_t count, uint8_t bps, int64_t max, uint8_t* output, Value&& value) {
    if (bps == 0) return;
    for (size_t i = 0; i < count; ++i) {
        store_sample(output + i * bps, static_cast<uint32_t>(std::clamp<int64_t>(value(i), 0, max)), bps);
    }
}

// A plane of kMaxSamples or more is refused before any allocation with
// std::length_error and this text; the module's wavelet functions raise it as
// ValueError with the same message (part of their interface).
void check_sample_count(uint64_t count) {
    if (count >= kMaxSamples) throw std::length_error("cannot create std::vector larger than max_size()");
}

}  // namespace

std::vector<int64_t> wavelet_forward(const uint8_t* data, uint32_t width, uint32_t height, uint8_t bps, bool reversible,
                                     unsigned levels, double quantizer) {
    // A non-finite quantizer is refused too: dividing by it gives no defined rounding.
    if (data == nullptr || width == 0 || height == 0 || quantizer == 0.0 || !std::isfinite(quantizer) ||
        levels > kMaxWaveletLevels) {
        throw InvalidArgument("invalid wavelet input");
    }
    const uint64_t count = uint64_t{width} * height;
    check_sample_count(count);

    if (reversible) {
        // Samples are at most 16 bits: the integer path is exact at every level count,
        // and within 32 bits at the usual ones.
        std::vector<int64_t> plane;
        if (fits_32_bits(bps == 1 ? 0xFF : 0xFFFF, levels)) {
            Plane<int32_t> narrow;
            load_samples(data, count, bps, narrow.values);
            forward<Reversible>(narrow, width, height, levels);
            plane.assign(narrow.values.begin(), narrow.values.end());
        } else {
            Plane<int64_t> wide;
            load_samples(data, count, bps, wide.values);
            forward<Reversible>(wide, width, height, levels);
            plane.assign(wide.values.begin(), wide.values.end());
        }
        if (quantizer != 1.0) {
            for (uint64_t i = 0; i < count; ++i) plane[i] = round_to_int64(static_cast<double>(plane[i]) / quantizer);
        }
        return plane;
    }

    Plane<double> work;
    load_samples(data, count, bps, work.values);
    forward<Cdf97>(work, width, height, levels);
    std::vector<int64_t> coefficients(count);
    for (uint64_t i = 0; i < count; ++i) coefficients[i] = round_to_int64(work.values[i] / quantizer);
    return coefficients;
}

// The buffers of wavelet_inverse_into, grown to the largest plane seen and reused.
struct WaveletWorkspace::Buffers {
    Plane<double> work;
    Plane<int32_t> narrow;
    Plane<int64_t> wide;
    WideLines lines;
};

WaveletWorkspace::WaveletWorkspace() : buffers(std::make_unique<Buffers>()) {}
WaveletWorkspace::~WaveletWorkspace() = default;

namespace {

void check_inverse(const int64_t* coefficients, size_t count, uint32_t width, uint32_t height, unsigned levels) {
    if (count != uint64_t{width} * height) throw InvalidArgument("invalid coefficient count");
    if (levels > kMaxWaveletLevels || (coefficients == nullptr && count > 0))
        throw InvalidArgument("invalid wavelet input");
    check_sample_count(count);
}

// The samples of a transformed plane of doubles.
void samples_of(const PlaneBuffer<double>& work, uint8_t bps, uint8_t* output) {
    const size_t count = work.size();
    const int64_t max = bps == 1 ? 255 : 65535;
    if (bps == 1 || bps == 2) {
        simd::kernels().samples_from_f64(work.data(), count, static_cast<uint32_t>(max), bps, output);
    } else {
        store_samples(count, bps, max, output, [&](size_t i) { return round_to_int64(work[i]); });
    }
}

// A workspace plane of width * height values for a caller to fill, its contents undefined.
template <class T>
T* plane_of(PlaneBuffer<T>& plane, uint32_t width, uint32_t height) {
    const uint64_t count = uint64_t{width} * height;
    check_sample_count(count);
    plane.resize(count);
    return plane.data();
}

// A plane handed out by plane_of must still be the width * height one it was.
void check_plane(size_t size, uint32_t width, uint32_t height, unsigned levels) {
    if (levels > kMaxWaveletLevels || size != uint64_t{width} * height) throw InvalidArgument("invalid wavelet input");
}

void inverse_into(const int64_t* coefficients, size_t count, uint32_t width, uint32_t height, uint8_t bps,
                  bool reversible, unsigned levels, double quantizer, uint8_t* output, WaveletWorkspace::Buffers& b) {
    const int64_t max = bps == 1 ? 255 : 65535;
    // Exact for the limit below (a power of two); at most twice the largest magnitude
    // for the 32-bit choice, which only ever errs towards 64 bits.
    const uint64_t magnitude = reversible && quantizer == 1.0 ? simd::kernels().magnitude_bound(coefficients, count)
                                                              : std::numeric_limits<uint64_t>::max();
    if (magnitude < static_cast<uint64_t>(kInverseLimit)) {
        PlaneBuffer<int64_t>& wide = b.wide.values;
        if (fits_32_bits(magnitude, levels)) {
            b.narrow.values.resize(count);
            simd::kernels().narrow_to_i32(coefficients, count, b.narrow.values.data());
            inverse<Reversible>(b.narrow, width, height, levels);
            if (bps == 1 || bps == 2)
                return simd::kernels().samples_from_i32(b.narrow.values.data(), count, bps, output);
            wide.assign(b.narrow.values.begin(), b.narrow.values.end());
        } else {
            wide.assign(coefficients, coefficients + count);
            inverse<Reversible>(b.wide, width, height, levels);
        }
        store_samples(count, bps, max, output, [&](size_t i) { return wide[i]; });
        return;
    }

    PlaneBuffer<double>& work = b.work.values;
    work.resize(count);
    simd::kernels().dequantize_f64(coefficients, count, quantizer, work.data());
    if (reversible) {
        wide_inverse(work, width, height, levels, b.lines);
    } else {
        inverse<Cdf97>(b.work, width, height, levels);
    }
    samples_of(work, bps, output);
}

}  // namespace

void wavelet_inverse_into(const int64_t* coefficients, size_t count, uint32_t width, uint32_t height, uint8_t bps,
                          bool reversible, unsigned levels, double quantizer, uint8_t* output,
                          WaveletWorkspace& workspace) {
    check_inverse(coefficients, count, width, height, levels);
    inverse_into(coefficients, count, width, height, bps, reversible, levels, quantizer, output, *workspace.buffers);
}

double* irreversible_plane(WaveletWorkspace& workspace, uint32_t width, uint32_t height) {
    return plane_of(workspace.buffers->work.values, width, height);
}

void irreversible_inverse_into(uint32_t width, uint32_t height, uint8_t bps, unsigned levels, uint8_t* output,
                               WaveletWorkspace& workspace) {
    WaveletWorkspace::Buffers& b = *workspace.buffers;
    check_plane(b.work.values.size(), width, height, levels);
    inverse<Cdf97>(b.work, width, height, levels);
    samples_of(b.work.values, bps, output);
}

int32_t* reversible_plane(WaveletWorkspace& workspace, uint32_t width, uint32_t height) {
    return plane_of(workspace.buffers->narrow.values, width, height);
}

bool reversible_inverse_into(uint32_t width, uint32_t height, uint8_t bps, unsigned levels, uint64_t magnitude,
                             uint8_t* output, WaveletWorkspace& workspace) {
    WaveletWorkspace::Buffers& b = *workspace.buffers;
    check_plane(b.narrow.values.size(), width, height, levels);
    if (bps != 1 && bps != 2) throw InvalidArgument("invalid wavelet input");
    if (magnitude >= static_cast<uint64_t>(kInverseLimit) || !fits_32_bits(magnitude, levels)) return false;
    inverse<Reversible>(b.narrow, width, height, levels);
    simd::kernels().samples_from_i32(b.narrow.values.data(), b.narrow.values.size(), bps, output);
    return true;
}

std::vector<uint8_t> wavelet_inverse(const int64_t* coefficients, size_t count, uint32_t width, uint32_t height,
                                     uint8_t bps, bool reversible, unsigned levels, double quantizer) {
    check_inverse(coefficients, count, width, height, levels);
    // Samples of other widths leave their upper bytes zero.
    std::vector<uint8_t> output(checked_mul(count, bps));
    // Kept per thread, like a tile decoder's, so that repeated planes reuse their memory.
    thread_local WaveletWorkspace workspace;
    inverse_into(coefficients, count, width, height, bps, reversible, levels, quantizer, output.data(),
                 *workspace.buffers);
    return output;
}

}  // namespace qorv::v2
