// Registration of the qorv_v2_cpp functions, one group per concern, called by the
// module definition in the module's fixed registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace qorv::bindings {

void register_token(pybind11::module_& m);                // OperationToken
void register_runtime_info(pybind11::module_& m);         // runtime_info
void register_tile_codecs(pybind11::module_& m);          // classify, encode/decode_predictive, encode/decode_palette
void register_wavelet(pybind11::module_& m);              // wavelet_forward, wavelet_inverse
void register_crc32(pybind11::module_& m);                // crc32
void register_container_functions(pybind11::module_& m);  // write_container, inspect_container
void register_image_functions(pybind11::module_& m);      // encode_image, decode_image
void register_compare(pybind11::module_& m);              // compare_images
void register_rewrite_metadata(pybind11::module_& m);     // rewrite_metadata

}  // namespace qorv::bindings
