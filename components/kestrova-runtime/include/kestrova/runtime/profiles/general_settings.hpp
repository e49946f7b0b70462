#pragma once

// The device settings file: the general settings of every profile of one data
// root, "config/general.json" under it, one compact JSON object with the
// eleven keys of GeneralSettings in their order.

#include <filesystem>

#include "kestrova/core/records/general_settings.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::general_settings {

using core::TextResult;

// `device_root`/config/general.json.
std::filesystem::path device_settings_file(const std::filesystem::path& device_root);

// The settings in the device file; the defaults when there is no file (none
// is created). Any text is accepted for `open_with` and `terminal_shell`: a
// save validates them.
TextResult<core::GeneralSettings> read_device_settings(const std::filesystem::path& device_root);

// Replaces the device file by `settings` through a temporary file renamed over
// it, without validating; a reader sees the old or the new file, and a failed
// write leaves no temporary file behind.
TextResult<> write_device_settings(const std::filesystem::path& device_root, const core::GeneralSettings& settings);

// The runtime's settings: the device file when it has a device root, else
// the row of its conversation database.
TextResult<core::GeneralSettings> load(ProfileRuntime& runtime);

// Validates against the settings it replaces (a choice they already hold is
// kept as it stands), stores (device file or database row), then publishes
// one store revision; a refusal or failure stores and publishes nothing.
TextResult<> save(ProfileRuntime& runtime, const core::GeneralSettings& settings);

// Writes the device file without validating or publishing; succeeds doing
// nothing for a runtime without a device root.
TextResult<> write_device_settings(ProfileRuntime& runtime, const core::GeneralSettings& settings);

}  // namespace kestrova::runtime::general_settings
