#pragma once

// The one-time backup of an engine state directory before the required
// engine version first works on it: whatever `codex-home` and `sqlite` hold
// is copied (copy_backup_tree, which refuses links) into "before-codex-0.164.0-<uuid>" beside them (finished by the
// file `complete`), then the marker `.engine-0.164.0` records that the step
// is done. With the marker present the step does nothing. A failed step
// leaves no marker, so the next launch tries again in a new folder.

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/codex/protocol.hpp"

namespace kestrova::codex::upgrade {

inline constexpr std::string_view kEngineMarkerName = ".engine-0.164.0";
inline constexpr std::string_view kBackupFolderPrefix = "before-codex-0.164.0-";
inline constexpr std::string_view kBackupCompleteName = "complete";
inline constexpr std::string_view kBackupCompleteContent = "offline state backup\n";

// The step for `launch.state_root`, its file work on `workers`. Transport
// with the file system's error, or InvalidResponse "engine backup
// interrupted" when the work did not end normally.
boost::asio::awaitable<EngineResult<void>> backup_engine_home(base::WorkerPool& workers, const EngineLaunch& launch);

// The step itself, blocking, for callers already on a worker thread.
EngineResult<void> backup_engine_state(const std::filesystem::path& state_root);

}  // namespace kestrova::codex::upgrade
