#include "kestrova/core/storage/project_repository.hpp"

#include "kestrova/base/text.hpp"
#include "kestrova/core/records/path_lines.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/paths.hpp"
#include "kestrova/platform/whole_files.hpp"
#include "storage/storage_detail.hpp"

#include <mutex>
#include <set>

namespace kestrova::core::project_repository {

namespace fs = std::filesystem;

namespace {

using detail::fail;

// The lines of git's output; a line end is "\n" with an optional "\r" before it, and a final line
// end closes the last line rather than opening an empty one.
std::vector<std::string_view> repository_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The objects of `files` written from `source`, one id per path in the map's order.
TextResult<std::vector<std::string>> repository_hash_objects(const ProjectRepository& repository,
                                                             const fs::path& source,
                                                             const project_files::FileMap& files) {
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const auto& [path, digest] : files) paths.push_back(path);
  auto input = serialize_path_list(paths);
  if (!input) return std::unexpected(input.error());
  auto output = project_git::run(repository.git, source,
                                 {"--git-dir", repository.repository.string(), "hash-object", "-w", "--no-filters",
                                  "--stdin-paths"},
                                 *input, std::nullopt, repository.settings);
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0) return std::unexpected(std::string(kHashFailedPrefix) + output->text);
  std::vector<std::string_view> lines = repository_output_lines(output->text);
  if (lines.size() != files.size()) return fail(kObjectCountMessage);
  std::vector<std::string> ids;
  ids.reserve(lines.size());
  for (std::string_view line : lines) {
    auto id = project_git::validate_commit_id(line);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

// One step of building the tree in the private index; any non-zero exit fails with git's text.
TextResult<std::string> repository_index_step(const ProjectRepository& repository, const fs::path& index,
                                              const std::vector<std::string>& args,
                                              std::optional<std::string_view> input = std::nullopt) {
  auto output = project_git::run(repository.git, repository.repository, args, input, index, repository.settings);
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0) return std::unexpected(std::string(kIndexFailedPrefix) + output->text);
  return std::move(output->text);
}

// The tree of `files` with the objects `ids`, every entry a plain file.
TextResult<std::string> repository_write_tree(const ProjectRepository& repository,
                                              const project_files::FileMap& files,
                                              const std::vector<std::string>& ids) {
  detail::remove_abandoned_temporary_directories(repository.repository);
  auto folder = detail::TemporaryDirectory::create(repository.repository);
  if (!folder) return std::unexpected(folder.error());
  detail::TemporaryDirectory temporary(std::move(*folder));
  const fs::path index = temporary.path() / "index";

  std::string description;
  std::size_t i = 0;
  for (const auto& [path, digest] : files) {
    description += "100644 ";
    description += ids[i++];
    description += '\t';
    description += path;
    description += '\0';
  }
  if (auto step = repository_index_step(repository, index, {"read-tree", "--empty"}); !step) return step;
  if (auto step = repository_index_step(repository, index, {"update-index", "-z", "--index-info"}, description); !step) {
    return step;
  }
  auto tree = repository_index_step(repository, index, {"write-tree"});
  if (!tree) return tree;
  return std::string(base::trim_white_space(*tree));
}

}  // namespace

