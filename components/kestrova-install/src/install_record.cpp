#include "kestrova/install/install_record.hpp"

#include <system_error>

#include "kestrova/platform/locks.hpp"

namespace kestrova::install::install_record {

namespace fs = std::filesystem;

TextResult<std::optional<RuntimeReference>> open_runtime_reference(const fs::path& data_root, bool check_unfinished) {
  std::error_code error;
  const bool exists = fs::is_directory(data_root, error);
  if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(core::describe_error(error));
  if (!exists) {
    // A file where the data root should be is no data root either.
    if (fs::exists(fs::symlink_status(data_root, error))) {
      return std::unexpected(core::describe_error(std::make_error_code(std::errc::not_a_directory)));
    }
    return std::optional<RuntimeReference>();
  }
  auto file = platform::File::open_or_create(data_root / kRuntimeLockFile);
  if (!file) return std::unexpected(core::describe_error(file.error()));
  const platform::LockKind kind = check_unfinished ? platform::LockKind::shared : platform::LockKind::exclusive;
  if (auto locked = platform::lock_file(*file, kind, platform::LockWait::fail_now); !locked) {
    if (platform::is_lock_busy(locked.error())) return std::unexpected(std::string(kRuntimeInUse));
    return std::unexpected(core::describe_error(locked.error()));
  }
  if (check_unfinished) {
    for (std::string_view marker : {kSetupMarkerFile, kRemovalMarkerFile}) {
      if (fs::exists(fs::symlink_status(data_root / marker, error))) {
        file->close();
        return std::unexpected(std::string(kSetupUnfinished));
      }
    }
  }
  return std::optional<RuntimeReference>(std::make_shared<const platform::File>(std::move(*file)));
}

TextResult<installation::Record> validate_installation(const fs::path&, std::string_view) {
  return std::unexpected(std::string(kInstallationCheckUnavailable));
}

}  // namespace kestrova::install::install_record
