#pragma once

// Which instance this process is, where its data root lies, and the runtime
// reference that tells the setup program a desktop uses that data root.
// Several copies of the program live side by side: the product ("kestrova"),
// installed acceptance editions and isolated instances on a data directory of
// their own; each keeps its own data root, instance id and window-shell
// identifier.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/install_record.hpp"
#include "shell/host.hpp"

namespace kestrova::desktop::shell {

using core::TextResult;

inline constexpr std::string_view kProductInstance = "kestrova";
inline constexpr std::string_view kDataDirVariable = "KESTROVA_DATA_DIR";
inline constexpr std::string_view kInstanceVariable = "KESTROVA_INSTANCE_ID";

inline constexpr std::string_view kIsolationRefused =
    "隔离数据目录必须同时指定独立的 KESTROVA_INSTANCE_ID，不能使用正式产品身份";
inline constexpr std::string_view kProgramFolderInvalid = "程序位置无效";
inline constexpr std::string_view kUninstallUnfinished = "卸载尚未完成，请重新运行卸载程序完成清理。";
inline constexpr std::string_view kInstallRecordDamaged = "安装登记损坏，请重新运行安装程序。";
inline constexpr std::string_view kProgramRecordMismatch = "程序与安装登记不一致";
inline constexpr std::string_view kNoRuntimeReference = "无法建立客户端运行引用";

// The storage roots of the desktop, registered by the set-up hook. The
// runtime reference keeps the shared lock on the data root's
// "config/runtime.lock" for the life of the process.
struct DesktopStorage {
  std::filesystem::path root;
  std::string instance;
  install::RuntimeLock runtime_reference;
};

// The application identifier for this process: `identifier` itself for the
// product's own instance, else `identifier` "." instance. The instance text
// enters unchecked; the window shell keys its per-instance resources by the
// SHA-256 of the identifier, never by its raw text. Never fails.
std::string apply_instance_identity(const DesktopHost& host, std::string identifier);

// A toast launch of a fixture instance takes that instance's identifier, so
// that the single-instance guard hands the launch to the instance that posted
// the toast. Any other value changes nothing.
std::string notification_launch_args(const std::vector<std::string>& arguments, std::string identifier);

// The program's installation record: none when the program is not an
// installed copy, or the refusal text. The record beside the program is
// parsed for its instance and then checked for that instance by
// install_record::read_install_record (its program folder and its data
// root's identity); the program is not hashed at every start.
TextResult<std::optional<install::installation::Record>> check_install_record(const DesktopHost& host);

// The data root, its instance id and the runtime reference, or the refusal
// text that the set-up hook shows.
TextResult<DesktopStorage> resolve_data_root(const DesktopHost& host);

}  // namespace kestrova::desktop::shell
