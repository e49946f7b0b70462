/*
 * Switches the account's research project to a candidate commit and migrates its library, with a
 * record file on disk that lets an interrupted switch be undone. activate does the checks that
 * need no undoing, writes the record and calls run_activation_steps. If a step fails, it calls
 * recover, which reads the record and either clears up or puts the source and library back. The
 * flags backup_ready and committed in that record decide which, so each must reach the disk before
 * the work that depends on it. finish removes the files that mark an activation in progress.
 */
#include "kestrova/runtime/research/research_activation.hpp"

#include <atomic>
#include <system_error>
#include <utility>

#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/active_source.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/studio_work.hpp"
#include "kestrova/runtime/research/research_environment.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "kestrova/runtime/research/research_service.hpp"

namespace kestrova::runtime::research_activation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kActivationModule = "kestrova_research.service";
// Being const, it can't be set, so the library commands run without a way to cancel them.
const std::atomic<bool> kActivationNeverCancelled{false};

core::ResearchPaths activation_paths(const ProfileRuntime& runtime) {
  const ProfileConfig& config = runtime.config();
  return core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
}

// Whether `path` exists: only "not found" means absent; every other failure
// to read its metadata is the system's text.
TextResult<bool> activation_file_present(const fs::path& path) {
  std::error_code error;
  (void)fs::symlink_status(path, error);
  if (!error) return true;
  if (error == std::errc::no_such_file_or_directory) return false;
  return std::unexpected(core::describe_error(error));
}

// The JSON object in `relative` below `root`.
TextResult<nlohmann::json> activation_read_json(const fs::path& root, std::string_view relative) {
  // Any valid JSON value is accepted, not just an object; recover tests for that itself.
  auto text = core::project_files::read_source_file(root, relative);
  if (!text) return std::unexpected(std::move(text.error()));
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// The path as UTF-8 text, refused when it is not valid text.
TextResult<std::string> activation_path_text(const fs::path& path) {
  std::string text = path.string();
  // The text ends up in JSON, and nlohmann throws when it serialises a string that is not valid
  // UTF-8.
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string(kPathNotText));
  return text;
}

TextResult<> activation_run_library(const fs::path& python, const fs::path& library, const fs::path& log,
                         std::string_view command, const std::optional<fs::path>& backup = std::nullopt) {
  std::error_code error;
  fs::create_directories(log.parent_path(), error);
  if (error) return std::unexpected(core::describe_error(error));
  platform::SpawnOptions options = research_environment::child_command(python);
  options.args = {"-m", std::string(kActivationModule), std::string(command), "--data", library.string()};
  if (backup) {
    options.args.emplace_back("--backup");
    options.args.push_back(backup->string());
  }
  return research_environment::run_logged(options, log, kActivationNeverCancelled);
}

// Drops the content of the reply, since the steps only need to know whether the operation
// succeeded.
TextResult<> activation_ask(ProfileRuntime& runtime, std::string_view operation, const nlohmann::json& args) {
  auto reply = research_execution::execute(runtime, operation, args);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// Call after each change to the record: recover reads the file, not the value in memory.
TextResult<> activation_write_record(const StepContext& context) {
  return core::write_json_atomically(context.record_path, context.record);
}

// For failures that come before run_activation_steps, where activate returns without calling
// recover.
std::unexpected<ActivationFailure> activation_before_record(std::string text) {
  return std::unexpected(ActivationFailure{FailureStage::before_record, std::move(text)});
}

}  // namespace

// Creates the folder but not the file. recover calls this again instead of reading the path from
// the record, so backup and restore depend on the same scope_key leading to the same folder.
TextResult<fs::path> backup_path(ProfileRuntime& runtime) {
  const ProfileConfig& config = runtime.config();
  const fs::path root = config.device_root.value_or(config.profile_dir);
  auto folder =
      core::storage_paths::allocate_short_directory(core::storage_paths::backups_dir(root) / "research", config.scope_key);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return std::unexpected(core::describe_error(error));
  return *folder / "activation.sqlite";
}

TextResult<> finish(const fs::path& research, const fs::path& library) {
  // The record goes last because recover looks for it first: if removing the marker fails, the
  // record remains and clearing can be tried again. Files already gone are skipped, so a repeated
  // call succeeds.
  for (const fs::path& file : {library / kMarkerFile, research / kRecordFile}) {
    auto found = activation_file_present(file);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) continue;
    std::error_code error;
    fs::remove(file, error);
    if (error) return std::unexpected(core::describe_error(error));
  }
  return {};
}

