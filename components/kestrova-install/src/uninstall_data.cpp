// The data removal of the uninstall: the files of market-data locations, their transfer records and
// the locations themselves, and the cache areas of the data root's accounts.

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/release_state.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/io_error.hpp"
#include "kestrova/install/steps.hpp"
#include "kestrova/install/uninstall.hpp"

namespace kestrova::install::uninstall {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Looks at the entry itself and not at a link's target, so a dangling link still exists here.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Uppercase digits are refused, and an empty text passes, so callers test the length before they
// rely on this.
bool is_lower_hex(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The names of a folder's entries, sorted; a failure to list it, or to read an entry, is its text.
TextResult<std::vector<std::string>> entry_names(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(io_error_text(error));
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return std::unexpected(io_error_text(error));
    names.push_back(it->path().filename().string());
  }
  // A failed increment turns the iterator into the end iterator, and the loop stops as if the
  // listing were complete. This check tells a broken listing from a finished one.
  if (error) return std::unexpected(io_error_text(error));
  std::ranges::sort(names);
  return names;
}

// Records the file as it is on disk now. A later removal that compares digests will therefore keep
// the file if it changes after this point.
TextResult<> add_file_entry(const fs::path& location, std::string_view relative, files::FileMap& map) {
  auto path = files::checked_install_path(location, relative);
  if (!path) return std::unexpected(std::move(path.error()));
  auto digest = files::sha256_file(*path);
  if (!digest) return std::unexpected(std::move(digest.error()));
  map.insert_or_assign(std::string(relative), Entry{digest->sha256, digest->size_bytes});
  return {};
}

TextResult<DirectoryRecord> read_record_of(const fs::path& folder, std::string_view damaged) {
  // No record is a normal state and gives an empty map; one that exists but cannot be read or
  // parsed is a failure. `damaged` lets each caller supply its own text for the parse case.
  if (!entry_exists(folder / core::storage_paths::kDirectoryMapFile)) return DirectoryRecord{};
  auto bytes = core::project_files::read_source_file(folder, core::storage_paths::kDirectoryMapFile);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = core::read_json_text<DirectoryRecord>(*bytes);
  if (!record) return fail(damaged);
  return std::move(*record);
}

// Removes `name` below `folder` where it is a file.
TextResult<> remove_file_in(const fs::path& folder, std::string_view name) {
  auto path = files::checked_install_path(folder, name);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code error;
  // A missing name, a folder or a link is left alone and counts as success, without reporting a
  // step.
  if (!fs::is_regular_file(fs::symlink_status(*path, error))) return {};
  // False without an error means the file vanished after the check above, which is as good as
  // removed.
  if (!fs::remove(*path, error) && error) return std::unexpected(io_error_text(error));
  return step_reached();
}

}  // namespace

// Adds the object files a manifest lists, then the manifest itself. Digest and size of the objects
// come from the manifest, not from disk, so a changed object will not match its entry. A failure
// can leave `map` partly filled; collect_market_files then returns the error and drops the map.
TextResult<> read_market_manifest(const fs::path& location, std::string_view relative, files::FileMap& map) {
  auto bytes = core::project_files::read_source_file(location, relative);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // With exceptions switched off, a syntax error gives a discarded value instead of a throw.
  const nlohmann::json manifest = nlohmann::json::parse(*bytes, nullptr, false);
  if (manifest.is_discarded()) return fail(kManifestDamaged);
  const auto datasets = manifest.is_object() ? manifest.find("datasets") : manifest.end();
  if (!manifest.is_object() || datasets == manifest.end() || !datasets->is_array()) return fail(kManifestNoDatasets);
  for (const nlohmann::json& dataset : *datasets) {
    const auto items = dataset.is_object() ? dataset.find("files") : dataset.end();
    if (!dataset.is_object() || items == dataset.end() || !items->is_array()) return fail(kManifestNoFiles);
    for (const nlohmann::json& item : *items) {
      const auto sha = item.is_object() ? item.find("sha256") : item.end();
      // The digest becomes part of a file name below, so exactly 64 lowercase hex digits are
      // required first; no separator or `..` can get into the path.
      if (!item.is_object() || sha == item.end() || !sha->is_string() ||
          sha->get_ref<const std::string&>().size() != 64 || !is_lower_hex(sha->get_ref<const std::string&>())) {
        return fail(kObjectIdentityInvalid);
      }
      const auto size = item.find("size_bytes");
      // The parser marks only non-negative integers as unsigned, so -1, 1.5 and "10" are all
      // refused.
      if (size == item.end() || !size->is_number_unsigned()) return fail(kObjectSizeInvalid);
      const std::string& digest = sha->get_ref<const std::string&>();
      // Two datasets sharing an object produce the same key, and the map holds it once.
      map.insert_or_assign("objects/" + digest + ".parquet", Entry{digest, size->get<std::uint64_t>()});
    }
  }
  return add_file_entry(location, relative, map);
}

