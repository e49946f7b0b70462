#pragma once

// The account's project repository: one bare git repository ("repository.git" in the account's
// research folder) whose branch refs/heads/account holds the account's research source, with
// official releases pinned under refs/official/<commit> and the refs of reviews, studio work and
// cleanup beside them. Its work trees are where the source is used. Every command runs through
// the private git runner (project_git.hpp), so each carries its forced settings, limits and
// texts. Nothing here locks: keeping two writers of one ref or work tree apart is the callers'
// task, and git's own lock files stop truly simultaneous writers with a git failure.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/project_files.hpp"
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

// The record of a merge that did not succeed cleanly (for an official update, the update's
// "conflict.json"); members in ascending key order.
struct ConflictRecord {
  bool code_problem = false;  // git reported content conflicts and still wrote a tree
  std::string diagnostic;     // git's whole text; with code_problem its first line is that tree
  std::string ours;
  std::string theirs;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::ConflictRecord> {
  using T = kestrova::core::ConflictRecord;
  static constexpr std::string_view name = "ConflictRecord";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("code_problem", &T::code_problem), field("diagnostic", &T::diagnostic), field("ours", &T::ours),
      field("theirs", &T::theirs),
  };
};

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
// "official" with `official_url` and the disabled push address) when the folder holds no
// repository: made in ".<name>.making" beside it and renamed into place, so that a kill never
// leaves one half made (what an earlier creation cut short left, with no object, is replaced).
// An existing repository is not reconfigured and no git runs, unless a creation cut short
// before the remote's settings left them out: those are set.
TextResult<ProjectRepository> init_bare(const std::filesystem::path& git, const std::filesystem::path& directory,
                                        std::string_view official_url = kOfficialSourceUrl,
                                        const project_git::GitSettings& settings = {});

// Verifies the bundle, fetches its HEAD and pins it as refs/official/<expected> when it is
// exactly `expected` (an id in capitals never matches); a mismatch keeps the fetched objects and
// writes no ref.
TextResult<> import_bundle(const ProjectRepository& repository, const std::filesystem::path& bundle,
                           std::string_view expected);

// A detached work tree of `commit` at `path`, which must not exist yet (but for what
// clear_unfinished_worktree clears); its parent is created.
TextResult<> add_worktree(const ProjectRepository& repository, const std::filesystem::path& path,
                          std::string_view commit);

// What a `git worktree add` of `path` that was killed leaves: the work tree registered but still
// locked as git locks it while it is being added (its check-out partial, or not even begun). Such
// a work tree was never handed out (this system locks none of its own); it is removed with its
// registration so that it can be added anew. Anything else at `path` stays as it is.
TextResult<> clear_unfinished_worktree(const ProjectRepository& repository, const std::filesystem::path& path);

// The lock files git makes beside what it is about to change (a ref, the packed refs, HEAD,
// ORIG_HEAD, the configuration, a work tree's index, HEAD and refs, the object store's lists) and
// that a git killed with the desktop leaves behind, where each would refuse every later change of
// its file for good ("cannot lock ref", "index.lock': File exists"). Only for a time when no git
// of this system runs on the repository: the opening of the account's runtime and the studio's
// start, before any of their work.
TextResult<> clear_stale_locks(const ProjectRepository& repository);

// The work tree registrations (repository/worktrees/<name>) that a `git worktree add` killed
// midway left: still locked as git locks it while it adds, or with a HEAD that names no commit of
// the repository (git writes a placeholder id first), or without the files that tie it to its
// folder; and those whose folder inside `root` is gone (a removal cut short), which keep git from
// adding that path again. Every git that walks all refs (a fetch's connectivity check among them) fails on such
// a HEAD ("bad object worktrees/<name>/HEAD"), so one found stops the account's git for good.
// Each goes with its registration; the folder of an unfinished add, never handed out, goes too
// when it lies inside `root` (the account's research folder), any other folder stays as it is.
// Only for a time when no git of this system runs on the repository, as clear_stale_locks.
TextResult<> clear_broken_worktrees(const ProjectRepository& repository, const std::filesystem::path& root);

// Removes (forcibly, locked or not) the registered work tree whose path has the same comparison
// key as `path`; an unregistered path is done. One whose ".git" is gone (a removal cut short,
// which git refuses to finish) goes with what is left of its folder and its registration.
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

// ---------------------------------------------------------------------------------------------
// Merges and switches of the project's source.
//
// A switch of a source directory to another commit is written down in the recovery journal
// state/git-activation.json of the project root before anything moves; recover_switch settles an
// unfinished switch from what is on disk alone (the journal, state/active.json and the
// directory's file map): it is finished only when it had written state/active.json, and rolled
// back otherwise. Callers run recover_switch before they use or switch a source directory.

inline constexpr std::string_view kJournalFile = "state/git-activation.json";
inline constexpr std::string_view kActiveStateFile = "state/active.json";

