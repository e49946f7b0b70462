/*
 * Lays out the folders of the application, its accounts and its research data, and makes the text
 * key by which worktree paths are compared. The fixed places are plain joins that neither check
 * nor create anything. Folders named after an account, thread, release or activity go through
 * allocate_short_directory instead, which can fail, so those functions return a TextResult.
 */
#include "kestrova/core/storage/storage_paths.hpp"

#include <vector>

#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/platform/file_modes.hpp"
#include "kestrova/platform/paths.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core {

namespace fs = std::filesystem;

// The braces fill the members by position, so the order must follow the struct. With the roots
// "/d", "/c" and "/l" this gives "/d/research", "/d/library", "/c/research" and "/l/research", and
// builds_dir then answers "/c/research/builds".
ResearchPaths ResearchPaths::create(const fs::path& data_root, const fs::path& cache_root, const fs::path& logs_root) {
  return {data_root / "research", data_root / "library", cache_root / "research", logs_root / "research"};
}

}  // namespace kestrova::core

namespace kestrova::core::storage_paths {

namespace {

TextResult<fs::path> activity_dir(const fs::path& parent, std::string_view activity_id) {
  // A rejected id ends here and never reaches the allocator.
  if (auto valid = project_session::validate_activity_id(activity_id); !valid) return std::unexpected(valid.error());
  return allocate_short_directory(parent, activity_id);
}

}  // namespace

fs::path product_dir(const fs::path& base) { return base / kProductFolder; }
fs::path config_dir(const fs::path& application) { return application / "config"; }
fs::path cache_dir(const fs::path& application) { return application / "cache"; }
fs::path logs_dir(const fs::path& application) { return application / "logs"; }
fs::path temp_dir(const fs::path& application) { return application / "temp"; }
fs::path webview_dir(const fs::path& application) { return application / "webview"; }
fs::path market_data_dir(const fs::path& application) { return application / "market-data"; }
fs::path backups_dir(const fs::path& root) { return root / "backups"; }

// Both calls are best effort: their results are dropped, and the caller is not told of a failure.
void restrict_application_root(const fs::path& application) {
  // These names repeat those joined by the functions around this one. A new folder directly under
  // the application root must be added here too, or neither call below is given its name.
  static constexpr std::string_view kOwnedFolders[] = {"config", "accounts", "cache",       "logs",
                                                       "temp",   "webview",  "market-data", "backups"};
  (void)platform::restrict_folders_to_owner(application, kOwnedFolders);
  // What the user's own programs (the terminal's shell, the engine of a turn), which create with
  // the user's mask, make in the data root is its owner's alone all the same.
  (void)platform::keep_created_entries_private(application, kOwnedFolders);
}

TextResult<fs::path> account_dir(const fs::path& application, std::string_view account_key) {
  return allocate_short_directory(application / "accounts", account_key);
}

// Allocated separately from account_dir, under the cache folder, so neither path should be derived
// from the other.
TextResult<fs::path> account_cache_dir(const fs::path& application, std::string_view account_key) {
  return allocate_short_directory(cache_dir(application) / "accounts", account_key);
}

fs::path conversations_dir(const fs::path& profile) { return profile / "conversations"; }

TextResult<fs::path> conversation_dir(const fs::path& profile, std::string_view thread_id) {
  return allocate_short_directory(conversations_dir(profile), thread_id);
}

fs::path agent_dir(const fs::path& profile) { return profile / "agent"; }
fs::path conversation_db_path(const fs::path& profile) { return profile / "client.sqlite"; }
fs::path research_dir(const fs::path& profile) { return profile / "research"; }

// The repository and the state lie under the data root, builds and releases under the cache root.
fs::path repository_dir(const ResearchPaths& paths) { return paths.research / "repository.git"; }
fs::path state_dir(const ResearchPaths& paths) { return paths.research / "state"; }
fs::path builds_dir(const ResearchPaths& paths) { return paths.cache / "builds"; }
fs::path releases_dir(const ResearchPaths& paths) { return paths.cache / "releases"; }

TextResult<fs::path> release_dir(const ResearchPaths& paths, std::string_view release) {
  return allocate_short_directory(releases_dir(paths), release);
}

TextResult<fs::path> worktree_dir(const fs::path& research_root, std::string_view activity_id) {
  return activity_dir(research_root / "worktrees", activity_id);
}

// "outputs" sits in the same folder in which worktree_dir allocates, so a listing of "worktrees"
// shows it beside the worktrees.
TextResult<fs::path> output_worktree_dir(const fs::path& research_root, std::string_view activity_id) {
  return activity_dir(research_root / "worktrees" / "outputs", activity_id);
}

// Finds the nearest existing ancestor, resolves that, and puts the missing names back, so a
// worktree has a key before it is created. If only "/w" exists, "/w/a/b" collects "b" and then
// "a", resolves "/w" and gives "/w/a/b".
TextResult<std::string> worktree_path_key(const fs::path& path) {
  if (auto checked = reject_reparse_points(path); !checked) return std::unexpected(checked.error());
  std::vector<std::string> missing;  // innermost first
  // With no link on the way, resolving "." and ".." by the text gives what the file system would,
  // also where the folder named before a ".." does not exist yet.
  fs::path current = path.lexically_normal();
  for (;;) {
    auto canonical = platform::canonical_path(current);
    if (canonical) {
      fs::path key = *canonical;
      // Walked backwards because the innermost name was collected first.
      for (auto name = missing.rbegin(); name != missing.rend(); ++name) key /= *name;
      return path_key_text(key.native());
    }
    // Only a missing entry sends the search upwards. Any other failure, such as a denied access,
    // would make the key a guess, so it is returned.
    if (canonical.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(describe_error(canonical.error()));
    }
    auto name = detail::final_name(current);
    auto parent = detail::parent_folder(current);
    // Reached when no existing ancestor can be found by name, as for the relative path "x" when it
    // does not exist: it has a name but no parent.
    if (!name || !parent) return std::unexpected(std::string(kInvalidWorktreeParentMessage));
    missing.push_back(*name);
    current = *parent;
  }
}

std::string path_key_text(std::string_view resolved) {
  // The names as the file system holds them, byte for byte: on this system
  // "Twin" and "twin" are two folders, and a backslash is part of a name.
  if (resolved.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(resolved.substr(8));
  // The longer prefix has to be tested first, since it begins with this one. "\\?\UNC\srv\x"
  // becomes "\\srv\x" and "\\?\C:\x" becomes "C:\x".
  if (resolved.starts_with("\\\\?\\")) return std::string(resolved.substr(4));
  return std::string(resolved);
}

}  // namespace kestrova::core::storage_paths
