// _qorv_decode: the qorv package's private native module. decode_image decodes straight
// into a new, writable numpy array of the image's final shape and dtype (or into the
// caller's array `out`), so that qorv.decode returns the very buffer the tiles were
// decoded into; it also reads the extended containers (Dense tiles, wide indexes) that
// its encode writes. Every failure the core reports raises NativeError (a ValueError with
// the native message) whose `kind` names the failure; one in a tile's stored bytes raises
// its subclass TileDamageError, which also carries the tile's index and place.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "decode_call.hpp"

namespace py = pybind11;

namespace qorv::bindings {

namespace {

// The module's exception classes, made when the module is imported and kept for the
// life of the process: NativeError (a ValueError) for every failure the core reports,
// and its subclass TileDamageError when the core names the tile that failed.
py::handle& native_error() {
    static py::handle kind;
    return kind;
}

py::handle& tile_damage_error() {
    static py::handle kind;
    return kind;
}

// The name the package maps to its own exception class.
const char* kind_name(v2::ErrorCode code) {
    switch (code) {
        case v2::ErrorCode::InvalidArgument: return "invalid_argument";
        case v2::ErrorCode::CorruptData: return "corrupt_data";
        case v2::ErrorCode::ResourceLimit: return "resource_limit";
        case v2::ErrorCode::Cancelled: return "cancelled";
        case v2::ErrorCode::SystemFailure: return "system_failure";
        case v2::ErrorCode::Internal:
        case v2::ErrorCode::Ok: break;
    }
    return "internal";
}

// Raises the status as NativeError, or as TileDamageError for a tile the plan names
// (with the tile's index, place, size and coding); the message is the status's, and
// `kind` names its code.
void raise_located(const v2::Status& status, const v2::DecodePlan* plan = nullptr) {
    if (status) return;
    const bool located = plan != nullptr && plan->damaged_tile.has_value();
    const py::handle type = located ? tile_damage_error() : native_error();
    py::object error = py::reinterpret_borrow<py::object>(type)(status.message);
    error.attr("kind") = kind_name(status.code);
    if (located) {
        const v2::TileRecord& tile = plan->container.tiles[*plan->damaged_tile];
        error.attr("tile") = *plan->damaged_tile;
        error.attr("x") = tile.x;
        error.attr("y") = tile.y;
        error.attr("width") = tile.width;
        error.attr("height") = tile.height;
        error.attr("mode") = static_cast<int>(tile.mode);
    }
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

void raise_planned(const v2::Status& status, const v2::DecodePlan& plan) {
    raise_located(status, &plan);
}

// Shape (H, W) for one channel and (H, W, C) otherwise; uint8 for 8-bit samples and
// little-endian uint16 for wider ones.
std::pair<std::vector<py::ssize_t>, py::dtype> array_layout(const v2::DecodePlan& plan) {
    std::vector<py::ssize_t> shape = {plan.height, plan.width};
    if (plan.container.channels != 1) shape.push_back(plan.container.channels);
    return {shape, plan.container.bit_depth == 8 ? py::dtype("u1") : py::dtype("<u2")};
}

// `out` must be a writable, C-contiguous array of exactly the planned shape and dtype.
uint8_t* checked_out(const py::array& out, const v2::DecodePlan& plan) {
    const auto [shape, dtype] = array_layout(plan);
    const std::vector<py::ssize_t> given(out.shape(), out.shape() + out.ndim());
    if (given != shape || !out.dtype().equal(dtype) || !(out.flags() & py::array::c_style) || !out.writeable()) {
        std::string expected = "(";
        for (size_t axis = 0; axis < shape.size(); ++axis) {
            expected += (axis ? ", " : "") + std::to_string(shape[axis]);
        }
        throw py::value_error("out must be a writable C-contiguous " + std::string(py::str(dtype)) +
                              " array of shape " + expected + ")");
    }
    return static_cast<uint8_t*>(out.request(true).ptr);
}

py::dict decode_array(const py::buffer& data, const py::object& roi, uint32_t threads, const py::object& token,
                      const py::object& out) {
    return decode_call(
        data, roi, 2, threads, false, token,
        [&](const v2::DecodePlan& plan) {
            if (!out.is_none()) {
                const py::array given = py::cast<py::array>(out);
                return std::make_pair(py::object(given), checked_out(given, plan));
            }
            const auto [shape, dtype] = array_layout(plan);
            py::array pixels(dtype, shape);
            return std::make_pair(py::object(pixels), static_cast<uint8_t*>(pixels.mutable_data()));
        },
        true, raise_planned);
}

// Checks every tile's stored bytes as a decode would before decoding them (each
// distinct range's checksum once) and decodes nothing.
void verify_tiles(const py::buffer& data, uint32_t threads, const py::object& token) {
    const ContainerBytes bytes = container_bytes(data);
    const TokenBridge bridge = bridge_token(token);
    v2::DecodeOptions options = decode_options(2, threads, false, bridge, true);
    options.max_output_bytes = std::numeric_limits<uint64_t>::max();  // nothing is decoded
    v2::DecodePlan plan;
    raise_located(without_gil([&] { return v2::plan_decode(bytes.data, bytes.size, options, plan); }));
    raise_located(without_gil([&] { return v2::verify_planned(bytes.data, plan, options); }), &plan);
}

// The container's bytes object, made at its final size (with the interpreter lock, on
// the thread that encodes) for the core to write into; memory refused is a ResourceLimit.
struct BytesOutput {
    py::object bytes;

    uint8_t* operator()(uint64_t size) {
        py::gil_scoped_acquire gil;
        PyObject* made = size > static_cast<uint64_t>(PY_SSIZE_T_MAX)
                             ? nullptr
                             : PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (made == nullptr) {
            PyErr_Clear();
            throw v2::ResourceLimit();
        }
        bytes = py::reinterpret_steal<py::object>(made);
        return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(made));
    }
};

// The package's encode: every option of qorv_v2_cpp.encode_image, the Dense preset
// The package's encode: every option of qorv_v2_cpp.encode_image, the Dense preset
// (`dense`, `max_error`, `effort`), sides above 65,535 (written with a wide index), signed
// samples (`signed_samples`: int8 or int16 given, stored offset) and a records block
// written after the payloads (`trailer`). Returns (container bytes, stats with "dense"
// and "max_error"). The pixels are read in place (each tile copied by the worker that
// codes it) and the container is written straight into the bytes object returned: the
// caller must not change the pixels meanwhile.
py::tuple encode(const py::buffer& pixels, uint32_t width, uint32_t height, uint8_t channels, uint8_t bit_depth,
                 uint8_t quality, bool lossless, const std::string& preset, const std::string& codec,
                 uint16_t tile_size, uint32_t threads, const py::bytes& metadata, const py::object& token, bool dense,
                 uint32_t max_error, uint8_t effort, bool signed_samples, const py::bytes& trailer) {
    const uint8_t bps = bit_depth == 8 ? 1 : 2;
    const py::buffer_info view = request_pixels(pixels, width, height, channels, bit_depth);

    v2::EncodeOptions options = common_encode_options(bit_depth, quality, lossless, tile_size, threads, metadata);
    options.preset = preset_from_name(preset);
    options.codec = codec_from_name(codec);
    options.dense = dense;
    options.max_error = max_error;
    options.dense_effort = effort;
    options.wide = true;
    options.signed_samples = signed_samples;
    options.trailer = copy_in(trailer);
    const TokenBridge bridge = bridge_token(token);
    options.control = bridge.get();

    const v2::ImageView image{buffer_data(view), width, height,
                              channels,          bps,   static_cast<size_t>(width) * channels * bps};
    BytesOutput output;
    v2::CodecStats stats;
    raise_located(without_gil([&] { return v2::encode_image_into(image, options, std::ref(output), &stats); }));
    py::dict stats_dict = codec_stats_dict(stats);
    stats_dict["dense"] = stats.dense_tiles;
    stats_dict["max_error"] = stats.max_error;
    return py::make_tuple(std::move(output.bytes), stats_dict);
}

// The Dense preset, lossless or within max_error: encode with dense=True.
py::tuple encode_dense(const py::buffer& pixels, uint32_t width, uint32_t height, uint8_t channels, uint8_t bit_depth,
                       uint32_t max_error, uint16_t tile_size, uint32_t threads, const py::bytes& metadata,
                       const py::object& token, uint8_t effort) {
    return encode(pixels, width, height, channels, bit_depth, 10, true, "Balanced", "auto", tile_size, threads,
                  metadata, token, true, max_error, effort, false, py::bytes());
}

}  // namespace

}  // namespace qorv::bindings

