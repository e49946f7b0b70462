/*
 * Opens append-only log files that several processes can share, and deletes old ones from a
 * folder. Each log has two hidden files beside it: a registration, which marks the log as one this
 * code may trim or delete, and a lock file. An open log keeps a shared lock for as long as it is
 * in use; trimming and pruning need the exclusive lock, so neither touches a log that someone else
 * has open. The lock is taken before the registration or the size is looked at, and decisions in
 * open rest on what is read under it.
 */
#include "kestrova/runtime/profiles/log_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/platform/locks.hpp"

namespace kestrova::runtime::log_file {

// The content of a registration file. The name repeats the log's file name, so a registration
// copied or renamed to stand beside another log is refused by check_registration.
struct Registration {
  std::uint32_t schema = 1;
  std::string name;
};

}  // namespace kestrova::runtime::log_file

// A specialization must stand in a namespace that encloses its template and come before its first
// use, so log_file is closed above and opened again below.
template <>
struct kestrova::base::json::Describe<kestrova::runtime::log_file::Registration> {
  using T = kestrova::runtime::log_file::Registration;
  static constexpr std::string_view name = "Registration";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{field("schema", &T::schema), field("name", &T::name)};
};

namespace kestrova::runtime::log_file {

namespace fs = std::filesystem;
using core::describe_error;

namespace {

constexpr std::string_view kBadNameMessage = "日志名称无效";
constexpr std::string_view kRegistrationSuffix = ".owned.json";

template <class T>
TextResult<T> log_failure(const std::error_code& error) {
  return std::unexpected(describe_error(error));
}

// For "logs/app.log" this gives "logs/.app.log.owned.json" and "logs/.app.log.lock". prune turns
// the first name back into the log's name, so the two must change together.
SidePaths side_paths_of(const fs::path& log) {
  const std::string name = log.filename().string();
  return {log.parent_path() / ("." + name + std::string(kRegistrationSuffix)), log.parent_path() / ("." + name + ".lock")};
}

TextResult<platform::File> open_lock_file(const fs::path& lock) {
  if (auto checked = core::reject_reparse_points(lock); !checked) return std::unexpected(checked.error());
  auto file = platform::File::open_or_create(lock);
  if (!file) return log_failure<platform::File>(file.error());
  return std::move(*file);
}

TextResult<> check_registration(const fs::path& registration, std::string_view log_name) {
  if (auto checked = core::reject_reparse_points(registration); !checked) return checked;
  auto file = platform::File::open_read(registration);
  if (!file) return log_failure<void>(file.error());
  auto text = file->read_to_end();
  if (!text) return log_failure<void>(text.error());
  auto record = base::json::read<Registration>(*text);
  if (!record) return std::unexpected(std::string("日志登记损坏"));
  if (record->schema != 1 || record->name != log_name) return std::unexpected(std::string("日志登记身份不一致"));
  return {};
}

TextResult<> write_registration(const fs::path& registration, std::string_view log_name) {
  return core::write_text_atomically(registration, [&]() -> TextResult<std::string> {
    return base::json::to_string(Registration{1, std::string(log_name)});
  });
}

// What is there at `path`: nothing, or a file of some size.
TextResult<std::optional<std::uint64_t>> existing_size(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // A missing file can be reported as an error too; that one code is let through and becomes an
  // empty optional, while other errors are failures.
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(describe_error(error));
  if (!fs::exists(status)) return std::optional<std::uint64_t>();
  const auto size = fs::file_size(path, error);
  if (error) return std::unexpected(describe_error(error));
  return std::optional<std::uint64_t>(size);
}

// Replaces the log by the marker line and its last kTrimKeeps bytes. Runs
// only under the exclusive lock, so no opener appends meanwhile; the new
// content replaces the log by a rename, so a crash leaves one or the other.
TextResult<> trim(const fs::path& log, std::uint64_t size) {
  auto reader = platform::File::open_read(log);
  if (!reader) return log_failure<void>(reader.error());
  // The subtraction is unsigned, so size must be at least kTrimKeeps. If kTrimKeeps were 300, a
  // log of 1000 bytes would be read from offset 700. The cut goes by bytes and can fall in the
  // middle of a line.
  if (auto moved = reader->seek(size - kTrimKeeps); !moved) return log_failure<void>(moved.error());
  auto tail = reader->read_to_end();
  if (!tail) return log_failure<void>(tail.error());
  reader->close();
  return core::write_text_atomically(log, [&]() -> TextResult<std::string> {
    return std::string(kTrimMarker) + *tail;
  });
}

// Times before 1970 become 0. A failure returns 0 as well, so the caller has to look at error to
// tell the two apart.
std::int64_t modified_ms(const fs::path& path, std::error_code& error) {
  const auto written = fs::last_write_time(path, error);
  if (error) return 0;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::file_clock::to_sys(written).time_since_epoch());
  return std::max<std::int64_t>(0, since_epoch.count());
}

// Whether `path` still names the file open as `file`.
TextResult<bool> names_same_file(const platform::File& file, const fs::path& path) {
  // Device and inode together identify a file whatever its name. lstat does not follow a link, so
  // a link put at the path counts as another file, and a path that is gone gives false.
  struct stat open_file {};
  if (::fstat(file.descriptor(), &open_file) != 0) return log_failure<bool>(std::error_code(errno, std::system_category()));
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return log_failure<bool>(std::error_code(errno, std::system_category()));
  }
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

// Checks the path and its name without needing the log to exist, and returns the side paths, so
// open and prune accept the same names.
TextResult<SidePaths> validate_log_path(const fs::path& log) {
  if (auto checked = core::reject_reparse_points(log); !checked) return std::unexpected(checked.error());
  const std::string name = log.filename().string();
  if (name.empty() || !base::is_valid_utf8(name) || !core::project_files::is_safe_relative_path(name) || !name.ends_with(".log")) {
    return std::unexpected(std::string(kBadNameMessage));
  }
  return side_paths_of(log);
}

TextResult<> LogFile::write(std::string_view text) {
  if (auto written = log_.write_all(text); !written) return log_failure<void>(written.error());
  return {};
}

// Only the log's descriptor is copied. The lock stays with this LogFile, so the copy alone does
// not keep prune from deleting the log.
TextResult<platform::UniqueFd> LogFile::duplicate() const {
  auto copy = platform::duplicate_descriptor(log_.descriptor());
  if (!copy) return log_failure<platform::UniqueFd>(copy.error());
  return std::move(*copy);
}

TextResult<LogFile> open(const fs::path& log) {
  auto sides = validate_log_path(log);
  if (!sides) return std::unexpected(sides.error());
  const fs::path folder = log.parent_path();
  if (folder.empty()) return std::unexpected(std::string("日志位置无效"));
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return log_failure<LogFile>(error);

  // A prune deletes the lock file of a log it removes once it has let go of
  // it: a lock taken on that old file meanwhile guards nothing, as the next
  // opener creates a new one. Such a lock is given up and taken again.
  std::optional<platform::File> lock;
  bool alone = false;
  for (;;) {
    auto opened = open_lock_file(sides->lock);
    if (!opened) return std::unexpected(opened.error());
    // Getting the exclusive lock without waiting proves that nobody else has the log open, which
    // is what permits the trim below. Otherwise a shared lock is enough, and waiting for it lets a
    // running trim or prune finish first.
    alone = platform::lock_file(*opened, platform::LockKind::exclusive, platform::LockWait::fail_now).has_value();
    if (!alone) {
      if (auto shared = platform::lock_file(*opened, platform::LockKind::shared, platform::LockWait::block); !shared) {
        return log_failure<LogFile>(shared.error());
      }
    }
    auto current = names_same_file(*opened, sides->lock);
    if (!current) return std::unexpected(current.error());
    if (*current) {
      lock = std::move(*opened);
      break;
    }
  }

  const std::string name = log.filename().string();
  auto registration = existing_size(sides->registration);
  if (!registration) return std::unexpected(registration.error());
  auto size = existing_size(log);
  if (!size) return std::unexpected(size.error());
  // A log without a registration is refused and left as it is. With neither present, the
  // registration is written before the log is created, so a crash in between leaves a registration
  // alone, which the next open accepts.
  if (!*registration) {
    if (*size) return std::unexpected(std::string("日志位置存在未登记文件，已保留"));
    if (auto written = write_registration(sides->registration, name); !written) return std::unexpected(written.error());
  } else if (auto checked = check_registration(sides->registration, name); !checked) {
    return std::unexpected(checked.error());
  }

  // The trim puts a new file in the log's place. Another process with the log open would go on
  // appending to the replaced one, so only a sole holder trims.
  if (alone) {
    if (*size && **size > kTrimAbove) {
      if (auto trimmed = trim(log, **size); !trimmed) return std::unexpected(trimmed.error());
    }
    // Exclusive to shared in one step: no prune of another process can take
    // the lock in between and delete the log under us.
    if (auto shared = platform::lock_file(*lock, platform::LockKind::shared, platform::LockWait::block); !shared) {
      return log_failure<LogFile>(shared.error());
    }
  }

  // Opened after the trim, since a descriptor from before it would belong to the replaced file.
  auto appender = platform::File::open_append(log);
  if (!appender) return log_failure<LogFile>(appender.error());
  return LogFile(std::move(*appender), std::move(*lock));
}

// Goes through the whole of open for each call, so the lock is held just for this one write and an
// oversized log may be trimmed first.
TextResult<> append(const fs::path& log, std::string_view text) {
  auto opened = open(log);
  if (!opened) return std::unexpected(opened.error());
  return opened->write(text);
}

TextResult<> prune(const fs::path& folder, const std::set<fs::path>& protected_logs, std::int64_t now_ms) {
  std::error_code error;
  (void)fs::symlink_status(folder, error);
  // A folder that does not exist yet has nothing to prune.
  if (error) return {};
  if (auto checked = core::reject_reparse_points(folder); !checked) return checked;

  struct Noted {
    fs::path log;
    SidePaths sides;
    std::int64_t modified_ms;
    std::uint64_t size;
  };
  std::vector<Noted> logs;
  // A bad registration does not stop the others from being pruned; the first such failure is
  // returned at the end.
  std::optional<std::string> first_failure;
  fs::directory_iterator entries(folder, error);
  if (error) return log_failure<void>(error);
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string entry = entries->path().filename().string();
    // The length check keeps the count below from wrapping. ".app.log.owned.json" has 19
    // characters and the suffix 11, so 7 are taken from position 1: "app.log". Files without a
    // registration are never considered.
    if (entry.size() <= kRegistrationSuffix.size() || !entry.starts_with('.') || !entry.ends_with(kRegistrationSuffix)) {
      continue;
    }
    const fs::path log = folder / entry.substr(1, entry.size() - 1 - kRegistrationSuffix.size());
    auto sides = validate_log_path(log);
    TextResult<> checked = sides ? check_registration(sides->registration, log.filename().string())
                                 : TextResult<>(std::unexpected(sides.error()));
    if (!checked) {
      if (!first_failure) first_failure = checked.error();
      continue;
    }
    auto size = existing_size(log);
    if (!size) return std::unexpected(size.error());
    if (!*size) continue;
    std::error_code time_error;
    const std::int64_t modified = modified_ms(log, time_error);
    if (time_error) return log_failure<void>(time_error);
    logs.push_back({log, *sides, modified, **size});
  }
  // A failed increment also ends the loop, so its error is checked here.
  if (error) return log_failure<void>(error);

