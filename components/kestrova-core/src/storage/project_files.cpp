/*
 * Reads, writes, snapshots and copies source files below a root folder, addressing them by
 * relative paths with forward slashes. A snapshot maps each path to the SHA-256 of its content;
 * file_map_digest reduces such a map to one hash, and copy_file_map uses it to copy exactly the
 * content that was recorded. Both snapshots share one recursive walk, and all file access goes
 * through read_source_file and write_source_file, which check the path and refuse links before
 * opening anything.
 */
#include "kestrova/core/storage/project_files.hpp"

#include <array>
#include <system_error>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/base/json_writer.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::project_files {

namespace fs = std::filesystem;

namespace {

using detail::fail;

constexpr std::size_t kMaxRelativePathBytes = 511;

constexpr std::array<std::string_view, 11> kSkippedNames = {
    "dist", ".git", ".tmp", ".venv", "target", "coverage", "__pycache__",
    ".ruff_cache", ".mypy_cache", "node_modules", ".pytest_cache",
};

// Expects a lower-cased name, as the table is compared exactly; the walk lowers names first, so
// "Target" is skipped too.
bool is_skipped_name(std::string_view lower_name) {
  for (std::string_view skipped : kSkippedNames) {
    if (lower_name == skipped) return true;
  }
  return false;
}

// The prefix test also covers names such as ".env.local". Folders are matched as well, because the
// walk asks before it knows the entry's kind.
bool is_credential_name(std::string_view lower_name) {
  return lower_name.starts_with(".env") || lower_name == ".pypirc" || lower_name == ".npmrc";
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// State shared by the whole recursion: root stays fixed so that map keys are relative to it at
// every depth, and total_bytes adds up over all folders.
struct Walk {
  fs::path root;
  bool skip_credentials;
  FileMap map;
  std::uint64_t total_bytes = 0;
};

// The recursive walk behind both snapshots; `level` is 0 for the root itself.
TextResult<> walk_source_tree(Walk& walk, const fs::path& folder, int level) {
  if (level >= kMaxSnapshotDepth) return fail(kTooDeepMessage);
  if (auto checked = reject_reparse_points(folder); !checked) return checked;
  auto entries = detail::list_entries(folder);
  if (!entries) return std::unexpected(entries.error());
  for (const fs::directory_entry& entry : *entries) {
    const fs::path& path = entry.path();
    std::string lower = base::to_lower_full(detail::lossy_utf8(path.filename().native()));
    // Must come before the link check, so that a link with a skipped name is passed over instead
    // of failing the whole snapshot.
    if (is_skipped_name(lower) || (walk.skip_credentials && is_credential_name(lower))) continue;
    if (auto checked = reject_reparse_points(path); !checked) return checked;
    std::error_code error;
    bool is_folder = entry.is_directory(error);
    if (error) return fail(error);
    if (is_folder) {
      if (auto walked = walk_source_tree(walk, path, level + 1); !walked) return walked;
      continue;
    }
    std::string relative = path.lexically_relative(walk.root).generic_string();
    // Reading by relative path applies is_safe_relative_path too, so one file named "a#b.txt"
    // makes the snapshot fail rather than being left out.
    auto bytes = read_source_file(walk.root, relative);
    if (!bytes) return std::unexpected(bytes.error());
    walk.total_bytes += bytes->size();
    // The count is tested before the insert, so the map can reach kMaxSnapshotFiles entries but
    // not exceed it.
    if (walk.map.size() >= kMaxSnapshotFiles || walk.total_bytes > kMaxSnapshotBytes) return fail(kTooLargeMessage);
    walk.map.insert_or_assign(std::move(relative), base::sha256_hex(*bytes));
  }
  return {};
}

TextResult<FileMap> snapshot(const fs::path& root, bool skip_credentials) {
  Walk walk{root, skip_credentials, {}};
  if (auto walked = walk_source_tree(walk, root, 0); !walked) return std::unexpected(walked.error());
  return std::move(walk.map);
}

}  // namespace

// Accepts nonempty UTF-8 of at most 511 bytes, without control characters or # % : ? and
// backslash, and with no empty, "." or ".." component. The UTF-8 test has to come first, because
// the decoded scalar is dereferenced unchecked.
bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativePathBytes || !base::is_valid_utf8(path)) return false;
  for (std::string_view rest = path; !rest.empty();) {
    auto scalar = base::decode_scalar(rest);
    char32_t c = scalar->scalar;
    if (is_control(c) || c == U'#' || c == U'%' || c == U':' || c == U'?' || c == U'\\') return false;
    rest.remove_prefix(scalar->length);
  }
  std::size_t start = 0;
  // Empty components catch misplaced slashes: "/a" has one at the start, "a//b" one in the middle,
  // and "a/" leaves an empty rest after its last slash.
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

