#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "storage/storage_detail.hpp"

#include <set>

namespace kestrova::core::project_repository {

namespace fs = std::filesystem;

namespace {

using detail::fail;

std::string switch_first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

bool switch_same_path(const fs::path& a, const fs::path& b) {
  return detail::without_trailing_separators(a) == detail::without_trailing_separators(b);
}

std::string switch_new_id(const IdSource& new_id) { return new_id ? new_id() : base::new_uuid_v4(); }

TextResult<std::string> switch_tree_of(const ProjectRepository& repository, std::string_view commit) {
  auto tree = project_git::run_in_repository(repository, {"rev-parse", std::string(commit) + "^{tree}"});
  if (!tree) return tree;
  return project_git::validate_commit_id(*tree);
}

TextResult<> switch_remove_file(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) return fail(error);
  return {};
}

TextResult<> switch_update_branch(const ProjectRepository& repository, std::string_view commit,
                                  const std::optional<std::string>& expected = std::nullopt) {
  std::vector<std::string> args = {"update-ref", std::string(kAccountBranch), std::string(commit)};
  if (expected) args.push_back(*expected);
  if (auto updated = project_git::run_in_repository(repository, args); !updated) return std::unexpected(updated.error());
  return {};
}

// How the file at `path` of a switched directory stands against the switch's journal: as it was
// before, as the switch makes it, or neither. A switch writes one file after the other (git's
// reset, or the copy into another folder), each removed or truncated first: a writer killed in the
// middle leaves its file missing or holding the beginning of its new content (nothing at all in
// most cases). Such a file is the switch's own too: nothing of it is lost when it is restored,
// since its whole content is stored with the switch's commits. Any other content is the user's.
bool switch_file_is_its_own(const ProjectRepository& repository, const fs::path& directory, const Journal& journal,
                            const std::string& path, const project_files::FileMap& files) {
  const auto current = files.find(path);
  const auto before = journal.before_files.find(path);
  const auto after = journal.after_files.find(path);
  const auto same = [&](const project_files::FileMap& map, project_files::FileMap::const_iterator entry) {
    return current == files.end() ? entry == map.end() : entry != map.end() && entry->second == current->second;
  };
  if (same(journal.before_files, before) || same(journal.after_files, after)) return true;
  if (current == files.end()) return true;  // removed before its new content came
  auto bytes = project_files::read_source_file(directory, path);
  if (!bytes) return false;
  if (bytes->empty()) return before != journal.before_files.end() || after != journal.after_files.end();
  for (const auto& [commit, listed] : {std::pair(&journal.before, before != journal.before_files.end()),
                                       std::pair(&journal.after, after != journal.after_files.end())}) {
    if (!listed) continue;
    auto whole = project_git::run(repository.git, repository.repository, {"cat-file", "blob", *commit + ":" + path},
                                  std::nullopt, std::nullopt, repository.settings);
    if (whole && whole->exit_code == 0 && whole->text.size() > bytes->size() && whole->text.starts_with(*bytes)) {
      return true;
    }
  }
  return false;
}

// The refusal of a switch whose directory holds files of the user's: which ones, and what to do.
std::unexpected<std::string> switch_refuse_foreign(const fs::path& directory, const std::vector<std::string>& foreign) {
  constexpr std::size_t kNamed = 10;
  std::string text(kChangedDuringSwitchMessage);
  text += "。以下文件既不是切换前也不是切换后的内容：";
  for (std::size_t i = 0; i < foreign.size() && i < kNamed; ++i) {
    if (i > 0) text += "、";
    text += (directory / fs::path(foreign[i])).string();
  }
  if (foreign.size() > kNamed) text += "等 " + std::to_string(foreign.size()) + " 个文件";
  text += std::string(kChangedDuringSwitchAdvice);
  return std::unexpected(std::move(text));
}

}  // namespace

