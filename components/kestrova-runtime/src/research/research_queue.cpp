/*
 * Keeps activation candidates on disk until they can be activated, and works them off.
 * enqueue_candidate stores a candidate.json in a queue folder, next_waiting picks the oldest one
 * in state "waiting", and process compares it with the account branch and the active record before
 * activating it. run_pass runs such a processor on the worker pool while the profile's update
 * guard is held. The state in candidate.json decides whether an entry is picked again, so one that
 * process leaves unmarked stays in line; for an agent's candidate the state is also copied to the
 * request's status.json.
 */
#include "kestrova/runtime/research/research_queue.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_activation.hpp"

namespace kestrova::runtime::research_queue {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQueueEntryFile = "candidate.json";
constexpr std::string_view kQueueStatusFile = "status.json";
constexpr std::string_view kInvalidQueueId = "启用队列编号无效";

fs::path queue_research_folder(const ProfileRuntime& runtime) {
  const ProfileConfig& config = runtime.config();
  return core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir).research;
}

fs::path queue_root_of(const ProfileRuntime& runtime) { return queue_research_folder(runtime) / "state" / "activation-queue"; }

// Accepts 1 to 128 ASCII letters, digits and hyphens, tested by range so that the locale plays no
// part. The prefix "agent-" takes 6 characters, which leaves at most 122 for the name of a request
// folder; "agent-a_b" fails on the underscore.
bool queue_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::uint64_t queue_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count. Cast directly it would become a huge number
  // and put the entry at the end of the line, so it counts as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Takes the result of a read as it comes, so that a failed read and malformed JSON reach the
