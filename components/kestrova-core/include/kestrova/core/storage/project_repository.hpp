#pragma once

// The account's project repository: one bare git repository ("repository.git" in the account's
// research folder) whose branch refs/heads/account holds the account's research source, with
// official releases pinned under refs/official/<commit> and the refs of reviews, studio work and
// cleanup beside them. Its work trees are where the source is used. Every command runs through
// the private git runner (project_git.hpp), so each carries its forced settings, limits and
// texts. Nothing here locks: keeping two writers of one ref or work tree apart is the callers'
// task, and git's own lock files stop truly simultaneous writers with a git failure.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core {

// The handle of an account's repository: the private git (already accepted by
// project_git::git_binary), the bare repository folder, and the runner's settings.
struct ProjectRepository {
  std::filesystem::path git;
  std::filesystem::path repository;
  project_git::GitSettings settings;
};

}  // namespace kestrova::core

namespace kestrova::core::project_repository {

// The fetch address of the remote "official"; nothing is ever pushed (its push address is
// kDisabledPushUrl).
inline constexpr std::string_view kOfficialSourceUrl = "https://github.com/kestrova/kestrova-research.git";
inline constexpr std::string_view kDisabledPushUrl = "disabled://official";
inline constexpr std::string_view kAccountBranch = "refs/heads/account";
inline constexpr std::string_view kOfficialRefPrefix = "refs/official/";
inline constexpr std::string_view kCommitMessage = "Kestrova managed source version";

inline constexpr std::string_view kBundleMismatchMessage = "官方 bundle 与发布提交不一致";
inline constexpr std::string_view kWorktreeExistsMessage = "工程工作区已存在，不能覆盖";
inline constexpr std::string_view kInvalidWorktreeMessage = "工作区目录无效";
inline constexpr std::string_view kForeignWorktreeMessage = "工作区不属于当前账号工程仓库";
inline constexpr std::string_view kEmptySourceMessage = "工程源码为空";
inline constexpr std::string_view kHashFailedPrefix = "读取工程源码失败：";
inline constexpr std::string_view kObjectCountMessage = "源码对象数量不一致";
inline constexpr std::string_view kIndexFailedPrefix = "保存工程源码失败：";
inline constexpr std::string_view kSourceChangedMessage = "保存期间工程源码改变";

// The handle of the repository in `directory`, created (bare, initial branch "account", remote
// "official" with `official_url` and the disabled push address) when the folder holds no HEAD
// file. An existing repository is not reconfigured and no git runs; a half-configured one from
// an interrupted creation is taken as it is.
TextResult<ProjectRepository> init_bare(const std::filesystem::path& git, const std::filesystem::path& directory,
                                        std::string_view official_url = kOfficialSourceUrl,
                                        const project_git::GitSettings& settings = {});

// Verifies the bundle, fetches its HEAD and pins it as refs/official/<expected> when it is
// exactly `expected` (an id in capitals never matches); a mismatch keeps the fetched objects and
// writes no ref.
TextResult<> import_bundle(const ProjectRepository& repository, const std::filesystem::path& bundle,
                           std::string_view expected);

// A detached work tree of `commit` at `path`, which must not exist yet; its parent is created.
TextResult<> add_worktree(const ProjectRepository& repository, const std::filesystem::path& path,
                          std::string_view commit);

// Removes (forcibly, locked or not) the registered work tree whose path has the same comparison
// key as `path`; an unregistered path is done.
TextResult<> remove_worktree(const ProjectRepository& repository, const std::filesystem::path& path);

// Nothing when the folder is a work tree of this repository, else kForeignWorktreeMessage (or the
// failure of git or of resolving the paths).
TextResult<> verify_worktree_owner(const ProjectRepository& repository, const std::filesystem::path& worktree);

// Stores the file map of `source` (credential files and skipped folders never included) as a
// commit, through a private index in a temporary folder of the repository, so no index or work
// tree changes. Every file is stored byte for byte as mode 100644. With a parent whose tree is the
// same, the parent itself is the answer and no commit is made. `ref` then points at the answer. A
// source that changes while it is stored fails with kSourceChangedMessage and leaves the ref.
TextResult<std::string> commit_snapshot(const ProjectRepository& repository, const std::filesystem::path& source,
                                        const std::optional<std::string>& parent, std::string_view ref);

// A new commit of `tree` with `parents` in their order.
TextResult<std::string> commit_tree(const ProjectRepository& repository, std::string_view tree,
                                    const std::vector<std::string>& parents);

// Whether `commit` is refs/heads/account or one of its ancestors; fails when the branch is
// missing. Every other answer of git counts as false.
TextResult<bool> is_account_ancestor(const ProjectRepository& repository, std::string_view commit);

}  // namespace kestrova::core::project_repository
