/*
 * Prepares the git worktree that a run works in, one for each thread, and returns its path, base
 * commit and results folder as JSON. prepare_work takes the work lock and then the store, and
 * work_prepare_locked does the steps in order under both. The base commit is fixed in work.json
 * when the thread's record is created, and later runs of the thread reuse it. Pruning and
 * finishing a session take the same work lock, so they cannot fall in the middle of a preparation.
 */
#include "kestrova/runtime/studio/studio_work.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "kestrova/core/catalog.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/active_source.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/studio/studio_retention.hpp"

namespace kestrova::runtime::studio_work {

namespace fs = std::filesystem;
using core::TextResult;

namespace {

TextResult<> work_create_directories(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(core::describe_error(error));
  return {};
}

// The same folder, component by component, on the lexical forms alone: a
// trailing separator does not count.
bool work_same_path(const fs::path& a, const fs::path& b) {
  auto plain = [](const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "a/b/" normalises to a path with an empty file name, and its parent is "a/b", equal to the
    // form without the separator. The root "/" has no relative part and stays as it is. Links are
    // not resolved.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
  };
  return plain(a) == plain(b);
}

// The text ends up in JSON, and nlohmann's dump throws by default on invalid UTF-8, so such a path
// is refused here with a message.
TextResult<std::string> work_path_text(const fs::path& path) {
  std::string text = path.string();
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string(core::kInvalidPathTextMessage));
  return text;
}

// A record that does not read is an error and is not replaced: a new one would take the branch's
// present commit as base, which need not be the commit the existing worktree started from.
TextResult<Work> work_read(const fs::path& area) {
  auto bytes = core::project_files::read_source_file(area, kWorkFile);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto work = core::read_json_text<Work>(*bytes);
  if (!work) return work;
  // The base goes to git as an argument: only a commit id is taken.
  if (auto valid = core::project_git::validate_commit_id(work->base_commit); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return work;
}

// Step 7's new record: the base reference, the repository's identity and
// work.json at 0. Nothing done before a failure is undone.
TextResult<Work> work_create(const core::ProjectRepository& repository, const fs::path& area, const fs::path& source,
                             const core::Run& run) {
  auto commit = core::project_git::rev_parse_verify(repository, core::project_repository::kAccountBranch);
  if (!commit) return std::unexpected(std::move(commit.error()));
  const std::vector<std::vector<std::string>> commands = {
      {"update-ref", "refs/work/" + run.thread_id + "/base", *commit},
      {"config", "user.name", "Kestrova"},
      {"config", "user.email", std::string(core::project_git::kDefaultCommitterEmail)},
  };
  for (const auto& command : commands) {
    if (auto done = core::project_git::run_in_repository(repository, command); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // The 0 marks a worktree that has not yet been handed to a run, which the diff check in
  // work_prepare_locked relies on. The file is written last: after an earlier failure it does not
  // exist, and the next call goes through the commands again.
  Work work{source.string(), *commit, run.id, 0};
  if (auto written = core::write_json_atomically(area / kWorkFile, work); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return work;
}

// Steps 1 to 15, with the work lock and the store held by the caller. Takes
// no lock of its own.
TextResult<nlohmann::json> work_prepare_locked(ProfileRuntime& runtime, core::Store& store, const core::Run& given) {
  if (runtime.closing()) return std::unexpected(std::string(kRunEnded));
  // The caller's copy may be old, so the state is read again under the store; a run that has ended
  // in the meantime gets no worktree.
  auto run = core::load_run(store, given.id);
  if (!run) return std::unexpected(run.error().display());
  if (run->status != core::RunStatus::queued && run->status != core::RunStatus::running) {
    return std::unexpected(std::string(kRunEnded));
  }
  const auto source = studio_context::active_research_source(runtime);
  if (!source) return std::unexpected(std::string(kProjectNotInitialised));
  auto repository = runtime.managed_git();
  if (!repository) return std::unexpected(std::move(repository.error()));
  const fs::path research = core::storage_paths::research_dir(runtime.config().profile_dir);
  if (auto begun = core::project_session::begin_run(research, run->thread_id, run->id, now_ms()); !begun) {
    return std::unexpected(std::move(begun.error()));
  }

  auto area = core::storage_paths::worktree_dir(research, run->thread_id);
  if (!area) return std::unexpected(std::move(area.error()));
  if (auto made = work_create_directories(*area); !made) return std::unexpected(std::move(made.error()));
  std::error_code error;
  // Only a regular file counts as a record. A missing file or a symbolic link leads to
  // work_create.
  const bool recorded = fs::symlink_status(*area / kWorkFile, error).type() == fs::file_type::regular;
  auto work = recorded ? work_read(*area) : work_create(*repository, *area, *source, *run);
  if (!work) return std::unexpected(std::move(work.error()));

  // Read again and compared with the record, since the worktree belongs to the source it was made
  // for. A recorded "/p/a/" matches an active "/p/a"; a profile now bound to another folder is
  // refused.
  const auto now_source = studio_context::active_research_source(runtime);
  if (!now_source) return std::unexpected(std::string(kProjectUnavailable));
  if (!work_same_path(work->source, *now_source)) return std::unexpected(std::string(kBindingChanged));

  const fs::path tree = *area / kWorkTree;
  // Whatever already stands at this path is not replaced; the owner check below decides whether it
  // may be used. A status that cannot be read also goes to add_worktree, whose error then reaches
  // the caller.
  if (fs::symlink_status(tree, error).type() == fs::file_type::not_found || error) {
    if (auto added = core::project_repository::add_worktree(*repository, tree, work->base_commit); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  if (auto owned = core::project_repository::verify_worktree_owner(*repository, tree); !owned) {
    return std::unexpected(std::move(owned.error()));
  }
  // Before the first hand-over the tree must equal its base; git diff --exit-code exits with 1 if
  // a tracked file differs. Later runs skip this, because the tree may by then hold the thread's
  // uncommitted changes.
  if (work->last_activity_ms == 0) {
    if (auto same = core::project_git::run_in(*repository, tree, {"diff", "--exit-code", work->base_commit}); !same) {
      return std::unexpected(std::move(same.error()));
    }
  }
  work->run_id = run->id;
  // Touched only after the checks have passed, so a preparation that fails earlier leaves the 0 in
  // place and the next one compares the tree again.
  work->touch();
  if (auto written = core::write_json_atomically(*area / kWorkFile, *work); !written) {
    return std::unexpected(std::move(written.error()));
  }

  // Results are kept apart for each run, while the worktree is shared by the runs of a thread.
  auto results = run_results_dir(runtime.config().profile_dir, run->id);
  if (!results) return std::unexpected(std::move(results.error()));
  if (auto made = work_create_directories(*results); !made) return std::unexpected(std::move(made.error()));
  auto project = work_path_text(tree);
  if (!project) return std::unexpected(std::move(project.error()));
  auto results_text = work_path_text(*results);
  if (!results_text) return std::unexpected(std::move(results_text.error()));
  // Keys in byte order: base_commit, project, results.
  return nlohmann::json{{"base_commit", work->base_commit}, {"project", *project}, {"results", *results_text}};
}

}  // namespace

void Work::touch() { last_activity_ms = now_ms(); }

// The system clock can be set back, so callers must not count on rising values. A time before 1970
// becomes 0, since the cast would turn -1 into 18446744073709551615.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// repair_context builds its recovery path from the same storage function; the two must stay in
// step, or a repair run is pointed to a folder other than its results.
TextResult<fs::path> run_results_dir(const fs::path& profile_dir, std::string_view run_id) {
  return core::storage_paths::output_worktree_dir(core::storage_paths::research_dir(profile_dir), run_id);
}

// The work lock comes first and the store second, the same order as in pruning and retention.
// Reversing it in one place could deadlock with the others.
TextResult<nlohmann::json> prepare_work(ProfileRuntime& runtime, const core::Run& run) {
  auto guard = lock_work(runtime);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return runtime.with_store([&](core::Store& store) { return work_prepare_locked(runtime, store, run); });
}

TextResult<nlohmann::json> load_work_for_run(ProfileRuntime& runtime, std::string_view run_id) {
  // The store is released before prepare_work is called, because that takes the work lock first
  // and then the store.
  auto run = runtime.with_store([&](core::Store& store) { return core::load_run(store, run_id); });
  if (!run) return std::unexpected(run.error().display());
  return prepare_work(runtime, *run);
}

// The given run is left out of the in-use check, so it does not block the pruning of its own
// thread while the store still lists it as active.
TextResult<> prune_sessions_now(ProfileRuntime& runtime, const core::Run& run) {
  auto guard = lock_work(runtime);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return studio_retention::prune_session(runtime, run.thread_id, now_ms(), run.id);
}

TextResult<> touch_session(ProfileRuntime& runtime, const core::Run& run) {
  auto guard = lock_work(runtime);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return core::project_session::finish_run(core::storage_paths::research_dir(runtime.config().profile_dir),
                                           run.thread_id, run.id, now_ms());
}

}  // namespace kestrova::runtime::studio_work