PYBIND11_MODULE(_qorv_decode, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Private native module of the qorv package; use qorv.decode, qorv.read and qorv.encode.";
    qorv::bindings::native_error() =
        PyErr_NewExceptionWithDoc("_qorv_decode.NativeError",
                                  "A failure the codec reported: attribute kind (invalid_argument, corrupt_data, "
                                  "resource_limit, cancelled, system_failure or internal).",
                                  PyExc_ValueError, nullptr);
    if (!qorv::bindings::native_error()) throw py::error_already_set();
    m.attr("NativeError") = py::reinterpret_borrow<py::object>(qorv::bindings::native_error());
    qorv::bindings::tile_damage_error() =
        PyErr_NewExceptionWithDoc("_qorv_decode.TileDamageError",
                                  "A tile's stored bytes failed: a NativeError with attributes tile (its index), "
                                  "x, y, width, height and mode.",
                                  qorv::bindings::native_error().ptr(), nullptr);
    if (!qorv::bindings::tile_damage_error()) throw py::error_already_set();
    m.attr("TileDamageError") = py::reinterpret_borrow<py::object>(qorv::bindings::tile_damage_error());
    m.def("decode_image", &qorv::bindings::decode_array, py::arg("data"), py::arg("roi") = py::none(),
          py::arg("threads") = 0, py::arg("token") = py::none(), py::arg("out") = py::none());
    m.def("verify_tiles", &qorv::bindings::verify_tiles, py::arg("data"), py::arg("threads") = 0,
          py::arg("token") = py::none());
    m.def("encode", &qorv::bindings::encode, py::arg("pixels"), py::arg("width"), py::arg("height"),
          py::arg("channels"), py::arg("bit_depth"), py::arg("quality") = 10, py::arg("lossless") = true,
          py::arg("preset") = "Balanced", py::arg("codec") = "auto", py::arg("tile_size") = 256, py::arg("threads") = 0,
          py::arg("metadata") = py::bytes(), py::arg("token") = py::none(), py::arg("dense") = false,
          py::arg("max_error") = 0, py::arg("effort") = qorv::v2::kDenseDefaultEffort,
          py::arg("signed_samples") = false, py::arg("trailer") = py::bytes());
    m.def("encode_dense", &qorv::bindings::encode_dense, py::arg("pixels"), py::arg("width"), py::arg("height"),
          py::arg("channels"), py::arg("bit_depth"), py::arg("max_error") = 0, py::arg("tile_size") = 256,
          py::arg("threads") = 0, py::arg("metadata") = py::bytes(), py::arg("token") = py::none(),
          py::arg("effort") = qorv::v2::kDenseDefaultEffort);
}