// Returns at the first failing step and undoes nothing itself; activate then calls recover. The
// order matters, since the record must say what can be undone before the library or the source is
// changed.
TextResult<> run_activation_steps(StepContext& context) {
  ProfileRuntime& runtime = context.runtime;
  const Candidate& candidate = context.candidate;
  if (auto frozen = activation_ask(runtime, "freeze", {{"commit", candidate.commit}, {"baseline", candidate.baseline}});
      !frozen) {
    return frozen;
  }
  auto backup = backup_path(runtime);
  if (!backup) return std::unexpected(std::move(backup.error()));
  auto backup_text = activation_path_text(*backup);
  if (!backup_text) return std::unexpected(std::move(backup_text.error()));
  if (auto saved = activation_ask(runtime, "backup", {{"path", *backup_text}}); !saved) return saved;
  // Set only once the backup has succeeded, and written before migrate runs. A crash during the
  // migration therefore leaves a record that tells recover to restore.
  context.record["backup_ready"] = true;
  if (auto written = activation_write_record(context); !written) return written;
  // migrate and check work on the library from their own processes, so the service is stopped
  // first.
  ResearchService::stop(runtime);
  for (std::string_view command : {"migrate", "check"}) {
    if (auto ran = activation_run_library(context.python, context.library, candidate.log, command); !ran) return ran;
  }
  // Comes after check, so a failed migration leaves no switch to reverse, only a library to
  // restore.
  if (auto switched = core::project_repository::activate_candidate(context.repository, context.research,
                                                                   context.source, candidate.expected,
                                                                   candidate.commit, candidate.next);
      !switched) {
    return switched;
  }
  // Stopped above, so it has to run again before the new state is tried with a health request and
  // a first page of studies.
  if (auto started = ResearchService::ensure_started(runtime, true); !started) return started;
  if (auto healthy = activation_ask(runtime, "health", nlohmann::json::object()); !healthy) return healthy;
  if (auto page = activation_ask(runtime, "page", {{"kind", "study"}, {"page", 1}}); !page) return page;
  // Once this is on disk, recover keeps the new state and merely clears up. If the write fails,
  // the step counts as failed and recover decides by what the file says.
  context.record["committed"] = true;
  return activation_write_record(context);
}

// A before_record failure means the steps were not begun; a steps failure means they were, and its
// text also tells whether recovery was left unfinished.
std::expected<void, ActivationFailure> activate(ProfileRuntime& runtime, const Candidate& candidate) {
  // Prepared before the work lock is taken, so that the lock is not held meanwhile. The lock then
  // stays until return, through the steps and any recovery.
  auto python = research_environment::ensure_environment(runtime, candidate.source);
  if (!python) return activation_before_record(std::move(python.error()));
  auto work = studio_work::lock_work(runtime);
  auto repository = runtime.managed_git();
  if (!repository) return activation_before_record(std::move(repository.error()));
  auto account = core::project_git::rev_parse_verify(*repository, "refs/heads/account");
  if (!account) return activation_before_record(std::move(account.error()));
  // The candidate was made for one baseline; if the account branch now points elsewhere, it is
  // refused.
  if (*account != candidate.baseline) return activation_before_record(std::string(kBaselineMoved));
  auto source = studio_context::active_research_source(runtime);
  if (!source) return activation_before_record(std::string(kNoAccountProject));
  auto files = core::project_files::snapshot_directory(*source);
  if (!files) return activation_before_record(std::move(files.error()));
  // Compares the files on disk with those the candidate expects, so a source edited since then is
  // refused instead of being replaced.
  if (*files != candidate.expected) return activation_before_record(std::string(kSourceChanged));
  const auto paths = activation_paths(runtime);
  // Kept in the record so that recover can hand the earlier active state back when it reverses the
  // switch.
  auto active = activation_read_json(paths.research, core::project_repository::kActiveStateFile);
  if (!active) return activation_before_record(std::move(active.error()));
  auto source_text = activation_path_text(*source);
  if (!source_text) return activation_before_record(std::move(source_text.error()));
  // recover reads "source", "before", "active" and the two flags. Both flags start false, so a
  // record abandoned at this point only needs clearing.
  StepContext context{
      .runtime = runtime,
      .candidate = candidate,
      .record = {{"active", std::move(*active)},
                 {"after", candidate.commit},
                 {"backup_ready", false},
                 {"before", candidate.baseline},
                 {"committed", false},
                 {"source", *source_text}},
      .record_path = paths.research / kRecordFile,
      .python = std::move(*python),
      .library = paths.library,
      .repository = std::move(*repository),
      .research = paths.research,
      .source = *source,
  };
  // Placed before the record is written, so a service that fails to start leaves nothing to
  // recover.
  if (auto started = ResearchService::ensure_started(runtime, false); !started) {
    return activation_before_record(std::move(started.error()));
  }
  if (auto written = activation_write_record(context); !written) return activation_before_record(std::move(written.error()));
  auto steps = run_activation_steps(context);
  if (steps) {
    auto finished = finish(paths.research, paths.library);
    // The switch is already committed here. If the record is still there, a later recover sees the
    // flag and only retries the clearing.
    if (!finished) return std::unexpected(ActivationFailure{FailureStage::steps, std::move(finished.error())});
    return {};
  }
  // Runs with the work lock still held, and does not ask for that lock itself.
  auto recovered = recover(runtime);
  if (recovered) return std::unexpected(ActivationFailure{FailureStage::steps, std::move(steps.error())});
  return std::unexpected(
      ActivationFailure{FailureStage::steps, steps.error() + std::string(kRecoveryUnfinished) + recovered.error()});
}

