/*
 * Builds a version tree at compile time, stores it in a section of the program, and at run time
 * finds and decodes strings in a copy of those bytes. The writing and reading halves share only
 * the block's layout, its size and the table path, so a change to the tree has to suit both.
 * package_version is the whole reading path: copy the block, look up the string, convert it to
 * UTF-8.
 */
#include "context/version_block.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "kestrova/base/text.hpp"
#include "kestrova/platform/file_version.hpp"

#ifndef KESTROVA_PACKAGE_VERSION
#error "KESTROVA_PACKAGE_VERSION is set by the build"
#endif

namespace kestrova::desktop::version_block {

namespace {

using Block = std::array<unsigned char, kBlockSize>;

// The tree is built at compile time: nodes of a 16-bit length, value length and type, the key in
// UTF-16 with its NUL, padding to 4 bytes, the value, then the children each padded to 4 bytes.
struct BlockWriter {
  // Starts zeroed, so whatever the tree does not fill stays 0. `size` is the next free offset. The
  // block is a constant expression, so a version too long for it stops the build instead of
  // writing past the end.
  Block bytes{};
  std::size_t size = 0;

  // Low byte first: 0x04b0 is stored as B0 04.
  constexpr void put16(std::uint32_t value) {
    bytes[size++] = static_cast<unsigned char>(value & 0xFF);
    bytes[size++] = static_cast<unsigned char>((value >> 8) & 0xFF);
  }
  constexpr void pad() {
    while (size % 4 != 0) bytes[size++] = 0;
  }
  // Each char becomes one UTF-16 unit, which is right only for ASCII.
  constexpr void text(std::string_view ascii) {
    for (char c : ascii) put16(static_cast<unsigned char>(c));
    put16(0);
  }
  // Opens a node; answers where its length goes.
  constexpr std::size_t open(std::string_view key, std::uint32_t value_length, bool is_text) {
    // Aligning before `start` is taken counts this padding in the parent's length and not in the
    // node's own.
    pad();
    const std::size_t start = size;
    put16(0);
    put16(value_length);
    put16(is_text ? 1 : 0);
    text(key);
    pad();
    return start;
  }
  // Call only after the node's value and children are written, so inner nodes close before outer
  // ones. The length runs from the node's first byte to the current end, without the padding that
  // a following node adds.
  constexpr void close(std::size_t start) {
    const std::size_t length = size - start;
    bytes[start] = static_cast<unsigned char>(length & 0xFF);
    bytes[start + 1] = static_cast<unsigned char>((length >> 8) & 0xFF);
  }
  constexpr void string(std::string_view key, std::string_view value) {
    // A text value's length counts UTF-16 units with the NUL, not bytes. "Kestrova" gives 9; its
    // node has 6 bytes of header and 24 of key, is padded to 32, and with 18 bytes of value has
    // length 50.
    const std::size_t node = open(key, static_cast<std::uint32_t>(value.size() + 1), true);
    text(value);
    close(node);
  }
};

constexpr Block make_block(std::string_view version) {
  BlockWriter writer;
  // For a binary value the length is in bytes: the 8 written below plus 44 zeros make 52.
  const std::size_t root = writer.open("VS_VERSION_INFO", 52, false);
  // The fixed file information: its signature and structure version, the rest 0.
  const unsigned char fixed[8] = {0xBD, 0x04, 0xEF, 0xFE, 0x00, 0x00, 0x01, 0x00};
  for (unsigned char byte : fixed) writer.bytes[writer.size++] = byte;
  for (int i = 8; i < 52; ++i) writer.bytes[writer.size++] = 0;
  const std::size_t strings = writer.open("StringFileInfo", 0, true);
  // This key must agree with kStringTable, or string_value finds nothing; the two words under
  // "Translation" repeat the same pair.
  const std::size_t table = writer.open("080404b0", 0, true);
  writer.string("ProductName", "Kestrova");
  writer.string("ProductVersion", version);
  writer.close(table);
  writer.close(strings);
  const std::size_t var = writer.open("VarFileInfo", 0, true);
  const std::size_t translation = writer.open("Translation", 4, false);
  writer.put16(0x0804);
  writer.put16(0x04b0);
  writer.close(translation);
  writer.close(var);
  writer.close(root);
  return writer.bytes;
}

}  // namespace

// In the program's image, kept by the linker; the reader below goes through a volatile view.
[[gnu::section(".kestrova.version"), gnu::used, gnu::aligned(4)]] constinit const Block kOwnBlock =
    make_block(KESTROVA_PACKAGE_VERSION);

std::string own_block() {
  const volatile unsigned char* bytes = kOwnBlock.data();
  std::string copy(kBlockSize, '\0');
  for (std::size_t i = 0; i < kBlockSize; ++i) copy[i] = static_cast<char>(bytes[i]);
  return copy;
}

std::optional<std::string> string_value(std::string_view block, std::string_view key) {
  const std::string path = std::string(kStringTable) + std::string(key);
  auto value = platform::file_version::query_value(block, path);
  // A binary value under this path is treated like a missing one.
  if (!value || !value->text) return std::nullopt;
  std::u16string units;
  // Two limits apply: the bytes present, where an odd last byte is dropped, and the length in
  // units that the node states.
  for (std::size_t i = 0; i + 1 < value->bytes.size() && units.size() < value->length; i += 2) {
    // Without the unsigned casts, a byte from 0x80 up could be sign-extended and spoil the other
    // half of the unit.
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(value->bytes[i]) |
                                          (static_cast<unsigned char>(value->bytes[i + 1]) << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t scalar = units[i];
    if (scalar >= 0xD800 && scalar < 0xDC00) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] >= 0xE000) return std::nullopt;
      // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600.
      scalar = 0x10000 + ((scalar - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (scalar >= 0xDC00 && scalar < 0xE000) {
      return std::nullopt;
    }
    base::append_utf8(out, scalar);
  }
  return out;
}

std::expected<std::string, std::string> package_version() {
  auto version = string_value(own_block(), "ProductVersion");
  // A missing string and malformed UTF-16 both end here; an empty version is still returned as a
  // value.
  if (!version) return std::unexpected(std::string(kNoProductVersion));
  return std::move(*version);
}

}  // namespace kestrova::desktop::version_block
