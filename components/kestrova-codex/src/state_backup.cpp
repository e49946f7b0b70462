/*
 * Copies the engine's two state folders into a fresh backup folder and then leaves a marker in the
 * state root, so later calls skip the work. backup_engine_home is the coroutine entry: it looks
 * for the marker and hands backup_engine_state to a worker pool, and that function looks again
 * before copying. The marker is written last, so a backup that fails midway is attempted again on
 * the next call.
 */
#include "kestrova/codex/state_backup.hpp"

#include <array>

#include "kestrova/base/ids.hpp"
#include "kestrova/codex/backup_copy.hpp"
#include "kestrova/codex/engine_version.hpp"
#include "kestrova/codex/state_dir.hpp"

namespace kestrova::codex::upgrade {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kStateFolders{"codex-home", "sqlite"};

// Whether either state folder has an entry; folders that cannot be listed
// count as empty.
bool state_needs_backup(const fs::path& state_root) {
  for (std::string_view name : kStateFolders) {
    std::error_code error;
    fs::directory_iterator entries(state_root / name, error);
    if (!error && entries != fs::directory_iterator()) return true;
  }
  return false;
}

}  // namespace

EngineResult<void> backup_engine_state(const fs::path& state_root) {
  const fs::path marker = state_root / kEngineMarkerName;
  std::error_code ignored;
  // The marker's presence alone decides; its text is not compared with the required version.
  if (fs::exists(fs::status(marker, ignored))) return {};

  if (state_needs_backup(state_root)) {
    // A new UUID per attempt keeps a retry from mixing its copy with the remains of a failed one.
    const fs::path folder = state_root / (std::string(kBackupFolderPrefix) + base::new_uuid_v4());
    std::error_code error;
    fs::create_directory(folder, error);
    if (error) return std::unexpected(AgentError::transport(agent::IoError::os(error)));
    for (std::string_view name : kStateFolders) {
      if (auto copied = copy_backup_tree(state_root / name, folder / name); !copied) {
        return std::unexpected(AgentError::transport(std::move(copied.error())));
      }
    }
    // Written after both copies succeeded, so a backup folder without this file holds an
    // unfinished copy.
    if (auto written = write_state_file(folder / kBackupCompleteName, kBackupCompleteContent); !written) {
      return written;
    }
  }
  return write_state_file(marker, kRequiredEngineVersion);
}

boost::asio::awaitable<EngineResult<void>> backup_engine_home(base::WorkerPool& workers, const EngineLaunch& launch) {
  const fs::path marker = launch.state_root / kEngineMarkerName;
  std::error_code ignored;
  if (fs::exists(fs::status(marker, ignored))) co_return EngineResult<void>();
  try {
    // The path is captured by value, so the job on the worker does not reach back into `launch`.
    auto backup = [state_root = launch.state_root] { return backup_engine_state(state_root); };
    co_return co_await workers.run_blocking(std::move(backup));
  } catch (const std::exception&) {
    co_return std::unexpected(AgentError::invalid_response("engine backup interrupted"));
  }
}

}  // namespace kestrova::codex::upgrade
