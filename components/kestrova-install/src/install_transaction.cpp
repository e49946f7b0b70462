/*
 * Carries out an installation as a job that can be undone. prepare_install makes the job folder,
 * its transaction file and a pointer to it; the caller then fills the stage folder; commit_install
 * checks the stage, backs up the old files, copies the new ones and registers them. The phase in
 * the transaction file says how far a job came, and recover_install uses it to finish or roll back
 * a job that was cut short. Prepare, commit and recover hold the exclusive runtime lock while they
 * change things, whereas cancel_install takes none and relies on its caller. step_reached follows
 * single changes on disk, and its error ends the run like any other.
 */
#include "kestrova/install/install_transaction.hpp"

#include <limits>
#include <optional>
#include <system_error>

#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/data_directories.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/files.hpp"
#include "kestrova/install/install_record.hpp"
#include "kestrova/install/io_error.hpp"
#include "kestrova/install/registration.hpp"
#include "kestrova/install/steps.hpp"
#include "kestrova/platform/file_modes.hpp"

namespace kestrova::install::install_transaction {

namespace fs = std::filesystem;
namespace storage_paths = core::storage_paths;
using registry_access::Registry;
using transaction::same_path;

namespace {

std::unexpected<std::string> commit_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Whether an entry is at `path`, links followed.
bool commit_metadata_readable(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error)) && !error;
}

TextResult<> commit_remove_file(const fs::path& path) {
  std::error_code error;
  // remove returns false without an error when nothing was there. That is turned into an error,
  // because the callers have just seen the file.
  if (!fs::remove(path, error)) {
    if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(io_error_text(error));
  }
  return step_reached();
}

TextResult<> commit_make_folders(const fs::path& folder) {
  std::error_code error;
  const bool made = fs::create_directories(folder, error);
  if (error) return std::unexpected(io_error_text(error));
  // Counts as a step only when a folder was really created.
  if (made) return step_reached();
  return {};
}

// Stops at the largest value, so that huge sizes cannot wrap round to a small total that would
// pass the budget test in commit_install.
std::uint64_t commit_total_bytes(const files::FileMap& map) {
  std::uint64_t total = 0;
  for (const auto& [key, entry] : map) {
    total = entry.size_bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : total + entry.size_bytes;
  }
  return total;
}

TextResult<> commit_write_record(const fs::path& program, const installation::Record& record) {
  if (auto written = core::write_json_atomically(program / kInstallRecordFile, record); !written) return written;
  return step_reached();
}

// The record of the installation that a job replaces: the registered one, opened and checked.
TextResult<std::optional<installation::Record>> commit_registered_record(Registry& registry, std::string_view instance) {
  // No registration gives an empty optional and so a first install. A registered installation that
  // fails its check is an error, so the job stops instead of treating it as absent.
  auto registered = registration::read_registration(registry, instance);
  if (!registered) return std::unexpected(std::move(registered.error()));
  if (!*registered) return std::optional<installation::Record>();
  auto record = install_record::open_installation(**registered, instance);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<installation::Record>(std::move(*record));
}

// Step 3 of the rollback for one key of the new installation.
TextResult<> rollback_file(const Transaction& transaction, const fs::path& program, const std::string& key,
                           const Entry& installed) {
  auto path = files::checked_install_path(program, key);
  if (!path) return std::unexpected(std::move(path.error()));
  // The program folder itself is left out below, because cancel_install has already cleaned it
  // once before the loop.
  const fs::path folder = path->parent_path();
  // A copy cut short leaves its temporary file beside the target.
  if (!same_path(folder, program)) transaction::remove_leftovers_in(folder);
  // The copying never got to this key, or an earlier rollback already removed it. Only folders
  // made for it can be left.
  if (!commit_metadata_readable(*path)) {
    files::remove_empty_parents(folder, program);
    return {};
  }
  auto digest = files::sha256_file(*path);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // The file holds the new content, so the job put it there or it was the same before. Removing it
  // is right in both cases: cancel_install copies the old version back from the backup afterwards.
  if (digest->sha256 == installed.sha256 && digest->size_bytes == installed.size_bytes) {
    if (auto removed = commit_remove_file(*path); !removed) return removed;
    files::remove_empty_parents(folder, program);
    return {};
  }
  // The old content is still in place because the copying stopped before this key. With old
  // content A and new content B, finding A keeps the file, finding B removes it, and a third
  // content C is a change by someone else that ends the rollback with an error.
  if (transaction.previous) {
    const auto& old_files = transaction.previous->package.files;
    if (auto old = old_files.find(key);
        old != old_files.end() && old->second.sha256 == digest->sha256 && old->second.size_bytes == digest->size_bytes) {
      return {};
    }
  }
  return commit_fail(std::string(kChangedFileKeptPrefix) + key);
}

