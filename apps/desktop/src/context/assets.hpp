#pragma once

// The table of embedded front-end files: packed at build time from
// apps/desktop/dist/ (each file brotli-compressed, the index sorted by path,
// the script hashes beside it) and linked into the program.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop {

// A read-only view of a packed blob. The blob's bytes must stay alive while
// the table is in use (the embedded blob lives as long as the program).
class AssetTable {
 public:
  // Checks the blob's layout once; a blob that is not well formed yields
  // nullopt (a fault of the build, not of run time).
  static std::optional<AssetTable> from_blob(std::span<const std::uint8_t> blob);

  // The table linked into this program (empty when dist/ was empty).
  static const AssetTable& embedded();

  std::size_t size() const { return entries_.size(); }
  // Every key in order ("/index.html", ...).
  std::vector<std::string_view> paths() const;
  bool contains(std::string_view path) const;
  // The decompressed bytes of the file at exactly `path`, or nullopt.
  std::optional<std::string> get(std::string_view path) const;
  // The global script hashes: "sha256-" + base64 digest, one per script file.
  const std::vector<std::string_view>& script_hashes() const { return hashes_; }

 private:
  struct Entry {
    std::string_view path;
    std::string_view packed;
    std::size_t plain_size = 0;
  };
  const Entry* find(std::string_view path) const;

  std::vector<Entry> entries_;
  std::vector<std::string_view> hashes_;
};

// One answer of the scheme: the file chosen for a request path, its bytes and
// its content type.
struct ServedAsset {
  std::string path;  // the key that answered
  std::string bytes;
  std::string content_type;
  bool is_document = false;  // an HTML document: it carries the security policy
};

// Resolves a request path the way the window serves it: "/" stands for
// "index.html"; then the path unchanged, the path + ".html", the path +
// "/index.html", and finally "/index.html". nullopt only when even the
// document is missing (an empty front end).
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The content type for a file: by extension for the text types (with
// "; charset=utf-8") and the icon, else recognised from the content, else
// "application/octet-stream".
std::string asset_content_type(std::string_view path, std::string_view bytes);

// The policy with the script hashes added to its script-src directive, each
// quoted as a hash source.
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string_view>& hashes);

}  // namespace kestrova::desktop
