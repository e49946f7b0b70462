/*
 * Keeps an installation registered under two registry keys, one for the installation and one for
 * its uninstall entry, both named after the instance. Registering writes the same values to both,
 * installation key first, and removal deletes them in that order. Reading trusts neither key
 * alone: it compares them with each other and with the install record in the program folder. Each
 * successful change is followed by step_reached, whose error ends the operation at that point.
 */
#include "kestrova/install/registration.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "kestrova/base/ids.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/steps.hpp"

namespace kestrova::install::registration {

namespace fs = std::filesystem;
using platform::RegistryValue;
using registry_access::Registry;

namespace {

std::unexpected<std::string> registration_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Letters, digits and hyphens only, so an instance cannot add a further level to the key path it
// is appended to: "test-1" passes, "a\b" does not.
bool instance_valid(std::string_view instance) {
  return !instance.empty() && instance.size() <= 128 && std::all_of(instance.begin(), instance.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

TextResult<std::string> key_path(std::string_view prefix, std::string_view instance) {
  if (!instance_valid(instance)) return registration_fail(kInstanceInvalid);
  return std::string(prefix) + std::string(instance);
}

// The nine values of both keys, in the order they are written.
std::vector<std::pair<std::string_view, RegistryValue>> registration_values(const installation::Record& record) {
  const fs::path program(record.program);
  return {
      {"InstallLocation", RegistryValue::text(record.program)},
      {"InstallId", RegistryValue::text(record.install_id)},
      {"DisplayName", RegistryValue::text(record.package.product_name)},
      {"DisplayVersion", RegistryValue::text(record.package.version)},
      {"Publisher", RegistryValue::text(std::string(kPublisher))},
      {"DisplayIcon", RegistryValue::text((program / record.package.executable).string())},
      {"UninstallString", RegistryValue::text("\"" + (program / kUninstallerFile).string() + "\"")},
      {"NoModify", RegistryValue::dword(1)},
      {"NoRepair", RegistryValue::dword(1)},
  };
}

}  // namespace

TextResult<std::string> installation_key_path(std::string_view instance) {
  return key_path(kInstallationKeyPrefix, instance);
}

TextResult<std::string> uninstall_key_path(std::string_view instance) { return key_path(kUninstallKeyPrefix, instance); }

// Both key paths are worked out before the first write, so an invalid instance changes nothing. A
// later failure returns at once and leaves the values written so far in place.
TextResult<> register_installation(Registry& registry, const installation::Record& record) {
  auto installation_key = installation_key_path(record.package.instance);
  if (!installation_key) return std::unexpected(std::move(installation_key.error()));
  auto uninstall_key = uninstall_key_path(record.package.instance);
  if (!uninstall_key) return std::unexpected(std::move(uninstall_key.error()));
  // Built once for both keys, because read_registration requires their InstallLocation to be
  // identical.
  const auto values = registration_values(record);
  for (const std::string* path : {&*installation_key, &*uninstall_key}) {
    auto key = registry.create_key(*path);
    if (!key) return std::unexpected(std::move(key.error().text));
    // One step for the key and one for each of its nine values make 10 per key, so a complete run
    // passes 20 steps.
    if (auto step = step_reached(); !step) return step;
    for (const auto& [name, value] : values) {
      if (auto set = registry.set_value(*key, name, value); !set) return std::unexpected(std::move(set.error().text));
      if (auto step = step_reached(); !step) return step;
    }
  }
  return {};
}

// An empty optional means not registered, which is a success. Once the installation key exists,
// anything missing or contradictory is an error, so a damaged registration is not mistaken for an
// absent one.
TextResult<std::optional<fs::path>> read_registration(Registry& registry, std::string_view instance) {
  auto installation_key = installation_key_path(instance);
  if (!installation_key) return std::unexpected(std::move(installation_key.error()));
  auto key = registry.open_key(*installation_key);
  if (!key) {
    // Only a key that was not found counts as not registered; other failures to open it are passed
    // on.
    if (registry_access::is_not_found(key.error())) return std::optional<fs::path>();
    return std::unexpected(std::move(key.error().text));
  }
  auto location = registry.query_text(*key, "InstallLocation");
  if (!location) return registration_fail(kRegistrationDamaged);
  // The location is only a claim until the record in that folder opens for the same instance; the
  // ID and version below are compared with that record.
  auto record = install_record::open_installation(fs::path(*location), instance);
  if (!record) return std::unexpected(std::move(record.error()));
  auto install_id = registry.query_text(*key, "InstallId");
  if (!install_id) return registration_fail(kRegistrationIdMissing);
  auto version = registry.query_text(*key, "DisplayVersion");
  if (!version) return registration_fail(kRegistrationVersionMissing);
  if (*install_id != record->install_id || *version != record->package.version) {
    return registration_fail(kRegistrationDiffers);
  }
  auto uninstall_key = uninstall_key_path(instance);
  if (!uninstall_key) return std::unexpected(std::move(uninstall_key.error()));
  auto uninstall = registry.open_key(*uninstall_key);
  if (!uninstall) return registration_fail(kUninstallKeyMissing);
  auto uninstall_location = registry.query_text(*uninstall, "InstallLocation");
  if (!uninstall_location) return registration_fail(kUninstallLocationMissing);
  // Compared as text, so two spellings of the same folder count as different.
  if (*uninstall_location != *location) return registration_fail(kUninstallLocationDiffers);
  return std::optional<fs::path>(fs::path(*location));
}

// A key that is already gone is skipped, so a removal that stopped between the two keys can be run
// again and finish.
TextResult<> remove_registration(Registry& registry, std::string_view instance) {
  auto installation_key = installation_key_path(instance);
  if (!installation_key) return std::unexpected(std::move(installation_key.error()));
  auto uninstall_key = uninstall_key_path(instance);
  if (!uninstall_key) return std::unexpected(std::move(uninstall_key.error()));
  for (const std::string* path : {&*installation_key, &*uninstall_key}) {
    auto deleted = registry.delete_tree(*path);
    if (!deleted && !registry_access::is_not_found(deleted.error())) return std::unexpected(std::move(deleted.error().text));
    if (deleted) {
      // Only a real deletion counts as a step, so a second run over missing keys passes none.
      if (auto step = step_reached(); !step) return step;
    }
  }
  return {};
}

// Keeps the earlier ID when there is one, so it stays the same across repeated installs; a new one
// is made only when none is given.
std::string assign_install_id(const std::optional<std::string>& previous) {
  if (previous) return *previous;
  return base::new_uuid_v4();
}

}  // namespace kestrova::install::registration
