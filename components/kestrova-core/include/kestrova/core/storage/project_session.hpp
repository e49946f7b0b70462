#pragma once

// Project sessions: one record per conversation thread that works in the account's research
// project, state/sessions/<thread>.json under the project root, listing the thread's runs, the
// run in progress and the time of the last start or end of a run. A cleanup job of the thread
// (state/cleanup/<thread>.json, any kind of entry) blocks new runs until the cleanup finishes.
// Damaged or inconsistent records are never repaired or deleted here: every later load fails the
// same way. No lock of its own; writes replace the file whole, so readers see old or new.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core::project_session {

inline constexpr std::string_view kInvalidActivityIdMessage = "工程活动身份无效";
inline constexpr std::string_view kDamagedRecordPrefix = "工程活动记录损坏，材料已保留：";
inline constexpr std::string_view kSessionIdentityMessage = "工程活动记录身份不一致";
inline constexpr std::string_view kSessionRunMessage = "工程活动记录的执行身份不一致";
inline constexpr std::string_view kSessionFileNameMessage = "工程活动记录文件名无效";
inline constexpr std::string_view kCleanupPendingMessage = "工程临时目录尚未完成回收，请重试";

// Thread, run and review ids that name work trees, sessions, jobs and pending reviews must be
// canonical UUIDs: exactly 36 characters, lower-case hexadecimal digits in groups 8-4-4-4-12.
TextResult<> validate_activity_id(std::string_view id);

// The notice of a research project session record that could not be read and was set aside:
// "工程活动记录损坏，材料已保留：" followed by the reader's message with its line and column.
std::string damaged_record_error(base::json::Error cause);

// root/state/sessions/<thread>.json, after the identity check.
TextResult<std::filesystem::path> session_path(const std::filesystem::path& root, std::string_view thread);

// root/state/cleanup/<thread>.json, after the identity check.
TextResult<std::filesystem::path> cleanup_job_path(const std::filesystem::path& root, std::string_view thread);

// The thread's validated session, or none when it has no file.
TextResult<std::optional<Session>> load_session(const std::filesystem::path& root, std::string_view thread);

// Replaces the session file of `session.thread` (creating state/sessions when missing).
TextResult<> write_session(const Session& session, const std::filesystem::path& root);

// Records `run` as the thread's active run (a new session when there is none), moving the last
// activity to `now_ms` unless it is later already. Refused while a cleanup job of the thread
// exists; a job that appears while the session is written is seen by a second look, which puts
// the session back as it was found and refuses, so a cleanup that wrote its job before that look
// finds the session it compared against.
TextResult<> begin_run(const std::filesystem::path& root, std::string_view thread, std::string_view run,
                       std::uint64_t now_ms);

// Clears the active run when it is `run`, moving the last activity forward; anything else writes
// nothing.
TextResult<> finish_run(const std::filesystem::path& root, std::string_view thread, std::string_view run,
                        std::uint64_t now_ms);

// The threads with a session file, in ascending byte order. Leftover temporary files of an
// interrupted write are passed over; any other name that is not "<id>.json" fails the listing.
TextResult<std::vector<std::string>> list_sessions(const std::filesystem::path& root);

// Whether state/active.json holds a JSON value equal (kind-aware: 1 and 1.0 differ; key order
// does not matter) to `value`. Missing or unreadable counts as false.
bool active_state_matches(const std::filesystem::path& root, const nlohmann::json& value);

}  // namespace kestrova::core::project_session
