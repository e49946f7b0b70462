/*
 * Encodes the result values to UTF-16LE bytes in memory and hands the bytes to the atomic writer.
 * Key, separator, value and line end are appended one by one, so that the line-break rule reaches
 * keys and values but not the CR LF closing each line.
 */
#include "setup_result.hpp"

#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"

namespace kestrova::setup {

namespace {

// Low byte first. `unit` must fit in 16 bits, as higher bits are dropped: U+4E2D gives 2D 4E.
void result_append_unit(std::string& out, char32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>((unit >> 8) & 0xFF));
}

// Appends `text` as UTF-16LE, the line-break rule applied when `one_line`.
void result_append_text(std::string& out, std::string_view text, bool one_line) {
  // Must come before the loop, which dereferences each decoded scalar unchecked.
  const std::string checked = base::lossy_utf8(text);
  std::string_view rest = checked;
  while (!rest.empty()) {
    const auto decoded = base::decode_scalar(rest);  // always well-formed here
    char32_t scalar = decoded->scalar;
    rest.remove_prefix(decoded->length);
    if (one_line && (scalar == U'\0' || scalar == U'\n' || scalar == U'\r')) scalar = U' ';
    // Above 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, so 0x3D and 0x200 give D83D
    // DE00.
    if (scalar >= 0x10000) {
      result_append_unit(out, 0xD800 + ((scalar - 0x10000) >> 10));
      result_append_unit(out, 0xDC00 + ((scalar - 0x10000) & 0x3FF));
    } else {
      result_append_unit(out, scalar);
    }
  }
}

}  // namespace

std::string encode_setup_result(const install::ResultValues& values) {
  std::string out;
  result_append_text(out, "\uFEFF[result]\r\n", false);
  for (const auto& [key, value] : values) {
    result_append_text(out, key, true);
    result_append_text(out, "=", false);
    result_append_text(out, value, true);
    result_append_text(out, "\r\n", false);
  }
  return out;
}

core::TextResult<> write_setup_result(const std::filesystem::path& path, const install::ResultValues& values) {
  // A bare file name is a file of the working folder, which the writer must be told.
  const std::filesystem::path target = path.has_parent_path() ? path : std::filesystem::path(".") / path;
  return core::write_text_atomically(target, [&]() -> core::TextResult<std::string> { return encode_setup_result(values); });
}

}  // namespace kestrova::setup
