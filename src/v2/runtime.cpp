// Description of the running system: architecture, chosen SIMD level, hardware threads,
// the linked Zstandard library.
#include <algorithm>
#include <thread>

#include "codec.hpp"
#include "entropy.hpp"
#include "simd/simd.hpp"

namespace qorv::v2 {

RuntimeInfo runtime_info() {
    RuntimeInfo info;
    info.architecture = "x86_64";
    info.simd = simd::has_avx2() ? "avx2" : "scalar";
    info.hardware_threads = std::max(std::thread::hardware_concurrency(), 1u);
    info.zstandard_version = zstd_version_string();
    return info;
}

}  // namespace qorv::v2
