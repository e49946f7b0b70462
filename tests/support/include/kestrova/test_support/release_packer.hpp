#pragma once

// Research release packages for tests: a zip writer whose every stored field
// a test may set (names as raw bytes, the UTF-8 flag, declared sizes, Unix
// modes), and the packer of official research releases.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova::test_support::release_packer {

struct ZipEntry {
  std::string name;     // the stored bytes; a trailing "/" makes a folder entry
  std::string content;  // empty for a folder
  bool deflate = true;  // else stored
  bool utf8_flag = true;  // general-purpose bit 11
  // The uncompressed size the headers declare; the content's size when none.
  std::optional<std::uint32_t> declared_size;
  // The Unix mode in the upper half of the external attributes (made by
  // Unix); a regular file or folder of mode 0644/0755 when none.
  std::optional<std::uint32_t> unix_mode;
};

// The archive's bytes: the entries in order, then the central directory.
std::string write_zip(const std::vector<ZipEntry>& entries);

// One packed official release: its unpacked folder (release.json, source/,
// build/, git/project.bundle), its manifest's fields and its package.
struct PackedRelease {
  std::filesystem::path folder;
  std::string version;
  std::string id;
  std::string commit;
  std::string manifest;  // the text of release.json
  std::map<std::string, std::string> files;  // path -> content, release.json left out
  std::string package_name;  // "MirvResearch-<version>.zip"
  std::string package;       // the zip's bytes
};

// Packs official releases into folders below `work`, each version's commit on
// top of the previous one in a history of the packer's own (the system git).
// Throws std::runtime_error when a step fails.
class ReleasePacker {
 public:
  // `repository` goes into every release.json.
  ReleasePacker(std::filesystem::path work, std::string repository);

  // A release of `version`: the files of `source` (the folders a snapshot
  // skips left out) below "source/", those of `build` below "build/".
  PackedRelease pack(const std::string& version, const std::filesystem::path& source,
                     const std::filesystem::path& build);

  // The same from file lists (path -> content). With `committed` the commit
  // holds those files instead of the listed source (a release whose bundle
  // does not match it).
  PackedRelease pack(const std::string& version, const std::map<std::string, std::string>& source,
                     const std::map<std::string, std::string>& build,
                     const std::map<std::string, std::string>* committed = nullptr);

  // A minimal research project that passes the manifest check, and a page.
  static std::map<std::string, std::string> minimal_source();
  static std::map<std::string, std::string> minimal_build();

 private:
  std::filesystem::path work_;
  std::string repository_;
  int count_ = 0;
};

}  // namespace kestrova::test_support::release_packer
