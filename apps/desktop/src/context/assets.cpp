/*
 * Reads the packed front-end blob linked into the program and answers request paths from it.
 * from_blob checks the layout and records views into the blob, find searches those sorted records,
 * and get decompresses one file afresh on each call. serve_asset builds on these, trying fallback
 * paths in turn and attaching a content type. policy_with_script_hashes stands apart and only
 * edits policy text, with hashes such as those the table lists.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

// These two symbols mark the start and end of the linked bytes; their distance is the only source
// of the blob's size.
extern "C" const std::uint8_t kestrova_embedded_assets_begin[];
extern "C" const std::uint8_t kestrova_embedded_assets_end[];

namespace kestrova::desktop {
namespace {

constexpr std::string_view kAssetsMagic = "KSTRVAS1";

// Reads four bytes, lowest first, whatever the machine's byte order: 10 01 00 00 in hex gives
// 0x110, or 272. Returns false without touching `out` if fewer than four bytes remain.
bool assets_read_u32(std::span<const std::uint8_t> blob, std::size_t at, std::size_t& out) {
  if (at + 4 > blob.size()) return false;
  out = static_cast<std::size_t>(blob[at]) | static_cast<std::size_t>(blob[at + 1]) << 8 |
        static_cast<std::size_t>(blob[at + 2]) << 16 | static_cast<std::size_t>(blob[at + 3]) << 24;
  return true;
}

bool assets_slice(std::span<const std::uint8_t> blob, std::size_t offset, std::size_t size, std::string_view& out) {
  // Comparing against the remaining length avoids computing offset + size, which could wrap
  // around. An empty slice exactly at the end is allowed.
  if (offset > blob.size() || size > blob.size() - offset) return false;
  out = std::string_view(reinterpret_cast<const char*>(blob.data()) + offset, size);
  return true;
}

bool assets_ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// The layout is a 16-byte header (8 bytes of magic, entry count, hash count), then 20-byte entry
// records, then 8-byte hash records. With two entries the hash records start at 16 + 2 * 20 = 56.
// Offsets count from the start of the blob. A count larger than the data ends in a failed read,
// not an overrun. Paths must strictly increase, so a duplicate is refused too.
std::optional<AssetTable> AssetTable::from_blob(std::span<const std::uint8_t> blob) {
  std::size_t entries = 0;
  std::size_t hashes = 0;
  if (blob.size() < 16 || std::memcmp(blob.data(), kAssetsMagic.data(), kAssetsMagic.size()) != 0 ||
      !assets_read_u32(blob, 8, entries) || !assets_read_u32(blob, 12, hashes)) {
    return std::nullopt;
  }
  AssetTable table;
  std::size_t at = 16;
  for (std::size_t i = 0; i < entries; ++i, at += 20) {
    std::size_t path_offset = 0, path_size = 0, data_offset = 0, packed_size = 0, plain_size = 0;
    Entry entry;
    if (!assets_read_u32(blob, at, path_offset) || !assets_read_u32(blob, at + 4, path_size) ||
        !assets_read_u32(blob, at + 8, data_offset) || !assets_read_u32(blob, at + 12, packed_size) ||
        !assets_read_u32(blob, at + 16, plain_size) || !assets_slice(blob, path_offset, path_size, entry.path) ||
        !assets_slice(blob, data_offset, packed_size, entry.packed)) {
      return std::nullopt;
    }
    entry.plain_size = plain_size;
    // The lookup is a binary search: the packer sorts, and a blob out of order is refused.
    if (!table.entries_.empty() && !(table.entries_.back().path < entry.path)) return std::nullopt;
    table.entries_.push_back(entry);
  }
  // `at` carries on from the entry loop, so the hash records must directly follow the last entry.
  for (std::size_t i = 0; i < hashes; ++i, at += 8) {
    std::size_t offset = 0, size = 0;
    std::string_view hash;
    if (!assets_read_u32(blob, at, offset) || !assets_read_u32(blob, at + 4, size) ||
        !assets_slice(blob, offset, size, hash)) {
      return std::nullopt;
    }
    table.hashes_.push_back(hash);
  }
  return table;
}

// Parsed on the first call and shared afterwards; the language makes this initialisation
// thread-safe. A malformed blob gives an empty table, for which serve_asset returns nullopt on
// every path.
const AssetTable& AssetTable::embedded() {
  static const AssetTable table = [] {
    const std::span<const std::uint8_t> blob(kestrova_embedded_assets_begin,
                                             static_cast<std::size_t>(kestrova_embedded_assets_end - kestrova_embedded_assets_begin));
    auto parsed = from_blob(blob);
    return parsed ? *parsed : AssetTable{};
  }();
  return table;
}

std::vector<std::string_view> AssetTable::paths() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(entry.path);
  return out;
}

const AssetTable::Entry* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const Entry& entry, std::string_view key) { return entry.path < key; });
  // lower_bound gives the first path not less than the key, which may be a different, later path,
  // so equality still has to be checked.
  return it != entries_.end() && it->path == path ? &*it : nullptr;
}

bool AssetTable::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const Entry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  std::string plain(entry->plain_size, '\0');
  // `size` goes in as the buffer's capacity and comes back as the number of bytes written. A
  // stream that decodes to fewer bytes than recorded is therefore refused as well.
  std::size_t size = plain.size();
  if (BrotliDecoderDecompress(entry->packed.size(), reinterpret_cast<const std::uint8_t*>(entry->packed.data()), &size,
                              reinterpret_cast<std::uint8_t*>(plain.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry->plain_size) {
    return std::nullopt;
  }
  return plain;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string path = request_path == "/" || request_path.empty() ? std::string("/index.html") : std::string(request_path);
  // A request for "/about" tries "/about", "/about.html", "/about/index.html" and then
  // "/index.html", so an unknown path still gets the main document.
  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    if (!table.contains(candidate)) continue;
    auto bytes = table.get(candidate);
    // A file that is present but does not decompress ends the search; falling through would answer
    // with a different file.
    if (!bytes) return std::nullopt;
    ServedAsset served{candidate, std::move(*bytes), {}, assets_ends_with(candidate, ".html")};
    // Must read `served.bytes`, since `bytes` was moved from on the line above.
    served.content_type = asset_content_type(candidate, served.bytes);
    return served;
  }
  return std::nullopt;
}

std::string asset_content_type(std::string_view path, std::string_view bytes) {
  struct ByExtension {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr ByExtension kByExtension[] = {
      {".html", "text/html; charset=utf-8"},      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},        {".svg", "image/svg+xml; charset=utf-8"},
      {".json", "application/json; charset=utf-8"}, {".ico", "image/vnd.microsoft.icon"},
  };
  // The extension is tried first and is case-sensitive; a name ending in ".HTML" goes on to the
  // content check.
  for (const auto& known : kByExtension) {
    if (assets_ends_with(path, known.extension)) return std::string(known.type);
  }
  struct ByContent {
    std::size_t offset;
    std::string_view magic;
    std::string_view type;
  };
  // The TrueType signature needs its explicit length of 4: built from a plain literal, the view
  // would end at the leading zero byte, be empty and match any content.
  static constexpr ByContent kByContent[] = {
      {0, "\x89PNG\r\n\x1a\n", "image/png"},
      {0, "\xFF\xD8\xFF", "image/jpeg"},
      {0, "GIF8", "image/gif"},
      {8, "WEBP", "image/webp"},
      {0, "wOFF", "font/woff"},
      {0, "wOF2", "font/woff2"},
      {0, "OTTO", "font/otf"},
      {0, std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {0, "\x1A\x45\xDF\xA3", "video/webm"},
      {4, "ftyp", "video/mp4"},
  };
  for (const auto& known : kByContent) {
    // The size check comes first so that substr never starts past the end. WebP needs two marks,
    // "RIFF" at 0 and "WEBP" at 8, because RIFF is a container that other formats use too.
    if (bytes.size() >= known.offset + known.magic.size() && bytes.substr(known.offset, known.magic.size()) == known.magic &&
        (known.type != "image/webp" || bytes.substr(0, 4) == "RIFF")) {
      return std::string(known.type);
    }
  }
  return "application/octet-stream";
}

// Inserts the hashes right after the first "script-src 'self'", before its semicolon: "script-src
// 'self'; ..." becomes "script-src 'self' 'sha256-...'; ...". A policy without that exact text
// comes back unchanged, so rewording the directive in kSecurityPolicy would silently drop the
// hashes.
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string_view>& hashes) {
  constexpr std::string_view kDirective = "script-src 'self'";
  const std::size_t at = policy.find(kDirective);
  if (at == std::string_view::npos || hashes.empty()) return std::string(policy);
  std::string out(policy.substr(0, at + kDirective.size()));
  for (std::string_view hash : hashes) {
    out += " '";
    out += hash;
    out += "'";
  }
  out += policy.substr(at + kDirective.size());
  return out;
}

}  // namespace kestrova::desktop
