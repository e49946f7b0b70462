#pragma once

// The tie between a program folder and its data root, as the desktop and the setup program both
// check it, and the runtime lock: the lock on the data root's "config/runtime.lock" through which
// the setup program learns whether a desktop process uses that data root, and a starting desktop
// learns whether an install or uninstall was left unfinished.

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
// In the data root's "config" folder.
inline constexpr std::string_view kRuntimeLockFile = "runtime.lock";
inline constexpr std::string_view kSetupMarkerFile = "setup.json";
inline constexpr std::string_view kRemovalMarkerFile = "removal.json";

inline constexpr std::string_view kRuntimeInUse = "Kestrova 正在运行，请正常关闭后重新检查。";
inline constexpr std::string_view kSetupUnfinished = "安装或卸载尚未完成，请重新运行相应程序恢复。";
inline constexpr std::string_view kInstallRecordDamaged = "已有安装记录损坏，请保留目录";
inline constexpr std::string_view kInstallIdentityMismatch = "已有安装的产品或路径身份不一致";
inline constexpr std::string_view kApplicationIdentityMismatch = "安装关联资料的身份不一致";
inline constexpr std::string_view kMainProgramMismatch = "已有主程序与登记版本不一致，请检查安装目录";

// The open, locked "runtime.lock" of a data root. The lock lasts as long as the last copy of the
// handle, and ends with the process that holds it.
using RuntimeLock = std::shared_ptr<const platform::File>;

enum class LockMode { shared, exclusive };

namespace install_record {

// Reads the install record of `program` and checks that it belongs to `instance`, to this very
// program folder and to the data root it names, in this order: the file is read by
// project_files::read_source_file (its texts, such as the system's for a missing file); a record
// that does not parse is kInstallRecordDamaged; validate_package's texts; schema 1, `instance` and
// a UUID as install_id, else kInstallIdentityMismatch; both program paths through
// storage_paths::canonical_data_directory (its texts), which must name the same folder, letter case
// included, else kInstallIdentityMismatch; the data root's identity (check_directory_identity's
// texts) whose storage_id must be application_id, else kApplicationIdentityMismatch. Changes
// nothing on disk and takes no lock.
TextResult<installation::Record> read_install_record(const std::filesystem::path& program, std::string_view instance);

// read_install_record, and then the main program listed as the package's executable must have its
// entry's size and digest (kMainProgramMismatch; a program that cannot be hashed gives the text of
// files::sha256_file). Other files of the package are not looked at.
TextResult<installation::Record> open_installation(const std::filesystem::path& program, std::string_view instance);

// Writes `record` to `target` in one rename (core::write_json_atomically): a reader sees the old
// record or the new one, and after a failure the old one stays.
TextResult<> write_install_record(const std::filesystem::path& target, const installation::Record& record);

// No lock when `application` has no "config" folder (links followed): no desktop can use it then.
// Otherwise opens "config/runtime.lock" (creating it empty; no link may lie on its path) and locks
// it whole without waiting: shared for a desktop, any number side by side; exclusive for the setup
// program, which so learns that no desktop runs. A conflicting holder gives kRuntimeInUse, any
// other failure its I/O text. A shared lock is refused with kSetupUnfinished, and released again,
// while "config/setup.json" or "config/removal.json" exists.
TextResult<std::optional<RuntimeLock>> acquire_runtime_lock(const std::filesystem::path& application, LockMode mode);

}  // namespace install_record
}  // namespace kestrova::install