  std::sort(logs.begin(), logs.end(), [](const Noted& a, const Noted& b) { return a.modified_ms > b.modified_ms; });
  std::uint64_t total = 0;
  for (const Noted& noted : logs) total += noted.size;

  // Walks from the oldest log towards the newest and stops before the first kNewestKept. With 5
  // logs and 2 to keep, indices 4, 3 and 2 are looked at.
  for (std::size_t i = logs.size(); i > kNewestKept; --i) {
    const Noted& noted = logs[i - 1];
    // Paths are compared as spelled, so protected logs must be given as this same folder joined
    // with the file name.
    if (protected_logs.contains(noted.log)) continue;
    const std::int64_t age = std::max<std::int64_t>(0, now_ms - noted.modified_ms);
    // A log goes when it is too old or while the folder is too large. With a limit of 100 and a
    // total of 120, removing an oldest log of 30 leaves 90, and younger logs then stay.
    if (age < kMaxAgeMs && total <= kMaxFolderBytes) continue;

    auto lock = open_lock_file(noted.sides.lock);
    if (!lock) return std::unexpected(lock.error());
    if (!platform::lock_file(*lock, platform::LockKind::exclusive, platform::LockWait::fail_now)) continue;  // in use
    // The log goes before its registration. A crash in between leaves a registration alone, which
    // open accepts; the other order would leave an unregistered log that open refuses and prune no
    // longer finds.
    if (auto removed = platform::remove_entry(noted.log); !removed) return log_failure<void>(removed.error());
    if (auto removed = platform::remove_entry(noted.sides.registration); !removed) {
      return log_failure<void>(removed.error());
    }
    total = total > noted.size ? total - noted.size : 0;
    lock->close();
    (void)platform::remove_entry(noted.sides.lock);
  }
  if (first_failure) return std::unexpected(*first_failure);
  return {};
}

}  // namespace kestrova::runtime::log_file
