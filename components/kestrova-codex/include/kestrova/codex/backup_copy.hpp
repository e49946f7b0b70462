#pragma once

// The copy of an engine state tree into a backup before a new engine version
// changes it. It never follows or copies a symbolic link, so a backup neither
// leaves the state directory nor silently misses what lies behind a link,
// and every copied file is flushed to stable storage.

#include <expected>
#include <filesystem>
#include <string_view>

#include "kestrova/agent/agent_error.hpp"

namespace kestrova::codex::upgrade {

inline constexpr std::string_view kLinkInBackup = "引擎备份目录包含重解析点，请先检查";

// Copies the file or directory tree `source` to `destination`, which must not
// exist yet (its parent must). Blocking: call it from a worker thread.
//
// A source that does not exist (or a link to nothing) is copied as nothing.
// A link anywhere fails the copy with kLinkInBackup when it is reached; any
// other entry that cannot be examined, created, listed or copied fails it
// with the system's error. What was copied before a failure stays.
std::expected<void, agent::IoError> copy_backup_tree(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination);

}  // namespace kestrova::codex::upgrade
