#include "kestrova/install/recovery.hpp"

#include <system_error>
#include <vector>

#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/install_transaction.hpp"
#include "kestrova/install/io_error.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/install/removal.hpp"
#include "kestrova/install/uninstall.hpp"

namespace kestrova::install::recovery {

namespace fs = std::filesystem;
using registry_access::Registry;

namespace {

bool recovery_entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The program folder that the uninstall marker of `application` names, when it holds one path.
std::optional<fs::path> marked_program(const fs::path& application) {
  const fs::path config = core::storage_paths::config_dir(application);
  if (!recovery_entry_exists(config / kRemovalMarkerFile)) return std::nullopt;
  auto bytes = read_setup_file(config, kRemovalMarkerFile);
  if (!bytes) return std::nullopt;
  auto program = parse_path_json(*bytes);
  if (!program) return std::nullopt;
  return *program;
}

// Whether `program` holds the recovery record of an unfinished uninstall that may be this
// instance's: one of another instance is that installation's business, and the inspection judges
// the folder as it finds it.
bool uninstall_unfinished(const fs::path& program, std::string_view instance) {
  if (!recovery_entry_exists(program / kRemovalRecordFile)) return false;
  auto bytes = read_setup_file(program, kRemovalRecordFile);
  if (!bytes) return true;
  auto removal = parse_removal(*bytes);
  return !removal || removal->record.package.instance == instance;
}

// Finishes the uninstall whose recovery record lies in `program`, with the choice it was started
// with; what it leaves in place stays, as the uninstall itself reports it. A record that cannot be
// read stops it with the uninstall's own text.
TextResult<> finish_uninstall(const fs::path& program, std::string_view instance, Registry& registry) {
  auto removal = uninstall::inspect_uninstall(program, instance);
  if (!removal) return std::unexpected(std::move(removal.error()));
  const bool all_data = removal->all_data;
  auto retained = uninstall::run_uninstall(*removal, all_data, registry);
  if (!retained) return std::unexpected(std::move(retained.error()));
  return {};
}

}  // namespace

std::optional<fs::path> registered_program(Registry& registry, std::string_view instance) {
  auto path = registration::installation_key_path(instance);
  if (!path) return std::nullopt;
  auto key = registry.open_key(*path);
  if (!key) return std::nullopt;
  auto location = registry.query_text(*key, "InstallLocation");
  if (!location || location->empty()) return std::nullopt;
  return fs::path(*location);
}

std::optional<fs::path> recorded_application(const fs::path& program, std::string_view instance) {
  if (!recovery_entry_exists(program / kInstallRecordFile)) return std::nullopt;
  auto bytes = read_setup_file(program, kInstallRecordFile);
  if (!bytes) return std::nullopt;
  auto record = parse_install_record(*bytes);
  if (!record || record->package.instance != instance || record->application.empty()) return std::nullopt;
  return fs::path(record->application);
}

TextResult<> recover_before_inspection(const Inputs& inputs, Registry& registry) {
  auto package = load_package(inputs.package);
  if (!package) return {};
  const std::string& instance = package->instance;
  // The folders the inspection settles on: the registered installation's, else the chosen ones.
  const fs::path program = registered_program(registry, instance).value_or(inputs.program);
  const fs::path application = recorded_application(program, instance).value_or(inputs.application);
  if (auto recovered = install_transaction::recover_install(application, instance, registry); !recovered) {
    return recovered;
  }
  // The marker names the program folder also once the registration is gone and another folder was
  // chosen this time.
  std::vector<fs::path> uninstalled;
  if (auto marked = marked_program(application)) uninstalled.push_back(*marked);
  uninstalled.push_back(program);
  for (const fs::path& folder : uninstalled) {
    if (!uninstall_unfinished(folder, instance)) continue;
    if (auto finished = finish_uninstall(folder, instance, registry); !finished) return finished;
  }
  return {};
}

TextResult<> recover_installation(const fs::path& program, std::string_view instance, Registry& registry) {
  const auto application = recorded_application(program, instance);
  if (!application) return {};
  return install_transaction::recover_install(*application, instance, registry);
}

}  // namespace kestrova::install::recovery
