/*
 * Finds a named section in a little-endian ELF file and looks up values in the tree of nodes it
 * holds. A caller takes the section's size from info_size, passes it to read_info to get the bytes
 * as a block, then asks query_value for a node by its path. The first two each open the file and
 * find the section through version_section; query_value needs only the block. Offsets in a block
 * count from its first byte and the 4-byte alignment rests on that, so a block must be passed on
 * whole.
 */
#include "kestrova/platform/file_version.hpp"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kestrova::platform::file_version {

namespace {

// Where the version section lies in the file, as its header says.
struct VersionSection {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Exactly `size` bytes at `offset`; false at the end of the file or on a failure (errno set).
bool version_read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      // pread sets no errno at the end of the file, and read_info builds its error from errno, so
      // one is set here.
      errno = EINVAL;
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// The section headers we need of both ELF classes, widened.
struct VersionSectionHeader {
  std::uint32_t name = 0;
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Goes from the file header to the table of section names, then through the section headers until
// a name matches; the first match counts. Fields are used as read, without byte swapping, which
// relies on version_section letting only little-endian files through.
template <class Ehdr, class Shdr>
std::optional<VersionSection> version_find_section(int fd) {
  Ehdr header{};
  if (!version_read_at(fd, 0, &header, sizeof header)) return std::nullopt;
  if (header.e_shoff == 0 || header.e_shnum == 0 || header.e_shentsize < sizeof(Shdr)) return std::nullopt;
  if (header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum) return std::nullopt;
  auto section_header = [&](std::uint32_t index) -> std::optional<VersionSectionHeader> {
    Shdr raw{};
    const std::uint64_t at = static_cast<std::uint64_t>(header.e_shoff) +
                             static_cast<std::uint64_t>(index) * header.e_shentsize;
    if (!version_read_at(fd, at, &raw, sizeof raw)) return std::nullopt;
    return VersionSectionHeader{raw.sh_name, raw.sh_type, raw.sh_offset, raw.sh_size};
  };
  const auto names = section_header(header.e_shstrndx);
  if (!names || names->type != SHT_STRTAB) return std::nullopt;
  // The names table of any real program is small; a huge one is not read.
  constexpr std::uint64_t kMostNameBytes = 1 << 20;
  if (names->size == 0 || names->size > kMostNameBytes) return std::nullopt;
  std::string table(static_cast<std::size_t>(names->size), '\0');
  if (!version_read_at(fd, names->offset, table.data(), table.size())) return std::nullopt;
  for (std::uint32_t index = 0; index < header.e_shnum; ++index) {
    const auto section = section_header(index);
    if (!section) return std::nullopt;
    if (section->name >= table.size()) continue;
    const char* name = table.data() + section->name;
    const std::size_t room = table.size() - section->name;
    // A name must end inside the table: when strnlen returns the whole room there was no zero
    // byte, and the section is passed over.
    const std::size_t length = ::strnlen(name, room);
    if (length == room || std::string_view(name, length) != kSectionName) continue;
    // A section of this type takes up no bytes in the file, so there is nothing to read at its
    // offset.
    if (section->type == SHT_NOBITS) return std::nullopt;
    return VersionSection{section->offset, section->size};
  }
  return std::nullopt;
}

std::optional<VersionSection> version_section(int fd) {
  unsigned char ident[EI_NIDENT] = {};
  if (!version_read_at(fd, 0, ident, sizeof ident)) return std::nullopt;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) return version_find_section<Elf64_Ehdr, Elf64_Shdr>(fd);
  if (ident[EI_CLASS] == ELFCLASS32) return version_find_section<Elf32_Ehdr, Elf32_Shdr>(fd);
  return std::nullopt;
}

// One node of the tree: its extent, key and value.
struct VersionNode {
  std::size_t end = 0;  // one past its last byte
  std::u16string key;
  Value value;
  std::size_t children = 0;  // where its first child starts
};

std::uint16_t version_u16(std::string_view block, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(block[at]) |
                                    (static_cast<unsigned char>(block[at + 1]) << 8));
}

std::size_t version_align4(std::size_t at) { return (at + 3) & ~static_cast<std::size_t>(3); }

// The node at `at`, which must end by `limit`.
std::optional<VersionNode> version_node(std::string_view block, std::size_t at, std::size_t limit) {
  // Six bytes hold the three 16-bit fields: whole length, value length and type. A length below 6
  // is refused, so each node moves the walk in query_value forward.
  if (limit > block.size() || at > limit || limit - at < 6) return std::nullopt;
  const std::size_t length = version_u16(block, at);
  if (length < 6 || length > limit - at) return std::nullopt;
  VersionNode node;
  node.end = at + length;
  const std::uint16_t value_length = version_u16(block, at + 2);
  const std::uint16_t type = version_u16(block, at + 4);
  std::size_t p = at + 6;
  for (;;) {
    if (node.end - p < 2) return std::nullopt;
    const char16_t unit = version_u16(block, p);
    p += 2;
    if (unit == 0) break;
    node.key.push_back(unit);
  }
  // In a node at 0, the key "A" with its zero unit takes bytes 6 to 9, so the value starts at 12.
  // A text value of stated length 3 takes 6 bytes, up to 18, and the first child starts at 20.
  p = std::min(version_align4(p), node.end);
  // Text (type 1) states its length in 16-bit units, other values in bytes. What runs past the
  // node is cut off, and an odd last byte of text is dropped, but the Value is still given the
  // stated length.
  const std::size_t stated = type == 1 ? std::size_t{value_length} * 2 : value_length;
  std::size_t bytes = std::min(stated, node.end - p);
  if (type == 1) bytes &= ~static_cast<std::size_t>(1);
  node.value = Value{block.substr(p, bytes), value_length, type == 1};
  node.children = std::min(version_align4(p + bytes), node.end);
  return node;
}

// Ignores case for ASCII letters only. A name with a byte of 0x80 or above matches nothing, so one
// byte stands for one UTF-16 unit and the sizes can be compared first.
bool version_key_matches(const std::u16string& key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char16_t a = key[i];
    auto b = static_cast<unsigned char>(name[i]);
    if (b >= 0x80) {
      return false;
    }
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

std::uint64_t info_size(const std::filesystem::path& path) {
  auto file = File::open_regular(path);
  if (!file) return 0;
  const auto section = version_section(file->descriptor());
  return section ? section->size : 0;
}

SysResult<std::string> read_info(const std::filesystem::path& path, std::uint64_t size) {
  auto file = File::open_regular(path);
  if (!file) return std::unexpected(file.error());
  const auto section = version_section(file->descriptor());
  if (!section || section->size == 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto file_size = file->size();
  if (!file_size) return std::unexpected(file_size.error());
  // Testing the offset first keeps the subtraction from wrapping: in a file of 1000 bytes, offset
  // 900 leaves 100, so a size of 200 is refused.
  if (section->offset > *file_size || section->size > *file_size - section->offset) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  std::string block(static_cast<std::size_t>(size), '\0');
  // The block has the size asked for, whatever the section holds: a smaller size cuts the section
  // short, a larger one leaves zero bytes at the end.
  const std::size_t wanted = static_cast<std::size_t>(std::min(size, section->size));
  if (!version_read_at(file->descriptor(), section->offset, block.data(), wanted)) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return block;
}

// Walks down from the root, whose own key is not compared, one name per level. Empty names are
// skipped, so an empty path and "\" both give the root's value, and "\A\B" goes to A, then B. The
// first matching child is final: if it lacks the next name the answer is none, even when a later
// sibling has it.
std::optional<Value> query_value(std::string_view block, std::string_view sub_block) {
  auto node = version_node(block, 0, block.size());
  if (!node) return std::nullopt;
  std::size_t from = 0;
  while (from < sub_block.size()) {
    std::size_t to = sub_block.find('\\', from);
    if (to == std::string_view::npos) to = sub_block.size();
    const std::string_view name = sub_block.substr(from, to - from);
    from = to + 1;
    if (name.empty()) continue;
    std::optional<VersionNode> found;
    for (std::size_t at = node->children; at < node->end;) {
      auto child = version_node(block, at, node->end);
      if (!child) return std::nullopt;
      if (version_key_matches(child->key, name)) {
        found = std::move(child);
        break;
      }
      // Siblings start on 4-byte bounds: after a child ending at 18 the next is at 20. After the
      // last child this may pass the parent's end, which also ends the loop.
      at = version_align4(child->end);
    }
    if (!found) return std::nullopt;
    node = std::move(found);
  }
  return node->value;
}

}  // namespace kestrova::platform::file_version
