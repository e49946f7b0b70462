/*
 * Keeps a downloaded installer across restarts and checks it again before use. save checks the
 * signature of the bytes, stores them in a directory named by their identity, examines the stored
 * file and writes first the record, then the pointer. load follows the pointer to the record and
 * ends in verify; discard takes the pointer away first. The pointer is thus the switch: load sees
 * only the candidate it names. An UpdateCandidate carries the lease of its directory, so hold it
 * while the installer is in use.
 */
#include "update/update_candidate.hpp"

#include <system_error>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/semver.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_cleanup.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/files.hpp"
#include "kestrova/install/io_error.hpp"
#include "kestrova/platform/file_info.hpp"
#include "kestrova/platform/files.hpp"
#include "update/installer_identity.hpp"

namespace kestrova::desktop::update::update_candidate {

namespace fs = std::filesystem;

namespace {

std::string candidate_error_text(const std::error_code& error) { return install::io_error_text(error); }

bool candidate_metadata_readable(const fs::path& path) { return platform::path_info(path, false).has_value(); }

fs::path candidate_pointer(const fs::path& root) { return core::storage_paths::config_dir(root) / kPointerFile; }

// The installer's bytes over "installer.exe" by one rename; the temporary file never stays.
TextResult<> candidate_store_installer(const fs::path& folder, std::string_view bytes) {
  auto temporary = core::create_temporary_file(folder);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  // Closes before removing, since Windows may refuse to remove an open file. A removal error is
  // dropped so that the caller sees the first cause.
  const auto fail = [&](std::string text) -> TextResult<> {
    temporary->file.close();
    std::error_code ignored;
    fs::remove(temporary->path, ignored);
    return std::unexpected(std::move(text));
  };
  if (auto written = temporary->file.write_all(bytes); !written) return fail(candidate_error_text(written.error()));
  // The bytes must reach the disk before the rename, or a power loss could leave installer.exe
  // with its name but not its content.
  if (auto synced = temporary->file.sync(); !synced) return fail(candidate_error_text(synced.error()));
  // Closed only once renamed: the open file is what keeps a clean-up from taking it for a leftover.
  if (auto renamed = platform::rename_replacing(temporary->path, folder / kInstallerFile); !renamed) {
    return fail(std::string(kPersistFailedPrefix) + candidate_error_text(renamed.error()));
  }
  temporary->file.close();
  (void)platform::sync_directory(folder);
  core::remove_leftover_temporary_files(folder);
  return {};
}

}  // namespace

fs::path cache_root(const fs::path& root) { return core::storage_paths::cache_dir(root) / kUpdatesCacheFolder; }

// The result names the cache directory. Another version, signature or key text leads to another
// directory, while saving the same release again finds the same one and replaces its installer.
std::string identity(std::string_view instance, std::string_view version, std::string_view signature,
                     std::string_view public_key) {
  std::string text;
  text.reserve(instance.size() + version.size() + signature.size() + public_key.size() + 3);
  text.append(instance).append("|").append(version).append("|").append(signature).append("|").append(public_key);
  return base::sha256_hex(text);
}

TextResult<Saved> parse_saved(std::string_view bytes) {
  auto saved = base::json::read<Saved>(bytes);
  if (!saved) return std::unexpected(saved.error().text());
  return std::move(*saved);
}

TextResult<UpdateCandidate> save(const fs::path& root, CandidateRelease release, std::string_view installer) {
  // 1.
  if (auto verified = verify_signature(installer, release.signature, release.public_key); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // 2-3.
  const std::string id = identity(release.instance, release.version, release.signature, release.public_key);
  auto directory = core::storage_paths::ensure_cache_directory(cache_root(root), id, false);
  if (!directory) return std::unexpected(std::move(directory.error()));
  // 4.
  if (auto stored = candidate_store_installer(directory->path(), installer); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  const fs::path installer_path = directory->path() / kInstallerFile;
  // 5.
  auto budget = installer_identity::check(installer_path, release.instance, release.version);
  // The budget obtained from the stored installer goes into the record, where verify later
  // compares it with a fresh one.
  if (!budget) return std::unexpected(std::move(budget.error()));
  // 6.
  auto digest = install::files::sha256_file(installer_path);
  // Measured from the file on disk, not from the bytes in memory, so the record describes what
  // verify will read.
  if (!digest) return std::unexpected(std::move(digest.error()));
  // 7.
  Saved saved{1,
              id,
              std::move(release.instance),
              std::move(release.version),
              release.preview,
              std::move(release.signature),
              base::sha256_hex(release.public_key),
              install::Entry{std::move(digest->sha256), digest->size_bytes},
              std::move(release.notes),
              std::move(*budget)};
  // 8-9.
  if (auto written = core::write_json_atomically(directory->path() / kCandidateFile, saved); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // Written last: a stop before this point leaves the earlier pointer as it was, and no new
  // pointer names a directory without its record.
  if (auto pointed = core::write_json_atomically(candidate_pointer(root), id); !pointed) {
    return std::unexpected(std::move(pointed.error()));
  }
  // 10.
  return UpdateCandidate{std::move(saved), std::move(*directory)};
}

// The full read of the installer comes last, after the pointer, record, identity and versions.
// Errors leave the pointer and directory in place; only an outdated candidate is discarded.
TextResult<std::optional<UpdateCandidate>> load(const fs::path& root, std::string_view instance,
                                                std::string_view public_key, std::string_view running_version) {
  // 1.
  if (!candidate_metadata_readable(candidate_pointer(root))) return std::optional<UpdateCandidate>();
  // 2-3.
  auto pointer = core::project_files::read_source_file(core::storage_paths::config_dir(root), kPointerFile);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  auto id = base::json::read<std::string>(*pointer);
  // The pointer is a bare JSON string, the id that save wrote.
  if (!id) return std::unexpected(std::string(kPointerDamaged));
  // 4-6.
  auto directory = core::storage_paths::ensure_cache_directory(cache_root(root), *id, false);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto record = core::project_files::read_source_file(directory->path(), kCandidateFile);
  if (!record) return std::unexpected(std::move(record.error()));
  auto saved = parse_saved(*record);
  // The parser's own message is dropped here; parse_saved still returns it to direct callers.
  if (!saved) return std::unexpected(std::string(kCandidateRecordDamaged));
  // 7.
  if (saved->schema != 1 || saved->instance != instance || saved->identity != *id ||
      saved->public_key_hash != base::sha256_hex(public_key)) {
    // Also reached when the configured key has changed: an installer saved under the old key is
    // refused even if its file is intact.
    return std::unexpected(std::string(kCandidateIdentityChanged));
  }
  // 8-9.
  auto version = base::semver::parse(saved->version);
  if (!version) return std::unexpected(std::move(version.error()));
  auto running = base::semver::parse(running_version);
  if (!running) return std::unexpected(std::move(running.error()));
  // Built before the comparison because discard needs the directory's lease. saved is moved from
  // here, so read its fields earlier.
  UpdateCandidate candidate{std::move(*saved), std::move(*directory)};
  // Once 1.5.0 is running, a candidate of 1.5.0 compares equal and is dropped. A failed discard is
  // ignored: the answer is none either way, and a pointer still there brings the next load back
  // here.
  if (base::semver::compare(*version, *running) <= 0) {
    (void)discard(candidate, root);
    return std::optional<UpdateCandidate>();
  }
  // 10-11.
  if (auto verified = verify(candidate, public_key); !verified) return std::unexpected(std::move(verified.error()));
  return std::optional<UpdateCandidate>(std::move(candidate));
}

TextResult<> verify(const UpdateCandidate& candidate, std::string_view public_key) {
  const fs::path installer = candidate.installer();
  // 1-2.
  auto digest = install::files::sha256_file(installer);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // Comes before the signature so that a truncated file is reported as damaged, not as wrongly
  // signed.
  if (digest->size_bytes != candidate.saved.file.size_bytes || digest->sha256 != candidate.saved.file.sha256) {
    return std::unexpected(std::string(kInstallerDamaged));
  }
  // 3-4.
  auto file = platform::File::open_regular(installer);
  if (!file) return std::unexpected(candidate_error_text(file.error()));
  auto bytes = file->read_to_end();
  if (!bytes) return std::unexpected(candidate_error_text(bytes.error()));
  file->close();
  // The signature comes from the record but the key from the caller, as the record keeps only the
  // key's hash.
  if (auto verified = verify_signature(*bytes, candidate.saved.signature, public_key); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // 5-6.
  auto budget = installer_identity::check(installer, candidate.saved.instance, candidate.saved.version);
  if (!budget) return std::unexpected(std::move(budget.error()));
  if (!(*budget == candidate.saved.budget)) return std::unexpected(std::string(kBudgetDiffers));
  return {};
}

TextResult<> discard(UpdateCandidate& candidate, const fs::path& root) {
  const fs::path pointer = candidate_pointer(root);
  // A pointer already gone is no error, so a repeat after a failed recycling goes straight to the
  // directory.
  if (candidate_metadata_readable(pointer)) {
    std::error_code error;
    fs::remove(pointer, error);
    if (error) return std::unexpected(candidate_error_text(error));
  }
  // With the pointer gone, load answers none even if this step fails.
  return core::project_cleanup::recycle_entry(candidate.directory);
}

}  // namespace kestrova::desktop::update::update_candidate