TextResult<std::optional<std::string>> merge_base(const ProjectRepository& repository, std::string_view a,
                                                  std::string_view b) {
  auto first = project_git::rev_parse_verify(repository, a);
  if (!first) return std::unexpected(first.error());
  auto second = project_git::rev_parse_verify(repository, b);
  if (!second) return std::unexpected(second.error());
  auto output = project_git::run(repository.git, repository.repository, {"merge-base", *first, *second}, std::nullopt,
                                 std::nullopt, repository.settings);
  if (!output) return std::unexpected(output.error());
  const std::string_view trimmed = base::trim_white_space(output->text);
  if (output->exit_code == 0) {
    auto id = project_git::validate_commit_id(trimmed);
    if (!id) return std::unexpected(id.error());
    return std::optional<std::string>(std::move(*id));
  }
  if (output->exit_code == 1 && trimmed.empty()) return std::optional<std::string>();
  return std::unexpected(std::string(kHistoryUnreadablePrefix) + output->text);
}

TextResult<std::string> find_common_baseline(const ProjectRepository& repository, std::string_view current,
                                             std::string_view incoming, std::string_view installed) {
  auto shared = merge_base(repository, current, incoming);
  if (!shared) return std::unexpected(shared.error());
  if (*shared) return **shared;

  auto with_installed = merge_base(repository, current, installed);
  if (!with_installed) return std::unexpected(with_installed.error());
  if (!*with_installed || **with_installed != installed) return fail(kInstalledNotInHistoryMessage);

  if (auto valid = project_git::validate_commit_id(installed); !valid) return valid;
  auto installed_tree = project_git::run_in_repository(repository, {"rev-parse", std::string(installed) + "^{tree}"});
  if (!installed_tree) return installed_tree;
  auto log = project_git::run_in_repository(repository,
                                            {"log", "--format=%H %T", "--max-count=10000", std::string(incoming)});
  if (!log) return log;
  std::string_view rest = *log;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos && line.substr(blank + 1) == *installed_tree) return std::string(installed);
  }
  return fail(kNoBaselineMessage);
}

TextResult<std::string> merge_versions(const ProjectRepository& repository, std::string_view ours,
                                       std::string_view theirs, const std::optional<std::string>& base,
                                       const fs::path& record) {
  for (std::string_view id : {ours, theirs}) {
    if (auto valid = project_git::validate_commit_id(id); !valid) return valid;
  }
  if (base) {
    if (auto valid = project_git::validate_commit_id(*base); !valid) return valid;
  }

  // This git has no "merge-tree --merge-base": on an explicit base, both sides are merged as
  // stand-in commits of their trees on that base, whose only common ancestor it then is.
  std::string left(ours);
  std::string right(theirs);
  if (base) {
    for (std::string* side : {&left, &right}) {
      auto tree = switch_tree_of(repository, *side);
      if (!tree) return tree;
      auto stand_in = commit_tree(repository, *tree, {*base});
      if (!stand_in) return stand_in;
      *side = std::move(*stand_in);
    }
  }
  auto output = project_git::run(repository.git, repository.repository, {"merge-tree", "--write-tree", left, right},
                                 std::nullopt, std::nullopt, repository.settings);
  if (!output) return std::unexpected(output.error());

  if (output->exit_code == 0) {
    if (output->text.empty()) return fail(kNoMergedTreeMessage);
    return commit_tree(repository, switch_first_line(output->text), {std::string(ours), std::string(theirs)});
  }
  const bool code_problem =
      output->exit_code == 1 && project_git::validate_commit_id(switch_first_line(output->text)).has_value();
  ConflictRecord conflict{code_problem, output->text, std::string(ours), std::string(theirs)};
  if (auto written = write_json_atomically(record, conflict); !written) return std::unexpected(written.error());
  if (code_problem) return std::unexpected(std::string(kMergeConflictPrefix) + record.string());
  return fail(kMergeUnfinishedMessage);
}

TextResult<> adopt_directory(const ProjectRepository& repository, const fs::path& root, std::string_view start) {
  const fs::path source = root / "source";
  if (auto checked = reject_reparse_points(source); !checked) return checked;
  if (auto cleared = clear_unfinished_worktree(repository, source); !cleared) return cleared;
  auto exists = detail::entry_exists(source);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    auto branch =
        project_git::run_in_repository(repository, {"for-each-ref", "--format=%(objectname)", std::string(kAccountBranch)});
    if (!branch) return std::unexpected(branch.error());
    const std::string commit = branch->empty() ? std::string(start) : *branch;
    if (auto updated = switch_update_branch(repository, commit); !updated) return updated;
    return add_worktree(repository, source, commit);
  }
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(source / ".git", error))) return fail(kUnregisteredSourceMessage);
  return verify_worktree_owner(repository, source);
}

