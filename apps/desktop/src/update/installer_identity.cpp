/*
 * Reads named strings out of an installer's version resource and compares them with what the
 * update expects. A lookup goes from the file to its resource block, through the translation list
 * to a string table, and ends with a strict UTF-16 to UTF-8 conversion. The check runs such a
 * lookup for each identity key and turns to the space budget only when all of them match. The
 * first failure ends the check with its text.
 */
#include "update/installer_identity.hpp"

#include <algorithm>
#include <cstdio>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/file_version.hpp"

namespace kestrova::desktop::update::installer_identity {

namespace {

namespace file_version = platform::file_version;

// Expects a scalar up to 0x10FFFF that is no surrogate; identity_utf8 ensures both. Example: 0xE9
// takes the two-byte branch and gives 0xC3 0xA9.
void identity_append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

// Needs at + 1 inside bytes, which the callers' bounds ensure. The casts to unsigned char keep
// bytes from 0x80 up from being sign-extended into the other half. Example: 0x09 0x04 gives
// 0x0409.
std::uint16_t identity_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// UTF-16 little-endian units as UTF-8; none when a surrogate stands alone.
std::optional<std::string> identity_utf8(std::string_view units) {
  std::string out;
  // An odd last byte is no whole unit and is ignored.
  for (std::size_t at = 0; at + 1 < units.size(); at += 2) {
    const char32_t unit = identity_u16(units, at);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs two more bytes after its own; at the end of the text it stands
      // alone.
      if (at + 3 >= units.size()) return std::nullopt;
      const char32_t low = identity_u16(units, at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The largest pair
      // gives 0x10FFFF, the top of the four-byte range.
      identity_append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      at += 2;
      continue;
    }
    identity_append_utf8(out, unit);
  }
  return out;
}

}  // namespace

TextResult<std::string> read_version_string(const std::filesystem::path& path, std::string_view key) {
  if (auto linked = core::reject_reparse_points(path); !linked) return std::unexpected(std::move(linked.error()));
  const std::uint64_t size = file_version::info_size(path);
  // The size is tested before the block is read, so an oversized resource is never loaded; exactly
  // kMostVersionBytes still passes.
  if (size == 0 || size > kMostVersionBytes) return std::unexpected(std::string(kVersionResourceInvalid));
  auto block = file_version::read_info(path, size);
  if (!block) return std::unexpected(std::string(kVersionResourceUnreadable));
  return read_block_string(*block, key);
}

TextResult<std::string> read_block_string(std::string_view block, std::string_view key) {
  const auto translations = file_version::query_value(block, "\\VarFileInfo\\Translation");
  if (!translations || translations->bytes.size() < 4) return std::unexpected(std::string(kTranslationMissing));
  // An entry is two 16-bit numbers, 4 bytes in all; an incomplete entry at the end is skipped.
  for (std::size_t at = 0; at + 4 <= translations->bytes.size(); at += 4) {
    char sub_block[64];
    // Example: the bytes 09 04 B0 04 give "\StringFileInfo\040904b0\". The result always has 25
    // characters, so it fits the buffer.
    std::snprintf(sub_block, sizeof sub_block, "\\StringFileInfo\\%04x%04x\\", identity_u16(translations->bytes, at),
                  identity_u16(translations->bytes, at + 2));
    const auto value = file_version::query_value(block, std::string(sub_block) + std::string(key));
    // A missing or zero-length value moves on to the next translation, while a badly encoded one
    // below ends the search.
    if (!value || value->length == 0) continue;
    // As many units as the stored length says, never past the node.
    std::string_view units = value->bytes.substr(0, std::min<std::size_t>(value->bytes.size(), value->length * 2ULL));
    while (units.size() >= 2 && identity_u16(units, units.size() - 2) == 0) units.remove_suffix(2);
    auto text = identity_utf8(units);
    if (!text) return std::unexpected(std::string(kIdentityEncodingInvalid));
    return std::move(*text);
  }
  return std::unexpected(std::string(kIdentityKeyMissingPrefix) + std::string(key));
}

std::string_view expected_product_name(std::string_view instance) {
  return instance == install::kProductInstance ? install::kProductName : install::kAcceptanceProductName;
}

TextResult<install::Budget> check(const std::filesystem::path& installer, std::string_view instance,
                                  std::string_view version) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"ProductName", expected_product_name(instance)},
      {"ProductVersion", version},
      {"KestrovaInstance", instance},
      {"KestrovaPlatform", kInstallerPlatform},
  };
  for (const auto& [key, wanted] : expected) {
    auto value = read_version_string(installer, key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value != wanted) return std::unexpected(std::string(kIdentityMismatch));
  }
  auto text = read_version_string(installer, "KestrovaInstallBudget");
  if (!text) return std::unexpected(std::move(text.error()));
  auto budget = base::json::read<install::Budget>(*text);
  // The parser's own error is replaced by a fixed text, whereas an incomplete budget keeps the
  // text of require_complete.
  if (!budget) return std::unexpected(std::string(kBudgetInvalid));
  if (auto complete = install::budget::require_complete(*budget); !complete) {
    return std::unexpected(std::move(complete.error()));
  }
  return std::move(*budget);
}

}  // namespace kestrova::desktop::update::installer_identity