// caller as the same kind of error.
TextResult<nlohmann::json> queue_parse(const TextResult<std::string>& text) {
  if (!text) return std::unexpected(text.error());
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// The value of `key` in `object`, null when it is missing.
nlohmann::json queue_value_of(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nlohmann::json(nullptr) : *found;
}

// Gives the request status in `operation` the `state` and `error`, every
// other key kept.
TextResult<> queue_write_request_status(const fs::path& operation, std::string_view state,
                                        const std::optional<std::string>& error) {
  auto status = queue_parse(core::project_files::read_source_file(operation, kQueueStatusFile));
  if (!status) return std::unexpected(std::move(status.error()));
  // Setting a key on an array, a string or a number would throw in nlohmann json, so such content
  // is refused before the two assignments.
  if (!status->is_object()) return std::unexpected(std::string(kStatusNotObject));
  (*status)["state"] = state;
  (*status)["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  return core::write_json_atomically(operation / kQueueStatusFile, *status);
}

// The request folder of the agent's entry in `folder`, found through the
// queue root's record of short names (an agent's queue id is "agent-" and
// the name of its request folder); none for another origin or a folder the
// record does not name.
TextResult<std::optional<fs::path>> queue_request_of(const ProfileRuntime& runtime, const fs::path& root,
                                                     const fs::path& folder) {
  auto map = core::storage_paths::load_directory_map(root, {});
  if (!map) return std::unexpected(std::move(map.error()));
  const std::string name = folder.filename().string();
  for (const auto& [identity, short_name] : *map) {
    if (short_name != name) continue;
    if (!identity.starts_with(kAgentQueuePrefix)) return std::nullopt;
    // With a record that maps "agent-k3" to the short name "q1", the queue folder q1 leads to
    // pending/operations/k3.
    return queue_research_folder(runtime) / "pending" / "operations" / identity.substr(kAgentQueuePrefix.size());
  }
  return std::nullopt;
}

// An entry whose candidate.json was read but holds no entry can never be
// processed. It is set aside (renamed candidate.json.corrupt) so that it
// does not stop every later entry for good, and an agent's request learns
// that it failed; until its status is written the entry stays in place.
TextResult<> queue_set_aside(const ProfileRuntime& runtime, const fs::path& root, const fs::path& folder,
                             const std::string& reason) {
  auto request = queue_request_of(runtime, root, folder);
  if (!request) return std::unexpected(std::move(request.error()));
  // Entries of another origin have no request to inform and go straight to the rename.
  if (*request) {
    std::error_code error;
    const bool has_status = fs::exists(fs::symlink_status(**request / kQueueStatusFile, error));
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(core::describe_error(error));
    // A request folder without a status.json is accepted: there is no status to update, and the
    // entry can still be set aside.
    if (has_status) {
      auto written = queue_write_request_status(**request, "failed", std::string(kEntryUnreadable) + reason);
      if (!written) return written;
    }
  }
  std::error_code error;
  // Once renamed, the file is no longer found by queue_read_entry, which then treats the folder as
  // one without an entry.
  fs::rename(folder / kQueueEntryFile, folder / (std::string(kQueueEntryFile) + std::string(kCorruptSuffix)), error);
  if (error) return std::unexpected(core::describe_error(error));
  return {};
}

// The entry in `folder`, none when the folder has no candidate.json or its
// content is not an entry (then set aside). A file that cannot be read is
// an error, which stops the pass.
TextResult<std::optional<QueuedResearchActivation>> queue_read_entry(const ProfileRuntime& runtime, const fs::path& root,
                                                                     const fs::path& folder) {
  const fs::path file = folder / kQueueEntryFile;
  std::error_code error;
  const auto status = fs::symlink_status(file, error);
  // A missing file can show up as an error code or as the type not_found, so both are tested;
  // either way the folder is passed over without an error.
  if (error == std::errc::no_such_file_or_directory) return std::nullopt;
  if (error) return std::unexpected(core::describe_error(error));
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  // The path is given relative to the queue root with forward slashes, for example
  // "q1/candidate.json" for the folder q1.
  auto bytes = core::project_files::read_source_file(root, (folder.filename() / kQueueEntryFile).generic_string());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Malformed JSON and JSON that is no entry end in the same error here, and both lead to setting
  // the entry aside. A failed read has already returned above, so a file that might be readable
  // later is not renamed.
  auto entry = [&]() -> TextResult<QueuedResearchActivation> {
    auto value = queue_parse(std::move(bytes));
    if (!value) return std::unexpected(std::move(value.error()));
    return queued_from_json(*value);
  }();
  if (!entry) {
    if (auto set_aside = queue_set_aside(runtime, root, folder, entry.error()); !set_aside) {
      return std::unexpected(std::move(set_aside.error()));
    }
    return std::nullopt;
  }
  // The entry gets the place where it was found, because write_entry later writes it back to this
  // path.
  entry->path = file;
  return std::move(*entry);
}

// Last step of a successful activation, also reached directly when process finds the candidate
// already active. The recorder comes from the runtime's function table and may be unset, which
// gives an error instead of a call.
TextResult<ActivationOutcome> queue_record_origin(ProfileRuntime& runtime, QueuedResearchActivation entry) {
  const auto& record = runtime.functions().record_origin;
  if (!record) return std::unexpected(std::string(kRecordOriginMissing));
  return record(runtime, std::move(entry));
}

}  // namespace

TextResult<> write_entry(const QueuedResearchActivation& entry) {
  return core::write_text_atomically(entry.path, [&]() -> TextResult<std::string> {
    return to_json(entry).dump(2) + "\n";
  });
}

TextResult<> write_status(const QueuedResearchActivation& entry) {
  const auto* agent = std::get_if<AgentOrigin>(&entry.candidate.origin);
  // A candidate of another origin has no request folder, so there is nothing to write and that
  // counts as success.
  if (!agent) return {};
  return queue_write_request_status(fs::path(agent->operation), entry.state, entry.error);
}

TextResult<> enqueue_candidate(ProfileRuntime& runtime, std::string_view queue_id, ResearchCandidate candidate) {
  // The id is checked before it is used to allocate a directory, so a refused id leaves nothing on
  // disk.
  if (!queue_id_valid(queue_id)) return std::unexpected(std::string(kInvalidQueueId));
  auto folder = core::storage_paths::allocate_short_directory(queue_root_of(runtime), queue_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return std::unexpected(core::describe_error(error));
  QueuedResearchActivation entry{
      .candidate = std::move(candidate),
      .created_ms = queue_now_ms(),
      .state = "waiting",
      .error = std::nullopt,
      .path = *folder / kQueueEntryFile,
  };
  // The entry is stored first, so a request's status does not say "waiting" before there is an
  // entry to wait for. The revision is published after both writes.
  if (auto written = write_entry(entry); !written) return written;
  if (auto status = write_status(entry); !status) return status;
  runtime.publish_revision();
  return {};
}

// Returns the oldest waiting entry, or none when the queue folder is missing or holds no waiting
// entry. The file on disk is left unchanged, so until its state changes the same entry can be
// returned again.
TextResult<std::optional<QueuedResearchActivation>> next_waiting(ProfileRuntime& runtime) {
  const fs::path root = queue_root_of(runtime);
  std::error_code error;
  (void)fs::symlink_status(root, error);
  if (error == std::errc::no_such_file_or_directory) return std::nullopt;
  if (error) return std::unexpected(core::describe_error(error));
  // A directory is listed in no particular order, so the waiting entries are collected before the
  // oldest can be chosen.
  std::vector<QueuedResearchActivation> waiting;
  fs::directory_iterator it(root, error);
  if (error) return std::unexpected(core::describe_error(error));
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(core::describe_error(error));
    // symlink_status does not follow links, so a symbolic link to a directory is skipped along
    // with plain files.
    const auto type = it->symlink_status(error).type();
    if (error) return std::unexpected(core::describe_error(error));
    if (type != fs::file_type::directory) continue;
    auto entry = queue_read_entry(runtime, root, it->path());
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry && (*entry)->state == "waiting") waiting.push_back(std::move(**entry));
  }
  // A failed increment turns the iterator into the end iterator. The loop then stops before its
  // own check, and without this one a partly read queue would pass for a complete one.
  if (error) return std::unexpected(core::describe_error(error));
  if (waiting.empty()) return std::nullopt;
  // An entry created at 500 in q9 comes before one created at 700 in q1. At equal times the path
  // decides, so the choice does not depend on the order of the listing.
  auto oldest = std::ranges::min_element(waiting, [](const auto& a, const auto& b) {
    if (a.created_ms != b.created_ms) return a.created_ms < b.created_ms;
    return a.path < b.path;  // component by component
  });
  return std::move(*oldest);
}

