/*
 * Stores project folder lists and works out which directory a conversation opens in. Paths are
 * vetted in two ways: links are refused, and a project folder may neither contain nor lie inside
 * the protected data root. save_project vets a list before it is stored, and
 * run_project_directories vets a run's list again when it is read back. open_directory has its own
 * path: it picks a directory, checks the part that already exists for links, then creates the
 * rest. Failures come back as text in TextResult.
 */
#include "kestrova/runtime/projects/projects.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/paths.hpp"
#include "kestrova/runtime/models/model_probe.hpp"

namespace kestrova::runtime {

namespace fs = std::filesystem;

namespace {

// Error 2, for example, gives "No such file or directory (os error 2)".
std::string projects_os_text(int error) {
  const std::error_code code(error, std::generic_category());
  return code.message() + " (os error " + std::to_string(error) + ")";
}

}  // namespace

// Climbs from the path to the root and examines every entry on the way: "/a/b" looks at "/a/b",
// "/a" and "/". Each must exist, as a failing lstat ends the walk with the system's text.
TextResult<> ensure_no_links(const fs::path& path) {
  fs::path current = path;
  if (!current.is_absolute()) {
    std::error_code error;
    current = fs::current_path(error) / path;
    // On failure current_path yields an empty path, so the joined result must not be used before
    // this test.
    if (error) return std::unexpected(projects_os_text(error.value()));
  }
  for (;;) {
    struct stat info {};
    // lstat reports on a final link itself, where stat would follow it and hide it. Links higher
    // up are caught when the climb reaches them.
    if (::lstat(current.c_str(), &info) != 0) return std::unexpected(projects_os_text(errno));
    if (S_ISLNK(info.st_mode)) return std::unexpected(std::string(kLinkedDirectory));
    // The parent of "/" is "/" again, so without this exit the loop would not end.
    if (!current.has_relative_path()) return {};  // "/" was the last entry examined
    current = current.parent_path();
  }
}

// Gives the same refusal text as ensure_no_links, but leaves the search to
// platform::has_link_on_path and passes on its error message.
TextResult<> ensure_no_links_of_existing(const fs::path& path) {
  auto linked = platform::has_link_on_path(path);
  if (!linked) return std::unexpected(linked.error().message());
  if (*linked) return std::unexpected(std::string(kLinkedDirectory));
  return {};
}

namespace workspace_paths {

// A thread's directory comes from the runtime's function table, otherwise the project's first
// folder is used, or the conversations directory when the project has none. An empty thread id
// counts as no thread.
TextResult<fs::path> open_directory(ProfileRuntime& runtime, const std::optional<std::string>& thread,
                                    std::string_view workspace) {
  fs::path directory;
  if (thread && !thread->empty()) {
    const auto& thread_directories = runtime.functions().thread_directories;
    if (!thread_directories) return std::unexpected(std::string(kThreadDirectoriesMissing));
    auto found = thread_directories(runtime, *thread);
    if (!found) return std::unexpected(std::move(found.error()));
    directory = std::move(*found);
  } else {
    auto project = projects::load_project(runtime, workspace);
    if (!project) return std::unexpected(std::move(project.error()));
    directory = project->directories.empty() ? core::storage_paths::conversations_dir(runtime.config().profile_dir)
                                             : fs::path(project->directories.front());
  }
  // The nearest path that exists (links followed) covers itself and every ancestor.
  fs::path existing = directory;
  // With only "/a" on disk, "/a/b/c" climbs to "/a". A path whose state cannot be read is climbed
  // past like a missing one.
  for (;;) {
    std::error_code error;
    if (fs::exists(existing, error)) break;
    if (!existing.has_relative_path()) break;
    existing = existing.parent_path();
  }
  // Must come before create_directories, or new folders could be made behind a link.
  if (auto unlinked = ensure_no_links(existing); !unlinked) return std::unexpected(std::move(unlinked.error()));
  std::error_code error;
  fs::create_directories(directory, error);
  if (error || !fs::is_directory(directory, error)) return std::unexpected(std::string(kWorkdirNotOpened));
  return directory;
}

}  // namespace workspace_paths

namespace duplicate_thread {

TextResult<fs::path> conversation_dir(ProfileRuntime& runtime, std::string_view identity) {
  return core::storage_paths::conversation_dir(runtime.config().profile_dir, identity);
}

}  // namespace duplicate_thread

namespace projects {
namespace {

// Whether `inner` is `outer` or lies below it, by whole components.
bool projects_within(const fs::path& inner, const fs::path& outer) {
  auto inner_it = inner.begin();
  for (auto outer_it = outer.begin(); outer_it != outer.end(); ++outer_it, ++inner_it) {
    // "/data/" iterates as "/", "data" and an empty last component, which has no counterpart in
    // "/data/x".
    if (outer_it->empty() && std::next(outer_it) == outer.end()) break;  // a trailing separator
    // "/data/ab" is not within "/data/a", because "ab" and "a" differ as components although the
    // text shares a prefix.
    if (inner_it == inner.end() || *inner_it != *outer_it) return false;
  }
  return true;
}

}  // namespace

fs::path protected_root(const ProfileRuntime& runtime) {
  return runtime.config().device_root.value_or(runtime.config().profile_dir);
}

// Only checks; no resolved path is returned. The first refused folder ends the loop, and an empty
// list passes once the root itself has been resolved.
TextResult<> resolve_directories(const ProfileRuntime& runtime, const std::vector<std::string>& directories) {
  auto root = platform::canonical_path(protected_root(runtime));
  if (!root) return std::unexpected(root.error().message());
  for (const auto& directory : directories) {
    // Links are looked for on the path as given, before its canonical form is taken.
    if (auto unlinked = ensure_no_links_of_existing(directory); !unlinked) return unlinked;
    auto canonical = platform::canonical_path(directory);
    if (!canonical) return std::unexpected(canonical.error().message());
    // Tested both ways: with the root at "/u/data", both "/u/data/x" and "/u" are refused, while
    // "/u/work" passes.
    if (projects_within(*canonical, *root) || projects_within(*root, *canonical)) {
      return std::unexpected(std::string(kContainsDataRoot));
    }
  }
  return {};
}

TextResult<std::string> save_project(ProfileRuntime& runtime, const std::optional<std::string>& id,
                                     std::string_view name, const std::vector<std::string>& directories) {
  // Held until return, so the busy check and the store write fall under one hold of the gate.
  ExecutionGate::Lock gate = runtime.execution_gate().lock();
  // The table's entry is the model probe's busy reason; without one, ask it directly.
  const auto& busy_reason = runtime.functions().busy_reason;
  if (auto busy = busy_reason ? busy_reason(runtime) : model_probe::busy_reason(runtime)) {
    return std::unexpected(std::move(*busy));
  }
  std::vector<fs::path> chosen(directories.begin(), directories.end());
  auto normalised = core::project_directory_name_check(chosen);
  if (!normalised) return std::unexpected(normalised.error().display());
  if (auto checked = resolve_directories(runtime, *normalised); !checked) return std::unexpected(checked.error());
  const std::vector<fs::path> folders(normalised->begin(), normalised->end());
  auto saved =
      runtime.with_store([&](core::Store& store) { return core::save_workspace_project(store, id, name, folders); });
  if (!saved) return std::unexpected(saved.error().display());
  // Reached only after a successful save; a refused one publishes nothing.
  runtime.publish_revision();
  return std::move(*saved);
}

TextResult<core::WorkspaceProject> load_project(ProfileRuntime& runtime, std::string_view workspace_id) {
  auto project = runtime.with_store(
      [&](core::Store& store) { return core::workspace_directories(store.connection(), workspace_id); });
  if (!project) return std::unexpected(project.error().display());
  return std::move(*project);
}

// The folders were vetted when saved, but links and directories on disk can change afterwards, so
// they are vetted again before a run gets them.
TextResult<std::vector<std::string>> run_project_directories(ProfileRuntime& runtime, const core::Run& run) {
  auto directories =
      runtime.with_store([&](core::Store& store) { return core::run_directories(store.connection(), run.id); });
  if (!directories) return std::unexpected(directories.error().display());
  if (auto checked = resolve_directories(runtime, *directories); !checked) return std::unexpected(checked.error());
  return std::move(*directories);
}

// The JSON array keeps the order, so the first entry stays the main directory, and quotes or line
// breaks in a path are escaped. The strings must be valid UTF-8, or dump throws.
std::string run_context_text(const std::vector<std::string>& directories) {
  std::string text =
      "# 项目环境\n\n"
      "当前 cwd 是用户选择的主要项目目录，目录清单中的其他文件夹也可使用。同项目会话共享文件，先了解相关代码并保留已有修改。"
      "依赖和验证方法按项目约定；产物放在项目内，交付实际路径与验证结果。\n\n"
      "项目目录（JSON 路径数据，第一项为主要目录）：";
  text += nlohmann::json(directories).dump();
  return text;
}

}  // namespace projects
}  // namespace kestrova::runtime
