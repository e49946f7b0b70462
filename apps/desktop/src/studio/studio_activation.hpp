#pragma once

// The studio's active state: "state/active.json" (which build is served,
// from which source, on which official release) and
// "state/selected-release.json" (the official release chosen for
// installation), both in the profile's research location, and the record
// the studio keeps of them while it runs. Every operation is blocking file
// work for a worker thread and answers its failure as a text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "studio/studio_release.hpp"

namespace kestrova::desktop::studio {

inline constexpr std::string_view kSelectionInvalid = "选择的官方版本身份无效";
inline constexpr std::string_view kActiveBaselineInvalid = "当前研究版本身份无效";
inline constexpr std::string_view kActiveMissing = "研究工程尚未准备好";
inline constexpr std::string_view kActiveIdentityInvalid = "研究版本身份无效";
inline constexpr std::string_view kFallbackBaselineInvalid = "官方基线身份无效";
inline constexpr std::string_view kActiveDamagedPrefix = "研究启用状态损坏，已保留原文件：";
inline constexpr std::string_view kOfficialCommitMismatchPrefix = "官方 Git 提交源码校验失败：";
inline constexpr std::string_view kBuildPathInvalid = "构建路径无效";

// What the studio keeps while it runs, owned by one studio task at a time.
struct StudioWatchContext {
  core::ResearchPaths paths;
  // The development source folder when one is bound, else "source" in the
  // research location.
  std::filesystem::path source;
  Release release;  // the official release in use
  core::Active active;  // as last read or written
  core::ProjectRepository git;
  // The read failure of the chosen release, when the active baseline's
  // release serves in its place.
  std::optional<std::string> release_warning;
  std::optional<std::string> selected;  // the selection as last seen
  bool development = false;  // official selections are then not followed
};

namespace studio_activation {

// None when "state/selected-release.json" of `research` is not a regular
// file; else the JSON string it holds, 64 hexadecimal digits of either case,
// returned as written. A file that holds anything else is set aside
// (core::set_aside_unreadable) and reads as none (kSelectionInvalid when it
// cannot be moved).
core::TextResult<std::optional<std::string>> read_selected_release(const std::filesystem::path& research);

// None without a selection; else the folder of the selected release under
// "releases/", whose manifest must read.
core::TextResult<std::optional<std::filesystem::path>> selected_release_dir(const core::ResearchPaths& paths);

// The release the active state rests on: its baseline's stored release.
core::TextResult<Release> read_active(const core::ResearchPaths& paths);

// The release's source file map: its files below "source/", that prefix
// removed; its digest is the release's source identity.
core::project_files::FileMap release_source_map(const Release& release);

// The release to start from: the selected one when its version is at least
// the program's (or either version cannot be read), else the program's; when
// that cannot be read, the active baseline's with the failure as the warning.
// Stored under "releases/" before it is answered.
struct PickedRelease {
  Release release;
  std::filesystem::path folder;  // under "releases/"
  std::optional<std::string> warning;
};
core::TextResult<PickedRelease> pick_release(const core::ResearchPaths& paths,
                                             const std::filesystem::path& program_release);

// Stores the unpacked release in `folder` under "releases/" (copied unless
// the stored folder already holds its release.json, which is written last)
// and answers the stored folder.
core::TextResult<std::filesystem::path> install_release(const core::ResearchPaths& paths,
                                                        const std::filesystem::path& folder, const Release& release);

// Imports the release's bundle and checks that its commit holds exactly the
// release's source files.
core::TextResult<> verify_official_commit(const core::ProjectRepository& git, const std::filesystem::path& research,
                                          const std::filesystem::path& folder, const Release& release);

// Writes "build.json" of a build folder: the SHA-256 of research.css and
// research.js, checked first as the page server reads them.
core::TextResult<> write_build_manifest(const std::filesystem::path& build);

// Everything the studio needs before it builds or serves: the folders, the
// source folder bound to the account repository, the release stored and its
// commit checked, and the active state (on a first start the release's
// prebuilt page made active).
core::TextResult<StudioWatchContext> prepare(const core::ResearchPaths& paths,
                                             const std::optional<std::filesystem::path>& development,
                                             const std::filesystem::path& program_release,
                                             const core::ProjectRepository& git);

// Takes a new selection into the context: a newer selected release replaces
// the context's release once its commit checks; an equal or older one only
// becomes `selected`. A changed baseline in "state/active.json" replaces the
// context's active record first. Nothing with a development source bound.
core::TextResult<> refresh_selected_release(StudioWatchContext& context);

// Reads "state/active.json" into the context; on failure the context keeps
// its record.
core::TextResult<> reload_active(StudioWatchContext& context);

// Makes `build` active: the new record keeps the baseline, names `source`
// and the current build as the previous one, and is written before it
// replaces the context's record. The build name is not checked.
core::TextResult<> activate_build(StudioWatchContext& context, std::string_view build, std::string_view source);

}  // namespace studio_activation

}  // namespace kestrova::desktop::studio