// Builds the list of files that a market location's own records account for. Files that no record
// names do not appear in it, so they stay on disk and keep the location. remove_market saves the
// result before it deletes anything.
TextResult<files::FileMap> collect_market_files(const fs::path& location) {
  files::FileMap map;
  const fs::path manifests = location / "manifests";
  if (auto checked = core::reject_reparse_points(manifests); !checked) return std::unexpected(checked.error());
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(manifests, error))) {
    auto names = entry_names(manifests);
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
      // 69 is 64 hex digits plus the five characters of `.json`. Other names are passed over
      // without an error and do not enter the map.
      if (name.size() != 69 || !name.ends_with(".json") || !base::is_valid_utf8(name) ||
          !is_lower_hex(std::string_view(name).substr(0, 64))) {
        continue;
      }
      auto digest = files::sha256_file(manifests / name);
      if (!digest) return std::unexpected(std::move(digest.error()));
      // A manifest whose content no longer matches its name is not trusted.
      if (digest->sha256 != std::string_view(name).substr(0, 64)) continue;
      if (auto read = read_market_manifest(location, "manifests/" + name, map); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
  }
  // This file has a fixed name, so there is no digest to hold it against. Its content must parse,
  // and a damaged one fails the whole collection.
  if (entry_exists(location / "downloads" / "pending.json")) {
    if (auto read = read_market_manifest(location, "downloads/pending.json", map); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  // These two are added by their own digest only; their content is not searched for further files.
  for (std::string_view index : {"index.json", "downloads/cleanup.json"}) {
    auto path = files::checked_install_path(location, index);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!fs::is_regular_file(fs::symlink_status(*path, error))) continue;
    if (auto added = add_file_entry(location, index, map); !added) return std::unexpected(std::move(added.error()));
  }
  return map;
}

// Removes the bookkeeping of the transfers folder, but only once no transfer folder is left. The
// caller must therefore sweep the folder first. The first loop decides for all entries and the
// second deletes, so a single remaining transfer leaves every record in place.
TextResult<> remove_download_transfers(const fs::path& location) {
  const fs::path transfers = location / "downloads" / "transfers";
  if (!entry_exists(transfers / core::storage_paths::kDirectoryMapFile)) return {};
  auto record = read_record_of(transfers, kTransferRecordDamaged);
  if (!record) return std::unexpected(std::move(record.error()));
  std::vector<std::string> names{std::string(core::storage_paths::kDirectoryMapFile),
                                 std::string(core::storage_paths::kDirectoryLockFile)};
  for (const auto& [identity, short_name] : *record) {
    auto folder = core::storage_paths::find_short_directory(transfers, identity);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // A transfer folder still there keeps the records that find it.
    if (!*folder || (*folder)->filename().string() != short_name || entry_exists(**folder)) return {};
    // A transfer with the short name `k3` has its lease in `.k3.lease`, beside the folder and not
    // inside it.
    names.push_back("." + short_name + ".lease");
  }
  for (const std::string& name : names) {
    if (auto removed = remove_file_in(transfers, name); !removed) return removed;
  }
  return {};
}

// Returns true when the location stays because it holds something else, and false when it is gone.
// A folder that was already absent also gives false, so a repeated run can pass through here.
TextResult<bool> remove_market_location(const core::MarketLocation& location, std::string_view instance) {
  const fs::path folder(location.path);
  if (auto checked = core::reject_reparse_points(folder); !checked) return std::unexpected(checked.error());
  if (!entry_exists(folder)) return false;
  // The identity file may be missing because an earlier run stopped between deleting it and
  // deleting the folder. Without it only the listing below decides.
  if (entry_exists(folder / core::storage_paths::kMarketIdentityFile)) {
    auto identity = core::storage_paths::check_directory_identity(folder, core::storage_paths::kMarketIdentityFile, core::storage_paths::kMarketKind, instance);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (identity->storage_id != location.storage_id) return fail(kMarketIdentityChanged);
  }
  auto names = entry_names(folder);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    // One unknown name keeps the whole location, its identity file included, so the folder can
    // still be recognised afterwards.
    if (name != core::storage_paths::kMarketIdentityFile && name != core::storage_paths::kStorageLockFile) return true;
  }
  for (std::string_view name : {core::storage_paths::kMarketIdentityFile, core::storage_paths::kStorageLockFile}) {
    if (auto removed = remove_file_in(folder, name); !removed) return std::unexpected(std::move(removed.error()));
  }
  std::error_code error;
  // This remove is not recursive: an entry that appeared after the listing makes it fail instead
  // of being deleted along.
  if (!fs::remove(folder, error) && error) return std::unexpected(io_error_text(error));
  if (auto step = step_reached(); !step) return std::unexpected(std::move(step.error()));
  return false;
}

