// runtime_info: the core's description of the running system plus fixed codec facts.
#include "v2_bindings.hpp"
#include "v2_common.hpp"

namespace qorv::bindings {

void register_runtime_info(py::module_& m) {
    // Short and lock-free in the core, so it keeps the interpreter lock throughout.
    m.def("runtime_info", [] {
        const v2::RuntimeInfo info = v2::runtime_info();
        py::dict result;
        result["architecture"] = info.architecture;
        result["simd"] = info.simd;
        result["hardware_threads"] = info.hardware_threads;
        result["codec_version"] = "2.2";
        result["native_orchestration"] = true;
        result["execution_policies"] = py::make_tuple("synchronous", "threaded");
        // The Zstandard library actually linked, not the version the codec was written against.
        result["zstandard_version"] = info.zstandard_version;
        return result;
    });
}

}  // namespace qorv::bindings
