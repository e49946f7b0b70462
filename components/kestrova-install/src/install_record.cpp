/*
 * Reads, checks and writes the record that an installation keeps in its program folder, and hands
 * out the runtime lock that keeps setup and the running program apart. read_install_record ties a
 * record to its folder, its instance and its application folder; open_installation builds on it
 * and also hashes the main program. The lock is independent of the record and lies in the
 * application folder's config folder.
 */
#include "kestrova/install/install_record.hpp"

#include <system_error>

#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/data_directories.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/files.hpp"
#include "kestrova/install/io_error.hpp"
#include "kestrova/platform/locks.hpp"

namespace kestrova::install::install_record {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> record_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Does not follow links, so a link whose target is gone still counts as an entry.
bool record_entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

TextResult<installation::Record> read_install_record(const fs::path& program, std::string_view instance) {
  auto bytes = read_setup_file(program, kInstallRecordFile);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = parse_install_record(*bytes);
  if (!record) return record_fail(kInstallRecordDamaged);
  if (auto valid = validate_package(record->package); !valid) return std::unexpected(std::move(valid.error()));
  // A record that parses but carries another schema, instance or a malformed install id is
  // reported as a mismatch, not as damaged.
  if (record->schema != 1 || record->package.instance != instance || !base::parse_uuid(record->install_id)) {
    return record_fail(kInstallIdentityMismatch);
  }
  // The record names its own folder, so a program folder copied elsewhere does not pass as an
  // installation.
  auto same = core::storage_paths::same_data_directory(fs::path(record->program), program);
  if (!same) return std::unexpected(std::move(same.error()));
  if (!*same) return record_fail(kInstallIdentityMismatch);
  auto identity = core::storage_paths::check_directory_identity(
      fs::path(record->application), core::storage_paths::kApplicationIdentityFile,
      core::storage_paths::kApplicationKind, instance);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Kind and instance alone do not single out a folder; the storage id ties the record to this
  // very one.
  if (identity->storage_id != record->application_id) return record_fail(kApplicationIdentityMismatch);
  return std::move(*record);
}

// Hashes the main program only. The other files are compared when backup_previous_files needs
// them.
TextResult<installation::Record> open_installation(const fs::path& program, std::string_view instance) {
  auto record = read_install_record(program, instance);
  if (!record) return record;
  auto executable = files::checked_install_path(program, record->package.executable);
  if (!executable) return std::unexpected(std::move(executable.error()));
  auto digest = files::sha256_file(*executable);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // read_install_record's package check guarantees the entry.
  const Entry& entry = record->package.files.at(record->package.executable);
  if (digest->size_bytes != entry.size_bytes || digest->sha256 != entry.sha256) {
    return record_fail(kMainProgramMismatch);
  }
  return record;
}

TextResult<> write_install_record(const fs::path& target, const installation::Record& record) {
  return core::write_json_atomically(target, record);
}

// Returns at once in each case: an empty optional when there is no config folder, kRuntimeInUse
// when another holder is in the way, else the open locked file. The caller has to keep that handle
// for as long as it needs the lock.
TextResult<std::optional<RuntimeLock>> acquire_runtime_lock(const fs::path& application, LockMode mode) {
  const fs::path config = core::storage_paths::config_dir(application);
  std::error_code error;
  if (!fs::is_directory(fs::status(config, error))) return std::optional<RuntimeLock>();
  const fs::path path = config / kRuntimeLockFile;
  if (auto checked = core::reject_reparse_points(path); !checked) return std::unexpected(std::move(checked.error()));
  auto file = platform::File::open_or_create(path);
  if (!file) return std::unexpected(io_error_text(file.error()));
  const platform::LockKind kind = mode == LockMode::shared ? platform::LockKind::shared : platform::LockKind::exclusive;
  if (auto locked = platform::lock_file(*file, kind, platform::LockWait::fail_now); !locked) {
    if (platform::is_lock_busy(locked.error())) return record_fail(kRuntimeInUse);
    return std::unexpected(io_error_text(locked.error()));
  }
  // Tested with the lock held, so that no setup run can take the exclusive lock between the test
  // and the return. Exclusive callers skip it, since recover_install has to get the lock while a
  // job is still unfinished.
  if (mode == LockMode::shared) {
    for (std::string_view marker : {kSetupMarkerFile, kRemovalMarkerFile}) {
      if (record_entry_exists(config / marker)) {
        file->close();
        return record_fail(kSetupUnfinished);
      }
    }
  }
  return std::optional<RuntimeLock>(std::make_shared<const platform::File>(std::move(*file)));
}

}  // namespace kestrova::install::install_record
