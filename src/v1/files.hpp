// Whole-file save and load, with no format of their own.
#pragma once

#include <string>
#include <string_view>

namespace qorv::v1 {

// Creates or truncates `path` and writes `data`; std::runtime_error when the file cannot
// be opened, written or closed.
void c_save_file(const std::string& path, std::string_view data);

// The whole content of the regular file `path`; std::runtime_error when it cannot be
// opened as one or fewer bytes than its length arrive.
std::string c_load_file(const std::string& path);

}  // namespace qorv::v1
