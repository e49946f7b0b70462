#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace kestrova::core {

// The outcome of a storage operation: its value, or the text shown to the user. Texts of the
// file system are the platform's own descriptions (see describe_error).
template <class T = void>
using TextResult = std::expected<T, std::string>;

// The platform's description of a file system error, such as "No such file or directory".
std::string describe_error(const std::error_code& error);

}  // namespace kestrova::core
