#pragma once

// The paths the composer points at: a typed path checked, a folder listed
// page by page with a filter, candidates for a half-typed query, and the
// native file and folder dialogs. Every command describes what it finds
// with one record, so a path is judged the same way whichever command found
// it; a path that is itself a symbolic link is never described or offered.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "shell/commands.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}
namespace kestrova::desktop::window {
class Dialogs;
}

namespace kestrova::desktop::path_commands {

inline constexpr std::size_t kMaxFilterBytes = 512;
inline constexpr std::size_t kMaxFolderEntries = 10000;
inline constexpr std::size_t kPageEntries = 50;
inline constexpr std::size_t kMaxCandidates = 50;
inline constexpr std::size_t kRecentRoots = 20;
inline constexpr std::string_view kOutputFolder = "outputs";

inline constexpr std::string_view kPathMissing = "路径不存在或无法访问";
inline constexpr std::string_view kUnsupportedType = "不支持这种文件类型";
inline constexpr std::string_view kNotLocatable = "路径无法定位";
inline constexpr std::string_view kFilterTooLong = "检索文字过长";
inline constexpr std::string_view kFolderMissing = "目录不存在或无法访问";
inline constexpr std::string_view kFolderTooLarge = "目录超过 10000 项，请输入更具体的路径";
inline constexpr std::string_view kFolderReadFailed = "目录读取失败";
inline constexpr std::string_view kNotLocal = "请选择本地路径";
inline constexpr std::string_view kNotPreviewable = "请选择支持预览的文件格式";

struct FileMatch {
  std::string path;
  std::string name;
  std::string kind;  // "file" or "directory"
  std::uint64_t size = 0;
  // Positions in `name` (scalar values from 0) that the query matched;
  // empty when only the path matched; absent without a query.
  std::optional<std::vector<std::uint64_t>> matches;
};

struct DirectoryPage {
  std::vector<FileMatch> entries;
  std::optional<std::string> next;
};

// The path as given, its own entry examined without following a link.
std::expected<FileMatch, std::string> describe_path(const std::filesystem::path& path);
// One page of at most 50 entries whose names contain `filter` (any case),
// in byte order of their paths, after `cursor`.
std::expected<DirectoryPage, std::string> list_directory(const std::filesystem::path& folder, std::string_view filter,
                                                         const std::optional<std::string>& cursor);
// The draft's project folders, its working folder's "outputs", and the
// first 20 recent paths, in that order.
std::expected<std::vector<std::filesystem::path>, std::string> candidate_roots(runtime::ProfileRuntime& runtime,
                                                                              std::string_view draft,
                                                                              const std::vector<std::string>& recent);
// The first occurrence of `query` (lower-cased) in `target` as a
// subsequence, by scalar positions; none when it does not occur.
std::optional<std::vector<std::uint64_t>> fuzzy_positions(std::string_view target, std::string_view query);
// The candidate with its matches, or none when the query matches neither
// its name nor its path.
std::optional<FileMatch> match_candidate(FileMatch candidate, std::string_view query);
// The candidates of a query among `roots` (at most 50).
std::expected<std::vector<FileMatch>, std::string> candidates(std::vector<std::filesystem::path> roots,
                                                              std::string_view query);
// The native dialog of path_pick and the description of what was chosen.
std::expected<std::vector<FileMatch>, std::string> pick_paths(window::Dialogs& dialogs, bool directory,
                                                              bool preview_only);

// path_resolve, path_browse, path_candidates and path_pick.
void register_path_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::path_commands

template <>
struct kestrova::base::json::Describe<kestrova::desktop::path_commands::FileMatch> {
  using Record = kestrova::desktop::path_commands::FileMatch;
  static constexpr std::string_view name = "FileMatch";
  static constexpr auto fields = std::tuple{
      field("path", &Record::path),
      field("name", &Record::name),
      field("kind", &Record::kind),
      field("size", &Record::size),
      field("matches", &Record::matches, omit_when_absent),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::desktop::path_commands::DirectoryPage> {
  using Record = kestrova::desktop::path_commands::DirectoryPage;
  static constexpr std::string_view name = "DirectoryPage";
  static constexpr auto fields = std::tuple{
      field("entries", &Record::entries),
      field("next", &Record::next),
  };
};