TextResult<DirectoryRecord> read_directory_record(const fs::path& folder) {
  return read_record_of(folder, kCacheRecordDamaged);
}

// Clears the caches and temporary areas of the accounts while the account folders themselves stay.
// The two records are joined by owner identity: the accounts record gives the account's short
// name, the caches record the cache's, and they may differ.
TextResult<> remove_application_data(const fs::path& application) {
  const fs::path accounts_root = application / "accounts";
  const fs::path caches_root = core::storage_paths::cache_dir(application) / "accounts";
  auto accounts = read_directory_record(accounts_root);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  auto caches = read_directory_record(caches_root);
  if (!caches) return std::unexpected(std::move(caches.error()));
  for (const auto& [identity, cache_name] : *caches) {
    const auto account_entry = accounts->find(identity);
    // A cache of an owner the accounts record does not know is not ours to judge.
    if (account_entry == accounts->end()) continue;
    auto cache = core::storage_paths::find_short_directory(caches_root, identity);
    if (!cache) return std::unexpected(std::move(cache.error()));
    auto account = core::storage_paths::find_short_directory(accounts_root, identity);
    if (!account) return std::unexpected(std::move(account.error()));
    // Both lookups have to lead to the short names the records hold. A disagreement stops the
    // removal before this account's areas are swept, as the paths below would mix two accounts.
    if (!*cache || !*account || (*cache)->filename().string() != cache_name ||
        (*account)->filename().string() != account_entry->second) {
      return fail(kCacheAccountMismatch);
    }
    const auto paths = core::ResearchPaths::create(
        **account, **cache, core::storage_paths::logs_dir(application) / account_entry->second);
    auto references = core::release_state::read_all(paths);
    if (!references) return std::unexpected(std::move(references.error()));
    // The paths read from the release state go to every sweep as its list of things to keep.
    const std::vector<fs::path> kept(references->begin(), references->end());
    std::vector<fs::path> roots;
    for (std::string_view name : {"builds", "releases", "environments", "frontends", "packages", "indexes", "queries",
                                  "checks", "downloads"}) {
      roots.push_back(**cache / "research" / name);
    }
    roots.push_back(**cache / "tools");
    // The temporary area carries the account's short name, not the cache's. `checks` occurs in
    // both lists but means two folders, one below the cache and one here.
    const fs::path temp = core::storage_paths::temp_dir(application) / account_entry->second;
    for (std::string_view name : {"searches", "terminals", "runs", "checks", "attachments"}) roots.push_back(temp / name);
    // The sweeps run one root at a time, and the first failure ends the whole removal with the
    // later roots untouched.
    for (const fs::path& root : roots) {
      if (auto swept = core::storage_paths::sweep_cache_root(root, kept, 0, 0); !swept) return swept;
      if (auto step = step_reached(); !step) return step;
    }
  }
  return {};
}

}  // namespace kestrova::install::uninstall
