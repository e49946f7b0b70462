/*
 * Reads and checks a market data store on disk, where one index file maps selection keys to
 * manifest digests and a manifest lists the object files its datasets use. Work on manifests
 * starts with load and goes on through load_manifest, so a damaged index or manifest stops a call
 * before it acts. check_local judges the store by file presence and size, while file_map also
 * verifies contents. clean_up deletes what the index no longer reaches, and a marker file makes
 * resume_clean_up repeat it until it has finished. Nothing is cached between calls; the folder
 * itself is the shared state.
 */
#include "kestrova/runtime/market/data_index.hpp"

#include <set>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"

namespace kestrova::runtime::data_index {

namespace fs = std::filesystem;

namespace {

template <class T = void>
TextResult<T> data_index_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::string data_index_manifest_relative(std::string_view digest) {
  return std::string(data_store::kManifestsFolder) + "/" + std::string(digest) + ".json";
}

// The entries of `folder` the clean-up would delete: a name of valid UTF-8
// whose text after the last dot is exactly `extension` and whose stem is a
// digest text outside `keep`.
TextResult<std::vector<fs::path>> data_index_candidates(const fs::path& folder, std::string_view extension,
                                                        const std::set<std::string>& keep) {
  // Paths are gathered first and deleted by the caller afterwards, so the folder does not change
  // under the iterator. With extension "json", a digest followed by ".json" is found unless `keep`
  // has it, while "notes.json" is passed over.
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return data_index_fail<std::vector<fs::path>>(data_store::kOldNotCleaned);
  // A failed increment turns the iterator into the end value, so the loop can stop early and look
  // finished. The test of `ec` after it keeps a partial list from being taken as whole.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name)) continue;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || std::string_view(name).substr(dot + 1) != extension) continue;
    const std::string stem = name.substr(0, dot);
    if (!data_store::is_digest(stem) || keep.contains(stem)) continue;
    found.push_back(it->path());
  }
  if (ec) return data_index_fail<std::vector<fs::path>>(data_store::kOldNotCleaned);
  return found;
}

TextResult<> data_index_remove_unreferenced(const fs::path& folder, std::string_view extension,
                                            const std::set<std::string>& keep, data_store::StoreFiles& files) {
  // A folder that was never made holds nothing to delete (an activation
  // stopped before its first manifest); anything else must be a real folder.
  std::error_code ec;
  // Links are not followed, so a link to a folder is refused below. The type is tested before `ec`
  // because a missing path may set `ec` too.
  const auto status = fs::symlink_status(folder, ec);
  if (status.type() == fs::file_type::not_found) return {};
  if (ec || status.type() != fs::file_type::directory) return data_index_fail(data_store::kOldNotCleaned);
  auto candidates = data_index_candidates(folder, extension, keep);
  if (!candidates) return std::unexpected(candidates.error());
  for (const auto& path : *candidates) {
    // A directory or link with a digest name stops the clean-up instead of being skipped; files
    // removed before it stay removed.
    const auto entry = fs::symlink_status(path, ec);
    if (ec || entry.type() == fs::file_type::directory || entry.type() == fs::file_type::symlink) {
      return data_index_fail(data_store::kOldNotCleaned);
    }
    if (files.remove_file(path)) return data_index_fail(data_store::kOldNotCleaned);
  }
  // Listing again makes success mean that no candidate is left, not merely that no deletion
  // reported an error.
  auto left = data_index_candidates(folder, extension, keep);
  if (!left) return std::unexpected(left.error());
  if (!left->empty()) return data_index_fail(data_store::kOldNotCleaned);
  return {};
}

// Whether `path` exists (as any kind of entry, a link included); an error
// other than its absence is answered as such.
TextResult<bool> data_index_exists(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return std::unexpected(ec.message());
  return true;
}

}  // namespace

Index empty_index() { return Index{}; }

std::string index_text(const Index& index) { return data_records::compact(index); }

// Parsing alone is not enough: the selected values become manifest file names, so they must be
// digest texts, as must the keys. A key in `initial_ready` without a selection gives
// kReadyMismatch, so check_local can count on a ready key having a manifest digest.
TextResult<Index> read_index(std::string_view text) {
  auto index = data_records::read<Index>(text);
  if (!index) return data_index_fail<Index>(kIndexDamaged);
  if (index->schema_version != 1) return data_index_fail<Index>(kIndexUnsupported);
  for (const auto& [key, value] : index->selections) {
    if (!data_store::is_digest(key) || !data_store::is_digest(value)) return data_index_fail<Index>(data_store::kBadDigest);
  }
  for (const auto& key : index->initial_ready) {
    if (!index->selections.contains(key)) return data_index_fail<Index>(kReadyMismatch);
  }
  return std::move(*index);
}

