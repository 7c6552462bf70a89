// Python access to QOR2 containers: write_container, inspect_container, rewrite_metadata.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "v2_bindings.hpp"
#include "v2_common.hpp"

namespace qorv::bindings {

namespace {

// A tile item is a tuple, or any iterable collected into one; a failing
// conversion raises its own Python error.
py::tuple as_tuple(const py::handle& item) {
    if (py::isinstance<py::tuple>(item)) return py::reinterpret_borrow<py::tuple>(item);
    return py::tuple(py::reinterpret_borrow<py::object>(item));
}

// Fields in the order x, y, width, height, mode, entropy, layers, raw_size, payload.
// The payload is bytes, bytearray or str (its UTF-8 bytes).
v2::TileRecord tile_record(const py::handle& item) {
    const py::tuple t = as_tuple(item);
    if (t.size() != 9) throw std::invalid_argument("tile tuple must contain nine fields");
    v2::TileRecord tile;
    tile.x = py::cast<uint16_t>(t[0]);
    tile.y = py::cast<uint16_t>(t[1]);
    tile.width = py::cast<uint16_t>(t[2]);
    tile.height = py::cast<uint16_t>(t[3]);
    // Any byte: the writer stores what it is given, and the parser refuses unknown modes.
    tile.mode = static_cast<v2::TileMode>(py::cast<uint8_t>(t[4]));
    tile.entropy = py::cast<uint8_t>(t[5]);
    tile.layers = py::cast<uint8_t>(t[6]);
    tile.raw_size = py::cast<uint32_t>(t[7]);
    const std::string payload = py::cast<std::string>(t[8]);
    tile.payload.assign(payload.begin(), payload.end());
    return tile;
}

py::tuple entry_tuple(const v2::TileRecord& tile) {
    // The reserved byte of the index entry is not kept; 0 stands in its place.
    return py::make_tuple(tile.x, tile.y, tile.width, tile.height, static_cast<uint8_t>(tile.mode), tile.entropy,
                          tile.layers, 0, tile.offset, tile.size, tile.raw_size, tile.checksum);
}

py::dict container_dict(const v2::ContainerInfo& info) {
    py::list entries;
    for (const v2::TileRecord& tile : info.tiles) entries.append(entry_tuple(tile));
    py::dict result;
    result["flags"] = info.flags;
    result["bit_depth"] = info.bit_depth;
    result["channels"] = info.channels;
    result["width"] = info.width;
    result["height"] = info.height;
    result["tile_size"] = info.tile_size;
    result["metadata"] = to_bytes(info.metadata);
    result["entries"] = std::move(entries);
    return result;
}

}  // namespace

void register_container_functions(py::module_& m) {
    // Positional only: no argument names are declared.
    m.def("write_container", [](uint8_t flags, uint8_t bit_depth, uint8_t channels, uint32_t width, uint32_t height,
                                uint16_t tile_size, const py::bytes& metadata, const py::list& tiles) {
        v2::ContainerInfo info;
        info.flags = flags;
        info.bit_depth = bit_depth;
        info.channels = channels;
        info.width = width;
        info.height = height;
        info.tile_size = tile_size;
        info.metadata = copy_in(metadata);
        // Converting an item may run Python code that changes the list; walk a snapshot.
        const py::tuple items(tiles);
        info.tiles.reserve(items.size());
        for (const py::handle item : items) info.tiles.push_back(tile_record(item));
        const std::vector<uint8_t> out = without_gil([&] { return v2::write_container(info); });
        return to_bytes(out);
    });
    m.def("inspect_container", [](const py::buffer& data) {
        const std::vector<uint8_t> copy = copy_container_bytes(data);
        const v2::ContainerInfo info = without_gil([&] { return v2::parse_container(copy.data(), copy.size()); });
        return container_dict(info);
    });
}

void register_rewrite_metadata(py::module_& m) {
    m.def(
        "rewrite_metadata",
        [](const py::buffer& data, const py::bytes& metadata) {
            const std::vector<uint8_t> copy = copy_container_bytes(data);
            const std::string new_metadata = copy_in(metadata);
            std::vector<uint8_t> out;
            const v2::Status status =
                without_gil([&] { return v2::rewrite_metadata(copy.data(), copy.size(), new_metadata, out); });
            raise_on_failure(status);
            return to_bytes(out);
        },
        py::arg("data"), py::arg("metadata"));
}

}  // namespace qorv::bindings
