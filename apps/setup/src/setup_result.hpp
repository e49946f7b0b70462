#pragma once

// The result file: UTF-16 little-endian text with a byte-order mark and CR LF line ends, the line
// "[result]" and then one "key=value" line per result value in key order. A value never spans
// lines: each NUL, LF and CR in it is written as a space.

#include <filesystem>
#include <string>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/result_values.hpp"

namespace kestrova::setup {

// The bytes of the result file. Bytes of a value that are not UTF-8 are written as U+FFFD.
std::string encode_setup_result(const install::ResultValues& values);

// Writes the result file so that the front end finds either no file, the file that was there, or
// the whole new one: the path must not lead through a link and its folder must exist (none is
// made); the bytes go to a temporary file beside it that is flushed and renamed over it.
core::TextResult<> write_setup_result(const std::filesystem::path& path, const install::ResultValues& values);

}  // namespace kestrova::setup
