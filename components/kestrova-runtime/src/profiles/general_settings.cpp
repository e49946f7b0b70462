#include "kestrova/runtime/profiles/general_settings.hpp"

#include <string>
#include <system_error>

#include "kestrova/base/json.hpp"
#include "kestrova/core/general_settings.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::general_settings {

namespace fs = std::filesystem;

namespace {

TextResult<> settings_failure(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

fs::path device_settings_file(const fs::path& device_root) {
  return core::storage_paths::config_dir(device_root) / "general.json";
}

TextResult<core::GeneralSettings> read_device_settings(const fs::path& device_root) {
  const fs::path file = device_settings_file(device_root);
  std::error_code error;
  (void)fs::symlink_status(file, error);
  if (error || !fs::exists(fs::symlink_status(file, error))) return core::GeneralSettings{};
  auto opened = platform::File::open_read(file);
  if (!opened) return std::unexpected(std::string("无法读取设备设置"));
  auto text = opened->read_to_end();
  if (!text) return std::unexpected(std::string("无法读取设备设置"));
  auto settings = base::json::read<core::GeneralSettings>(*text);
  if (settings) return std::move(*settings);
  // A record that does not decode would otherwise refuse the settings page, every terminal and
  // every check for good, with nothing in the window to mend it: it goes aside, kept as it was,
  // and the defaults hold until the next save.
  if (!core::set_aside_unreadable(file)) return std::unexpected(std::string("设备设置损坏"));
  return core::GeneralSettings{};
}

TextResult<> write_device_settings(const fs::path& device_root, const core::GeneralSettings& settings) {
  const fs::path file = device_settings_file(device_root);
  if (auto checked = core::reject_reparse_points(file); !checked) return checked;
  const fs::path folder = file.parent_path();
  if (folder.empty()) return settings_failure("数据目录无效");
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return settings_failure("无法创建数据目录");
  auto temporary = core::create_temporary_file(folder);
  if (!temporary) return settings_failure("无法创建数据记录");
  auto discard = [&](std::string_view text) {
    temporary->file.close();
    (void)platform::remove_entry(temporary->path);
    return settings_failure(text);
  };
  if (!temporary->file.write_all(base::json::to_string(settings)) || !temporary->file.sync()) {
    return discard("无法保存数据记录");
  }
  // Closed only once renamed: the open file is what keeps a clean-up from taking it for a leftover.
  if (!platform::rename_replacing(temporary->path, file)) return discard("无法切换数据版本");
  temporary->file.close();
  (void)platform::sync_directory(folder);
  core::remove_leftover_temporary_files(folder);
  return {};
}

}  // namespace kestrova::runtime::general_settings

// ---- the runtime's settings ------------------------------------------------

namespace kestrova::runtime::general_settings {

TextResult<core::GeneralSettings> load(ProfileRuntime& runtime) {
  if (const auto& root = runtime.config().device_root) return read_device_settings(*root);
  auto settings = runtime.with_store([](core::Store& store) { return core::general_settings::load(store); });
  if (!settings) return std::unexpected(settings.error().display());
  return std::move(*settings);
}

TextResult<> save(ProfileRuntime& runtime, const core::GeneralSettings& settings) {
  if (const auto& root = runtime.config().device_root) {
    // A file that does not read is replaced by a record of accepted names.
    auto valid = settings.validate(read_device_settings(*root).value_or(core::GeneralSettings{}));
    if (!valid) return std::unexpected(valid.error().display());
    if (auto written = write_device_settings(*root, settings); !written) return written;
  } else {
    auto saved = runtime.with_store([&](core::Store& store) { return core::general_settings::save(store, settings); });
    if (!saved) return std::unexpected(saved.error().display());
  }
  runtime.publish_revision();
  return {};
}

TextResult<> write_device_settings(ProfileRuntime& runtime, const core::GeneralSettings& settings) {
  if (const auto& root = runtime.config().device_root) return write_device_settings(*root, settings);
  return {};
}

}  // namespace kestrova::runtime::general_settings