// Does nothing without a record. Otherwise it clears up, or rolls back in this order: settle the
// switch, return the source, restore the library, remove the record. A failure on the way keeps
// the record, so the call can be repeated.
TextResult<> recover(ProfileRuntime& runtime) {
  const auto paths = activation_paths(runtime);
  auto found = activation_file_present(paths.research / kRecordFile);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  auto record = activation_read_json(paths.research, kRecordFile);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!record->is_object()) return std::unexpected(std::string("启用记录不是对象"));
  // A missing key or a value that is not a boolean counts as false.
  const auto flag = [&](const char* key) {
    auto value = record->find(key);
    return value != record->end() && value->is_boolean() && value->get<bool>();
  };
  // Committed means the new state stays. No backup means the steps stopped before the library or
  // source was touched: a failed freeze ends here, while a failed migrate has the flag set and
  // goes on to the rollback.
  if (flag("committed") || !flag("backup_ready")) return finish(paths.research, paths.library);

  // The library is about to be restored by a separate process. The service is not started again in
  // this function.
  ResearchService::stop(runtime);
  auto repository = runtime.managed_git();
  if (!repository) return std::unexpected(std::move(repository.error()));
  auto source_value = record->find("source");
  if (source_value == record->end() || !source_value->is_string()) {
    return std::unexpected(std::string(kNoRecoverySource));
  }
  const fs::path source = source_value->get<std::string>();
  // Must precede the look at the account branch, which could otherwise be read in the middle of an
  // interrupted switch.
  if (auto settled = core::project_repository::recover_switch(*repository, paths.research, source); !settled) {
    return settled;
  }
  auto before_value = record->find("before");
  if (before_value == record->end() || !before_value->is_string()) {
    return std::unexpected(std::string(kNoRecoveryBaseline));
  }
  const std::string before = before_value->get<std::string>();
  auto account = core::project_git::rev_parse_verify(*repository, "refs/heads/account");
  if (!account) return std::unexpected(std::move(account.error()));
  // If the branch is already at the old commit, only the library needs restoring. Otherwise the
  // same switch is run backwards, with the files now on disk as the expected ones and the old
  // commit as the target.
  if (*account != before) {
    auto files = core::project_files::snapshot_directory(source);
    if (!files) return std::unexpected(std::move(files.error()));
    std::optional<nlohmann::json> active;
    if (auto value = record->find("active"); value != record->end()) active = *value;
    else active = nlohmann::json(nullptr);
    if (auto back = core::project_repository::activate_candidate(*repository, paths.research, source, *files, before,
                                                                 active);
        !back) {
      return back;
    }
  }
  // Made after the source is back, so that restore runs with the environment for the returned
  // code.
  auto python = research_environment::ensure_environment(runtime, source);
  if (!python) return std::unexpected(std::move(python.error()));
  auto backup = backup_path(runtime);
  if (!backup) return std::unexpected(std::move(backup.error()));
  if (auto restored = activation_run_library(*python, paths.library, paths.logs / "recovery.log", "restore", *backup);
      !restored) {
    return restored;
  }
  // Last, because removing the record gives up the means to try the rollback again.
  return finish(paths.research, paths.library);
}

}  // namespace kestrova::runtime::research_activation