TextResult<ProjectRepository> init_bare(const fs::path& git, const fs::path& directory, std::string_view official_url,
                                        const project_git::GitSettings& settings) {
  if (auto checked = reject_reparse_points(directory); !checked) return std::unexpected(checked.error());
  std::error_code error;
  fs::create_directories(directory.parent_path(), error);
  if (error) return fail(error);
  ProjectRepository repository{git, directory, settings};
  const std::vector<std::vector<std::string>> init = {{"init", "--bare", "--initial-branch=account", "."}};
  const std::vector<std::vector<std::string>> configure = {
      {"config", "remote.official.url", std::string(official_url)},
      {"config", "remote.official.pushurl", std::string(kDisabledPushUrl)},
  };
  const auto run_steps = [](const ProjectRepository& in, const std::vector<std::vector<std::string>>& steps) {
    for (const auto& step : steps) {
      if (auto done = project_git::run_in_repository(in, step); !done) return TextResult<>(std::unexpected(done.error()));
    }
    return TextResult<>();
  };

  const bool head = fs::is_regular_file(fs::symlink_status(directory / "HEAD", error));
  const bool objects = fs::is_directory(fs::symlink_status(directory / "objects", error));
  if (head && objects) {
    // Made whole (git's objects folder comes last in an init). A creation cut
    // short between the init and the remote's settings is configured now: a
    // fetch of the official source needs them.
    auto config = platform::read_file(directory / "config", 64 * 1024);
    if (config && config->find("[remote \"official\"]") != std::string::npos &&
        config->find("pushurl = ") != std::string::npos) {
      return repository;
    }
    if (auto done = run_steps(repository, configure); !done) return std::unexpected(done.error());
    return repository;
  }
  if (objects) {
    // Objects without HEAD: initialised again in place, which keeps them.
    if (auto done = run_steps(repository, init); !done) return std::unexpected(done.error());
    if (auto done = run_steps(repository, configure); !done) return std::unexpected(done.error());
    return repository;
  }

  // Nothing is stored yet: the repository is made and configured beside its
  // place and renamed into it, so that a kill never leaves one half made (an
  // init cut short left HEAD without objects, which every later git refused).
  // What such a creation left, here or beside, holds no object and goes. One
  // creation at a time: two threads of a new account's runtime must not make
  // it in the same folder beside.
  static std::mutex creating;
  std::lock_guard creation(creating);
  if (fs::is_directory(fs::symlink_status(directory / "objects", error))) return repository;
  const fs::path making = directory.parent_path() / ("." + directory.filename().string() + ".making");
  fs::remove_all(making, error);
  if (error) return fail(error);
  fs::create_directory(making, error);
  if (error) return fail(error);
  const ProjectRepository made{git, making, settings};
  if (auto done = run_steps(made, init); !done) return std::unexpected(done.error());
  if (auto done = run_steps(made, configure); !done) return std::unexpected(done.error());
  fs::remove_all(directory, error);
  if (error) return fail(error);
  fs::rename(making, directory, error);
  if (error) return fail(error);
  return repository;
}

TextResult<> import_bundle(const ProjectRepository& repository, const fs::path& bundle, std::string_view expected) {
  if (auto valid = project_git::validate_commit_id(expected); !valid) return std::unexpected(valid.error());
  if (auto checked = reject_reparse_points(bundle); !checked) return checked;
  if (auto verified = project_git::run_in_repository(repository, {"bundle", "verify", bundle.string()}); !verified) {
    return std::unexpected(verified.error());
  }
  if (auto fetched = project_git::run_in_repository(repository, {"fetch", "--no-tags", bundle.string(), "HEAD"});
      !fetched) {
    return std::unexpected(fetched.error());
  }
  auto head = project_git::rev_parse_verify(repository, "FETCH_HEAD");
  if (!head) return std::unexpected(head.error());
  if (*head != expected) return fail(kBundleMismatchMessage);
  const std::string ref = std::string(kOfficialRefPrefix) + std::string(expected);
  if (auto updated = project_git::run_in_repository(repository, {"update-ref", ref, std::string(expected)}); !updated) {
    return std::unexpected(updated.error());
  }
  return {};
}

TextResult<> clear_unfinished_worktree(const ProjectRepository& repository, const fs::path& path) {
  if (auto checked = reject_reparse_points(path); !checked) return checked;
  // Git makes the folder right after it locks the registration.
  auto present = detail::entry_exists(path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};
  auto key = storage_paths::worktree_path_key(path);
  if (!key) return std::unexpected(key.error());
  auto listing = project_git::run_in_repository(repository, {"worktree", "list", "--porcelain", "-z"});
  if (!listing) return std::unexpected(listing.error());
  // Records of NUL-ended fields, each record ended by an empty field.
  std::optional<std::string> listed;
  bool locked = false;
  std::string_view rest = *listing;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (field.starts_with("worktree ")) {
      if (listed) break;
      auto listed_key = storage_paths::worktree_path_key(std::string(field.substr(9)));
      if (listed_key && *listed_key == *key) listed = std::string(field.substr(9));
    } else if (listed && (field == "locked" || field.starts_with("locked "))) {
      locked = true;
    }
  }
  if (listed && locked) {
    std::error_code error;
    // Unlocked first: git keeps a locked registration from pruning whatever became of its folder.
    if (auto unlocked = project_git::run_in_repository(repository, {"worktree", "unlock", *listed}); !unlocked) {
      return std::unexpected(unlocked.error());
    }
    fs::remove_all(path, error);
    if (error) return fail(error);
    if (auto pruned = project_git::run_in_repository(repository, {"worktree", "prune"}); !pruned) {
      return std::unexpected(pruned.error());
    }
    return {};
  }
  return {};
}