TextResult<> restore_directory(const ProjectRepository& repository, const fs::path& root, const fs::path& directory,
                               std::string_view commit, const project_files::FileMap& current) {
  if (auto valid = project_git::validate_commit_id(commit); !valid) return std::unexpected(valid.error());
  if (switch_same_path(directory, root / "source")) {
    if (auto owned = verify_worktree_owner(repository, directory); !owned) return owned;
    if (auto reset = project_git::run_in(repository, directory, {"reset", "--hard", std::string(commit)}); !reset) {
      return std::unexpected(reset.error());
    }
    return {};
  }

  const fs::path projection = root / "state" / ("projection-" + base::new_uuid_v4());
  if (auto added = add_worktree(repository, projection, commit); !added) return added;
  auto files = project_files::snapshot_directory(projection);
  if (!files) return std::unexpected(files.error());
  if (auto copied = project_files::copy_file_map(projection, directory, *files); !copied) return copied;
  for (const auto& [path, digest] : current) {
    if (files->contains(path)) continue;
    const fs::path stale = directory / fs::path(path);
    if (auto checked = reject_reparse_points(stale); !checked) return checked;
    if (auto removed = switch_remove_file(stale); !removed) return removed;
  }
  if (auto removed = project_git::run_in_repository(repository, {"worktree", "remove", projection.string()}); !removed) {
    return std::unexpected(removed.error());
  }
  return {};
}

TextResult<> activate_candidate(const ProjectRepository& repository, const fs::path& root, const fs::path& directory,
                                const project_files::FileMap& expected, std::string_view commit,
                                const std::optional<nlohmann::json>& next_active, const IdSource& new_id) {
  // An earlier switch of this directory is settled before a new one is written over its journal;
  // a journal of another directory stops here.
  if (auto settled = recover_switch(repository, root, directory); !settled) return settled;
  if (auto cleared = clear_switch_checkouts(repository, root); !cleared) return cleared;
  if (auto valid = project_git::validate_commit_id(commit); !valid) return std::unexpected(valid.error());

  // 1-2. The directory as the caller saw it, and the branch as it stands.
  auto start = project_files::snapshot_directory(directory);
  if (!start) return std::unexpected(start.error());
  if (*start != expected) return fail(kChangedBeforeStartMessage);
  auto head = project_git::rev_parse_verify(repository, kAccountBranch);
  if (!head) return std::unexpected(head.error());

  // 3-4. The files the switch will produce, from a check-out of its own.
  const fs::path check = root / "state" / ("activation-" + switch_new_id(new_id));
  auto occupied = detail::entry_exists(check);
  if (!occupied) return std::unexpected(occupied.error());
  if (*occupied) return fail(kCheckPendingMessage);
  if (auto added = add_worktree(repository, check, commit); !added) return added;
  auto after = project_files::snapshot_directory(check);
  if (!after) return std::unexpected(after.error());
  if (auto removed = project_git::run_in_repository(repository, {"worktree", "remove", check.string()}); !removed) {
    return std::unexpected(removed.error());
  }

  // 5. Nobody changed the directory meanwhile.
  auto before_journal = project_files::snapshot_directory(directory);
  if (!before_journal) return std::unexpected(before_journal.error());
  if (*before_journal != expected) return fail(kChangedBeforeSwitchMessage);

  // 6. From here on every failure leaves the journal for recover_switch.
  Journal journal{directory.string(), *head, std::string(commit), expected, *after, next_active};
  if (auto written = write_json_atomically(root / kJournalFile, journal); !written) return written;

  // 7-8. The files.
  if (auto restored = restore_directory(repository, root, directory, commit, expected); !restored) return restored;
  auto switched = project_files::snapshot_directory(directory);
  if (!switched) return std::unexpected(switched.error());
  if (*switched != *after) return fail(kSwitchCheckFailedMessage);

  // 9-11. The branch, only where it still was; the active version; the journal goes.
  if (auto moved = switch_update_branch(repository, commit, *head); !moved) return moved;
  if (next_active) {
    if (auto written = write_json_atomically(root / kActiveStateFile, *next_active); !written) return written;
  }
  return switch_remove_file(root / kJournalFile);
}

