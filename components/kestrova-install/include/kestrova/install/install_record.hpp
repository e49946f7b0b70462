#pragma once

// The records that tie an installed copy of the program to its data root, as
// the desktop and the setup program both read them, and the runtime reference:
// the lock on the data root's "runtime.lock" through which the setup program
// learns whether a desktop process uses that data root.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/installation.hpp"
#include "kestrova/platform/files.hpp"

namespace kestrova::install {

using core::TextResult;

inline constexpr std::string_view kUninstallMarkerFile = ".kestrova-uninstall.json";
inline constexpr std::string_view kRuntimeLockFile = "runtime.lock";
inline constexpr std::string_view kSetupMarkerFile = "setup.json";
inline constexpr std::string_view kRemovalMarkerFile = "removal.json";

inline constexpr std::string_view kRuntimeInUse = "Kestrova 正在运行，请正常关闭后重新检查。";
inline constexpr std::string_view kSetupUnfinished = "安装或卸载尚未完成，请重新运行相应程序恢复。";
inline constexpr std::string_view kInstallationCheckUnavailable =
    "安装登记校验功能尚未就绪，无法确认此安装副本；请使用 KESTROVA_DATA_DIR 与 KESTROVA_INSTANCE_ID 指定独立资料目录。";

// The open, locked "runtime.lock" of a data root. The lock lasts as long as the
// last copy of the handle.
using RuntimeReference = std::shared_ptr<const platform::File>;

namespace install_record {

// No reference when `data_root` does not exist. Otherwise opens (creating it
// when missing) the data root's "runtime.lock" and locks it without waiting:
// shared with `check_unfinished` (the desktop; any number of desktops side by
// side), exclusive without (the setup program, which so learns that no desktop
// runs). A lock held against it gives kRuntimeInUse; with the check on, a
// "setup.json" or "removal.json" in the data root gives kSetupUnfinished and
// closes the file again; file system failures give their description.
TextResult<std::optional<RuntimeReference>> open_runtime_reference(const std::filesystem::path& data_root,
                                                                   bool check_unfinished);

// Re-reads the installation record of `program_folder` and checks it against
// `instance`, the program and application paths and the data root's
// identity. The record reader and its checks belong to the setup program's
// records, which are not built yet: until they are, every call answers
// kInstallationCheckUnavailable, so that no unchecked record is ever trusted.
TextResult<installation::Record> validate_installation(const std::filesystem::path& program_folder,
                                                       std::string_view instance);

}  // namespace install_record
}  // namespace kestrova::install
