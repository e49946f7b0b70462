/*
 * Checks and writes the market data on disk: objects named by their SHA-256, manifests named by
 * the hash of their text, and an index that maps a selection key to a manifest. `check_activation`
 * reads and verifies without writing; `activate_checked` then writes the clean-up marker, the
 * manifest and the index in that order, and changes the status last. Records go through
 * `StoreFiles`, so the caller decides what does the writing. The real implementation replaces a
 * file by renaming, so a reader finds the old record or the new one.
 */
#include "kestrova/runtime/market/data_store.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/runtime/market/data_index.hpp"

namespace kestrova::runtime::data_store {

namespace fs = std::filesystem;

namespace {

TextResult<> data_store_fail(std::string_view text) { return std::unexpected(std::string(text)); }

class DataStoreRealFiles final : public StoreFiles {
 public:
  TextResult<> write_record(const fs::path& target, std::string_view bytes) override {
    // 1-3. No link on the way; the folder named and there.
    if (auto checked = core::reject_reparse_points(target); !checked) return checked;
    const fs::path folder = target.parent_path();
    // A bare file name has no parent folder, and a path ending in a slash has no file name; both
    // are refused.
    if (folder.empty() || !target.has_filename()) return data_store_fail(kBadDataFolder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // `create_directories` also returns false for a folder that already exists, so the error code
    // decides.
    if (ec) return data_store_fail(kFolderNotCreated);
    // 4-7. A fresh temporary file, written, flushed and renamed over the target.
    auto temporary = core::create_temporary_file(folder);
    // Created in the target's own folder because a rename cannot cross file systems.
    if (!temporary) return data_store_fail(kRecordNotCreated);
    // Reports the error that led here; a failed removal of the temporary file is ignored.
    const auto drop = [&](std::string_view text) {
      temporary->file.close();
      (void)platform::remove_entry(temporary->path);
      return data_store_fail(text);
    };
    if (!temporary->file.write_all(bytes)) return drop(kRecordNotSaved);
    // Flushed before the rename; otherwise a crash could leave the final name on incomplete
    // contents.
    if (!temporary->file.sync()) return drop(kRecordNotSaved);
    // Closed only once renamed: the open file is what keeps a clean-up from taking it for a leftover.
    if (!platform::rename_replacing(temporary->path, target)) return drop(kNotSwitched);
    temporary->file.close();
    (void)platform::sync_directory(folder);
    // By now our own file bears its final name, so what is cleared are leftovers of other writes.
    // The result stays a success whatever happens here.
    core::remove_leftover_temporary_files(folder);
    return {};
  }

  std::error_code remove_file(const fs::path& path) override {
    std::error_code ec;
    // `fs::remove` returns false without an error when nothing was there. That becomes an explicit
    // code, so callers can tell a missing file from a removed one.
    if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return ec;
  }
};

// With the suffix ".b.c", "a.b.c" matches, while "b.c" and "xb.c" do not.
bool data_store_under_suffix(std::string_view host, std::string_view suffix) {
  // The suffix names a domain: it begins with "." and the host has a label
  // of its own before it.
  return suffix.size() > 1 && suffix.front() == '.' && host.size() > suffix.size() && host.ends_with(suffix);
}

}  // namespace

// Upper-case hex is refused, so one digest has one spelling and one file name. As slashes and dots
// are excluded too, an accepted digest is a single path component.
bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TextResult<> check_digest(std::string_view text) {
  if (!is_digest(text)) return data_store_fail(kBadDigest);
  return {};
}

TextResult<> validate_plan(const DataPlan& plan) {
  // 1.
  if (auto checked = check_digest(plan.request.release_id); !checked) return checked;
  // 2-3.
  if (plan.datasets.empty() || plan.datasets.size() > kMaxDatasets) return data_store_fail(kBadDataFolder);
  // Single datasets may be empty as long as one of them has a file.
  bool any_files = false;
  for (const auto& dataset : plan.datasets) any_files = any_files || !dataset.files.empty();
  if (!any_files) return data_store_fail(kBadDataFolder);
  // 4. One to one, no repeat on either side.
  const std::set<std::string> requested(plan.request.dataset_ids.begin(), plan.request.dataset_ids.end());
  std::set<std::string> planned;
  for (const auto& dataset : plan.datasets) planned.insert(dataset.view.dataset_id);
  // Sets swallow repeats, so the list sizes are compared as well. Requested ids [a, a] with one
  // dataset a give equal sets, but 2 differs from 1 and the plan is refused.
  if (requested != planned || planned.size() != plan.datasets.size() ||
      plan.request.dataset_ids.size() != plan.datasets.size()) {
    return data_store_fail(kDatasetsMismatch);
  }
  // 5.
  for (const auto& dataset : plan.datasets) {
    if (auto checked = check_digest(dataset.manifest_sha256); !checked) return checked;
    for (const auto& file : dataset.files) {
      if (auto checked = check_digest(file.sha256); !checked) return checked;
      if (file.size_bytes.value < 1 || file.size_bytes.value > kMaxObjectBytes) return data_store_fail(kBadFileSize);
    }
  }
  return {};
}

TextResult<fs::path> object_path(const fs::path& root, std::string_view digest) {
  // Checked before the text becomes part of a path.
  if (auto checked = check_digest(digest); !checked) return std::unexpected(checked.error());
  return root / kObjectsFolder / (std::string(digest) + ".parquet");
}

// Tells damaged from unreadable: false means missing, not a regular file, or of another size or
// content, while an error means the check could not be carried out.
TextResult<bool> verify_object(const fs::path& path, const DataFile& file) {
  // 1-2.
  if (auto checked = core::reject_reparse_points(path); !checked) return std::unexpected(checked.error());
  std::error_code ec;
  // `symlink_status` does not follow a link at the end of the path, so a link is not a regular
  // file here. A missing file gives false, not an error.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  // 3-5. The size from the open file; a mismatch reads nothing.
  auto opened = platform::File::open_read(path);
  if (!opened) return std::unexpected(std::string(kUnreadableObject));
  auto size = opened->size();
  if (!size) return std::unexpected(std::string(kUnreadableSize));
  if (*size != file.size_bytes.value) return false;
  // 6-7.
  base::Sha256 hasher;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t got = ::read(opened->descriptor(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data arrived; it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(std::string(kUnverifiableObject));
    }
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.finish_hex() == file.sha256;
}

// A host under the object suffix may use any path. The dataset host has to match exactly, and its
// path must name this very digest. An absent port and an explicit 443 are equal.
bool object_url_allowed(const base::Url& url, std::string_view digest, const ObjectHosts& hosts) {
  if (url.scheme != "https") return false;
  if (!url.username.empty() || !url.password.empty()) return false;
  if (url.fragment) return false;
  if (url.port && *url.port != 443) return false;
  if (!url.host || url.host->empty()) return false;
  const std::string& host = *url.host;
  if (data_store_under_suffix(host, hosts.object_suffix)) return true;
  return !hosts.dataset_host.empty() && host == hosts.dataset_host &&
         url.path == "/objects/" + std::string(digest) + ".parquet";
}

StoreFiles& real_files() {
  // Created once on first use and kept until the program ends, so the returned reference stays
  // valid.
  static DataStoreRealFiles files;
  return files;
}

TextResult<> write_record(const fs::path& target, const Index& index, StoreFiles& files) {
  return files.write_record(target, data_index::index_text(index));
}

TextResult<> write_record(const fs::path& target, const DataPlan& plan, StoreFiles& files) {
  return files.write_record(target, data_records::compact(plan));
}

TextResult<> write_record(const fs::path& target, bool flag, StoreFiles& files) {
  return files.write_record(target, flag ? "true" : "false");
}

TextResult<std::string> manifest_text(const DataPlan& plan) {
  std::string text;
  text.reserve(128);
  base::json::write(text, plan);
  // A manifest beyond the source-file reader's limit could never be read
  // back: refused before anything is written.
  if (text.size() > kMaxManifestBytes) return std::unexpected(std::string(kUnrecordable));
  return text;
}

// Reads each object in full, so its cost grows with the size of the plan. A false from
// `verify_object` becomes an error here.
TextResult<> check_activation(const fs::path& root, std::string_view selection_key, const DataPlan& plan) {
  // 1-2.
  if (auto checked = check_digest(selection_key); !checked) return checked;
  if (auto valid = validate_plan(plan); !valid) return valid;
  // 3.
  for (const auto& dataset : plan.datasets) {
    for (const auto& file : dataset.files) {
      auto path = object_path(root, file.sha256);
      if (!path) return std::unexpected(path.error());
      auto intact = verify_object(*path, file);
      if (!intact) return std::unexpected(intact.error());
      if (!*intact) return data_store_fail(kNewObjectsBad);
    }
  }
  return {};
}

// Does not look at the objects, so `check_activation` has to have passed for the same plan. Up to
// the second index write a failure leaves `status` untouched; an error from the final clean-up is
// returned although the new version is already active.
TextResult<> activate_checked(const fs::path& root, std::string_view selection_key, DataServiceStatus& status,
                              const DataPlan& plan, StoreFiles& files) {
  if (auto checked = check_digest(selection_key); !checked) return checked;
  if (auto valid = validate_plan(plan); !valid) return valid;
  // 4.
  auto text = manifest_text(plan);
  if (!text) return std::unexpected(text.error());
  // Hashes the very text that is written below, so the name always fits the contents.
  const std::string digest = base::sha256_hex(*text);
  // 5. From here on a clean-up is owed.
  if (auto marked = write_record(root / kCleanupMarker, true, files); !marked) return marked;
  // 6-7.
  auto index = data_index::load(root);
  if (!index) return std::unexpected(index.error());
  std::error_code ec;
  // `ec` is read after the call, so an index whose state cannot be determined is also written
  // anew.
  if (fs::symlink_status(root / kIndexFile, ec).type() == fs::file_type::not_found || ec) {
    if (auto written = write_record(root / kIndexFile, *index, files); !written) return written;
  }
  // 8.
  if (auto written = files.write_record(root / kManifestsFolder / (digest + ".json"), *text); !written) {
    return written;
  }
  // 9.
  DataServiceStatus next = status;
  next.installed = {plan};
  next.local_daily_date = data_index::latest_daily_date(next.installed);
  next.error.reset();
  next.initial_ready = true;
  next.phase = DataServicePhase::ready;
  // 10-11.
  index->selections.insert_or_assign(std::string(selection_key), digest);
  index->initial_ready.insert(std::string(selection_key));
  if (auto written = write_record(root / kIndexFile, *index, files); !written) return written;
  // 12. The new version is active.
  status = std::move(next);
  // 13.
  return data_index::clean_up(root, files);
}

TextResult<> activate(const fs::path& root, std::string_view selection_key, DataServiceStatus& status,
                      const DataPlan& plan, StoreFiles& files) {
  // If this fails, nothing has been written and the previous version stays active.
  if (auto checked = check_activation(root, selection_key, plan); !checked) return checked;
  return activate_checked(root, selection_key, status, plan, files);
}

}  // namespace kestrova::runtime::data_store
