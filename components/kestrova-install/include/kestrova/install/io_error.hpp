#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::install {

// The text of an operating-system failure as the setup program reports it: the user's text of it
// (platform/error_text.hpp), then " (os error <code>)", such as "系统找不到指定的文件或文件夹 (os error 2)".
std::string io_error_text(const std::error_code& error);

// The whole content of the file `name` in `folder`, read as the data root's files are read (link
// check, size limit), with the failure of the file system itself as its I/O error text: the
// setup program's records and job files.
core::TextResult<std::string> read_setup_file(const std::filesystem::path& folder, std::string_view name);

}  // namespace kestrova::install