TextResult<> recover_switch(const ProjectRepository& repository, const fs::path& root, const fs::path& directory) {
  // 1-2. The journal, if there is one.
  auto exists = detail::entry_exists(root / kJournalFile);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto bytes = project_files::read_source_file(root, kJournalFile);
  if (!bytes) return std::unexpected(bytes.error());
  auto journal = read_json_text<Journal>(*bytes);
  if (!journal) return std::unexpected(journal.error());

  // 3-4. It must be this directory's, and every file of the directory the switch's own: as before
  // or as after (a switch killed halfway leaves some of each), or the one it was writing.
  if (!switch_same_path(journal->source, directory)) return fail(kForeignJournalMessage);
  auto files = project_files::snapshot_directory(directory);
  if (!files) return std::unexpected(files.error());
  if (*files != journal->before_files && *files != journal->after_files) {
    std::set<std::string> paths;
    for (const project_files::FileMap* map : {&*files, &journal->before_files, &journal->after_files}) {
      for (const auto& [path, digest] : *map) paths.insert(path);
    }
    std::vector<std::string> foreign;
    for (const std::string& path : paths) {
      if (!switch_file_is_its_own(repository, directory, *journal, path, *files)) foreign.push_back(path);
    }
    if (!foreign.empty()) return switch_refuse_foreign(directory, foreign);
  }

  // 5. Finished only when the last step, the active version, was reached.
  const bool completed = journal->next_active && project_session::active_state_matches(root, *journal->next_active);
  const std::string& target = completed ? journal->after : journal->before;
  const project_files::FileMap& target_files = completed ? journal->after_files : journal->before_files;

  // 6. A directory that already holds the target's files is left as it is: in the recorded state
  // its files may include edits that the commit before the switch does not have.
  if (*files != target_files) {
    if (auto restored = restore_directory(repository, root, directory, target, *files); !restored) return restored;
    // A reset cut short had not written the work tree's index yet: the files it had made of the
    // other commit are untracked to git, which leaves them. They are the switch's own (checked
    // above) and go.
    for (const auto& [path, digest] : *files) {
      if (target_files.contains(path)) continue;
      const fs::path left = directory / fs::path(path);
      if (auto checked = reject_reparse_points(left); !checked) return checked;
      std::error_code error;
      if (fs::is_regular_file(fs::symlink_status(left, error))) {
        if (auto removed = switch_remove_file(left); !removed) return removed;
      }
    }
  }
  // 7-8.
  if (auto moved = switch_update_branch(repository, target); !moved) return moved;
  return switch_remove_file(root / kJournalFile);
}

// The check-outs a switch makes in the state folder ("activation-" or "projection-" and a new
// id) live only while it runs, and switches run one at a time: one found while none runs is what a
// killed switch left. It goes with its registration (remove_worktree also finishes a removal that
// was cut short).
TextResult<> clear_switch_checkouts(const ProjectRepository& repository, const fs::path& root) {
  std::error_code error;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(root / "state", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const bool checkout = (name.starts_with("activation-") && name != "activation-queue") || name.starts_with("projection-");
    if (checkout && it->is_directory(error) && !it->is_symlink(error)) left.push_back(it->path());
  }
  if (error && error != std::errc::no_such_file_or_directory) return fail(error);
  for (const fs::path& path : left) {
    if (auto cleared = clear_unfinished_worktree(repository, path); !cleared) return cleared;
    if (auto removed = remove_worktree(repository, path); !removed) return removed;
    if (auto recycled = project_cleanup::recycle_path(root, path); !recycled) return recycled;
  }
  return {};
}

}  // namespace kestrova::core::project_repository
