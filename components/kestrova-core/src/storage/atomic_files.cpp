/*
 * Replaces text files atomically, moves unreadable ones aside and hands out folders that are
 * deleted with their holder. Ownership rests on locks: a temporary file or folder belongs to
 * whoever holds its exclusive lock, and a lock counts only once names_file confirms that the path
 * still leads to the locked file. write_text_atomically fills a locked temporary file beside the
 * target, syncs it, renames it over the target and then clears leftovers. HeldFolder applies the
 * same rule to a directory through a lock file inside it.
 */
#include "kestrova/core/storage/atomic_files.hpp"

#include <chrono>
#include <ctime>
#include <iostream>
#include <utility>

#include "kestrova/platform/error_text.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/locks.hpp"
#include "kestrova/platform/paths.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core {

namespace fs = std::filesystem;

namespace {

// Bounds the search for a free name, for files and folders alike, so that a folder where no
// attempt succeeds ends in an error instead of an endless loop.
constexpr int kTemporaryNameAttempts = 65536;

std::string at_path(const fs::path& path) { return " at path \"" + path.string() + "\""; }

}  // namespace

// Returns the file open and locked; the caller must keep it open until its rename, since closing
// it gives up the claim on the name.
TextResult<TemporaryFile> create_temporary_file(const fs::path& folder) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    fs::path path = folder / detail::random_temporary_name();
    auto file = platform::File::create_new(path);
    if (!file) {
      // Only a name collision is worth another attempt; a missing folder or a denied permission
      // would fail the same way each time.
      if (file.error() != std::errc::file_exists) return std::unexpected(describe_error(file.error()) + at_path(path));
      continue;
    }
    // The writer holds its file locked for as long as it is open, so that a file of this name
    // that nobody holds is known to be the leftover of a writer that died. A clean-up that came
    // between the creation and the lock has taken the name (and removes the file): another one.
    if (auto locked = platform::lock_file(*file, platform::LockKind::exclusive, platform::LockWait::fail_now);
        !locked) {
      if (platform::is_lock_busy(locked.error())) continue;
      file->close();
      (void)platform::remove_entry(path);
      return std::unexpected(describe_error(locked.error()) + at_path(path));
    }
    // The lock is on the open file, not on its name, so the name is compared after locking: a
    // clean-up may have removed the entry just before.
    auto ours = platform::names_file(path, *file);
    if (!ours) return std::unexpected(describe_error(ours.error()) + at_path(path));
    if (*ours) return TemporaryFile{std::move(path), std::move(*file)};
  }
  return std::unexpected("too many temporary files exist" + at_path(folder));
}

// Best effort: an entry that cannot be examined, opened or locked is skipped, and a listing error
// ends the loop without a report.
void remove_leftover_temporary_files(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (!is_leftover_temporary_name(path.filename().native())) continue;
    std::error_code status_error;
    // is_regular_file follows links, so a link to a regular file would pass it; the second test
    // keeps links out.
    if (!it->is_regular_file(status_error) || it->is_symlink(status_error)) continue;
    auto file = platform::File::open_existing(path);
    if (!file) continue;
    // Held: a writer is still at work on it.
    if (!platform::lock_file(*file, platform::LockKind::exclusive, platform::LockWait::fail_now)) continue;
    // Renamed over its target since the listing: that name is gone, or another file's now.
    auto same = platform::names_file(path, *file);
    // The name is compared and removed while the lock is still held, so a writer that follows the
    // locking rule cannot be using this file.
    if (same && *same) (void)platform::remove_entry(path);
  }
}

namespace {

bool random_part(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Drops the first four characters of the temporary name, the length of ".tmp", and puts the prefix
// in their place; random_part recognises the rest.
fs::path held_folder_name(const fs::path& parent, std::string_view prefix) {
  return parent / (std::string(prefix) + detail::random_temporary_name().substr(4));
}

}  // namespace

// Gives no value for every kind of failure, so callers cannot tell a busy lock from an I/O error.
// With `create` false, a folder without a lock file gives no value either.
std::optional<platform::File> take_folder_lock(const fs::path& folder, bool create) {
  const fs::path path = folder / kHeldFolderLock;
  auto file = create ? platform::File::open_or_create(path) : platform::File::open_existing(path);
  if (!file) return std::nullopt;
  if (!platform::lock_file(*file, platform::LockKind::exclusive, platform::LockWait::fail_now)) return std::nullopt;
  auto ours = platform::names_file(path, *file);
  if (!ours || !*ours) return std::nullopt;
  return std::move(*file);
}

TextResult<HeldFolder> HeldFolder::create(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    fs::path path = held_folder_name(parent, prefix);
    std::error_code error;
    if (!fs::create_directory(path, error)) {
      if (error) return std::unexpected(describe_error(error) + at_path(path));
      continue;  // an existing entry gives false without an error
    }
    // A clean-up that came between the creation and the lock has taken the folder: another one.
    auto lock = take_folder_lock(path, true);
    if (!lock) continue;
    return HeldFolder(std::move(path), std::string(prefix), std::move(*lock));
  }
  return std::unexpected("too many temporary files exist" + at_path(parent));
}

