// compare_images: differences, MSE, PSNR and the largest error of two pixel buffers.
#include "v2_bindings.hpp"
#include "v2_common.hpp"

namespace qorv::bindings {

void register_compare(py::module_& m) {
    m.def(
        "compare_images",
        [](const py::buffer& first, const py::buffer& second, uint32_t width, uint32_t height, uint8_t channels,
           uint8_t bit_depth) {
            const py::buffer_info first_view = request_buffer(first);
            const py::buffer_info second_view = request_buffer(second);
            const uint8_t bps = bit_depth == 8 ? 1 : 2;
            // A size that does not fit in 64 bits matches no buffer.
            const std::optional<uint64_t> expected = image_bytes(width, height, channels, bps);
            if (!expected || !is_c_contiguous(first_view) || !is_c_contiguous(second_view) ||
                buffer_bytes(first_view) != *expected || buffer_bytes(second_view) != *expected) {
                throw py::value_error("comparison buffers do not match image properties");
            }

            const std::vector<uint8_t> left = copy_in(first_view);
            const std::vector<uint8_t> right = copy_in(second_view);
            const size_t row_stride = static_cast<size_t>(width) * channels * bps;
            const v2::ImageView left_view{left.data(), width, height, channels, bps, row_stride};
            const v2::ImageView right_view{right.data(), width, height, channels, bps, row_stride};
            v2::CompareResult output;
            const v2::Status status =
                without_gil([&] { return v2::compare_images(left_view, right_view, bit_depth, output); });
            raise_on_failure(status);

            py::dict result;
            result["difference"] = to_bytes(output.difference);
            result["mse"] = output.mse;
            result["maximum_error"] = output.maximum_error;
            result["psnr"] = output.psnr;
            return result;
        },
        py::arg("first"), py::arg("second"), py::arg("width"), py::arg("height"), py::arg("channels"),
        py::arg("bit_depth"));
}

}  // namespace qorv::bindings
