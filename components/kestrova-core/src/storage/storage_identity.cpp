#include "kestrova/core/storage/storage_identity.hpp"

#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/data_directories.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/platform/locks.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core::storage_paths {

namespace fs = std::filesystem;

namespace {

using detail::fail;

// The lock file of the programs that use an application data folder, in its "config": taking the
// lock creates it empty, with or without an identity, so an unclaimed folder may hold it.
constexpr std::string_view kRuntimeLockFile = "runtime.lock";

bool is_instance_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// An entry a crash of the identity writer may have left: a plain file with a temporary name.
bool is_leftover_temporary(const fs::directory_entry& entry) {
  std::error_code error;
  return is_leftover_temporary_name(entry.path().filename().native()) && entry.is_regular_file(error) &&
         !entry.is_symlink(error);
}

// Whether the "config" folder of an application data folder is empty but for leftover temporary
// files and an empty runtime lock file.
TextResult<bool> is_empty_folder(const fs::path& folder) {
  auto entries = detail::list_entries(folder);
  if (!entries) return std::unexpected(entries.error());
  for (const fs::directory_entry& entry : *entries) {
    std::error_code error;
    const bool lock_file = entry.path().filename() == kRuntimeLockFile && entry.is_regular_file(error) &&
                           !entry.is_symlink(error) && entry.file_size(error) == 0 && !error;
    if (!lock_file && !is_leftover_temporary(entry)) return false;
  }
  return true;
}

// Removes the leftover temporary files of `folder`, whatever fails.
void remove_leftover_temporaries(const fs::path& folder) {
  auto entries = detail::list_entries(folder);
  if (!entries) return;
  for (const fs::directory_entry& entry : *entries) {
    if (is_leftover_temporary(entry)) (void)platform::remove_entry(entry.path());
  }
}

}  // namespace

bool is_instance_id(std::string_view instance) {
  if (instance.empty() || instance.size() > 128) return false;
  for (char c : instance) {
    if (!is_instance_byte(c)) return false;
  }
  return true;
}

TextResult<StorageIdentity> check_directory_identity(const fs::path& root, std::string_view identity_file,
                                                     std::string_view kind, std::string_view instance) {
  if (auto valid = validate_data_directory(root); !valid) return std::unexpected(valid.error());
  auto bytes = project_files::read_source_file(root, identity_file);
  if (!bytes) return std::unexpected(bytes.error());
  auto identity = read_json_text<StorageIdentity>(*bytes);
  if (!identity) return fail(kDamagedIdentityMessage);
  if (identity->schema_version != 1 || identity->product != kProductId || identity->kind != kind ||
      identity->instance != instance || !base::parse_uuid(identity->storage_id)) {
    return fail(kIdentityMismatchMessage);
  }
  return std::move(*identity);
}

TextResult<StorageIdentity> claim_directory_identity(const fs::path& root, std::string_view identity_file,
                                                     std::string_view kind, std::string_view instance) {
  if (auto valid = validate_data_directory(root); !valid) return std::unexpected(valid.error());
  if (!is_instance_id(instance)) return fail(kInvalidInstanceMessage);
  fs::path identity_path = root / identity_file;
  auto claimed = detail::entry_exists(identity_path);
  if (!claimed) return std::unexpected(claimed.error());
  if (*claimed) return check_directory_identity(root, identity_file, kind, instance);

  // Refuse a foreign root before creating anything in it. With a lock file present (an earlier
  // claim was interrupted, or another process is claiming now) the check waits for the lock.
  fs::path lock_path = root / kStorageLockFile;
  auto root_exists = detail::entry_exists(root);
  if (!root_exists) return std::unexpected(root_exists.error());
  if (*root_exists) {
    auto has_lock = detail::entry_exists(lock_path);
    if (!has_lock) return std::unexpected(has_lock.error());
    if (!*has_lock) {
      if (auto unclaimed = ensure_unclaimed_directory(root, kind); !unclaimed) return std::unexpected(unclaimed.error());
    }
  }

  std::error_code error;
  fs::create_directories(root, error);
  if (error) return fail(error);
  if (auto checked = reject_reparse_points(lock_path); !checked) return std::unexpected(checked.error());
  auto lock = platform::File::open_or_create(lock_path);
  if (!lock) return fail(lock.error());
  // Held until `lock` closes, on every path below.
  if (auto locked = platform::lock_file(*lock, platform::LockKind::exclusive, platform::LockWait::block); !locked) {
    return fail(locked.error());
  }

  claimed = detail::entry_exists(identity_path);
  if (!claimed) return std::unexpected(claimed.error());
  if (*claimed) return check_directory_identity(root, identity_file, kind, instance);  // the other claimer won
  if (auto unclaimed = ensure_unclaimed_directory(root, kind); !unclaimed) return std::unexpected(unclaimed.error());

  StorageIdentity identity{
      .schema_version = 1,
      .product = std::string(kProductId),
      .kind = std::string(kind),
      .instance = std::string(instance),
      .storage_id = base::new_uuid_v4(),
  };
  if (auto checked = reject_reparse_points(identity_path); !checked) return std::unexpected(checked.error());
  auto parent = detail::parent_folder(identity_path);
  if (!parent) return fail(kInvalidIdentityPathMessage);
  fs::create_directories(*parent, error);
  if (error) return fail(error);
  // An earlier claim killed while it wrote left its temporary file; under the lock, with no
  // identity written, every temporary file here is such a leftover.
  remove_leftover_temporaries(root);
  if (*parent != root) remove_leftover_temporaries(*parent);
  if (auto written = write_json_atomically(identity_path, identity); !written) return std::unexpected(written.error());
  return identity;
}

TextResult<StorageIdentity> read_application_identity(const fs::path& root, std::string_view instance) {
  return claim_directory_identity(root, kApplicationIdentityFile, kApplicationKind, instance);
}

TextResult<> ensure_unclaimed_directory(const fs::path& root, std::string_view kind) {
  auto entries = detail::list_entries(root);
  if (!entries) return std::unexpected(entries.error());
  for (const fs::directory_entry& entry : *entries) {
    const fs::path& path = entry.path();
    std::string name = path.filename().native();
    if (name == kStorageLockFile) continue;
    if (auto checked = reject_reparse_points(path); !checked) return checked;
    if (is_leftover_temporary(entry)) continue;
    std::error_code error;
    if (kind == kApplicationKind && name == "config" && entry.is_directory(error)) {
      auto empty = is_empty_folder(path);
      if (!empty) return std::unexpected(empty.error());
      if (*empty) continue;
    }
    return fail(kUnregisteredContentMessage);
  }
  return {};
}

}  // namespace kestrova::core::storage_paths
