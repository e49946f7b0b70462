/*
 * Keeps the execution environment's state in a record that is mirrored to a JSON file, and decides
 * when a probe runs. Loading turns the stored state into a starting state; check marks the record
 * as checking, saves it and starts the probe; record_probe_outcome later saves ready or failed.
 * status, check and record_probe_outcome reach the record under environment_mutex, while
 * save_environment_state takes no lock and relies on its caller for that.
 */
#include "kestrova/runtime/profiles/environment.hpp"

#include <system_error>

#include "kestrova/base/json.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnvironmentRedactionMissing = "执行环境检查失败（密钥清除服务尚未就绪，详情未显示）";

// The whole file, or whether it is missing; nullopt with `unreadable` set on
// any other failure.
std::optional<std::string> environment_read_file(const fs::path& path, bool& missing) {
  missing = false;
  std::error_code error;
  // Looks at the path itself, so a dangling symlink counts as present but unreadable, not as
  // missing. Missing is tested before error, which may be set for it as well.
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) {
    missing = true;
    return std::nullopt;
  }
  if (error) return std::nullopt;
  auto opened = platform::File::open_read(path);
  if (!opened) return std::nullopt;
  auto text = opened->read_to_end();
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

ExecutionEnvironmentRecord terminal_activity::load_environment_state(const fs::path& directory, bool enabled) {
  // Revisions start at 1 again on each load, whatever the file holds.
  ExecutionEnvironmentRecord record{.path = directory / kEnvironmentFile, .message = std::nullopt, .revision = 1,
                                    .status = ExecutionEnvironmentState::disabled};
  if (!enabled) return record;
  bool missing = false;
  auto text = environment_read_file(record.path, missing);
  if (missing) {
    record.status = ExecutionEnvironmentState::checking;
    return record;
  }
  record.status = ExecutionEnvironmentState::failed;
  if (!text) {
    record.message = std::string(kEnvironmentUnreadable);
    return record;
  }
  auto stored = base::json::read<ExecutionEnvironmentStatus>(*text);
  if (!stored) {
    record.message = std::string(kEnvironmentCorrupt);
    return record;
  }
  // A stored checking means that no outcome was saved after it, so it becomes failed with the
  // interrupted message. A stored ready goes back to checking, so the next check probes again even
  // without force.
  switch (stored->status) {
    case ExecutionEnvironmentState::checking:
      record.message = std::string(kEnvironmentInterrupted);
      break;
    case ExecutionEnvironmentState::failed:
      record.message = stored->message;
      break;
    case ExecutionEnvironmentState::ready:
    case ExecutionEnvironmentState::disabled:
      record.status = ExecutionEnvironmentState::checking;
      break;
  }
  return record;
}

TextResult<> terminal_activity::save_environment_state(ExecutionEnvironmentRecord& record,
                                                       ExecutionEnvironmentState status,
                                                       std::optional<std::string> message) {
  record.message = std::move(message);
  record.revision += 1;
  record.status = status;
  const std::string text = base::json::to_string(
      ExecutionEnvironmentStatus{.status = record.status, .revision = record.revision, .message = record.message});
  // Writes a sibling file, syncs and closes it, then renames it over the old one, so a reader
  // finds the old state or the new one, not a half-written mix.
  fs::path next = record.path;
  next.replace_extension("next");
  bool saved = false;
  if (auto file = platform::File::create_or_truncate(next)) {
    saved = file->write_all(text) && file->sync();
    file->close();
    saved = saved && platform::rename_replacing(next, record.path).has_value();
    // Meant to make the rename itself durable; a failure here does not undo the save.
    if (saved) (void)platform::sync_directory(record.path.parent_path());
  }
  if (saved) return {};
  // The revision was already raised, so a failed save at revision 4 leaves revision 5 with status
  // failed, whatever status was asked for.
  record.status = ExecutionEnvironmentState::failed;
  record.message = std::string(kEnvironmentSaveFailedMessage);
  return std::unexpected(std::string(kEnvironmentSaveFailed));
}

ExecutionEnvironmentStatus environment::status(ProfileRuntime& runtime) {
  std::lock_guard lock(runtime.environment_mutex());
  const ExecutionEnvironmentRecord& record = runtime.environment_record();
  return {.status = record.status, .revision = record.revision, .message = record.message};
}

TextResult<> environment::check(ProfileRuntime& runtime, bool force) {
  // The gate stays locked from the tests to gate.add, so no other holder of it can add a task in
  // between.
  ExecutionGate::Lock gate = runtime.execution_gate().lock();
  const RuntimeFunctions& functions = runtime.functions();
  if (!functions.busy_reason) return std::unexpected(std::string(kBusyReasonMissing));
  if (auto busy = functions.busy_reason(runtime)) return std::unexpected(std::move(*busy));
  if (runtime.closing()) return std::unexpected(std::string(kEnvironmentClosing));
  if (gate.any_running()) return std::unexpected(std::string(kEnvironmentTaskRunning));
  {
    std::lock_guard lock(runtime.environment_mutex());
    ExecutionEnvironmentRecord& record = runtime.environment_record();
    // Without force only checking is due; with force ready and failed are as well. Disabled
    // returns success without a probe in both cases.
    const bool due = record.status != ExecutionEnvironmentState::disabled &&
                     (force || record.status == ExecutionEnvironmentState::checking);
    if (!due) return {};
    if (!functions.environment_probe) return std::unexpected(std::string(kProbeMissing));
    if (auto saved = terminal_activity::save_environment_state(record, ExecutionEnvironmentState::checking,
                                                               std::nullopt);
        !saved) {
      return saved;
    }
  }
  // The environment mutex is released by now: a probe that fails at once, as start_probe can,
  // records its outcome inside the call below and takes that mutex itself.
  runtime.publish_revision();
  gate.add(functions.environment_probe(runtime.shared_from_this()));
  return {};
}

void environment::record_probe_outcome(ProfileRuntime& runtime, const TextResult<>& outcome) {
  ExecutionEnvironmentState status = ExecutionEnvironmentState::ready;
  std::optional<std::string> message;
  if (!outcome) {
    status = ExecutionEnvironmentState::failed;
    const RuntimeFunctions& functions = runtime.functions();
    // Without a redaction service the raw error is withheld and a fixed text takes its place.
    message = functions.redact_secrets ? functions.redact_secrets(runtime, outcome.error())
                                       : std::string(kEnvironmentRedactionMissing);
  }
  {
    std::lock_guard lock(runtime.environment_mutex());
    (void)terminal_activity::save_environment_state(runtime.environment_record(), status, std::move(message));
  }
  runtime.publish_revision();
}

std::optional<ExecutionTools> environment::execution_tools(ProfileRuntime& runtime) {
  const ProfileConfig& config = runtime.config();
  if (!config.managed_tool_path) return std::nullopt;
  // A configured tool path without a lease breaks a precondition, so it throws instead of
  // returning nullopt, which stands for no managed tool.
  if (!runtime.managed_tools()) throw std::logic_error("managed tools lease");
  return ExecutionTools{.managed_tool_path = *config.managed_tool_path,
                        .managed_tools_dir = runtime.managed_tools()->path(),
                        .companion_path = config.managed_tool_companion_path};
}

}  // namespace kestrova::runtime