// Ends the wait of an entry by storing a state other than "waiting", first in the queue and then
// in the agent's request. The outcome has the kind failed for "needs_integration" too; the two
// cases differ in the stored state.
TextResult<ActivationOutcome> mark(ProfileRuntime& runtime, QueuedResearchActivation& entry, std::string_view state,
                                   std::string error) {
  entry.state = std::string(state);
  entry.error = error;
  if (auto written = write_entry(entry); !written) return std::unexpected(std::move(written.error()));
  if (auto status = write_status(entry); !status) return std::unexpected(std::move(status.error()));
  runtime.publish_revision();
  return ActivationOutcome{ActivationOutcome::Kind::failed, std::move(error)};
}

TextResult<ActivationOutcome> process(ProfileRuntime& runtime, QueuedResearchActivation entry) {
  const ActivationOutcome waiting{ActivationOutcome::Kind::waiting, {}};
  auto active_runs = runtime.with_store([](core::Store& store) { return core::active_runs(store.connection()); });
  if (!active_runs) return std::unexpected(active_runs.error().display());
  // Nothing has been written at this point, so the entry keeps its state and a later pass can pick
  // it up again once no run is active.
  if (!active_runs->empty()) return waiting;

  auto repository = runtime.managed_git();
  if (!repository) return std::unexpected(std::move(repository.error()));
  const fs::path research = queue_research_folder(runtime);
  auto active = queue_parse(core::project_files::read_source_file(research, core::project_repository::kActiveStateFile));
  if (!active) return std::unexpected(std::move(active.error()));
  auto account = core::project_git::rev_parse_verify(*repository, "refs/heads/account");
  if (!account) return std::unexpected(std::move(account.error()));
  const ResearchCandidate& candidate = entry.candidate;
  // Missing keys read as null, so a key absent from both records counts as equal.
  const auto same = [&](std::string_view key) { return queue_value_of(*active, key) == queue_value_of(candidate.next, key); };
  // Covers a candidate that is already in place, so that only its origin remains to be recorded.
  // This has to come before the baseline test: the account branch now points at the candidate's
  // commit, and a commit that differs from its baseline would otherwise be marked
  // "needs_integration".
  if (*account == candidate.commit && same("build") && same("source") && same("baseline")) {
    return queue_record_origin(runtime, std::move(entry));
  }
  // A candidate built on A cannot replace an account that has moved on to B; activating it would
  // drop what B added.
  if (*account != candidate.baseline) return mark(runtime, entry, "needs_integration", std::string(kBaselineMoved));
  auto files = core::project_files::snapshot_directory(candidate.path);
  if (!files) return mark(runtime, entry, "failed", std::move(files.error()));
  // The folder is compared with the file map stored at queueing, so files edited, added or removed
  // during the wait end in "failed" and are not activated.
  if (*files != candidate.files) return mark(runtime, entry, "failed", std::string(kCandidateChanged));

  nlohmann::json next = candidate.next;
  // The build in use may have changed since the entry was queued, so "previous" is taken again
  // from the current active record.
  if (next.is_object()) next["previous"] = queue_value_of(*active, "build");
  auto activated = research_activation::activate(
      runtime, {candidate.path, candidate.commit, candidate.baseline, candidate.expected, std::move(next), candidate.log});
  if (activated) return queue_record_origin(runtime, std::move(entry));
  std::string text = std::move(activated.error().text);
  // Backtests in progress are recognised by the error text alone. The entry is not marked and
  // stays in line, so a change to that message has to keep containing kBacktestsRunning.
  if (text.find(kBacktestsRunning) != std::string::npos) return waiting;
  // In the studio's pass only a failure before anything was changed (the
  // environment, often offline, or the service start) waits for the next
  // pass; a failure of the steps, rolled back, is final like elsewhere.
  if (runtime.studio_activation().load() &&
      activated.error().stage == research_activation::FailureStage::before_record) {
    // Returned as an error without calling mark, which leaves candidate.json in state "waiting".
    return std::unexpected(std::move(text));
  }
  return mark(runtime, entry, "failed", std::move(text));
}

