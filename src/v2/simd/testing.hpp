// Test hook of the kernel table: the scalar twins on demand, so one build's native
// tests run the codec on both paths. Nothing outside tests/ includes this header.
#pragma once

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

}  // namespace qorv::v2::simd::testing
