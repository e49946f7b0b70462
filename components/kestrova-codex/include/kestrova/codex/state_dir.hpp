#pragma once

// The engine state directory of a launch: the engine's home, its database
// folder and a workspace, kept apart from the engine data the user keeps for
// their own everyday use of the same engine, marked as this program's own,
// and locked for as long as an engine runs on it.
//
// A lock on `.kestrova-lock` is held through the open lock file: exclusive
// (one engine, configured through config.toml) or shared (concurrent mode:
// any number of engines, configured on their command lines; config.toml then
// holds only the saved skill states). Locks are taken without waiting and go
// when the file is closed.

#include <filesystem>
#include <functional>
#include <string_view>

#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/codex/engine_result.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::codex {

inline constexpr std::string_view kOwnedMarkerName = ".kestrova-owned";
inline constexpr std::string_view kOwnedMarkerContent = "kestrova-spike-v1\n";
inline constexpr std::string_view kStateLockName = ".kestrova-lock";
inline constexpr std::string_view kConcurrentMarkerName = ".concurrent-config-0.164.0";
inline constexpr std::string_view kConcurrentMarkerContent = "process configuration is passed as CLI overrides\n";
// Each engine's own configuration folder in the state directory: this prefix and six letters and digits.
inline constexpr std::string_view kProcessConfigPrefix = "process-config-";

// Config "状态目录正在执行独占维护，请稍后重试".
AgentError state_directory_busy();

// Prepares `launch.state_root` (blocking; the launch runs it on a worker
// thread under its launch mutex): creates it and makes it canonical, refuses
// a root that is or holds or lies inside everyday engine data (CODEX_HOME,
// CODEX_SQLITE_HOME, ~/.codex of `desktop`) and, for a launch with a model, a
// non-empty root that is not marked as ours; takes the lock (in concurrent
// mode preparing the shared configuration first when nobody has); marks the
// root and creates codex-home, sqlite and workspace. Answers the open lock
// file, which holds the lock until it is closed.
EngineResult<platform::File> prepare_state_directory(EngineLaunch& launch, const platform::Environment& desktop);

// Removes what engines killed with their program left in the state directory `state_root`: the
// configuration folders nobody holds ("process-config-XXXXXX") and, only while no engine holds the
// directory (its exclusive lock taken at once and given back), the engine's own temporary folder
// "tmp" in codex-home and the temporary object files of its memories' git store; `also` runs under
// that same lock (what else a killed engine left that only a stopped one may change). Failures are
// ignored.
void remove_abandoned_engine_files(const std::filesystem::path& state_root,
                                   const std::function<void()>& also = {});

// Writes `text` to `target` atomically; a failure is a Transport error.
EngineResult<void> write_state_file(const std::filesystem::path& target, std::string_view text);

}  // namespace kestrova::codex
