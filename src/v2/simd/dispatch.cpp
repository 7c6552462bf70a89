// The dispatch: the processor's features, the two kernel tables made from
// kernel_list.hpp, the table of the running processor, and the tests' switch to the
// scalar one (declared in testing.hpp).
#include <atomic>

#include "simd.hpp"
#include "testing.hpp"

namespace qorv::v2::simd {

namespace {

struct Features {
    bool avx2 = false;
    bool hardware_crc32 = false;
    bool clmul = false;
};

// CPUID leaf 7 / OSXSAVE / XCR0 / AVX2 bit: the compiler's feature query performs exactly
// this test. A build with QORV_FORCE_SCALAR never dispatches to AVX2.
bool detect_avx2() {
#if defined(QORV_FORCE_SCALAR)
    return false;
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Carry-less multiplication for the folding CRC-32; never in a scalar-only build.
bool detect_clmul() {
#if defined(QORV_FORCE_SCALAR)
    return false;
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

Features detect_features() {
    Features features;
    features.avx2 = detect_avx2();
    features.hardware_crc32 = false;
    features.clmul = detect_clmul();
    return features;
}

const Features& features() {
    static const Features cached = detect_features();
    return cached;
}

}  // namespace

bool has_avx2() {
    return features().avx2;
}

bool has_hardware_crc32() {
    return features().hardware_crc32;
}

bool has_clmul() {
    return features().clmul;
}

namespace {

// Both tables from the one list, each entry by name; the scalar table continues the CRC
// register by the slicing tables.
#define QORV_KERNEL(name, result, params) .name = scalar::name,
constexpr Kernels kScalarKernels{
#include "kernel_list.hpp"
    .crc32_update = crc32_table_update};

#define QORV_KERNEL(name, result, params) .name = avx2::name,
constexpr Kernels kAvx2Kernels{
#include "kernel_list.hpp"
    .crc32_update = crc32_table_update};

// Every member of Kernels comes from the list, but the CRC-32 update.
#define QORV_KERNEL(name, result, params) +1
constexpr size_t kListedKernels = 0
#include "kernel_list.hpp"
    ;
static_assert(sizeof(Kernels) == (kListedKernels + 1) * sizeof(void (*)()),
              "every member of Kernels but crc32_update belongs in kernel_list.hpp");

Kernels processor_kernels() {
    Kernels table = has_avx2() ? kAvx2Kernels : kScalarKernels;
    if (has_clmul()) table.crc32_update = clmul::crc32_update;
    return table;
}

const Kernels& processor_table() {
    static const Kernels processor = processor_kernels();
    return processor;
}

// Set only by testing::ScopedScalarKernels.
std::atomic<bool> scalar_kernels_forced{false};
// Set only by testing::ScopedKernelTable.
std::atomic<const Kernels*> installed_table{nullptr};

// The processor's table, or a test's own.
const Kernels& interface_table() {
    const Kernels* installed = installed_table.load(std::memory_order_relaxed);
    return installed != nullptr ? *installed : processor_table();
}

}  // namespace

const Kernels& kernels() {
    const Kernels* installed = installed_table.load(std::memory_order_relaxed);
    if (installed != nullptr) return *installed;
    return scalar_kernels_forced.load(std::memory_order_relaxed) ? kScalarKernels : processor_table();
}

uint64_t left_filter_cost(const uint8_t* row, size_t width) {
    return interface_table().left_filter_cost(row, width);
}

void left_filter_emit(const uint8_t* row, uint8_t* out, size_t width) {
    interface_table().left_filter_emit(row, out, width);
}

namespace testing {

ScopedScalarKernels::ScopedScalarKernels() : previous_(scalar_kernels_forced.exchange(true)) {}

ScopedScalarKernels::~ScopedScalarKernels() {
    scalar_kernels_forced.store(previous_);
}

ScopedKernelTable::ScopedKernelTable(const Kernels& table) : previous_(installed_table.exchange(&table)) {}

ScopedKernelTable::~ScopedKernelTable() {
    installed_table.store(previous_);
}

const Kernels& scalar_table() {
    return kScalarKernels;
}

const Kernels& avx2_table() {
    return kAvx2Kernels;
}

}  // namespace testing

}  // namespace qorv::v2::simd