TextResult<> clear_stale_locks(const ProjectRepository& repository) {
  const fs::path& root = repository.repository;
  if (auto checked = reject_reparse_points(root); !checked) return checked;
  // Git takes a lock as "<file>.lock" beside the file it changes: in the repository's own folder
  // (HEAD, the packed refs, the configuration, pseudo-refs such as ORIG_HEAD), below refs/ and
  // logs/, in each work tree's registration (its index, HEAD, ORIG_HEAD, and its own refs/ and
  // logs/), and beside the object store's lists and graphs. The loose objects' folders hold none
  // and are not walked.
  std::vector<fs::path> locks;
  std::error_code error;
  const auto collect = [&](const fs::path& folder, bool deep) -> TextResult<> {
    if (!fs::is_directory(fs::symlink_status(folder, error))) return {};
    const auto take = [&](const fs::directory_entry& entry) {
      std::error_code ignored;
      if (entry.path().extension() == ".lock" && entry.is_regular_file(ignored) && !entry.is_symlink(ignored)) {
        locks.push_back(entry.path());
      }
    };
    if (deep) {
      for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) take(*it);
    } else {
      for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) take(*it);
    }
    if (error) return fail(error);
    return {};
  };
  std::vector<std::pair<fs::path, bool>> folders = {{root, false},           {root / "refs", true},
                                                    {root / "logs", true},   {root / "objects" / "info", true},
                                                    {root / "objects" / "pack", false}};
  if (fs::is_directory(fs::symlink_status(root / "worktrees", error))) {
    for (fs::directory_iterator it(root / "worktrees", error), end; !error && it != end; it.increment(error)) {
      if (it->is_symlink(error) || !it->is_directory(error)) continue;
      folders.emplace_back(it->path(), false);
      folders.emplace_back(it->path() / "refs", true);
      folders.emplace_back(it->path() / "logs", true);
    }
    if (error) return fail(error);
  }
  for (const auto& [folder, deep] : folders) {
    if (auto collected = collect(folder, deep); !collected) return collected;
  }
  for (const fs::path& lock : locks) {
    fs::remove(lock, error);
    if (error && error != std::errc::no_such_file_or_directory) return fail(error);
  }
  return {};
}

namespace {

// The first line of a small file of a registration, without its line end; none when it is not a
// plain file or cannot be read.
std::optional<std::string> repository_registration_line(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
  auto bytes = platform::read_file(file, 4096);
  if (!bytes) return std::nullopt;
  std::string_view text = *bytes;
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return std::string(text);
}

struct RepositoryRegistration {
  fs::path folder;                  // repository/worktrees/<name>
  bool locked = false;              // git's mark while it adds
  bool tied = false;                // gitdir and commondir both there
  std::optional<std::string> head;  // a detached HEAD's id; none for a symbolic or unreadable one
  bool head_readable = false;
  std::optional<fs::path> tree;     // the work tree folder its gitdir names
};

// The registration folder (repository/worktrees/<name>) whose gitdir file names the work tree
// with the comparison key `key`; none when no registration names it.
std::optional<fs::path> repository_registration_of(const ProjectRepository& repository, const std::string& key) {
  std::error_code error;
  for (fs::directory_iterator it(repository.repository / "worktrees", error), end; !error && it != end;
       it.increment(error)) {
    const auto gitdir = repository_registration_line(it->path() / "gitdir");
    if (!gitdir || fs::path(*gitdir).filename() != ".git") continue;
    auto listed = storage_paths::worktree_path_key(fs::path(*gitdir).parent_path());
    if (listed && *listed == key) return it->path();
  }
  return std::nullopt;
}

}  // namespace

