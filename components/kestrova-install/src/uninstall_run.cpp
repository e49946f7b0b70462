// The uninstall's two operations, inspect_uninstall and run_uninstall, and the all-data removal in
// the data root.

#include <system_error>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/data_directories.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/credentials.hpp"
#include "kestrova/install/io_error.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/install/steps.hpp"
#include "kestrova/install/transaction.hpp"
#include "kestrova/install/uninstall.hpp"

namespace kestrova::install::uninstall {

namespace fs = std::filesystem;
namespace sp = core::storage_paths;

namespace {

std::unexpected<std::string> removal_failure(std::string_view text) { return std::unexpected(std::string(text)); }

bool path_entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Removes `folder` when it is empty; whatever fails leaves it.
void remove_if_empty(const fs::path& folder) {
  std::error_code error;
  // The emptiness test comes first, so a folder with content is never handed to fs::remove. The
  // outcome of the step is dropped because this tidying must not fail the caller.
  if (fs::is_directory(fs::symlink_status(folder, error)) && fs::is_empty(folder, error) && !error &&
      fs::remove(folder, error) && !error) {
    (void)step_reached();
  }
}

// Every entry's name of `folder`, in listing order.
TextResult<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(io_error_text(error));
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::unexpected(io_error_text(error));
    entries.push_back(it->path());
  }
  if (error) return std::unexpected(io_error_text(error));
  return entries;
}

std::string path_text(const fs::path& path) { return path.string(); }

// These lie directly below the temp folder and are swept only when the data is kept;
// remove_application_data handles the areas that belong to single accounts.
constexpr std::string_view kTemporaryAreas[] = {"runs", "searches", "terminals", "checks", "attachments", "guests"};
// Only these names are deleted from an account folder; another entry stays and keeps the folder.
// The three names after `client.sqlite` are the write-ahead log, shared memory and rollback
// journal that SQLite puts beside a database.
constexpr std::string_view kAccountEntries[] = {"client.sqlite", "client.sqlite-wal", "client.sqlite-shm",
                                                "client.sqlite-journal", "conversations", "attachments",
                                                "library", "research", "agent"};
// `accounts` and `config` are missing here because they are emptied by name, entry by entry.
constexpr std::string_view kDataRootEntries[] = {"cache", "webview", "logs", "temp", "backups"};
// `setup.json` is the recovery pointer of the setup job. `storage.json` is left out on purpose of
// order: finish_data_root_removal takes it last.
constexpr std::string_view kSettingsEntries[] = {"appearance.json", "general.json", "data-sync.json",
                                                 "market.json", "market-roots.json", "market-move.json",
                                                 "update.json", "setup.json"};
// `downloads/transfers` stands before `downloads`, since the parent can be empty only after the
// child is gone.
constexpr std::string_view kEmptyMarketFolders[] = {"objects", "manifests", "downloads/transfers", "downloads"};

// One market location of an all-data uninstall.
TextResult<> remove_market(Removal& removal, const core::MarketLocation& location,
                           std::vector<std::string>& retained) {
  const std::string& instance = removal.record.package.instance;
  const fs::path folder(location.path);
  // The common end of a first and a repeated run: it removes the location if nothing foreign is
  // left, and otherwise adds its path to the list of what stays.
  const auto finish = [&]() -> TextResult<> {
    auto kept = remove_market_location(location, instance);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept) retained.push_back(location.path);
    return {};
  };
  // On a repeated run a completed location skips the checks below, which would fail once its
  // identity file has been deleted.
  if (removal.completed_markets.contains(location.storage_id)) return finish();
  if (location.application_id != removal.record.application_id) return removal_failure(kMarketNotOfRoot);
  auto identity = sp::check_directory_identity(folder, sp::kMarketIdentityFile, sp::kMarketKind, instance);
  if (!identity) return std::unexpected(std::string(kMarketUnavailablePrefix) + location.path);
  if (identity->storage_id != location.storage_id) return removal_failure(kMarketReplaced);
  // The file list is collected once and saved before the first deletion. A run that stops halfway
  // may already have deleted the manifests, and collecting again would then miss the objects they
  // listed.
  if (!removal.market_files.contains(location.storage_id)) {
    auto map = collect_market_files(folder);
    if (!map) return std::unexpected(std::move(map.error()));
    removal.market_files.insert_or_assign(location.storage_id, std::move(*map));
    if (auto saved = save_removal(removal); !saved) return saved;
  }
  // Files changed since they were recorded stay, and so keep the location.
  if (auto removed = files::remove_unchanged_files(folder, removal.market_files.at(location.storage_id)); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  const fs::path transfers = folder / "downloads" / "transfers";
  // Has to come before remove_download_transfers, which leaves its records in place while a
  // transfer folder still exists.
  if (auto swept = sp::sweep_cache_root(transfers, {}, 0, 0); !swept) return swept;
  if (auto step = step_reached(); !step) return step;
  if (auto removed = remove_download_transfers(folder); !removed) return removed;
  for (std::string_view name : kEmptyMarketFolders) remove_if_empty(folder / name);
  // The completion is saved before finish() deletes the identity file, so a stop between the two
  // leads the next run straight to finish().
  removal.completed_markets.insert(location.storage_id);
  if (auto saved = save_removal(removal); !saved) return saved;
  return finish();
}

}  // namespace