TextResult<std::string> read_source_file(const fs::path& root, std::string_view path) {
  if (!is_safe_relative_path(path)) return fail(kInvalidPathMessage);
  fs::path joined = root / fs::path(path);
  if (auto checked = reject_reparse_points(joined); !checked) return std::unexpected(checked.error());
  std::error_code error;
  std::uint64_t size = fs::file_size(joined, error);
  if (error) return fail(error);
  // Refuses an oversized file before any of it is loaded into memory.
  if (size > kMaxSourceFileBytes) return fail(kFileTooLargeMessage);
  auto file = platform::File::open_read(joined);
  if (!file) return fail(file.error());
  auto bytes = file->read_to_end();
  if (!bytes) return fail(bytes.error());
  // The file may have grown since its size was read.
  if (bytes->size() > kMaxSourceFileBytes) return fail(kFileTooLargeMessage);
  return std::move(*bytes);
}

TextResult<> write_source_file(const fs::path& root, std::string_view path, std::string_view bytes) {
  if (!is_safe_relative_path(path)) return fail(kInvalidPathMessage);
  fs::path joined = root / fs::path(path);
  // Runs before create_directories, so that no folder is created through a link.
  if (auto checked = reject_reparse_points(joined); !checked) return checked;
  auto parent = detail::parent_folder(joined);
  if (!parent) return fail(kInvalidFolderMessage);
  std::error_code error;
  fs::create_directories(*parent, error);
  if (error) return fail(error);
  auto file = platform::File::create_or_truncate(joined);
  if (!file) return fail(file.error());
  if (auto written = file->write_all(bytes); !written) return fail(written.error());
  return {};
}

TextResult<FileMap> snapshot_directory(const fs::path& root) { return snapshot(root, true); }

TextResult<FileMap> snapshot_directory_all(const fs::path& root) { return snapshot(root, false); }

// Hashes a compact JSON object of path and digest pairs in the map's iteration order; an empty map
// hashes "{}". A change to the quoting or separators changes every digest.
std::string file_map_digest(const FileMap& map) {
  std::string text = "{";
  for (const auto& [path, digest] : map) {
    if (text.size() > 1) text += ',';
    base::json::append_quoted(text, path);
    text += ':';
    base::json::append_quoted(text, digest);
  }
  text += '}';
  return base::sha256_hex(text);
}

// Each file is read again and compared with its recorded digest before it is written. An error
// stops the copy at that file, and those already copied stay in the destination.
TextResult<> copy_file_map(const fs::path& source, const fs::path& destination, const FileMap& map) {
  for (const auto& [path, digest] : map) {
    auto bytes = read_source_file(source, path);
    if (!bytes) return std::unexpected(bytes.error());
    if (base::sha256_hex(*bytes) != digest) return fail(kChangedWhileCopyingMessage);
    if (auto written = write_source_file(destination, path, *bytes); !written) return written;
  }
  return {};
}

}  // namespace kestrova::core::project_files