inline constexpr std::string_view kHistoryUnreadablePrefix = "无法核对研究版本历史：";
inline constexpr std::string_view kInstalledNotInHistoryMessage = "当前工程与已安装版本的历史不一致，原工程已保留。";
inline constexpr std::string_view kNoBaselineMessage =
    "新旧研究版本暂不兼容，未找到一致的历史基线；原工程和本地改动已保留。";
inline constexpr std::string_view kNoMergedTreeMessage = "合并没有返回源码树";
inline constexpr std::string_view kMergeConflictPrefix = "工程合并冲突，主线保持不变；详情：";
inline constexpr std::string_view kMergeUnfinishedMessage = "工程更新暂未完成，原工程和本地改动已保留，请重试。";
inline constexpr std::string_view kUnregisteredSourceMessage = "工程目录未经当前账号登记，已保留原文件；请选择空的资料目录";
inline constexpr std::string_view kChangedBeforeStartMessage = "公共工程已改变，候选保留，请重试";
inline constexpr std::string_view kCheckPendingMessage = "已有未完成的源码切换检查";
inline constexpr std::string_view kChangedBeforeSwitchMessage = "切换前公共工程已改变";
inline constexpr std::string_view kSwitchCheckFailedMessage = "切换后源码校验失败，恢复记录与候选均已保留";
inline constexpr std::string_view kForeignJournalMessage = "工程恢复目录与当前绑定不一致";
inline constexpr std::string_view kChangedDuringSwitchMessage = "未完成切换后工程又被修改，原文件与恢复记录均已保留";
// What the refusal above tells the user to do, after the files it names: a file moved out of the
// directory counts as one the switch had not written yet, so the next recovery goes through.
inline constexpr std::string_view kChangedDuringSwitchAdvice =
    "。请把这些文件移到工程目录之外保存，再重新打开我的研究室：研究室会完成或撤销这次切换，之后可把你的改动放回工程目录。";

// The common ancestor of two revisions, or none when they share no history.
TextResult<std::optional<std::string>> merge_base(const ProjectRepository& repository, std::string_view a,
                                                  std::string_view b);

// The base for merging `current` with `incoming`: their merge base; without one, the installed
// commit when it is in the current history and some commit among the newest 10 000 of the
// incoming history has exactly its tree (an official history rewritten around the same source).
TextResult<std::string> find_common_baseline(const ProjectRepository& repository, std::string_view current,
                                             std::string_view incoming, std::string_view installed);

// The three-way merge of `ours` and `theirs` (on `base` when given, else on their own merge base)
// inside the repository: no work tree and no ref changes. A clean merge answers a new commit with
// the parents ours, theirs; any other outcome writes a ConflictRecord to `record` and fails.
TextResult<std::string> merge_versions(const ProjectRepository& repository, std::string_view ours,
                                       std::string_view theirs, const std::optional<std::string>& base,
                                       const std::filesystem::path& record);

// Makes sure root/source exists and is a work tree of this repository: a missing one is added at
// the account branch (the branch starts at `start` when it does not exist); an existing folder
// that is not a linked work tree is refused untouched.
TextResult<> adopt_directory(const ProjectRepository& repository, const std::filesystem::path& root,
                             std::string_view start);

// Puts `commit`'s files into `directory`. root/source is reset hard; another folder receives the
// commit's files (checked as they are copied) and loses the files of `current` that the commit
// lacks, nothing else (skipped folders and credential files stay).
TextResult<> restore_directory(const ProjectRepository& repository, const std::filesystem::path& root,
                               const std::filesystem::path& directory, std::string_view commit,
                               const project_files::FileMap& current);

// Produces fresh activity ids for the temporary work trees of a switch.
using IdSource = std::function<std::string()>;

// Switches `directory` (whose files must be `expected`) and refs/heads/account to `commit` and,
// when given, state/active.json to `next_active`, under the recovery journal. An unsettled switch
// of the directory is settled first; a journal of another directory refuses.
TextResult<> activate_candidate(const ProjectRepository& repository, const std::filesystem::path& root,
                                const std::filesystem::path& directory, const project_files::FileMap& expected,
                                std::string_view commit, const std::optional<nlohmann::json>& next_active,
                                const IdSource& new_id = {});

// Settles an unfinished switch of `directory`, if the journal names one. Every file of the
// directory must be the switch's own: as before it, as after it, or the one a killed writer was
// at (missing, or holding the beginning of its content before or after). A file of any other
// content is the user's: nothing changes, and the refusal names the files and what to do.
TextResult<> recover_switch(const ProjectRepository& repository, const std::filesystem::path& root,
                            const std::filesystem::path& directory);

// Removes the check-outs that switches make in root/state ("activation-" or "projection-" and an
// id) and that a killed switch left, with their registrations. Only while no switch runs: at the
// start of a switch, and when the account's runtime or its studio starts.
TextResult<> clear_switch_checkouts(const ProjectRepository& repository, const std::filesystem::path& root);

}  // namespace kestrova::core::project_repository