// Deletes depth first and repeats the reparse-point check on every entry through the recursion. A
// missing path is a success, which lets callers pass fixed name lists and run again after a stop.
// A failure leaves the entries not yet reached.
TextResult<> remove_path_tree(const fs::path& path) {
  if (auto checked = core::reject_reparse_points(path); !checked) return std::unexpected(checked.error());
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // Tested before `error`, because a missing path may set an error code as well.
  if (status.type() == fs::file_type::not_found) return {};
  if (error) return std::unexpected(io_error_text(error));
  if (fs::is_directory(status)) {
    auto entries = list_folder(path);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const fs::path& entry : *entries) {
      if (auto removed = remove_path_tree(entry); !removed) return removed;
    }
  }
  if (!fs::remove(path, error) && error) return std::unexpected(io_error_text(error));
  return step_reached();
}

// Produces the state that run_uninstall works on. A removal record in the program folder means an
// earlier run began, and its saved progress is returned; otherwise a new state is built from the
// install record and the market roots file. It writes nothing itself.
TextResult<Removal> inspect_uninstall(const fs::path& program, std::string_view instance) {
  if (path_entry_exists(program / kRemovalRecordFile)) {
    auto bytes = read_setup_file(program, kRemovalRecordFile);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto removal = parse_removal(*bytes);
    if (!removal) return removal_failure(kRemovalRecordDamaged);
    // The record must belong to this instance and, by the next check, to this very program folder;
    // a record copied from another installation is refused.
    if (removal->schema != 1 || removal->record.package.instance != instance) return removal_failure(kRemovalRecordMismatch);
    auto same = sp::same_data_directory(fs::path(removal->record.program), program);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) return removal_failure(kRemovalRecordMismatch);
    return std::move(*removal);
  }
  // The record's identity checks, but not the main program's digest: a changed program must not
  // block its own removal; the uninstall keeps it and lists it like any changed file.
  auto record = install_record::read_install_record(program, instance);
  if (!record) return std::unexpected(std::move(record.error()));
  const fs::path application(record->application);
  // Held only until this function returns, so an installation in use is noticed before the removal
  // starts. run_uninstall takes the lock again for the work itself.
  auto lock = install_record::acquire_runtime_lock(application, LockMode::exclusive);
  if (!lock) return std::unexpected(std::move(lock.error()));
  Removal removal;
  removal.schema = 1;
  removal.record = std::move(*record);
  const fs::path config = sp::config_dir(application);
  // Without this file there are no market locations to remove, and the list stays empty.
  if (path_entry_exists(config / "market-roots.json")) {
    auto bytes = core::project_files::read_source_file(config, "market-roots.json");
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto markets = parse_market_roots(*bytes);
    if (!markets) return removal_failure(kMarketRootsDamaged);
    removal.markets = std::move(*markets);
  }
  return removal;
}