TextResult<> clear_broken_worktrees(const ProjectRepository& repository, const fs::path& root) {
  const fs::path registrations = repository.repository / "worktrees";
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(registrations, error))) return {};
  std::vector<RepositoryRegistration> found;
  for (fs::directory_iterator it(registrations, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_directory(error) || it->is_symlink(error)) continue;
    RepositoryRegistration entry;
    entry.folder = it->path();
    entry.locked = fs::exists(fs::symlink_status(entry.folder / "locked", error));
    const auto gitdir = repository_registration_line(entry.folder / "gitdir");
    entry.tied = gitdir && !gitdir->empty() && repository_registration_line(entry.folder / "commondir").has_value();
    if (gitdir && fs::path(*gitdir).filename() == ".git") entry.tree = fs::path(*gitdir).parent_path();
    if (const auto head = repository_registration_line(entry.folder / "HEAD")) {
      if (head->starts_with("ref: ")) {
        entry.head_readable = true;
      } else if (auto id = project_git::validate_commit_id(*head); id && *id != std::string(id->size(), '0')) {
        entry.head_readable = true;
        entry.head = std::move(*id);
      }
    }
    found.push_back(std::move(entry));
  }
  if (error) return fail(error);
  if (found.empty()) return {};

  // Which detached HEADs name a commit that is there: a loose object is
  // found by its file, the others with one look-up for all of them.
  std::set<std::string> commits;
  std::string wanted;
  for (const RepositoryRegistration& entry : found) {
    if (!entry.head) continue;
    const std::string& id = *entry.head;
    const fs::path loose = repository.repository / "objects" / id.substr(0, 2) / id.substr(2);
    if (fs::is_regular_file(fs::symlink_status(loose, error))) {
      commits.insert(id);
    } else {
      wanted += id + "\n";
    }
  }
  if (!wanted.empty()) {
    auto output = project_git::run(repository.git, repository.repository,
                                   {"cat-file", "--batch-check=%(objectname) %(objecttype)"}, wanted, std::nullopt,
                                   repository.settings);
    if (!output) return std::unexpected(output.error());
    if (output->exit_code != 0) return std::unexpected(std::string(project_git::kFailedPrefix) + output->text);
    for (std::string_view line : repository_output_lines(output->text)) {
      if (line.ends_with(" commit")) commits.emplace(line.substr(0, line.size() - 7));
    }
  }

  const auto inside = platform::canonical_path(root);
  for (const RepositoryRegistration& entry : found) {
    const bool sound_head = entry.head_readable && (!entry.head || commits.contains(*entry.head));
    const bool within = entry.tree && inside && detail::starts_with_components(entry.tree->lexically_normal(), *inside) &&
                        entry.tree->lexically_normal() != *inside;
    // A work tree whose folder is gone (its removal cut short after the folder): git refuses to
    // add that path again while the registration stays.
    const bool gone = within && !fs::exists(fs::symlink_status(*entry.tree, error));
    if (!entry.locked && entry.tied && sound_head && !gone) continue;
    // An unfinished add's folder, when it is the one this registration made.
    if (entry.locked && within && !gone) {
      const auto link = repository_registration_line(*entry.tree / ".git");
      const bool ours = !link || link->empty() ||
                        (link->starts_with("gitdir: ") && fs::path(link->substr(8)).filename() == entry.folder.filename());
      if (ours) {
        if (auto removed = project_cleanup::recycle_path(root, *entry.tree); !removed) return removed;
      }
    }
    fs::remove_all(entry.folder, error);
    if (error) return fail(error);
  }
  return {};
}

TextResult<> add_worktree(const ProjectRepository& repository, const fs::path& path, std::string_view commit) {
  if (auto valid = project_git::validate_commit_id(commit); !valid) return std::unexpected(valid.error());
  if (auto checked = reject_reparse_points(path); !checked) return checked;
  if (auto cleared = clear_unfinished_worktree(repository, path); !cleared) return cleared;
  auto exists = detail::entry_exists(path);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return fail(kWorktreeExistsMessage);
  auto parent = detail::parent_folder(path);
  if (!parent) return fail(kInvalidWorktreeMessage);
  std::error_code error;
  fs::create_directories(*parent, error);
  if (error) return fail(error);
  if (auto added = project_git::run_in_repository(repository, {"worktree", "add", "--detach", path.string(),
                                                               std::string(commit)});
      !added) {
    return std::unexpected(added.error());
  }
  return {};
}

