#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace kestrova::core {

// The outcome of a storage operation: its value, or the text shown to the user. Texts of the
// file system are the platform's own descriptions (see describe_error).
template <class T = void>
using TextResult = std::expected<T, std::string>;

// The user's text of a file system error (platform/error_text.hpp), such as "系统找不到指定的文件或文件夹".
std::string describe_error(const std::error_code& error);

}  // namespace kestrova::core
