#pragma once

// The checks of project folders that work on a profile's files: no folder
// reached through a link, and none that holds or lies inside the
// application's own data. The stored lists and their normalisation are the
// conversation database's (core/projects.hpp).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "kestrova/core/projects.hpp"
#include "kestrova/core/records/run.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime {

inline constexpr std::string_view kLinkedDirectory = "研究目录不支持符号链接或目录联接";

inline constexpr std::string_view kWorkdirNotOpened = "无法打开工作目录";

// The guard of an existing path: its own entry and every ancestor up to "/"
// examined without following links; kLinkedDirectory at the first symbolic
// link, the system's text ("... (os error N)") for an entry that cannot be
// examined, a missing path included. A relative path is taken relative to
// the working folder.
TextResult<> ensure_no_links(const std::filesystem::path& path);

// The guard of a path that may not exist yet: as ensure_no_links, but
// components that do not exist are passed over (a dangling link on the way
// is still a link). For folders that are made after the check.
TextResult<> ensure_no_links_of_existing(const std::filesystem::path& path);

namespace workspace_paths {

// The working folder of a thread (given and non-empty: its project's first
// folder or its own folder) or else of the workspace (its project's first
// folder, or the profile's "conversations" folder without one). The nearest
// existing path on the way to "/" is checked with ensure_no_links, then the
// folder is made with its parents (kWorkdirNotOpened when that fails).
// Answers the folder, which exists then.
TextResult<std::filesystem::path> open_directory(ProfileRuntime& runtime, const std::optional<std::string>& thread,
                                                 std::string_view workspace);

}  // namespace workspace_paths

namespace duplicate_thread {

// The conversation folder of a thread identity under the profile's
// "conversations" folder, its short name allocated when it has none; the
// allocation's text ("目录身份无效", ...) otherwise. Makes nothing else.
TextResult<std::filesystem::path> conversation_dir(ProfileRuntime& runtime, std::string_view identity);

}  // namespace duplicate_thread

namespace projects {

inline constexpr std::string_view kContainsDataRoot = "项目文件夹不能包含应用内部数据目录";

// The folder no project folder may contain or lie in: the runtime's device
// root when it has one (the data root), else its profile folder.
std::filesystem::path protected_root(const ProfileRuntime& runtime);

// Checks every folder of `directories` in order: no link on its path
// (ensure_no_links_of_existing), a canonical form, and neither inside the protected root
// nor holding it (whole components; equal counts). The protected root is
// made canonical first, also for an empty list. Synchronous; touches only
// the file system.
TextResult<> resolve_directories(const ProfileRuntime& runtime, const std::vector<std::string>& directories);

// The body of `save_project`: under the execution gate, refused while the
// runtime is busy (a model test, maintenance); the folders normalised and
// checked (resolve_directories), then stored with the workspace (a new one
// without `id`). Publishes the revision; answers the workspace id.
TextResult<std::string> save_project(ProfileRuntime& runtime, const std::optional<std::string>& id,
                                     std::string_view name, const std::vector<std::string>& directories);

// The workspace with its stored folders, as stored.
TextResult<core::WorkspaceProject> load_project(ProfileRuntime& runtime, std::string_view workspace_id);

// The folders the run was created with, checked (resolve_directories, also
// for none); a folder that no longer exists answers the system's text.
TextResult<std::vector<std::string>> run_project_directories(ProfileRuntime& runtime, const core::Run& run);

// The project section of a turn's instructions: the fixed guidance, then the
// folders as a compact JSON array right after its last colon.
std::string run_context_text(const std::vector<std::string>& directories);

}  // namespace projects
}  // namespace kestrova::runtime
