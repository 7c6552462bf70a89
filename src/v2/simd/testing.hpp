// Test hooks of the kernel table: the scalar twins on demand, so one build's native tests
// run the codec on both paths, a table of the test's own, and both tables as they are
// built. Only tests/ uses these;
// dispatch.cpp, beside the tables, defines them.
#pragma once

#include "simd.hpp"

namespace qorv::v2::simd::testing {

// While one lives, kernels() hands out the scalar table (table CRC-32 included) instead
// of the processor's. Create and destroy it while no codec call is running: a call
// already in flight may see either table.
class ScopedScalarKernels {
public:
    ScopedScalarKernels();
    ~ScopedScalarKernels();
    ScopedScalarKernels(const ScopedScalarKernels&) = delete;
    ScopedScalarKernels& operator=(const ScopedScalarKernels&) = delete;

private:
    bool previous_;
};

// While one lives, kernels() and the module's left_filter_cost / left_filter_emit hand
// out `table` (which must outlive it) instead of any other: a test swaps single entries
// to see which the codec reaches. The same rule as above for calls in flight.
class ScopedKernelTable {
public:
    explicit ScopedKernelTable(const Kernels& table);
    ~ScopedKernelTable();
    ScopedKernelTable(const ScopedKernelTable&) = delete;
    ScopedKernelTable& operator=(const ScopedKernelTable&) = delete;

private:
    const Kernels* previous_;
};

// The two tables of kernel_list.hpp, whatever the processor has.
const Kernels& scalar_table();
const Kernels& avx2_table();

}  // namespace qorv::v2::simd::testing
