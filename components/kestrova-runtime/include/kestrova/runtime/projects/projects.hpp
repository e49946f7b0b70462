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

// Nothing, or kLinkedDirectory when `path` or one of its ancestors is a
// symbolic link; a component that cannot be examined gives the system's
// text. Components that do not exist yet are skipped.
TextResult<> ensure_no_links(const std::filesystem::path& path);

namespace projects {

inline constexpr std::string_view kContainsDataRoot = "项目文件夹不能包含应用内部数据目录";

// The folder no project folder may contain or lie in: the runtime's device
// root when it has one (the data root), else its profile folder.
std::filesystem::path protected_root(const ProfileRuntime& runtime);

// Checks every folder of `directories` in order: no link on its path
// (ensure_no_links), a canonical form, and neither inside the protected root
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
