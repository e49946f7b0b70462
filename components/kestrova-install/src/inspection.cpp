/*
 * Works out what a setup run would do before any program file is copied: which folders it uses,
 * whether it installs, repairs or upgrades, and whether the disks have room. inspect_installation
 * gathers the package, the registered installation and the market folder, fills the display values
 * as it goes and hands the verdict to plan_installation, which the install transaction runs again
 * when it prepares and when it commits. The other functions answer one question each. The first
 * failure ends the run with its text, so the order of the checks decides which message the user
 * sees.
 */
#include "kestrova/install/inspection.hpp"

#include <limits>
#include <system_error>

#include "kestrova/base/semver.hpp"
#include "kestrova/core/storage/data_directories.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/io_error.hpp"
#include "kestrova/install/registration.hpp"

namespace kestrova::install::inspection {

namespace fs = std::filesystem;
namespace storage_paths = core::storage_paths;

namespace {

constexpr std::string_view kIndexFile = "index.json";

std::unexpected<std::string> inspection_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Whether the metadata of `path` can be read (links followed).
bool metadata_readable(const fs::path& path) {
  // The overload with an error code keeps a path that cannot be queried, for example for lack of
  // permission, from throwing; it gives false instead.
  std::error_code error;
  (void)fs::status(path, error);
  return !error;
}

// Sums the recorded sizes and stops at the largest value instead of wrapping: with a total of max
// - 10 and an entry of 11 bytes the result is max, where plain addition would give 0. No
// installation counts as 0 bytes.
std::uint64_t installed_bytes(const installation::Record* installed) {
  if (!installed) return 0;
  std::uint64_t total = 0;
  for (const auto& [key, entry] : installed->package.files) {
    total = entry.size_bytes > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + entry.size_bytes;
  }
  return total;
}

std::string volume_line(const budget::VolumeSpace& volume) {
  return volume.key + "：需要 " + budget::gigabytes_text(volume.required_bytes) + " GB，可用 " +
         budget::gigabytes_text(volume.free_bytes) + " GB";
}

std::string space_text(std::uint64_t needed, std::uint64_t free) {
  return "预计需要 " + budget::gigabytes_text(needed) + " GB · 磁盘可用 " + budget::gigabytes_text(free) + " GB";
}

// The free bytes of the volume of `folder`: the plan's figure when the plan measured that volume,
// else a query of its own.
TextResult<std::uint64_t> folder_free_bytes(const fs::path& folder, const InstallPlan& plan,
                                            const SetupContext& context) {
  auto key = budget::volume_root(folder, context.volumes);
  if (!key) return std::unexpected(std::move(key.error()));
  // Reusing the plan's figure keeps this number equal to the one in the "space" text; a second
  // query could differ if another program wrote to the disk in between.
  for (const budget::VolumeSpace& volume : plan.volumes) {
    if (volume.key == *key) return volume.free_bytes;
  }
  return context.volumes.free_bytes(folder);
}

}  // namespace

// The values are filled step by step, so a caller that gets an error still finds what the earlier
// steps wrote. Errors up to the choice of the market folder leave the values untouched; a plan
// that fails leaves folders, version and mode set but no space texts.
TextResult<Inspection> inspect_installation(const Inputs& inputs, ResultValues& values, const SetupContext& context) {
  auto package = load_package(inputs.package);
  if (!package) return std::unexpected(std::move(package.error()));

  auto registered = registration::read_registration(context.registry, package->instance);
  if (!registered) return std::unexpected(std::move(registered.error()));
  std::optional<installation::Record> installed;
  // An instance without a registration is no error: the record stays empty and the run counts as a
  // first install. A registered one whose record or main program fails its check ends the
  // inspection.
  if (*registered) {
    auto record = install_record::open_installation(**registered, package->instance);
    if (!record) return std::unexpected(std::move(record.error()));
    installed = std::move(*record);
  }

  // An installed copy keeps its folders, whatever the command line says.
  const fs::path program = installed ? fs::path(installed->program) : inputs.program;
  const fs::path application = installed ? fs::path(installed->application) : inputs.application;
  // Has to follow the choice of the application folder, because a market location recorded in that
  // folder wins over the one from the inputs.
  auto market = resolve_market_location(application, inputs.market, package->instance);
  if (!market) return std::unexpected(std::move(market.error()));

  std::error_code error;
  // The error code is not looked at: a status that fails does not give a regular file, so the flag
  // is then false.
  put_flag(values, "market_retained",
           fs::is_regular_file(fs::status(storage_paths::config_dir(application) / storage_paths::kMarketLocationFile,
                                          error)));
  put_path(values, "program", program);
  put_path(values, "application", application);
  put_path(values, "market", *market);
  values.insert_or_assign("version", package->version);
  values.insert_or_assign("previous", installed ? installed->package.version : std::string());

  std::string mode(kModeInstall);
  if (installed) {
    auto versions = version_mode(*package, *installed);
    if (!versions) return std::unexpected(std::move(versions.error()));
    mode = std::move(*versions);
  }
  // Set before the plan runs, because the plan refuses a downgrade. For an installed 1.3.0 and a
  // package 1.2.0 the caller gets the refusal as the error and still finds kModeNewer here.
  values.insert_or_assign("mode", mode);

  const bool webview_missing = !context.webview_installed();
  const Locations locations{program.native(), application.native(), market->native()};
  auto plan = plan_installation(*package, locations, installed ? &*installed : nullptr, webview_missing, false, context);
  if (!plan) return std::unexpected(std::move(plan.error()));
  values.insert_or_assign("mode", plan->mode);

  std::string space;
  for (const budget::VolumeSpace& volume : plan->volumes) {
    if (!space.empty()) space += kListSeparator;
    space += volume_line(volume);
  }
  values.insert_or_assign("space", std::move(space));

  // A market folder with a readable index needs no further space; otherwise the package's full
  // market figure is shown. plan_installation makes the same test for its budget, so the two have
  // to change together.
  const std::uint64_t market_needed = metadata_readable(*market / kIndexFile) ? 0 : package->budget.free_market_bytes;
  const std::pair<std::string_view, std::pair<fs::path, std::uint64_t>> shares[] = {
      {"program_space", {program, package->budget.program_bytes}},
      {"market_space", {*market, market_needed}},
  };
  // Each text covers its own folder only. When both folders lie on one measured volume, both texts
  // quote the same free figure, without the other folder's need taken off.
  for (const auto& [key, share] : shares) {
    auto free = folder_free_bytes(share.first, *plan, context);
    if (!free) return std::unexpected(std::move(free.error()));
    values.insert_or_assign(std::string(key), space_text(share.second, *free));
  }
  // The package is moved out only here, after the last use of its budget above.
  return Inspection{std::move(*package), locations};
}

// Checks the package, the folders, their identities, the mode, write access, the runtime lock and
// the space, in that order. A null record means a first install. The plan takes the runtime lock
// itself and does not wait for it, so prepare_install and commit_install take their own only after
// it has returned.
TextResult<InstallPlan> plan_installation(const Package& package, const Locations& locations,
                                          const installation::Record* installed, bool webview_missing,
                                          bool commit_mode, const SetupContext& context) {
  const fs::path program(locations.program);
  const fs::path application(locations.application);
  const fs::path market(locations.market);
  if (auto valid = validate_package(package); !valid) return std::unexpected(std::move(valid.error()));
  if (auto apart = storage_paths::validate_market_data_dir(program, application, market); !apart) {
    return std::unexpected(std::move(apart.error()));
  }
  if (auto identity = check_target_identity(application, storage_paths::kApplicationIdentityFile,
                                            storage_paths::kApplicationKind, package.instance);
      !identity) {
    return std::unexpected(std::move(identity.error()));
  }
  if (auto identity = check_target_identity(market, storage_paths::kMarketIdentityFile, storage_paths::kMarketKind,
                                            package.instance);
      !identity) {
    return std::unexpected(std::move(identity.error()));
  }
  std::string mode(kModeInstall);
  // A first install wants an empty program folder. With an installation the folder is full by
  // nature, so it is compared with the recorded one instead.
  if (!installed) {
    if (auto empty = require_empty_folder(program); !empty) return std::unexpected(std::move(empty.error()));
  } else {
    auto upgrade = choose_upgrade_mode(package, locations, *installed);
    if (!upgrade) return std::unexpected(std::move(upgrade.error()));
    mode = std::move(*upgrade);
  }
  for (const fs::path* folder : {&program, &application, &market}) {
    if (auto writable = budget::check_writable(*folder); !writable) return std::unexpected(std::move(writable.error()));
  }
  // Held to the end of the plan: no desktop uses the data root at this moment.
  auto lock = install_record::acquire_runtime_lock(application, LockMode::exclusive);
  // A result without a lock inside passes as well: the application folder then has no config
  // folder, and there is nothing to lock.
  if (!lock) return std::unexpected(std::move(lock.error()));

  const budget::BudgetInputs inputs{installed_bytes(installed), !metadata_readable(market / kIndexFile),
                                    webview_missing};
  auto targets = budget::target_volume_budget(package.budget, locations, context.folders, inputs);
  if (!targets) return std::unexpected(std::move(targets.error()));
  // Only commit_install asks for this. By then the package files are expected in the stage folder,
  // where they already take up space.
  if (commit_mode) budget::adjust_for_commit(*targets, package.budget.program_bytes);
  auto volumes = budget::check_space(*targets, context.volumes);
  if (!volumes) return std::unexpected(std::move(volumes.error()));
  return InstallPlan{locations, std::move(*volumes),
                     installed ? std::optional<std::string>(installed->package.version) : std::nullopt,
                     std::move(mode)};
}

// The chosen folder counts only as long as the application folder has no identity or records no
// market location. The identity is checked before the location is read, so that no path is taken
// from the data of another instance.
TextResult<fs::path> resolve_market_location(const fs::path& application, const fs::path& market,
                                             std::string_view instance) {
  if (!metadata_readable(application / storage_paths::kApplicationIdentityFile)) return market;
  if (auto identity = storage_paths::check_directory_identity(application, storage_paths::kApplicationIdentityFile,
                                                              storage_paths::kApplicationKind, instance);
      !identity) {
    return std::unexpected(std::move(identity.error()));
  }
  if (!metadata_readable(storage_paths::config_dir(application) / storage_paths::kMarketLocationFile)) return market;
  auto location = storage_paths::read_market_location(application, instance);
  if (!location) return std::unexpected(std::move(location.error()));
  return fs::path(location->path);
}

// Repair and upgrade work in place, so the instance and both recorded folders must match the
// chosen ones. The market folder is not compared here.
TextResult<std::string> choose_upgrade_mode(const Package& package, const Locations& locations,
                                            const installation::Record& installed) {
  if (installed.package.instance != package.instance) return inspection_fail(kLocationChangeRefused);
  const std::pair<std::string_view, std::string_view> folders[] = {
      {installed.program, locations.program},
      {installed.application, locations.application},
  };
  for (const auto& [recorded, chosen] : folders) {
    auto same = storage_paths::same_data_directory(fs::path(recorded), fs::path(chosen));
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) return inspection_fail(kLocationChangeRefused);
  }
  auto mode = version_mode(package, installed);
  if (!mode) return mode;
  // version_mode merely reports that the installed copy is newer. The refusal belongs here, so
  // that the inspection can still show the mode.
  if (*mode == kModeNewer) return inspection_fail(kDowngradeRefused);
  return mode;
}

