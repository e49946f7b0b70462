/*
 * Stores one JSON session record per thread under state/sessions, with the runs the thread has
 * had, the one now active and the time of last activity. begin_run and finish_run load the record,
 * change it and write it back whole. A cleanup job file for the same thread blocks new runs, and
 * begin_run looks for it both before and after its write, because a cleanup may start in between.
 * Thread and run ids are checked as uuids before they are used in paths or records.
 */
#include "kestrova/core/storage/project_session.hpp"

#include <algorithm>

#include "kestrova/base/ids.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::project_session {

namespace fs = std::filesystem;

namespace {

using detail::fail;

// The relative form that read_source_file takes; it must name the same folder that session_path
// builds.
constexpr std::string_view kSessionsFolder = "state/sessions";

// Whether any entry, of any kind, is at `path`; an error reading its attributes counts as none.
bool session_entry_present(const fs::path& path) {
  // The status of the entry itself is read, so a link whose target is gone still counts as
  // present.
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error)) && !error;
}

// Puts the thread's session back as `found` had it: the old record, or no file when there was
// none.
TextResult<> session_restore(const fs::path& root, const Session& written, const std::optional<Session>& found) {
  if (found) return write_session(*found, root);
  auto path = session_path(root, written.thread);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  // Removing a file that is already gone is not an error, so the result is the same either way.
  fs::remove(*path, error);
  if (error) return fail(error);
  return {};
}

}  // namespace

// A uuid holds no separators or dots, so an id that passes can become a file name or part of a ref
// as it stands.
TextResult<> validate_activity_id(std::string_view id) {
  if (!base::is_uuid(id)) return fail(kInvalidActivityIdMessage);
  return {};
}

std::string damaged_record_error(base::json::Error cause) { return std::string(kDamagedRecordPrefix) + cause.text(); }

TextResult<fs::path> session_path(const fs::path& root, std::string_view thread) {
  if (auto valid = validate_activity_id(thread); !valid) return std::unexpected(valid.error());
  return root / "state" / "sessions" / (std::string(thread) + ".json");
}

// The file's mere presence is a signal: begin_run refuses the thread while it exists, whatever it
// contains.
TextResult<fs::path> cleanup_job_path(const fs::path& root, std::string_view thread) {
  if (auto valid = validate_activity_id(thread); !valid) return std::unexpected(valid.error());
  return root / "state" / "cleanup" / (std::string(thread) + ".json");
}

// Tells three cases apart: an empty optional when there is no file, an error when the file is
// damaged or contradicts itself, and otherwise the session.
TextResult<std::optional<Session>> load_session(const fs::path& root, std::string_view thread) {
  auto path = session_path(root, thread);
  if (!path) return std::unexpected(path.error());
  if (auto checked = reject_reparse_points(*path); !checked) return std::unexpected(checked.error());
  auto exists = detail::entry_exists(*path);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<Session>();

  auto bytes = project_files::read_source_file(root, std::string(kSessionsFolder) + "/" + std::string(thread) + ".json");
  if (!bytes) return std::unexpected(bytes.error());
  auto session = base::json::read<Session>(*bytes);
  if (!session) return std::unexpected(damaged_record_error(session.error()));
  // The record must name the thread its file is called after. It also has at least one run, since
  // begin_run adds the run before the first write.
  if (session->thread != thread || session->runs.empty()) return fail(kSessionIdentityMessage);
  for (const std::string& run : session->runs) {
    if (auto valid = validate_activity_id(run); !valid) return std::unexpected(valid.error());
  }
  // The active run is one of the listed runs; sweep finds the output areas to delete through that
  // list, so a run missing from it would keep its area.
  if (session->active_run && !session->runs.contains(*session->active_run)) return fail(kSessionRunMessage);
  return std::optional<Session>(std::move(*session));
}

