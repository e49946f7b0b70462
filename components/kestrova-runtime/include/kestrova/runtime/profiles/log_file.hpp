#pragma once

// Diagnostic logs of child processes (the research service, its checks,
// project builds). Each log "name.log" has two hidden side files in its
// folder: the registration ".name.log.owned.json", which marks the log as one
// we created, and the lock file ".name.log.lock", whose whole-file lock
// coordinates the openers of this and other processes. A file at a log's
// place without a registration is never written, trimmed or deleted.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::runtime::log_file {

using core::TextResult;

inline constexpr std::uint64_t kTrimAbove = 8'388'608;      // a larger log is trimmed by a lone opener
inline constexpr std::uint64_t kTrimKeeps = 1'048'576;      // the tail a trim keeps
inline constexpr std::int64_t kMaxAgeMs = 1'209'600'000;    // 14 days: older logs are pruned
inline constexpr std::uint64_t kMaxFolderBytes = 67'108'864;  // the logs of one folder together
inline constexpr std::size_t kNewestKept = 3;
inline constexpr std::string_view kTrimMarker = "[Earlier diagnostic output was reclaimed]\n";

struct SidePaths {
  std::filesystem::path registration;
  std::filesystem::path lock;
};

// The side files of `log`, after the link check of the path and the check of
// its name: valid UTF-8, a safe relative name, ending in ".log".
TextResult<SidePaths> validate_log_path(const std::filesystem::path& log);

// An open log: appends go to its end. Holds a shared lock on the lock file for
// as long as it lives, so a prune never removes it meanwhile.
class LogFile {
 public:
  LogFile(platform::File log, platform::File lock) : log_(std::move(log)), lock_(std::move(lock)) {}
  TextResult<> write(std::string_view text);
  // A descriptor of the same open log for a child's output: every write
  // through it goes to the log's end too. The system's text on failure.
  TextResult<platform::UniqueFd> duplicate() const;

 private:
  platform::File log_;
  platform::File lock_;
};

// Opens `log` for appending, creating it with its registration when neither
// exists. An opener that finds nobody else holding the lock trims a log
// larger than kTrimAbove to the marker line and its last kTrimKeeps bytes.
TextResult<LogFile> open(const std::filesystem::path& log);

// Opens `log`, appends all of `text` and closes it again.
TextResult<> append(const std::filesystem::path& log, std::string_view text);

// Removes old logs of `folder`: never the kNewestKept most recently written,
// a protected one or one that is open; otherwise every log at least 14 days
// old at `now_ms`, and, oldest first, logs while the folder's logs together
// exceed kMaxFolderBytes. A registration that fails its check is skipped (its
// log is kept) and its failure returned once the rest is done.
TextResult<> prune(const std::filesystem::path& folder, const std::set<std::filesystem::path>& protected_logs,
                   std::int64_t now_ms);

}  // namespace kestrova::runtime::log_file