boost::asio::awaitable<TextResult<ActivationOutcome>> run_pass(base::WorkerPool& workers, ProfileUpdateGuard hold,
                                                               QueuedResearchActivation entry, Processor processor) {
  // The hold goes with the work: released when the work ends, or with the
  // work when the pool drops it. This task only lets go of its share, so
  // that it never releases the hold under work that still runs (the wait
  // can end by an abort while the work goes on).
  auto owned = std::make_shared<std::optional<ProfileUpdateGuard>>(std::move(hold));
  auto work = [owned, entry = std::move(entry),
               processor = std::move(processor)]() mutable -> TextResult<ActivationOutcome> {
    // Preset so that there is a valid result whatever happens; an exception from the processor is
    // turned into the same error and does not leave the worker.
    TextResult<ActivationOutcome> outcome = std::unexpected(std::string(kPassInterrupted));
    try {
      outcome = processor((*owned)->runtime(), std::move(entry));
    } catch (...) {
      outcome = std::unexpected(std::string(kPassInterrupted));
    }
    // Releases the hold before the result is handed back, so a caller that resumes with this
    // outcome no longer finds the profile held by this pass.
    owned->reset();
    return outcome;
  };
  std::optional<TextResult<ActivationOutcome>> outcome;
  try {
    outcome = co_await workers.run_blocking(std::move(work));
  } catch (...) {
  }
  owned.reset();
  // Without an outcome the wait itself ended by an exception. The work may still be running then,
  // so this error does not tell whether the entry was processed.
  if (!outcome) co_return std::unexpected(std::string(kPassInterrupted));
  co_return std::move(*outcome);
}

}  // namespace kestrova::runtime::research_queue