// Removes what runs cut short left in the data root: the temporary files of its configuration and
// of the job folders' record, the jobs that ended but whose finish stopped after it removed the
// pointer, and what is left of job folders without a transaction file (a prepare stopped before
// it wrote one, a finish stopped after it removed it): their temporary files and their folders
// once empty. No other run can know those. Run under the exclusive
// runtime lock after the recovery, so that no desktop and no other install writes there meanwhile.
void remove_interrupted_writes(const fs::path& application) {
  transaction::remove_leftovers_in(storage_paths::config_dir(application));
  const fs::path jobs = transaction::job_root(application);
  transaction::remove_leftovers_in(jobs);
  std::error_code error;
  fs::directory_iterator listing(jobs, error);
  // Without a job folder there is nothing to clean. The whole clean-up is best effort and reports
  // no failure.
  if (error) return;
  // The folders are collected first and handled after the loop, since it is unspecified whether a
  // directory iterator notices entries removed while it runs.
  std::vector<fs::path> unwritten;
  std::vector<Transaction> ended;
  for (const fs::directory_entry& entry : listing) {
    // Links are not followed, so a link to a folder elsewhere is passed over and nothing behind it
    // is touched.
    if (!fs::is_directory(entry.symlink_status(error))) continue;
    if (!commit_metadata_readable(entry.path() / kTransactionFile)) {
      unwritten.push_back(entry.path());
      continue;
    }
    // A finish stopped after it removed the pointer: the job is over, only its folder is left.
    auto loaded = transaction::load_transaction(entry.path());
    // Jobs in another phase, and those whose file does not load, are left as they are.
    if (loaded && (loaded->phase == kPhaseCommitted || loaded->phase == kPhaseCancelled)) {
      ended.push_back(std::move(*loaded));
    }
  }
  for (const Transaction& job : ended) (void)transaction::finish_job(job);
  for (const fs::path& job : unwritten) {
    transaction::remove_leftovers_in(job);
    // The inner folders go first, because the job folder becomes empty only without them. A folder
    // that still has content stays, and a missing one gives an error and is skipped.
    for (const fs::path& folder : {job / kStageFolder, job / kBackupFolder, job}) {
      if (fs::is_empty(folder, error) && !error) fs::remove(folder, error);
    }
  }
}

}  // namespace