TextResult<std::string> version_mode(const Package& package, const installation::Record& installed) {
  auto next = base::semver::parse(package.version);
  if (!next) return std::unexpected(std::move(next.error()));
  auto current = base::semver::parse(installed.package.version);
  if (!current) return std::unexpected(std::move(current.error()));
  const std::strong_ordering order = base::semver::compare(*next, *current);
  if (order < 0) return std::string(kModeNewer);
  if (order == 0) return std::string(kModeRepair);
  return std::string(kModeUpgrade);
}

TextResult<> require_empty_folder(const fs::path& folder) {
  if (auto valid = storage_paths::validate_data_directory(folder); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (!metadata_readable(folder)) return {};
  std::error_code error;
  // One entry of whatever kind is enough to refuse the folder. A path that is a file cannot be
  // listed and returns the system's error text.
  fs::directory_iterator listing(folder, error);
  if (error) return std::unexpected(io_error_text(error));
  if (listing != fs::directory_iterator()) return inspection_fail(kFolderNotEmpty);
  return {};
}

TextResult<> check_target_identity(const fs::path& folder, std::string_view identity_file, std::string_view kind,
                                   std::string_view instance) {
  if (metadata_readable(folder / identity_file)) {
    auto identity = storage_paths::check_directory_identity(folder, identity_file, kind, instance);
    if (!identity) return std::unexpected(std::move(identity.error()));
    return {};
  }
  auto empty = require_empty_folder(folder);
  // The message doubles as an error code here: only kFolderNotEmpty leads on to the test for an
  // unfinished claim, so require_empty_folder has to return that text unchanged.
  if (empty || empty.error() != kFolderNotEmpty) return empty;
  // A claim of the folder's identity that was cut short leaves its lock file, an empty "config"
  // and its writer's temporary files: no content of anyone's, and the next claim finishes it.
  if (storage_paths::ensure_unclaimed_directory(folder, kind)) return {};
  return empty;
}

}  // namespace kestrova::install::inspection
