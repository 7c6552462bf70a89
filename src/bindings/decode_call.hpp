// The decode call shared by qorv_v2_cpp.decode_image and the package's private
// decoder: argument checks, planning and decoding with the interpreter lock released,
// and the result object allocated (with the lock held) at the planned size before the
// tiles are decoded straight into it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "../v2/codec.hpp"
#include "v2_common.hpp"
#include "v2_token.hpp"

namespace qorv::bindings {

namespace py = pybind11;

inline py::dict codec_stats_dict(const v2::CodecStats& stats) {
    py::dict out;
    out["raw"] = stats.raw_tiles;
    out["predictive"] = stats.predictive_tiles;
    out["palette"] = stats.palette_tiles;
    out["wavelet"] = stats.wavelet_tiles;
    out["effective_threads"] = stats.effective_threads;
    return out;
}

// A container read in place: immutable bytes are borrowed for the call; any other
// buffer is copied first, since it could change while the lock is released.
struct ContainerBytes {
    std::vector<uint8_t> copy;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

inline ContainerBytes container_bytes(const py::buffer& data) {
    ContainerBytes bytes;
    if (PyBytes_Check(data.ptr())) {
        bytes.data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.ptr()));
        bytes.size = static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()));
        return bytes;
    }
    bytes.copy = copy_container_bytes(data);
    bytes.data = bytes.copy.data();
    bytes.size = bytes.copy.size();
    return bytes;
}

// What a failed decode raises by default: ValueError with the status's message.
struct RaiseStatus {
    void operator()(const v2::Status& status, const v2::DecodePlan&) const { raise_on_failure(status); }
};

// `extended` (the package's decoder only) accepts version 3 containers.
inline v2::DecodeOptions decode_options(uint8_t target_layer, uint32_t threads, bool synchronous,
                                        const TokenBridge& bridge, bool extended = false) {
    v2::DecodeOptions options;
    options.target_layer = target_layer;
    options.threads = threads;
    options.execution = synchronous ? v2::ExecutionPolicy::Synchronous : v2::ExecutionPolicy::Threaded;
    options.max_output_bytes = v2::kMaxOutputBytes;
    options.extended = extended;
    options.control = bridge.get();
    return options;
}

// Runs allocate(plan) -> (owner, writable pointer to plan.output_size bytes) with the
// lock held; an allocation that fails is a refused claim, as a failed native allocation
// is. The dictionary's "pixels" is the owner. Every failed step raises through
// fail(status, plan) (after the tiles' decode, the plan names a damaged tile). `extended` (the package's
// decoder only) accepts version 3 containers and adds "dense" and "max_error" to the stats.
template <class Allocate, class Fail = RaiseStatus>
py::dict decode_call(const py::buffer& data, const py::object& roi, uint8_t target_layer, uint32_t threads,
                     bool synchronous, const py::object& token, Allocate&& allocate, bool extended = false,
                     Fail&& fail = Fail()) {
    const ContainerBytes bytes = container_bytes(data);
    const TokenBridge bridge = bridge_token(token);
    v2::DecodeOptions options = decode_options(target_layer, threads, synchronous, bridge, extended);
    if (!roi.is_none()) {
        const py::tuple region = py::tuple(roi);
        if (region.size() != 4) throw py::value_error("ROI must contain four values");
        options.use_roi = true;
        options.roi_x = region[0].cast<uint32_t>();
        options.roi_y = region[1].cast<uint32_t>();
        options.roi_width = region[2].cast<uint32_t>();
        options.roi_height = region[3].cast<uint32_t>();
    }

    v2::DecodePlan plan;
    const v2::Status planned = without_gil([&] { return v2::plan_decode(bytes.data, bytes.size, options, plan); });
    if (!planned) fail(planned, plan);
    std::pair<py::object, uint8_t*> output;
    try {
        output = allocate(plan);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_MemoryError)) throw;
        fail(v2::Status{v2::ErrorCode::ResourceLimit, v2::kResourceLimitMessage}, plan);
    }
    v2::CodecStats stats;
    const v2::Status decoded =
        without_gil([&] { return v2::decode_planned(bytes.data, plan, options, output.second, stats); });
    if (!decoded) fail(decoded, plan);

    py::dict result;
    result["pixels"] = output.first;
    result["width"] = plan.width;
    result["height"] = plan.height;
    result["channels"] = plan.container.channels;
    result["bit_depth"] = plan.container.bit_depth;
    result["metadata"] = to_bytes(plan.container.metadata);
    py::dict stats_dict = codec_stats_dict(stats);
    if (extended) {
        stats_dict["dense"] = stats.dense_tiles;
        stats_dict["max_error"] = stats.max_error;
    }
    result["stats"] = stats_dict;
    return result;
}

}  // namespace qorv::bindings
