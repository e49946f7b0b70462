#pragma once

// The shape of the data root. Every path is derived from a root that the caller passes and, where a
// folder holds one sub-folder per owner, from the owner's identity through its short directory name
// (short_directories.hpp); nothing is found by scanning. The operations only compute paths, except
// that a short-name allocation creates its parent folder, record and lock file.
//
//   A/config, A/config/storage.json, A/config/market.json, A/config/market-roots.json
//   A/accounts/short(account)          data root of an account's profile
//   A/cache, A/cache/accounts/short(account)
//   A/logs, A/temp, A/webview, A/market-data
//   P/client.sqlite, P/agent, P/conversations/short(thread), P/research, R/backups
//   research/repository.git, research/state, X/worktrees/short(activity),
//   X/worktrees/outputs/short(activity), cache/builds, cache/releases/short(release)

#include <filesystem>
#include <string_view>

#include "kestrova/core/storage/storage_records.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core {

// The four research folders of one profile.
struct ResearchPaths {
  std::filesystem::path research;  // data root / "research"
  std::filesystem::path library;   // data root / "library"
  std::filesystem::path cache;     // cache root / "research"
  std::filesystem::path logs;      // logs root / "research"

  static ResearchPaths create(const std::filesystem::path& data_root, const std::filesystem::path& cache_root,
                              const std::filesystem::path& logs_root);
};

}  // namespace kestrova::core

namespace kestrova::core::storage_paths {

inline constexpr std::string_view kProductFolder = "Kestrova";
inline constexpr std::string_view kInvalidWorktreeParentMessage = "工程工作区父目录无效";

std::filesystem::path product_dir(const std::filesystem::path& base);
std::filesystem::path config_dir(const std::filesystem::path& application);
std::filesystem::path cache_dir(const std::filesystem::path& application);
std::filesystem::path logs_dir(const std::filesystem::path& application);
std::filesystem::path temp_dir(const std::filesystem::path& application);
std::filesystem::path webview_dir(const std::filesystem::path& application);
std::filesystem::path market_data_dir(const std::filesystem::path& application);
std::filesystem::path backups_dir(const std::filesystem::path& root);

// Closes the data root to everyone but its owner: takes group's and others' bits from the root
// and from the folders of its layout directly inside it (config, accounts, cache, logs, temp,
// webview, market-data, backups), as a data root made by an earlier version left them. What lies
// deeper is not walked: with the root closed nobody else reaches it, and what is made there from
// now on is private anyway. A link is never followed; what the user does not own stays as it is.
// Best effort: a failure changes nothing else.
void restrict_application_root(const std::filesystem::path& application);

TextResult<std::filesystem::path> account_dir(const std::filesystem::path& application, std::string_view account_key);
TextResult<std::filesystem::path> account_cache_dir(const std::filesystem::path& application,
                                                    std::string_view account_key);

std::filesystem::path conversations_dir(const std::filesystem::path& profile);
TextResult<std::filesystem::path> conversation_dir(const std::filesystem::path& profile, std::string_view thread_id);
std::filesystem::path agent_dir(const std::filesystem::path& profile);
std::filesystem::path conversation_db_path(const std::filesystem::path& profile);
std::filesystem::path research_dir(const std::filesystem::path& profile);

std::filesystem::path repository_dir(const ResearchPaths& paths);
std::filesystem::path state_dir(const ResearchPaths& paths);
std::filesystem::path builds_dir(const ResearchPaths& paths);
std::filesystem::path releases_dir(const ResearchPaths& paths);
TextResult<std::filesystem::path> release_dir(const ResearchPaths& paths, std::string_view release);

// root/"worktrees"/short(activity) and root/"worktrees/outputs"/short(activity); the activity id
// must be a canonical UUID, checked before anything is allocated.
TextResult<std::filesystem::path> worktree_dir(const std::filesystem::path& research_root, std::string_view activity_id);
TextResult<std::filesystem::path> output_worktree_dir(const std::filesystem::path& research_root,
                                                      std::string_view activity_id);

// A text that compares equal for the same folder however it was written: the canonical form of the
// nearest existing ancestor, the missing names appended, the names as the file system holds them
// (two names that differ in letter case are two folders). Only for comparisons; never opened.
TextResult<std::string> worktree_path_key(const std::filesystem::path& path);

// The comparison text of a resolved path: a verbatim prefix dropped ("\\?\UNC\" -> "\\",
// "\\?\" -> ""), every other byte kept.
std::string path_key_text(std::string_view resolved);

}  // namespace kestrova::core::storage_paths
