// Checks shared by the stages that read an image view.
#include "image_view.hpp"

#include <stdexcept>

namespace qorv::v2 {

void validate(const ImageView& v) {
    if (v.data == nullptr || v.width == 0 || v.height == 0 || v.channels < 1 || v.channels > 16 ||
        (v.bytes_per_sample != 1 && v.bytes_per_sample != 2)) {
        throw std::invalid_argument("invalid image view");
    }
    const uint64_t row_bytes = static_cast<uint64_t>(v.width) * v.channels * v.bytes_per_sample;
    if (static_cast<uint64_t>(v.row_stride) < row_bytes) throw std::invalid_argument("row stride is too small");
}

size_t checked_mul(size_t left, size_t right) {
    size_t product;
    if (__builtin_mul_overflow(left, right, &product)) throw std::overflow_error("size product overflows");
    return product;
}

}  // namespace qorv::v2
