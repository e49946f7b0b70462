/*
 * Keeps the on-disk record of one setup job and clears the job away once it is over. A job is a
 * folder holding a stage folder, a backup folder and the transaction file, and a recovery pointer
 * in the config folder names it. Loading accepts a record only when the folder it was read from,
 * the short-directory lookup and the record's own folder field agree. Finishing removes staged
 * files, backup files, the pointer and the transaction file in that order, so the record outlasts
 * the files it lists. Completed writes and removals report through step_reached.
 */
#include "kestrova/install/transaction.hpp"

#include <system_error>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/data_directories.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/files.hpp"
#include "kestrova/install/io_error.hpp"
#include "kestrova/install/steps.hpp"

namespace kestrova::install::transaction {

namespace fs = std::filesystem;
namespace storage_paths = core::storage_paths;

namespace {

std::unexpected<std::string> transaction_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// `path` without a trailing separator, for comparisons by component.
fs::path transaction_comparable(const fs::path& path) {
  // `a/b/` has an empty last component and becomes `a/b`. A bare root such as `/` also has an
  // empty filename but is its own parent, so has_relative_path is what ends the loop there.
  fs::path normal = path;
  while (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// Accepts an entry of whatever kind, a folder included. symlink_status looks at a link itself, so
// one with a missing target still counts.
bool transaction_is_file(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Removes `path`, which must exist; the system's text otherwise.
TextResult<> transaction_remove(const fs::path& path) {
  std::error_code error;
  // fs::remove reports a missing path as false with no error set, so that case gets an error code
  // of its own to give the caller a text.
  if (!fs::remove(path, error)) {
    if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(io_error_text(error));
  }
  return step_reached();
}

// Removes the folder when it is empty; anything else leaves it.
void transaction_remove_empty(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return;
  // fs::remove refuses a folder that still has entries, and that refusal is the emptiness test;
  // the failure is dropped.
  if (fs::remove(folder, error) && !error) (void)step_reached();
}

// Whether the pointer of `application` names another job than `job`: then it is not this job's to
// remove. A pointer that cannot be read as a path counts as this job's.
bool pointer_names_other_job(const fs::path& application, const fs::path& job) {
  auto bytes = core::project_files::read_source_file(storage_paths::config_dir(application),
                                                     recovery_pointer(application).filename().string());
  if (!bytes) return false;
  auto named = parse_path_json(*bytes);
  return named && !same_path(*named, job);
}

}  // namespace

fs::path job_root(const fs::path& application) { return storage_paths::temp_dir(application) / kJobRootFolder; }

fs::path recovery_pointer(const fs::path& application) { return storage_paths::config_dir(application) / "setup.json"; }

// Compares spelling by component and does not ask the disk: `a/b/` equals `a/b`, while `a/x/../b`
// does not.
bool same_path(const fs::path& a, const fs::path& b) { return transaction_comparable(a) == transaction_comparable(b); }

TextResult<Transaction> parse_transaction(std::string_view bytes) { return core::read_json_text<Transaction>(bytes); }

TextResult<Transaction> load_transaction(const fs::path& job) {
  auto bytes = read_setup_file(job, kTransactionFile);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto transaction = parse_transaction(*bytes);
  if (!transaction) return transaction_fail(kTransactionDamaged);
  // The schema is checked before the other fields are used, since they have this meaning only
  // under schema 1.
  if (transaction->schema != 1) return transaction_fail(kTransactionFolderMismatch);
  // A lookup only: a forged job must not make the data root it names record anything.
  auto recorded = storage_paths::find_short_directory(job_root(fs::path(transaction->locations.application)),
                                                      transaction->id);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // An id without a recorded folder, an id recorded for another folder, and a copied record whose
  // folder field names its old place all end in the same mismatch text.
  if (!*recorded || !same_path(**recorded, job) || !same_path(fs::path(transaction->folder), job)) {
    return transaction_fail(kTransactionFolderMismatch);
  }
  if (auto valid = validate_package(transaction->package); !valid) return std::unexpected(std::move(valid.error()));
  return transaction;
}

TextResult<> write_transaction(const Transaction& transaction) {
  if (auto written = core::write_json_atomically(fs::path(transaction.folder) / kTransactionFile, transaction);
      !written) {
    return written;
  }
  return step_reached();
}

// A missing folder, or a link in its place, ends this quietly. Names are gathered first and
// deleted afterwards, because whether an open directory_iterator notices removals is unspecified.
void remove_leftovers_in(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return;
  fs::directory_iterator listing(folder, error);
  if (error) return;
  std::vector<fs::path> leftovers;
  for (const fs::directory_entry& entry : listing) {
    if (core::is_leftover_temporary_name(entry.path().filename().string()) &&
        fs::is_regular_file(fs::symlink_status(entry.path(), error))) {
      leftovers.push_back(entry.path());
    }
  }
  for (const fs::path& leftover : leftovers) {
    if (fs::remove(leftover, error) && !error) (void)step_reached();
  }
}

void remove_leftovers(const fs::path& root, const std::map<std::string, Entry>& files) {
  remove_leftovers_in(root);
  for (const auto& [key, entry] : files) {
    // The key `bin/tool.dll` leads to the folder `bin` below root. Several keys may share a
    // folder; once it is gone, remove_leftovers_in returns at once for the later ones.
    auto path = files::checked_install_path(root, key);
    if (!path) continue;
    const fs::path folder = path->parent_path();
    if (same_path(folder, root)) continue;
    remove_leftovers_in(folder);
    files::remove_empty_parents(folder, root);
  }
}

TextResult<> finish_job(const Transaction& transaction) {
  const fs::path job(transaction.folder);
  const fs::path stage = job / kStageFolder;
  const fs::path backup = job / kBackupFolder;
  const fs::path application(transaction.locations.application);

  // The uninstaller and the package manifest may lie in the stage without being listed by the
  // package. They join this copy with the digest of what is there now, so that remove_listed_files
  // covers them too.
  files::FileMap staged = transaction.package.files;
  for (std::string_view name : {kUninstallerFile, kPackageManifestFile}) {
    const fs::path file = stage / name;
    if (!transaction_is_file(file) || staged.contains(std::string(name))) continue;
    auto digest = files::sha256_file(file);
    if (!digest) return std::unexpected(std::move(digest.error()));
    staged.emplace(std::string(name), Entry{digest->sha256, digest->size_bytes});
  }
  // Temporary files go before the listed ones, as a single leftover would keep its folder from
  // ever being empty.
  remove_leftovers(stage, staged);
  if (auto removed = files::remove_listed_files(stage, staged); !removed) return removed;
  if (transaction.previous) {
    remove_leftovers(backup, transaction.previous->package.files);
    if (auto removed = files::remove_listed_files(backup, transaction.previous->package.files); !removed) {
      return removed;
    }
  }
  const fs::path pointer = recovery_pointer(application);
  // A pointer that already names a newer job stays, or that job could no longer be found through
  // it.
  if (transaction_is_file(pointer) && !pointer_names_other_job(application, job)) {
    if (auto removed = transaction_remove(pointer); !removed) return removed;
  }
  // Unlike the steps before it, this one fails when the file is absent, because transaction_remove
  // demands an existing path.
  if (auto removed = transaction_remove(job / kTransactionFile); !removed) return removed;
  remove_leftovers_in(job);
  // The job folder comes last, since it can be empty only after stage and backup have left it.
  for (const fs::path& folder : {stage, backup, job}) transaction_remove_empty(folder);
  return {};
}

}  // namespace kestrova::install::transaction

namespace kestrova::core {

TextResult<> JsonWriteCheck<install::Transaction>::check(const install::Transaction& transaction) {
  if (auto checked = JsonWriteCheck<install::Locations>::check(transaction.locations); !checked) return checked;
  // The job folder takes the place of the first Locations field here, so it passes the same check
  // as the real locations.
  if (auto checked = JsonWriteCheck<install::Locations>::check({transaction.folder, "", ""}); !checked) return checked;
  // Either record may be absent and is then skipped; the first failing check decides the result.
  for (const auto* record : {&transaction.previous, &transaction.next}) {
    if (!*record) continue;
    if (auto checked = JsonWriteCheck<install::installation::Record>::check(**record); !checked) return checked;
  }
  return {};
}

}  // namespace kestrova::core
