#include "kestrova/codex/backup_copy.hpp"

#include "kestrova/platform/file_modes.hpp"
#include "kestrova/platform/files.hpp"

namespace kestrova::codex::upgrade {

namespace fs = std::filesystem;

namespace {

using CopyResult = std::expected<void, agent::IoError>;

std::unexpected<agent::IoError> failure(const std::error_code& error) {
  return std::unexpected(agent::IoError::os(error));
}

CopyResult copy_file_flushed(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::copy_file(source, destination, fs::copy_options::none, error);
  if (error) return failure(error);
  auto copy = platform::File::open_or_create(destination);
  if (!copy) return failure(copy.error());
  // The copy takes the source's bits; a backup is its owner's alone, also of
  // a file an earlier version left readable for others.
  auto mode = platform::file_mode(*copy);
  if (!mode) return failure(mode.error());
  if (auto owned = platform::set_file_mode(*copy, platform::owner_only(*mode)); !owned) return failure(owned.error());
  if (auto synced = copy->sync(); !synced) return failure(synced.error());
  return {};
}

CopyResult copy_directory(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  if (!fs::create_directory(destination, error)) {
    return failure(error ? error : std::make_error_code(std::errc::file_exists));
  }
  fs::directory_iterator entries(source, error);
  if (error) return failure(error);
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path name = entries->path().filename();
    if (auto copied = copy_backup_tree(source / name, destination / name); !copied) return copied;
  }
  if (error) return failure(error);
  return {};
}

}  // namespace

CopyResult copy_backup_tree(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  const fs::file_status target = fs::status(source, error);
  // Only "not there" counts as missing; an entry that cannot be examined for
  // another reason would otherwise leave a hole in the backup unnoticed.
  if (target.type() == fs::file_type::not_found) return {};
  if (error) return failure(error);

  const fs::file_status itself = fs::symlink_status(source, error);
  if (error) return failure(error);
  if (fs::is_symlink(itself)) return std::unexpected(agent::IoError::made(std::string(kLinkInBackup)));
  if (fs::is_directory(itself)) return copy_directory(source, destination);
  return copy_file_flushed(source, destination);
}

}  // namespace kestrova::codex::upgrade
