// The qorv_cpp module: argument conversion and checks around the v1 kernels, the lossy
// stream and the file helpers. Every function is positional-only (no argument names).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../v1/files.hpp"
#include "../v1/kernels.hpp"
#include "../v1/lossy_stream.hpp"

namespace py = pybind11;

namespace qorv::bindings {

namespace {

using v1::plain_array;

// A written array argument: the kernel writes the array itself when it is plain, or a
// plain copy whose content finish() stores back into the array.
template <class T>
struct WritableTarget {
    // A second handle to the caller's own array, not a copy, so what finish() stores here is what
    // the caller sees.
    py::array_t<T> target;
    py::array_t<T> work;

    explicit WritableTarget(const py::array_t<T>& array) : target(array), work(plain_array(array)) {}

    // Throws when the array being written is read-only. A plain copy is writable even if the
    // original is not, so the functions below first ask the original for mutable access.
    T* data() { return work.mutable_data(); }

    // Must follow the kernel call, since no destructor does it: without it, results for an array
    // that needed a copy are lost. Identity is what tells the cases apart; when work is the target
    // itself there is nothing to store. The ellipsis assignment goes through numpy, which honours
    // the target's strides.
    void finish() {
        if (!work.is(target)) target[py::ellipsis()] = work;
    }
};

// The view a[:rows, :cols] of a 2-D array.
template <class T>
py::array_t<T> leading_block(const py::array_t<T>& a, py::ssize_t rows, py::ssize_t cols) {
    // Basic slicing shares memory with `a`, so writing into the result changes `a` itself;
    // paeth_filter relies on this for `out`.
    return py::array_t<T>(a[py::make_tuple(py::slice(0, rows, 1), py::slice(0, cols, 1))]);
}

void require_ndim(const py::array& a, py::ssize_t ndim) {
    if (a.ndim() != ndim) {
        throw py::value_error("array has incorrect number of dimensions: " + std::to_string(a.ndim()) + "; expected " +
                              std::to_string(ndim));
    }
}

void require_shape_of(const py::array& a, const py::array& reference, const char* message) {
    // Comes first because the loop indexes both shapes by the same axis. A wrong number of
    // dimensions therefore gets its own error, not `message`.
    require_ndim(a, reference.ndim());
    for (py::ssize_t axis = 0; axis < a.ndim(); ++axis) {
        if (a.shape(axis) != reference.shape(axis)) throw py::value_error(message);
    }
}

// Block-grid arrays are (rows, 16, cols, 16).
template <class View>
void require_block_grid(const View& view) {
    if (view.shape(1) != v1::kBlockEdge || view.shape(3) != v1::kBlockEdge) {
        throw py::value_error("block-grid arrays must have the shape (rows, 16, cols, 16)");
    }
}

void ycocg_forward(py::array_t<int32_t> a) {
    // Refuses an array that is not 3-D or not writable before any copy is made.
    const auto view = a.mutable_unchecked<3>();
    if (view.shape(2) != 3) throw py::value_error("ycocg_forward needs an array of shape (H, W, 3)");
    WritableTarget<int32_t> pixels(a);
    // The second axis is passed before the first: an array of shape (480, 640, 3) gives 640, 480.
    v1::ycocg_forward_raw(pixels.data(), view.shape(1), view.shape(0));
    pixels.finish();
}

// Any writable buffer of 4-byte items, read and written as float32; the exporter refuses
// a read-only or non-contiguous buffer with its own error.
void ycocg_inverse(const py::buffer& b) {
    auto* request = new Py_buffer();
    if (PyObject_GetBuffer(b.ptr(), request, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) != 0) {
        // No buffer_info owns the request yet, so it has to be freed by hand here; the exporter's
        // Python error is then passed on.
        delete request;
        throw py::error_already_set();
    }
    // Takes ownership of the request: its destructor releases the buffer and deletes the
    // Py_buffer, also when the item size check below throws.
    const py::buffer_info view(request);
    if (view.itemsize != 4) throw py::value_error("ycocg_inverse needs a buffer of float32 items");
    // view.size counts items, so the kernel is given the number of whole triples; 10 items give 3,
    // and the remainder is not counted.
    v1::ycocg_inverse_raw(static_cast<float*>(view.ptr), view.size / 3);
}

// Splits the planes of an (N, C, H, W) array into four bands of half the height and width. The
// first two axes are flattened into one stack: shape (2, 3, 8, 8) is handed over as 6 planes of 8
// by 8, and each band has the shape (2, 3, 4, 4). An odd side rounds down in the band shape, while
// the kernel still receives the full h and w.
py::tuple haar_level(const py::array_t<float>& b) {
    const auto view = b.unchecked<4>();
    const py::ssize_t n = view.shape(0), c = view.shape(1), h = view.shape(2), w = view.shape(3);
    const py::array_t<float> planes = plain_array(b);
    const std::vector<py::ssize_t> shape{n, c, h / 2, w / 2};
    py::array_t<float> ll(shape), hl(shape), lh(shape), hh(shape);
    v1::haar_stack_raw(planes.data(), ll.mutable_data(), hl.mutable_data(), lh.mutable_data(), hh.mutable_data(), n * c,
                       h, w);
    return py::make_tuple(ll, hl, lh, hh);
}

py::array_t<float> ihaar_level(const py::array_t<float>& ll, const py::array_t<float>& hl, const py::array_t<float>& lh,
                               const py::array_t<float>& hh) {
    const auto view = ll.unchecked<4>();
    (void)hl.unchecked<4>();
    (void)lh.unchecked<4>();
    (void)hh.unchecked<4>();
    // The kernel gets a single h and w for all four bands, so a smaller band would be read past
    // its end.
    for (const py::array* band : {&hl, &lh, &hh})
        require_shape_of(*band, ll, "HL, LH and HH must have the shape of LL");
    // These are the sides of a band, not of the full plane as in haar_level, hence the doubling in
    // the result: bands of (1, 3, 4, 4) give (1, 3, 8, 8).
    const py::ssize_t n = view.shape(0), c = view.shape(1), h = view.shape(2), w = view.shape(3);
    const py::array_t<float> l = plain_array(ll), hv = plain_array(hl), v = plain_array(lh), d = plain_array(hh);
    py::array_t<float> result(std::vector<py::ssize_t>{n, c, 2 * h, 2 * w});
    v1::ihaar_stack_raw(l.data(), hv.data(), v.data(), d.data(), result.mutable_data(), n * c, h, w);
    return result;
}

uint32_t calculate_checksum(const py::array_t<uint8_t>& d) {
    (void)d.data(0);  // IndexError for a zero-dimensional or empty array
    const py::array_t<uint8_t> bytes = plain_array(d);
    return v1::calculate_checksum_raw(bytes.data(), static_cast<size_t>(bytes.size()));
}

void block_xor(py::array_t<uint8_t> t, const py::array_t<uint8_t>& s) {
    (void)s.data(0);
    (void)t.mutable_data(0);
    // Sizes are compared, not shapes, so a (4, 4) target accepts a flat source of 16. The target's
    // size sets the length, and further elements of `s` are ignored. Empty arrays have already
    // raised IndexError in the element accesses above.
    if (s.size() < t.size()) throw py::value_error("s has fewer elements than t");
    const py::array_t<uint8_t> source = plain_array(s);
    WritableTarget<uint8_t> target(t);
    v1::block_xor_raw(target.data(), source.data(), static_cast<size_t>(t.size()));
    target.finish();
}

void calculate_frame_diff(const py::array_t<uint8_t>& p, const py::array_t<uint8_t>& c, py::array_t<float> d) {
    (void)d.mutable_data(0);
    (void)c.data(0);
    (void)p.data(0);
    // `p` sets the number of elements processed; `c` and `d` may be longer, and the tail of `d`
    // keeps its values.
    if (c.size() < p.size() || d.size() < p.size()) throw py::value_error("c and d have fewer elements than p");
    const py::array_t<uint8_t> prev = plain_array(p), curr = plain_array(c);
    WritableTarget<float> diff(d);
    v1::calculate_frame_diff_raw(prev.data(), curr.data(), diff.data(), static_cast<size_t>(p.size()));
    diff.finish();
}

py::array_t<uint8_t> select_best_filters(const py::array_t<int16_t>& r0, const py::array_t<int16_t>& r1,
                                         const py::array_t<int16_t>& r2, const py::array_t<int16_t>& r3) {
    const py::ssize_t h = r0.shape(0), w = r0.shape(1);
    // 2147483647 is the largest 32-bit signed integer; a longer side raises OverflowError in
    // Python.
    if (h > 2147483647 || w > 2147483647) throw std::overflow_error("filter input is too large");
    // Raises IndexError for an empty array or one with fewer than two dimensions, looking at r3
    // first. An array with more dimensions gets through, which is why the dimension check still
    // follows.
    for (const py::array_t<int16_t>* r : {&r3, &r2, &r1, &r0}) (void)r->data(0, 0);
    require_ndim(r0, 2);
    for (const py::array* r : {&r1, &r2, &r3}) require_shape_of(*r, r0, "r1, r2 and r3 must have the shape of r0");
    const py::array_t<int16_t> c0 = plain_array(r0), c1 = plain_array(r1), c2 = plain_array(r2), c3 = plain_array(r3);
    const std::vector<uint8_t> best = v1::select_best_filters_raw(c0.data(), c1.data(), c2.data(), c3.data(), h, w);
    // With no base object given, the constructor copies the data, so the result outlives `best`.
    // The result is one-dimensional, not (h, w).
    return py::array_t<uint8_t>(static_cast<py::ssize_t>(best.size()), best.data());
}

void paeth_filter(const py::array_t<int16_t>& arr, const py::array_t<int16_t>& left, const py::array_t<int16_t>& above,
                  const py::array_t<int16_t>& above_left, py::array_t<int16_t> out) {
    const auto view = arr.unchecked<2>();
    for (const py::array_t<int16_t>* a : {&left, &above, &above_left}) (void)a->unchecked<2>();
    (void)out.mutable_unchecked<2>();
    const py::ssize_t h = view.shape(0), w = view.shape(1);
    // The list type is spelled out because &out points to a non-const array and the others to
    // const ones, a mix from which the loop could not deduce a type.
    for (const py::array* a : std::initializer_list<const py::array*>{&left, &above, &above_left, &out}) {
        if (a->shape(0) < h || a->shape(1) < w) {
            throw py::value_error("left, above, above_left and out must be at least the size of arr");
        }
    }
    const py::array_t<int16_t> value = plain_array(arr);
    // The kernel receives only the count h * w and no row stride, so each larger array is cut to h
    // by w first. With an 8 by 8 `arr` and a `left` 12 wide, the second row would otherwise be
    // read from element 8, still inside the first row, instead of element 12.
    const py::array_t<int16_t> a = plain_array(leading_block(left, h, w));
    const py::array_t<int16_t> b = plain_array(leading_block(above, h, w));
    const py::array_t<int16_t> c = plain_array(leading_block(above_left, h, w));
    // The target is a view into `out`, so finish() changes only the top-left h by w block and
    // leaves the rest of `out` as it was.
    WritableTarget<int16_t> residual(leading_block(out, h, w));
    v1::paeth_filter_raw(value.data(), a.data(), b.data(), c.data(), residual.data(), static_cast<size_t>(h * w));
    residual.finish();
}

// Copies between a large block grid and a tile; `cut` moves source (large) -> target
// (tile), otherwise source (tile) -> target (large).
void copy_tile(const py::array_t<float>& source, py::array_t<float> target, const v1::TileSpan& span, bool cut) {
    const auto from = source.unchecked<4>();
    const auto to = target.mutable_unchecked<4>();
    require_block_grid(from);
    require_block_grid(to);
    // Both names are references that only pick which argument plays which role, so the fit check
    // sees the large grid first in either direction.
    const auto& large = cut ? source : target;
    const auto& tile = cut ? target : source;
    // Axes 0 and 2 hold the block rows and columns; axes 1 and 3 were fixed at 16 above. This has
    // to run before the copy, as the raw kernels are given column counts but no row counts.
    v1::check_tile_fits(span, large.shape(0), large.shape(2), tile.shape(0), tile.shape(2));
    const py::array_t<float> blocks = plain_array(source);
    WritableTarget<float> written(target);
    if (cut) {
        v1::tile_copy_raw(blocks.data(), from.shape(2), written.data(), to.shape(2), span);
    } else {
        v1::untile_copy_raw(blocks.data(), from.shape(2), written.data(), to.shape(2), span);
    }
    written.finish();
}

void tile_copy(const py::array_t<float>& source, py::array_t<float> target, int ty, int tx, int tile_size, int gh,
               int gw) {
    // The braces fill TileSpan by position, so the order of these five values must match its
    // fields.
    copy_tile(source, std::move(target), {ty, tx, tile_size, gh, gw}, true);
}

void untile_copy(const py::array_t<float>& source, py::array_t<float> target, int ty, int tx, int tile_size, int gh,
                 int gw) {
    copy_tile(source, std::move(target), {ty, tx, tile_size, gh, gw}, false);
}

void c_save_file(const std::string& path, const py::bytes& data) {
    // The view points into the bytes object without copying, and carries its length, so zero bytes
    // in the data do not cut it short.
    v1::c_save_file(path, std::string_view(data));
}

py::bytes c_load_file(const std::string& path) {
    // Wrapping the content explicitly gives Python bytes; a plain C++ string would be converted to
    // str and have to be valid UTF-8.
    return py::bytes(v1::c_load_file(path));
}

}  // namespace

}  // namespace qorv::bindings

PYBIND11_MODULE(qorv_cpp, m, py::multiple_interpreters::not_supported()) {
    using namespace qorv::bindings;
    // Registration order is part of the module's interface.
    m.def("ycocg_forward", &ycocg_forward);
    m.def("ycocg_inverse", &ycocg_inverse);
    m.def("haar_level", &haar_level);
    m.def("ihaar_level", &ihaar_level);
    m.def("calculate_checksum", &calculate_checksum);
    m.def("block_xor", &block_xor);
    m.def("calculate_frame_diff", &calculate_frame_diff);
    m.def("select_best_filters", &select_best_filters);
    // This function and the two lossy ones are bound straight from v1, with no wrapper here to
    // check or convert their arguments.
    m.def("parse_header", &qorv::v1::parse_header);
    m.def("c_encode_lossy", &qorv::v1::c_encode_lossy);
    m.def("c_decode_lossy", &qorv::v1::c_decode_lossy);
    m.def("c_save_file", &c_save_file);
    m.def("c_load_file", &c_load_file);
    m.def("paeth_filter", &paeth_filter);
    m.def("tile_copy", &tile_copy);
    m.def("untile_copy", &untile_copy);
}