// Empties the data root of an all-data uninstall but leaves the root, `config`, the storage
// identity, the runtime lock and the removal marker. Those are needed until the run is nearly over
// and are left to finish_data_root_removal.
TextResult<> remove_data_root_contents(const fs::path& application, const Removal& removal) {
  const std::string& instance = removal.record.package.instance;
  auto identity = sp::check_directory_identity(application, sp::kApplicationIdentityFile, sp::kApplicationKind, instance);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // The folder may carry a valid identity and still be a different data root put in the same
  // place; the recorded id tells them apart before anything is deleted.
  if (identity->storage_id != removal.record.application_id) return removal_failure(kApplicationReplaced);
  const fs::path accounts = application / "accounts";
  std::vector<fs::path> folders;
  if (path_entry_exists(accounts / sp::kDirectoryMapFile)) {
    auto bytes = core::project_files::read_source_file(accounts, sp::kDirectoryMapFile);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto record = core::read_json_text<DirectoryRecord>(*bytes);
    if (!record) return removal_failure(kAccountRecordDamaged);
    // Every entry is checked before any account folder is touched.
    for (const auto& [owner, short_name] : *record) {
      auto folder = sp::find_short_directory(accounts, owner);
      if (!folder) return std::unexpected(std::move(folder.error()));
      if (!*folder || (*folder)->filename().string() != short_name) return removal_failure(kAccountFolderMismatch);
      // An account folder already removed by an earlier run passes the name check and is simply
      // not added.
      if (path_entry_exists(**folder)) folders.push_back(**folder);
    }
  }
  for (const fs::path& folder : folders) {
    for (std::string_view name : kAccountEntries) {
      if (auto removed = remove_path_tree(folder / name); !removed) return removed;
    }
    remove_if_empty(folder);
  }
  // The account map goes only after the account folders, since a repeated run needs it to find the
  // ones still left.
  for (std::string_view name : {sp::kDirectoryMapFile, sp::kDirectoryLockFile}) {
    if (auto removed = remove_path_tree(accounts / name); !removed) return removed;
  }
  remove_if_empty(accounts);
  for (std::string_view name : kDataRootEntries) {
    if (auto removed = remove_path_tree(application / name); !removed) return removed;
  }
  const fs::path config = sp::config_dir(application);
  for (std::string_view name : kSettingsEntries) {
    if (auto removed = remove_path_tree(config / name); !removed) return removed;
  }
  return {};
}

// Takes what remains of the data root after the runtime lock has been released. Every return
// without an error may leave the root standing; run_uninstall then looks for it and lists it as
// retained.
TextResult<> finish_data_root_removal(const fs::path& application) {
  const fs::path config = sp::config_dir(application);
  if (!path_entry_exists(config)) {
    // A run stopped after the identity went finishes here: the lock file alone, then the emptied
    // root; a root with anything else stays.
    if (!path_entry_exists(application)) return {};
    auto left = list_folder(application);
    if (!left) return std::unexpected(std::move(left.error()));
    for (const fs::path& entry : *left) {
      if (entry.filename() != sp::kStorageLockFile) return {};
    }
    if (auto removed = remove_path_tree(application / sp::kStorageLockFile); !removed) return removed;
    remove_if_empty(application);
    return {};
  }
  // The runtime lock and the marker go in any case, even when other content keeps the root.
  for (std::string_view name : {kRuntimeLockFile, kRemovalMarkerFile}) {
    if (auto removed = remove_path_tree(config / name); !removed) return removed;
  }
  auto in_config = list_folder(config);
  if (!in_config) return std::unexpected(std::move(in_config.error()));
  auto in_root = list_folder(application);
  if (!in_root) return std::unexpected(std::move(in_root.error()));
  bool other = false;
  // One foreign entry in either folder is enough: with a `notes.txt` in the root, `other` becomes
  // true and both `storage.json` and the storage lock stay, so the root remains identifiable.
  for (const fs::path& entry : *in_config) other = other || entry.filename() != "storage.json";
  for (const fs::path& entry : *in_root) {
    other = other || (entry.filename() != sp::kStorageLockFile && entry.filename() != "config");
  }
  if (other) return {};
  // The order fits the branch at the top: once `config` is gone, a stopped run leaves at most the
  // storage lock and the root, which is just what that branch clears.
  if (auto removed = remove_path_tree(config / "storage.json"); !removed) return removed;
  remove_if_empty(config);
  if (auto removed = remove_path_tree(application / sp::kStorageLockFile); !removed) return removed;
  remove_if_empty(application);
  return {};
}