// A missing index passes as an empty store only when there are no manifests. Otherwise clean_up
// would start with empty keep sets and delete the manifests and objects that the lost index had
// reached.
TextResult<Index> load(const fs::path& root) {
  // 1.
  auto present = data_index_exists(root / data_store::kIndexFile);
  if (!present) return data_index_fail<Index>(kIndexUntestable);
  // 2.
  if (*present) {
    auto text = core::project_files::read_source_file(root, data_store::kIndexFile);
    if (!text) return std::unexpected(std::move(text.error()));
    return read_index(*text);
  }
  // 3. No index: only a store without manifests is the empty one.
  const fs::path manifests = root / data_store::kManifestsFolder;
  std::error_code ec;
  if (fs::symlink_status(manifests, ec).type() == fs::file_type::directory) {
    fs::directory_iterator it(manifests, ec);
    if (ec) return data_index_fail<Index>(kManifestsUnlisted);
    if (it != fs::directory_iterator()) return data_index_fail<Index>(kIndexMissing);
  }
  return empty_index();
}

// The digest is both the file name and the expected hash of the content. Its form is checked
// before it goes into a path, and the hash is compared before the bytes are parsed.
TextResult<DataPlan> load_manifest(const fs::path& root, std::string_view digest) {
  if (!data_store::is_digest(digest)) return data_index_fail<DataPlan>(data_store::kBadDigest);
  auto bytes = core::project_files::read_source_file(root, data_index_manifest_relative(digest));
  if (!bytes) return data_index_fail<DataPlan>(kManifestUnreadable);
  if (base::sha256_hex(*bytes) != digest) return data_index_fail<DataPlan>(kManifestMismatch);
  auto plan = data_records::read<DataPlan>(*bytes);
  if (!plan) return data_index_fail<DataPlan>(kManifestInvalid);
  if (auto valid = data_store::validate_plan(*plan); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*plan);
}

std::optional<std::string> latest_daily_date(const std::vector<DataPlan>& plans) {
  std::optional<std::string> latest;
  for (const auto& plan : plans) {
    for (const auto& dataset : plan.datasets) {
      // The result stays empty when no daily dataset has a date range. Ends are compared as text,
      // which gives date order only for a fixed-width, year-first form.
      if (dataset.view.dataset_id != kDailyBarsDataset || !dataset.view.dates) continue;
      if (!latest || dataset.view.dates->end > *latest) latest = dataset.view.dates->end;
    }
  }
  return latest;
}

// Every selected manifest is loaded before the first deletion, so one that cannot be read stops
// the clean-up with nothing removed. The marker goes last: a failure at an earlier step leaves it
// in place, and resume_clean_up then starts over with keep sets rebuilt from the index.
TextResult<> clean_up(const fs::path& root, data_store::StoreFiles& files) {
  // 1-2.
  auto index = load(root);
  if (!index) return std::unexpected(std::move(index.error()));
  std::set<std::string> objects;
  std::set<std::string> manifests;
  for (const auto& [key, digest] : index->selections) {
    auto plan = load_manifest(root, digest);
    if (!plan) return std::unexpected(std::move(plan.error()));
    for (const auto& dataset : plan->datasets) {
      for (const auto& file : dataset.files) objects.insert(file.sha256);
    }
    manifests.insert(digest);
  }
  // 3-4.
  if (auto removed = data_index_remove_unreferenced(root / data_store::kObjectsFolder, "parquet", objects, files);
      !removed) {
    return removed;
  }
  if (auto removed = data_index_remove_unreferenced(root / data_store::kManifestsFolder, "json", manifests, files);
      !removed) {
    return removed;
  }
  // 5-6.
  if (const auto ec = files.remove_file(root / data_store::kPendingRecord);
      ec && ec != std::errc::no_such_file_or_directory) {
    return data_index_fail(data_store::kPendingNotCleaned);
  }
  if (files.remove_file(root / data_store::kCleanupMarker)) return data_index_fail(data_store::kOldNotCleaned);
  return {};
}

TextResult<> resume_clean_up(const fs::path& root, data_store::StoreFiles& files) {
  auto owed = data_index_exists(root / data_store::kCleanupMarker);
  if (!owed) return data_index_fail(data_store::kOldNotCleaned);
  if (!*owed) return {};
  return clean_up(root, files);
}

