/*
 * Content stands in for identity throughout these helpers: an object's bytes are hashed, and the
 * digest names both its plan entry and its file. A test describes its datasets once as
 * DatasetObjects, passes them to make_plan for the plan and to put_objects for the files, and the
 * two agree without further wiring. Tests then take a snapshot before and after an operation and
 * compare the maps. The helpers hold no state of their own, so the folder passed in is all that
 * calls share.
 */
#pragma once

// What the market-data tests share: a private folder, plans built from object
// contents, objects written where the store keeps them, and a snapshot of a
// whole tree for "nothing changed" checks.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../profiles/profiles_testing.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/market/data_records.hpp"
#include "kestrova/runtime/market/data_store.hpp"

namespace kestrova::runtime::market_testing {

namespace fs = std::filesystem;
using profiles_testing::ok;
using profiles_testing::read_file;
using profiles_testing::TempDir;
using profiles_testing::write_file;

// The instance id that unconfigured_client uses by default. Location reads must use the same id to
// concern the same store.
inline constexpr std::string_view kInstance = "market-test";

inline std::string digest_of(std::string_view text) { return base::sha256_hex(text); }

// Digest and size are both taken from the content, so a plan entry fits the bytes that put_objects
// writes. The partition is a fixed filler.
inline DataFile file_of(std::string_view content) {
  DataFile file;
  file.sha256 = digest_of(content);
  file.size_bytes = content.size();
  file.partition = "p";
  return file;
}

// One dataset: its id and the contents of its objects.
struct DatasetObjects {
  // The default for dates lets tests write a dataset as {"id", {"content"}}.
  DatasetObjects(std::string id, std::vector<std::string> contents, std::optional<DataRange> dates = std::nullopt)
      : id(std::move(id)), contents(std::move(contents)), dates(std::move(dates)) {}
  std::string id;
  std::vector<std::string> contents;
  std::optional<DataRange> dates;
};

inline DataPlan make_plan(const std::vector<DatasetObjects>& datasets, std::string_view release = "release") {
  DataPlan plan;
  // The release is given as a plain word and hashed, so a different word yields a different
  // release id in digest form.
  plan.request.release_id = digest_of(release);
  plan.request.dates = {"2024-01-01", "2024-12-31"};
  for (const auto& dataset : datasets) {
    plan.request.dataset_ids.push_back(dataset.id);
    DatasetPlan entry;
    entry.view.dataset_id = dataset.id;
    entry.view.name = dataset.id;
    entry.view.date_mode = "daily";
    entry.view.dates = dataset.dates;
    // Depends on the dataset id only: changing the contents alters the file list but not this
    // digest.
    entry.manifest_sha256 = digest_of("manifest " + dataset.id);
    entry.spec = nlohmann::json::object();
    for (const auto& content : dataset.contents) entry.files.push_back(file_of(content));
    plan.datasets.push_back(std::move(entry));
  }
  return plan;
}

// Writes every object of the datasets into root/objects.
inline void put_objects(const fs::path& root, const std::vector<DatasetObjects>& datasets) {
  fs::create_directories(root / "objects");
  for (const auto& dataset : datasets) {
    // Equal contents share a digest and therefore a file; the second write just repeats the first.
    for (const auto& content : dataset.contents) write_file(root / "objects" / (digest_of(content) + ".parquet"), content);
  }
}

inline fs::path object_file(const fs::path& root, std::string_view content) {
  return root / "objects" / (digest_of(content) + ".parquet");
}

// Every entry below `root` by relative path: "dir", "link", or the content.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  // A missing root gives the same empty map as an empty folder.
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    // Links are tested first because is_directory follows them, and a link to a folder would
    // otherwise be listed as "dir". The iterator does not descend into linked folders by default.
    if (entry.is_symlink()) {
      tree[relative] = "link";
    } else if (entry.is_directory()) {
      tree[relative] = "dir";
    } else {
      // The prefix keeps a file whose content is the word dir apart from a real folder.
      tree[relative] = "file:" + read_file(entry.path());
    }
  }
  return tree;
}

inline account::AccountClient unconfigured_client(std::string instance = std::string(kInstance)) {
  return account::AccountClient(std::move(instance), account::Unconfigured{});
}

}  // namespace kestrova::runtime::market_testing