TextResult<> write_session(const Session& session, const fs::path& root) {
  auto path = session_path(root, session.thread);
  if (!path) return std::unexpected(path.error());
  if (auto checked = reject_reparse_points(*path); !checked) return checked;
  std::error_code error;
  fs::create_directories(path->parent_path(), error);
  if (error) return fail(error);
  return write_json_atomically(*path, session);
}

// Records `run` as the thread's active one, creating the session if needed. An active run already
// there is replaced, not refused, and stays in the list of runs.
TextResult<> begin_run(const fs::path& root, std::string_view thread, std::string_view run, std::uint64_t now_ms) {
  if (auto valid = validate_activity_id(run); !valid) return valid;
  auto found = load_session(root, thread);
  if (!found) return std::unexpected(found.error());
  // A new session starts with no runs, a state load_session would reject; the insert below fills
  // it before anything is written.
  Session session = found->value_or(Session{std::string(thread), {}, std::nullopt, now_ms});

  auto job = cleanup_job_path(root, thread);
  if (!job) return std::unexpected(job.error());
  if (session_entry_present(*job)) return fail(kCleanupPendingMessage);

  session.runs.insert(std::string(run));
  session.active_run = std::string(run);
  // Time never moves backwards: with 9000 stored and a clock at 7000, 9000 stays.
  session.last_activity_ms = std::max(session.last_activity_ms, now_ms);
  if (auto written = write_session(session, root); !written) return written;

  // A cleanup that wrote its job between the first look and the write compares the session it
  // planned with against the file again; putting the file back keeps that comparison true, and
  // the run does not start in a work area about to go.
  if (session_entry_present(*job)) {
    // Uses `found`, the state from before this call, so a thread that had no session ends up
    // without a file again.
    if (auto restored = session_restore(root, session, *found); !restored) return restored;
    return fail(kCleanupPendingMessage);
  }
  return {};
}

// Clears the active run only if it is still `run`. When B has begun after A, a late finish of A
// changes nothing and still succeeds, as it does when the session is gone.
TextResult<> finish_run(const fs::path& root, std::string_view thread, std::string_view run, std::uint64_t now_ms) {
  auto found = load_session(root, thread);
  if (!found) return std::unexpected(found.error());
  if (!*found || (*found)->active_run != run) return {};
  Session session = std::move(**found);
  session.active_run.reset();
  session.last_activity_ms = std::max(session.last_activity_ms, now_ms);
  return write_session(session, root);
}

// Takes the thread ids from file names alone; the records are not opened, so a damaged one shows
// up only in load_session.
TextResult<std::vector<std::string>> list_sessions(const fs::path& root) {
  const fs::path folder = root / "state" / "sessions";
  if (auto checked = reject_reparse_points(folder); !checked) return std::unexpected(checked.error());
  auto exists = detail::entry_exists(folder);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::vector<std::string>();
  auto entries = detail::list_entries(folder);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> threads;
  for (const fs::directory_entry& entry : *entries) {
    const std::string name = detail::lossy_utf8(entry.path().filename().native());
    // An interrupted atomic write can leave such a file. Any other name without the ending is an
    // error rather than skipped.
    if (is_leftover_temporary_name(name)) continue;
    if (!name.ends_with(".json")) return fail(kSessionFileNameMessage);
    // Cuts the five characters of ".json".
    std::string thread = name.substr(0, name.size() - 5);
    if (auto valid = validate_activity_id(thread); !valid) return std::unexpected(valid.error());
    threads.push_back(std::move(thread));
  }
  // Makes the result independent of the order in which the file system lists entries.
  std::sort(threads.begin(), threads.end());
  return threads;
}

// Compares parsed values, so spacing in the file does not matter. A missing, unreadable or
// malformed file gives false, the same answer as a different value.
bool active_state_matches(const fs::path& root, const nlohmann::json& value) {
  auto bytes = project_files::read_source_file(root, "state/active.json");
  if (!bytes) return false;
  auto stored = base::json::read<nlohmann::json>(*bytes);
  return stored && base::json::equal(*stored, value);
}

}  // namespace kestrova::core::project_session
