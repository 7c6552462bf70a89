// Test hooks of the kernel table: the scalar twins on demand, so one build's native tests
// run the codec on both paths, and both tables as they are built. Only tests/ uses these;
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

// The two tables of kernel_list.hpp, whatever the processor has.
const Kernels& scalar_table();
const Kernels& avx2_table();

}  // namespace qorv::v2::simd::testing
