#pragma once

// The program's own version block: the version tree (the same format as an installer's) with the
// strings "ProductName" and "ProductVersion" in the translation 080404b0, in a block of fixed size
// in the allocated section ".kestrova.version". The build writes it from KESTROVA_PACKAGE_VERSION;
// the program reads it from its loaded image at run time, so that `objcopy --update-section` with
// another block of the same size on a copy of the program gives a program of that version.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::desktop::version_block {

inline constexpr std::size_t kBlockSize = 1024;
inline constexpr std::string_view kStringTable = "\\StringFileInfo\\080404b0\\";

// The bytes of the loaded block, read through a volatile view (never a value the compiler knew).
std::string own_block();

// The value of `key` in the string table of `block`, as UTF-8 without its trailing NULs; none
// when it is missing or not well-formed UTF-16.
std::optional<std::string> string_value(std::string_view block, std::string_view key);

inline constexpr std::string_view kNoProductVersion = "the program's version block has no ProductVersion";

// The running program's ProductVersion, or kNoProductVersion.
std::expected<std::string, std::string> package_version();

}  // namespace kestrova::desktop::version_block