// Carries out the removal and returns what stays. Each large part is followed by a saved mark in
// `removal`, so after a failure the same call can be made again and passes over finished parts.
// The runtime lock is held from the start until the registration is gone.
TextResult<std::vector<std::string>> run_uninstall(Removal& removal, bool all_data,
                                                   registry_access::Registry& registry) {
  const fs::path program(removal.record.program);
  const fs::path application(removal.record.application);
  const std::string instance = removal.record.package.instance;
  auto lock = install_record::acquire_runtime_lock(application, LockMode::exclusive);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The choice is fixed by the first run that saved a record. With parts already deleted,
  // switching between keeping and removing the data would not match the saved progress.
  if (path_entry_exists(program / kRemovalRecordFile) && all_data != removal.all_data) return removal_failure(kChoiceDiffers);
  removal.all_data = all_data;
  // Saved before the first deletion, so from here on inspect_uninstall finds the record and
  // resumes.
  if (auto saved = save_removal(removal); !saved) return std::unexpected(std::move(saved.error()));
  const fs::path config = sp::config_dir(application);
  std::error_code error;
  // A repeated run may find the config folder already removed; there is then no place for a
  // marker.
  if (fs::is_directory(fs::status(config, error))) {
    // A marker write killed before its rename left its temporary file; with the runtime lock held
    // no desktop writes here, so every temporary file is such a leftover.
    transaction::remove_leftovers_in(config);
    if (auto marked = write_path_json(config / kRemovalMarkerFile, program); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
    if (auto step = step_reached(); !step) return std::unexpected(std::move(step.error()));
  }
  std::vector<std::string> retained;
  if (all_data) {
    // remove_market gets `removal` as a changeable reference and saves it on the way, while the
    // loop runs over its own copy.
    const std::vector<core::MarketLocation> markets = removal.markets;
    for (const core::MarketLocation& location : markets) {
      if (auto removed = remove_market(removal, location, retained); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
    }
    // A stop between the cleaning and the save runs the cleaning a second time; after the save it
    // is skipped.
    if (!removal.credentials_done) {
      if (auto cleaned = credentials::clean_product_credentials(instance); !cleaned) {
        return std::unexpected(std::move(cleaned.error()));
      }
      removal.credentials_done = true;
      if (auto saved = save_removal(removal); !saved) return std::unexpected(std::move(saved.error()));
    }
    // The mark matters once `storage.json` is gone: remove_data_root_contents checks the identity
    // first and would fail on a repeated run.
    if (!removal.application_done) {
      if (auto removed = remove_data_root_contents(application, removal); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
      removal.application_done = true;
      if (auto saved = save_removal(removal); !saved) return std::unexpected(std::move(saved.error()));
    }
  } else {
    for (std::string_view area : kTemporaryAreas) {
      if (auto swept = sp::sweep_cache_root(sp::temp_dir(application) / area, {}, 0, 0); !swept) {
        return std::unexpected(std::move(swept.error()));
      }
      if (auto step = step_reached(); !step) return std::unexpected(std::move(step.error()));
    }
    if (auto removed = remove_application_data(application); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  // Files whose content changed are not deleted but come back in `kept` and are reported. The
  // uninstaller is left out here and has its own turn near the end.
  auto kept = files::remove_unchanged_files(program, files::collect_file_map_except_uninstaller(removal.record.package.files));
  if (!kept) return std::unexpected(std::move(kept.error()));
  retained.insert(retained.end(), kept->begin(), kept->end());
  // The registration outlives the program files, so a failure above leaves the product still
  // registered and the uninstall can be started again.
  if (auto removed = registration::remove_registration(registry, instance); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  // Released now because finish_data_root_removal deletes the lock file itself. Nothing after this
  // line may count on other processes being kept out.
  lock->reset();
  if (all_data) {
    if (auto finished = finish_data_root_removal(application); !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    if (path_entry_exists(application)) retained.push_back(path_text(application));
  } else if (auto removed = remove_path_tree(config / kRemovalMarkerFile); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  const auto& listed = removal.record.package.files;
  // A one-entry map gives the uninstaller the same treatment as other files: if it changed, it
  // stays and is listed.
  if (const auto uninstaller = listed.find(std::string(kUninstallerFile)); uninstaller != listed.end()) {
    auto left = files::remove_unchanged_files(program, files::FileMap{*uninstaller});
    if (!left) return std::unexpected(std::move(left.error()));
    retained.insert(retained.end(), left->begin(), left->end());
  }
  // The install record goes before the removal record. While the latter exists, inspect_uninstall
  // does not need the install record.
  if (auto removed = remove_path_tree(program / kInstallRecordFile); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  // A save killed before its rename leaves the writer's temporary file beside the record.
  auto entries = list_folder(program);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const fs::path& entry : *entries) {
    if (!core::is_leftover_temporary_name(entry.filename().string())) continue;
    // A folder or link that merely has such a name stays and is reported with the rest below.
    if (!fs::is_regular_file(fs::symlink_status(entry, error))) continue;
    if (auto removed = remove_path_tree(entry); !removed) return std::unexpected(std::move(removed.error()));
  }
  // The last deletion: until it succeeds, every failure above can be resumed from this record.
  if (auto removed = remove_path_tree(program / kRemovalRecordFile); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  // Listed anew after the deletions, so the result names what is really left at the top of the
  // program folder. The folder itself is not removed here, even when it is empty.
  entries = list_folder(program);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const fs::path& entry : *entries) retained.push_back(path_text(entry));
  return retained;
}

}  // namespace kestrova::install::uninstall
