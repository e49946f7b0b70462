#pragma once

// The two registry records of an installation in the user's registry: the installation key,
// which belongs to the product, and the uninstall key, which lists the installation among the
// installed programs. Both are named after the package's instance and hold the same nine values.
// The setup program writes and removes them; it and the desktop read them back and check them
// against the install record in the program folder. Nothing is locked; the order of writing
// (installation key first, each key's values in table order) is the only guarantee, and a write
// that stops part-way keeps what it wrote.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/installation.hpp"
#include "kestrova/install/registry_access.hpp"

namespace kestrova::install::registration {

using core::TextResult;

inline constexpr std::string_view kInstallationKeyPrefix = "Software\\Kestrova\\Installations\\";
inline constexpr std::string_view kUninstallKeyPrefix = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova-";
// The publisher shown in the list of installed programs.
inline constexpr std::string_view kPublisher = "Kestrova";

inline constexpr std::string_view kInstanceInvalid = "安装实例无效";
inline constexpr std::string_view kRegistrationDamaged = "安装登记损坏";
inline constexpr std::string_view kRegistrationIdMissing = "安装登记身份缺失";
inline constexpr std::string_view kRegistrationVersionMissing = "安装登记版本缺失";
inline constexpr std::string_view kRegistrationDiffers = "注册表与实际程序版本不一致，请检查安装目录";
inline constexpr std::string_view kUninstallKeyMissing = "程序卸载登记缺失，请检查安装目录";
inline constexpr std::string_view kUninstallLocationMissing = "卸载位置缺失";
inline constexpr std::string_view kUninstallLocationDiffers = "程序与卸载登记位置不一致";

// The key paths of `instance`, which must be 1 to 128 bytes of ASCII letters, digits and "-",
// else kInstanceInvalid.
TextResult<std::string> installation_key_path(std::string_view instance);
TextResult<std::string> uninstall_key_path(std::string_view instance);

// Writes the nine values into both keys of the record's instance, creating the keys; other values
// of the keys stay. The first failing call ends it with the system's text.
TextResult<> register_installation(registry_access::Registry& registry, const installation::Record& record);

// The program folder that the registration of `instance` names, none when the installation key
// does not exist (whatever the uninstall key holds), or the text of the first check that fails:
// the installation key's InstallLocation (kRegistrationDamaged), the installation there
// (install_record::open_installation's texts), its InstallId and DisplayVersion
// (kRegistrationIdMissing, kRegistrationVersionMissing), which must be the record's
// (kRegistrationDiffers), the uninstall key (kUninstallKeyMissing) and its InstallLocation
// (kUninstallLocationMissing), which must equal the first byte for byte (kUninstallLocationDiffers).
TextResult<std::optional<std::filesystem::path>> read_registration(registry_access::Registry& registry,
                                                                    std::string_view instance);

// Deletes the installation key tree, then the uninstall key tree; a key already gone counts as
// deleted. A failure stops it before the second key.
TextResult<> remove_registration(registry_access::Registry& registry, std::string_view instance);

// The install id of a commit: the replaced installation's, else a new version-4 UUID.
std::string assign_install_id(const std::optional<std::string>& previous);

}  // namespace kestrova::install::registration