// Fails only when the key, the index or the manifest cannot be used. Missing or wrongly sized
// objects give a normal status that is not ready, with kLocalIncomplete if the selection was ready
// once. A file altered without a change of size still passes.
TextResult<DataServiceStatus> check_local(const fs::path& root, std::string_view selection_key) {
  // 1-3.
  if (!data_store::is_digest(selection_key)) return data_index_fail<DataServiceStatus>(data_store::kBadDigest);
  auto index = load(root);
  if (!index) return std::unexpected(std::move(index.error()));
  DataServiceStatus status;
  if (const auto found = index->selections.find(std::string(selection_key)); found != index->selections.end()) {
    auto plan = load_manifest(root, found->second);
    if (!plan) return std::unexpected(std::move(plan.error()));
    status.installed.push_back(std::move(*plan));
  }
  // 4. Presence, kind and size of every object; no content is read.
  const bool ready_once = index->initial_ready.contains(std::string(selection_key));
  bool complete = ready_once && !status.installed.empty();
  bool any_file = false;
  if (complete) {
    for (const auto& dataset : status.installed.front().datasets) {
      for (const auto& file : dataset.files) {
        // A plan without files would pass both loops untouched, so this flag keeps it from
        // counting as complete.
        any_file = true;
        auto path = data_store::object_path(root, file.sha256);
        if (!path || !core::reject_reparse_points(*path)) {
          complete = false;
          continue;
        }
        std::error_code ec;
        const auto entry = fs::symlink_status(*path, ec);
        if (ec || entry.type() != fs::file_type::regular) {
          complete = false;
          continue;
        }
        const auto size = fs::file_size(*path, ec);
        // With expected sizes 10, 20 and 30, finding the last file at 29 bytes makes `complete`
        // false and the phase idle.
        if (ec || size != file.size_bytes.value) complete = false;
      }
    }
  }
  complete = complete && any_file;
  // 5.
  status.location = root;
  status.local_daily_date = latest_daily_date(status.installed);
  status.initial_ready = complete;
  status.phase = complete ? DataServicePhase::ready : DataServicePhase::idle;
  if (ready_once && !complete) status.error = std::string(kLocalIncomplete);
  return status;
}

TextResult<DataFile> file_entry(const fs::path& root, std::string_view relative) {
  auto bytes = core::project_files::read_source_file(root, relative);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  DataFile file;
  file.sha256 = base::sha256_hex(*bytes);
  file.size_bytes = bytes->size();
  return file;
}

// Lists the files a move has to carry, keyed by their path relative to `root`: objects, manifests
// and the index. A damaged object gives an error, not a shorter map. data_move_run compares two
// such maps to learn whether the store changed during a copy.
TextResult<FileMap> file_map(const fs::path& root) {
  auto index = load(root);
  if (!index) return std::unexpected(std::move(index.error()));
  FileMap map;
  for (const auto& [key, digest] : index->selections) {
    auto plan = load_manifest(root, digest);
    if (!plan) return std::unexpected(std::move(plan.error()));
    for (const auto& dataset : plan->datasets) {
      for (const auto& file : dataset.files) {
        auto path = data_store::object_path(root, file.sha256);
        if (!path) return std::unexpected(std::move(path.error()));
        auto intact = data_store::verify_object(*path, file);
        if (!intact) return std::unexpected(std::move(intact.error()));
        if (!*intact) return data_index_fail<FileMap>(kFileMapMismatch);
        // An object shared by two manifests is verified twice but entered once, since emplace
        // keeps the first entry.
        map.emplace(std::string(data_store::kObjectsFolder) + "/" + file.sha256 + ".parquet", file);
      }
    }
    const std::string relative = data_index_manifest_relative(digest);
    auto entry = file_entry(root, relative);
    if (!entry) return std::unexpected(std::move(entry.error()));
    map.emplace(relative, std::move(*entry));
  }
  std::error_code ec;
  if (fs::symlink_status(root / data_store::kIndexFile, ec).type() == fs::file_type::regular) {
    auto entry = file_entry(root, data_store::kIndexFile);
    if (!entry) return std::unexpected(std::move(entry.error()));
    map.emplace(std::string(data_store::kIndexFile), std::move(*entry));
  }
  return map;
}

// Keeps three outcomes apart: an error for an unusable index or manifest, an empty optional for a
// key without a selection, and otherwise the manifest digest with its checked plan.
TextResult<std::optional<nlohmann::json>> build(const fs::path& root, std::string_view selection_key) {
  auto index = load(root);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto found = index->selections.find(std::string(selection_key));
  if (found == index->selections.end()) return std::optional<nlohmann::json>();
  auto plan = load_manifest(root, found->second);
  if (!plan) return std::unexpected(std::move(plan.error()));
  nlohmann::json document = nlohmann::json::object();
  document["id"] = found->second;
  document["plan"] = data_records::to_value(*plan);
  return std::optional<nlohmann::json>(std::move(document));
}

}  // namespace kestrova::runtime::data_index