TextResult<Transaction> prepare_install(const Package& package, const Locations& locations,
                                        const SetupContext& context) {
  const fs::path application(locations.application);
  // Comes first, because a job cut short may still change the registration and the program files
  // that the next steps read.
  if (auto recovered = recover_install(application, package.instance, context.registry); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  auto previous = commit_registered_record(context.registry, package.instance);
  if (!previous) return std::unexpected(std::move(previous.error()));
  const bool webview_missing = !context.webview_installed();
  // Runs before the job makes anything of its own, so a refused plan leaves no job folder or
  // pointer behind.
  if (auto plan = inspection::plan_installation(package, locations, *previous ? &**previous : nullptr, webview_missing, false,
                                    context);
      !plan) {
    return std::unexpected(std::move(plan.error()));
  }
  if (auto identity = storage_paths::read_application_identity(application, package.instance); !identity) {
    return std::unexpected(std::move(identity.error()));
  }
  // The data root is its user's alone, also one that an earlier version left open.
  storage_paths::restrict_application_root(application);
  if (auto step = step_reached(); !step) return std::unexpected(std::move(step.error()));
  // Taken only now, because the recovery and the plan each took this lock and let it go again when
  // they returned.
  auto lock = install_record::acquire_runtime_lock(application, LockMode::exclusive);
  if (!lock) return std::unexpected(std::move(lock.error()));
  remove_interrupted_writes(application);

  // An application folder that already records its market folder keeps it, and the chosen one is
  // not claimed.
  if (!commit_metadata_readable(storage_paths::config_dir(application) / storage_paths::kMarketLocationFile)) {
    auto market = storage_paths::claim_market_location(application, fs::path(locations.market), package.instance);
    if (!market) return std::unexpected(std::move(market.error()));
    if (auto step = step_reached(); !step) return std::unexpected(std::move(step.error()));
    if (auto registered = storage_paths::register_market_root(*market, application, package.instance); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
    if (auto step = step_reached(); !step) return std::unexpected(std::move(step.error()));
  }

  // The job starts without a folder and without a next record: the folder is filled in below once
  // it is allocated, the record by commit_install. The previous record is moved in, so the local
  // one must not be used after this.
  Transaction transaction{1, base::new_uuid_v4(), {}, locations, package, std::move(*previous), std::nullopt,
                          std::string(kPhaseStaging)};
  auto job = storage_paths::allocate_short_directory(transaction::job_root(application), transaction.id);
  if (!job) return std::unexpected(std::move(job.error()));
  if (auto step = step_reached(); !step) return std::unexpected(std::move(step.error()));
  transaction.folder = job->native();
  if (auto made = commit_make_folders(*job / kStageFolder); !made) return std::unexpected(std::move(made.error()));
  // Written before the pointer, so that a pointer found by recover_install leads to a folder that
  // has its transaction file.
  if (auto written = transaction::write_transaction(transaction); !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto pointed = write_path_json(transaction::recovery_pointer(application), *job); !pointed) {
    return std::unexpected(std::move(pointed.error()));
  }
  if (auto step = step_reached(); !step) return std::unexpected(std::move(step.error()));
  // The lock ends with this return, so the caller fills the stage folder without it. That is why
  // commit_install plans again and reloads the job.
  return transaction;
}

TextResult<installation::Record> commit_install(Transaction transaction, const SetupContext& context) {
  // Only a job that has not begun to apply: a finished or half-rolled-back one is recover's.
  if (transaction.phase != kPhaseStaging) return commit_fail(kCommitRefused);
  const fs::path application(transaction.locations.application);
  const fs::path job(transaction.folder);
  const fs::path stage = job / kStageFolder;
  const installation::Record* previous = transaction.previous ? &*transaction.previous : nullptr;
  // Planned afresh, since disks and folders may have changed while the stage was filled. The web
  // view is passed as present, and the commit mode adjusts the budget for files that are already
  // staged.
  if (auto plan = inspection::plan_installation(transaction.package, transaction.locations, previous, false, true, context); !plan) {
    return std::unexpected(std::move(plan.error()));
  }
  auto lock = install_record::acquire_runtime_lock(application, LockMode::exclusive);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The job as it is now that no other setup run can change it.
  auto current = transaction::load_transaction(job);
  if (!current) return std::unexpected(std::move(current.error()));
  // The first test saw only the caller's copy; this one sees the file, which another run may have
  // committed or cancelled before the lock was taken.
  if (current->phase != kPhaseStaging) return commit_fail(kCommitRefused);
  transaction = std::move(*current);

  if (auto verified = files::verify_package_files(stage, transaction.package.files); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // The uninstaller and the manifest are hashed from the stage and join the list only after the
  // package's own files were verified. From here on they are copied, verified, backed up and
  // removed like the others.
  for (std::string_view name : {kUninstallerFile, kPackageManifestFile}) {
    auto digest = files::sha256_file(stage / name);
    if (!digest) return std::unexpected(std::move(digest.error()));
    transaction.package.files.insert_or_assign(std::string(name), Entry{digest->sha256, digest->size_bytes});
  }
  // Measured with the two added files, so they count towards the program budget too.
  if (commit_total_bytes(transaction.package.files) > transaction.package.budget.program_bytes) {
    return commit_fail(kProgramOverBudget);
  }
  // This check and the backup both run while the phase is still staging. If one fails, the program
  // folder is untouched, and ending the job needs no rollback.
  if (auto free = check_unregistered_files(transaction); !free) return std::unexpected(std::move(free.error()));
  if (auto saved = backup_previous_files(transaction); !saved) return std::unexpected(std::move(saved.error()));
  auto identity = storage_paths::read_application_identity(application, transaction.package.instance);
  if (!identity) return std::unexpected(std::move(identity.error()));

  const std::optional<installation::Record>& old = transaction.previous;
  // The desktop shortcut choice carries over from the old record and is false for a first install.
  // The storage id is the one read_install_record later compares with the application folder.
  installation::Record record{1,
                              registration::assign_install_id(old ? std::optional(old->install_id) : std::nullopt),
                              transaction.locations.program,
                              transaction.locations.application,
                              identity->storage_id,
                              old ? old->desktop_shortcut : false,
                              transaction.package};
  // The next record and the phase must reach the disk before the first change to the program
  // folder. If the run stops after that, recover_install knows which files to take back; with the
  // phase still at staging it would end the job and leave the copied files there.
  transaction.next = record;
  transaction.phase = std::string(kPhaseApplying);
  if (auto written = transaction::write_transaction(transaction); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The rollback runs under the lock taken above. If it stops before it writes its own phase, the
  // file still says applying, and the next recover_install tries again.
  if (auto applied = apply_install(transaction, stage, record, context.registry); !applied) {
    auto rolled_back = cancel_install(transaction, context.registry);
    if (rolled_back) return commit_fail(std::string(kInstallRolledBackPrefix) + applied.error());
    return commit_fail(std::string(kInstallFailedPrefix) + applied.error() + std::string(kRollbackUnfinishedInfix) +
                       rolled_back.error());
  }
  // This write settles the job: a run that stops before it is rolled back by the next recovery,
  // one that stops after it is only tidied up. If the write itself fails, the new files are in
  // place but the caller gets an error.
  transaction.phase = std::string(kPhaseCommitted);
  if (auto written = transaction::write_transaction(transaction); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // A job left behind here is finished by the next recovery.
  (void)transaction::finish_job(transaction);
  return record;
}

// Keeps the copying from overwriting a file that setup did not install. If the new version brings
// "tools/a.bin" and the user already has a file there that the old record does not list, the job
// stops with that key.
TextResult<> check_unregistered_files(const Transaction& transaction) {
  const fs::path program(transaction.locations.program);
  for (const auto& [key, entry] : transaction.package.files) {
    auto path = files::checked_install_path(program, key);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!commit_metadata_readable(*path)) continue;
    // A listed key passes whatever its content is; backup_previous_files then compares the content
    // with the old record.
    if (transaction.previous && transaction.previous->package.files.contains(key)) continue;
    return commit_fail(std::string(kUnregisteredFilePrefix) + key);
  }
  return {};
}

TextResult<> backup_previous_files(const Transaction& transaction) {
  if (!transaction.previous) return {};
  const fs::path program(transaction.previous->program);
  const fs::path backup = fs::path(transaction.folder) / kBackupFolder;
  const files::FileMap& map = transaction.previous->package.files;
  // Checked before the copying, because a rollback compares the backup with this same list and
  // could not use a file that differs from it.
  if (auto verified = files::verify_package_files(program, map); !verified) return verified;
  for (const auto& [key, entry] : map) {
    auto source = files::checked_install_path(program, key);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = files::checked_install_path(backup, key);
    if (!target) return std::unexpected(std::move(target.error()));
    // In the data root: the owner's alone, also a program of the installation.
    if (auto copied = files::copy_file_atomically(*source, *target, files::CopyModes::owner_only); !copied) {
      return copied;
    }
  }
  // Checked again as copied, since the backup is the rollback's only source for the old files.
  return files::verify_package_files(backup, map);
}

// The order matters: the new files are copied and verified, then obsolete ones removed, then the
// record written, and the registration comes last. An error at whatever point is returned as it
// is; undoing the work is left to commit_install.
TextResult<> apply_install(const Transaction& transaction, const fs::path& stage, const installation::Record& record,
                           Registry& registry) {
  // The program folder is readable as the user's files are: its folders and records are made with
  // the user's creation mask, and each package file keeps its staged permission bits.
  const platform::UserCreationMask shared;
  const fs::path program(record.program);
  if (auto made = commit_make_folders(program); !made) return made;
  for (const auto& [key, entry] : record.package.files) {
    auto source = files::checked_install_path(stage, key);
    if (!source) return std::unexpected(std::move(source.error()));
    auto target = files::checked_install_path(program, key);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto copied = files::copy_file_atomically(*source, *target); !copied) return copied;
  }
  // Nothing of the old version is removed until the new files are complete.
  if (auto verified = files::verify_package_files(program, record.package.files); !verified) return verified;
  if (transaction.previous) {
    const files::FileMap obsolete = files::collect_file_map(transaction.previous->package.files, record.package.files);
    // Obsolete files the user changed stay, without a word.
    if (auto removed = files::remove_unchanged_files(program, obsolete); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  // open_installation goes from the registration to the record and on to the main program, so each
  // has to be in place before the next one points to it.
  if (auto written = commit_write_record(program, record); !written) return written;
  return registration::register_installation(registry, record);
}

// Only a job in the applying phase has touched the program folder; one in another phase is just
// marked and finished. The steps can be repeated: a rollback that was itself cut short starts
// again from the top and copes with files already removed or restored.
TextResult<> cancel_install(Transaction transaction, Registry& registry) {
  if (transaction.phase == kPhaseApplying) {
    // The next record lists the files that may have been copied. Without it there is no telling
    // which files belong to the job.
    if (!transaction.next) return commit_fail(kRollbackTargetMissing);
    const fs::path program(transaction.locations.program);
    // The record writer's temporary files lie at the top.
    transaction::remove_leftovers_in(program);
    // The new files go before the old ones return. A file changed from A to B is found as B,
    // removed and then restored as A from the backup; one that only the new version has is removed
    // and stays away.
    for (const auto& [key, entry] : transaction.next->package.files) {
      if (auto handled = rollback_file(transaction, program, key, entry); !handled) return handled;
    }
    if (transaction.previous) {
      // The restored installation is readable again as the user's files are; its backup kept
      // the owner's bits only.
      const platform::UserCreationMask shared;
      const installation::Record& old = *transaction.previous;
      const fs::path backup = fs::path(transaction.folder) / kBackupFolder;
      // A damaged backup is not copied over the program folder. The error leaves the phase at
      // applying.
      if (auto verified = files::verify_package_files(backup, old.package.files); !verified) return verified;
      // A restoring copy cut short left its temporary file beside its target.
      transaction::remove_leftovers(fs::path(old.program), old.package.files);
      for (const auto& [key, entry] : old.package.files) {
        auto source = files::checked_install_path(backup, key);
        if (!source) return std::unexpected(std::move(source.error()));
        auto target = files::checked_install_path(fs::path(old.program), key);
        if (!target) return std::unexpected(std::move(target.error()));
        if (auto copied = files::copy_file_atomically(*source, *target, files::CopyModes::shared_like_owner); !copied) {
          return copied;
        }
      }
      // Record first and registration second, as in apply_install.
      if (auto written = commit_write_record(fs::path(old.program), old); !written) return written;
      if (auto registered = registration::register_installation(registry, old); !registered) return registered;
    } else {
      // The record is not in the file list, so the loop above did not remove it. It is missing if
      // the job stopped before writing it.
      const fs::path record = program / kInstallRecordFile;
      if (commit_metadata_readable(record)) {
        if (auto removed = commit_remove_file(record); !removed) return removed;
      }
      if (auto removed = registration::remove_registration(registry, transaction.package.instance); !removed) {
        return removed;
      }
    }
  }
  // Written before the job folder is cleared. If the run stops in between, the next recovery finds
  // a cancelled job and finishes it without a second rollback.
  transaction.phase = std::string(kPhaseCancelled);
  if (auto written = transaction::write_transaction(transaction); !written) return written;
  return transaction::finish_job(transaction);
}

TextResult<> recover_install(const fs::path& application, std::string_view instance, Registry& registry) {
  const fs::path pointer = transaction::recovery_pointer(application);
  std::error_code error;
  // No pointer means no open job, and the function succeeds without taking the lock. Links are not
  // followed, so a pointer that is a broken link is not mistaken for a missing one.
  if (!fs::exists(fs::symlink_status(pointer, error))) return {};
  auto lock = install_record::acquire_runtime_lock(application, LockMode::exclusive);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto bytes = core::project_files::read_source_file(storage_paths::config_dir(application),
                                                     pointer.filename().string());
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto job = parse_path_json(*bytes);
  if (!job) return commit_fail(kRecoveryPointerDamaged);
  auto loaded = transaction::load_transaction(*job);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The job must belong to this instance and this application folder, because the rollback removes
  // and restores files at the paths the job names.
  if (loaded->package.instance != instance || !same_path(fs::path(loaded->locations.application), application)) {
    return commit_fail(kRecoveryInstanceMismatch);
  }
  // A committed job has its new version fully in place, so only its folder remains to be cleared.
  // A job in another phase goes to cancel_install, which rolls back files only if it was applying.
  if (loaded->phase == kPhaseCommitted) return transaction::finish_job(*loaded);
  return cancel_install(std::move(*loaded), registry);
}

}  // namespace kestrova::install::install_transaction