// The path is exchanged, not just moved, because an empty path is what tells remove() that there
// is nothing to delete; a moved-from path has no guaranteed value.
HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), prefix_(std::move(other.prefix_)), lock_(std::move(other.lock_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    // The folder held so far is deleted before its path and lock are overwritten.
    remove();
    path_ = std::exchange(other.path_, fs::path());
    prefix_ = std::move(other.prefix_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

HeldFolder::~HeldFolder() { remove(); }

void HeldFolder::remove() {
  if (path_.empty()) return;
  fs::path removed = path_;
  // After rename_to the name may lack the prefix, and remove_abandoned_folders could not find it
  // if the deletion were cut short. Renaming it back first keeps the remains recognisable; if no
  // attempt succeeds, it is deleted where it is.
  if (!path_.filename().string().starts_with(prefix_)) {
    for (int attempt = 0; attempt < 64; ++attempt) {
      const fs::path back = held_folder_name(path_.parent_path(), prefix_);
      if (platform::rename_no_replace(path_, back)) {
        removed = back;
        break;
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(removed, ignored);
  // Released after the deletion, so that the folder is not given up while its contents are still
  // being removed.
  lock_.close();
  path_.clear();
}

// Never replaces an existing target. The lock stays with the open file across the rename, and the
// object still owns the folder: its destructor deletes it at the new path.
platform::SysResult<void> HeldFolder::rename_to(const fs::path& target) {
  if (auto renamed = platform::rename_no_replace(path_, target); !renamed) {
    // Onto an empty folder renameat2 answers that it exists; onto a full one, that it is not empty.
    if (renamed.error() == std::errc::directory_not_empty) return std::unexpected(std::make_error_code(std::errc::file_exists));
    return renamed;
  }
  path_ = target;
  return {};
}

void remove_abandoned_folders(const fs::path& parent, std::string_view prefix) {
  detail::remove_unheld_folders(
      parent,
      [prefix](const fs::path& entry) {
        const std::string name = entry.string();
        // The whole remainder must be six letters or digits: with prefix "p-", "p-a1B2c3" matches
        // and "p-backup1" does not, having seven.
        return name.starts_with(prefix) && random_part(std::string_view(name).substr(prefix.size()));
      },
      true);
}

std::string describe_error(const std::error_code& error) { return platform::error_text(error); }

TextResult<> reject_reparse_points(const fs::path& path) {
  auto linked = platform::has_link_on_path(path);
  if (!linked) return std::unexpected(describe_error(linked.error()));
  if (*linked) return std::unexpected(std::string(kLinkRefusedMessage));
  return {};
}

TextResult<> write_text_atomically(const fs::path& target, const std::function<TextResult<std::string>()>& produce) {
  if (auto checked = reject_reparse_points(target); !checked) return checked;
  auto parent = detail::parent_folder(target);
  if (!parent) return std::unexpected(std::string("状态目录无效"));
  auto folder = platform::canonical_path(*parent);
  if (!folder) return std::unexpected(describe_error(folder.error()));
  auto name = detail::final_name(target);
  if (!name) return std::unexpected(std::string("状态文件名无效"));
  // Built from the resolved parent, the same folder that gets the temporary file, so the rename
  // stays within one directory.
  fs::path final_target = *folder / *name;

  // Runs before the temporary file exists, so a failing producer leaves nothing to clean up and
  // the target untouched.
  auto text = produce();
  if (!text) return std::unexpected(text.error());

  auto temporary = create_temporary_file(*folder);
  if (!temporary) return std::unexpected(temporary.error());
  auto fail = [&](std::string message) -> TextResult<> {
    temporary->file.close();
    (void)platform::remove_entry(temporary->path);
    return std::unexpected(std::move(message));
  };
  if (auto written = temporary->file.write_all(*text); !written) {
    return fail(describe_error(written.error()) + at_path(temporary->path));
  }
  // Synced before the rename; otherwise a crash could leave the target's name on content that
  // never reached the disk.
  if (auto synced = temporary->file.sync(); !synced) return fail(describe_error(synced.error()));
  if (auto renamed = platform::rename_replacing(temporary->path, final_target); !renamed) {
    return fail("failed to persist temporary file: " + describe_error(renamed.error()));
  }
  temporary->file.close();
  // The new content is in place; flushing the folder makes the rename itself durable. A failure
  // here cannot undo the replacement, so it does not turn the write into a failure.
  (void)platform::sync_directory(*folder);
  // What an earlier writer killed before its rename left beside it goes with the next write.
  remove_leftover_temporary_files(*folder);
  return {};
}

TextResult<> set_aside_unreadable(const fs::path& file) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  char stamp[32] = {};
  // strftime leaves the buffer unspecified when it returns 0, so the stamp is then set to a plain
  // "0".
  if (::gmtime_r(&now, &utc) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) == 0) {
    stamp[0] = '0';
    stamp[1] = '\0';
  }
  const std::string base = file.filename().string() + ".invalid-" + stamp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // With stamp "0", state.json is tried as state.json.invalid-0, then state.json.invalid-0-1, up
    // to -99.
    const fs::path target = file.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
    auto renamed = platform::rename_no_replace(file, target);
    if (renamed) {
      (void)platform::sync_directory(file.parent_path());
      std::cerr << "kestrova: 无法读取的 " << file.string() << " 已移到 " << target.string() << "，按无此文件继续\n";
      return {};
    }
    // A file that is already gone needs no setting aside, so this counts as success.
    if (renamed.error() == std::errc::no_such_file_or_directory) return {};
    if (renamed.error() != std::errc::file_exists) return std::unexpected(describe_error(renamed.error()));
  }
  return std::unexpected(std::string("无法移开损坏的状态文件"));
}

// Judges the name alone: ".tmpAb3xY9" passes, ".tmpfile" is too short. Whether the file is
// abandoned is for the lock to tell.
bool is_leftover_temporary_name(std::string_view name) {
  constexpr std::string_view prefix = ".tmp";
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace kestrova::core