TextResult<> remove_worktree(const ProjectRepository& repository, const fs::path& path) {
  auto key = storage_paths::worktree_path_key(path);
  if (!key) return std::unexpected(key.error());
  auto listing = project_git::run_in_repository(repository, {"worktree", "list", "--porcelain", "-z"});
  if (!listing) return std::unexpected(listing.error());
  std::string_view rest = *listing;
  while (!rest.empty()) {
    std::size_t end = rest.find('\0');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!field.starts_with("worktree ")) continue;
    const std::string listed(field.substr(9));
    auto listed_key = storage_paths::worktree_path_key(listed);
    if (!listed_key) return std::unexpected(listed_key.error());
    if (*listed_key != *key) continue;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(fs::path(listed) / ".git", error))) {
      // A removal cut short (git deletes the files, its ".git" among them, before the
      // registration), or a folder gone: git refuses to remove what it no longer sees as a work
      // tree, so what is left of the folder and the registration go here.
      fs::remove_all(listed, error);
      if (error) return fail(error);
      if (auto registration = repository_registration_of(repository, *key)) {
        fs::remove_all(*registration, error);
        if (error) return fail(error);
      }
      return {};
    }
    if (auto removed = project_git::run_in_repository(repository, {"worktree", "remove", "--force", "--force", listed});
        !removed) {
      return std::unexpected(removed.error());
    }
    return {};
  }
  return {};
}

TextResult<> verify_worktree_owner(const ProjectRepository& repository, const fs::path& worktree) {
  auto common = project_git::run_in(repository, worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return std::unexpected(common.error());
  auto theirs = platform::canonical_path(*common);
  if (!theirs) return fail(theirs.error());
  auto ours = platform::canonical_path(repository.repository);
  if (!ours) return fail(ours.error());
  if (*theirs != *ours) return fail(kForeignWorktreeMessage);
  return {};
}

TextResult<std::string> commit_snapshot(const ProjectRepository& repository, const fs::path& source,
                                        const std::optional<std::string>& parent, std::string_view ref) {
  // 1. What is to be stored.
  auto before = project_files::snapshot_directory(source);
  if (!before) return std::unexpected(before.error());
  if (before->empty()) return fail(kEmptySourceMessage);

  // 2-6. Objects, then the tree through a private index.
  auto ids = repository_hash_objects(repository, source, *before);
  if (!ids) return std::unexpected(ids.error());
  auto tree = repository_write_tree(repository, *before, *ids);
  if (!tree) return tree;

  // 7. A source that changed meanwhile may have given objects of other bytes than its map says.
  auto after = project_files::snapshot_directory(source);
  if (!after) return std::unexpected(after.error());
  if (*after != *before) return fail(kSourceChangedMessage);

  // 8. The commit: the parent itself when nothing changed.
  std::string result;
  if (parent) {
    if (auto valid = project_git::validate_commit_id(*parent); !valid) return valid;
    auto parent_tree = project_git::run_in_repository(repository, {"rev-parse", *parent + "^{tree}"});
    if (!parent_tree) return parent_tree;
    if (*parent_tree == *tree) {
      result = *parent;
    } else {
      auto made = commit_tree(repository, *tree, {*parent});
      if (!made) return made;
      result = std::move(*made);
    }
  } else {
    auto made = commit_tree(repository, *tree, {});
    if (!made) return made;
    result = std::move(*made);
  }

  // 9. The ref.
  if (auto updated = project_git::run_in_repository(repository, {"update-ref", std::string(ref), result}); !updated) {
    return std::unexpected(updated.error());
  }
  return result;
}

TextResult<std::string> commit_tree(const ProjectRepository& repository, std::string_view tree,
                                    const std::vector<std::string>& parents) {
  if (auto valid = project_git::validate_commit_id(tree); !valid) return valid;
  std::vector<std::string> args = {"commit-tree", std::string(tree), "-m", std::string(kCommitMessage)};
  for (const std::string& parent : parents) {
    if (auto valid = project_git::validate_commit_id(parent); !valid) return valid;
    args.push_back("-p");
    args.push_back(parent);
  }
  return project_git::run_in_repository(repository, args);
}

TextResult<bool> is_account_ancestor(const ProjectRepository& repository, std::string_view commit) {
  if (auto valid = project_git::validate_commit_id(commit); !valid) return std::unexpected(valid.error());
  auto head = project_git::rev_parse_verify(repository, kAccountBranch);
  if (!head) return std::unexpected(head.error());
  auto output = project_git::run(repository.git, repository.repository,
                                 {"merge-base", "--is-ancestor", std::string(commit), *head}, std::nullopt,
                                 std::nullopt, repository.settings);
  if (!output) return std::unexpected(output.error());
  return output->exit_code == 0;
}

}  // namespace kestrova::core::project_repository
