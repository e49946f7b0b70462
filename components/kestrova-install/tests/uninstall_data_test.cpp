// The data removal of the uninstall over market stores written by the runtime's own store code, with
// hand-made faults, and over account and cache folders made by the storage code with real leases.

#include <gtest/gtest.h>

#include <functional>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/install/uninstall.hpp"
#include "kestrova/runtime/market/data_store.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "forked_holder.hpp"

namespace kestrova::install::uninstall {
namespace {

namespace fs = std::filesystem;
namespace sp = core::storage_paths;
namespace data_store = runtime::data_store;
using test_support::TemporaryFolder;
using test_support::write_file;

constexpr std::string_view kInstance = "fixture-data";

// The size is the true byte count; tests that need a recorded size unlike the content build the
// entry by hand.
Entry entry_of(std::string_view content) { return Entry{base::sha256_hex(content), content.size()}; }

// A plan of one dataset with the given (content of object, recorded size) items; the objects are
// written into the location unless `write_objects` is false.
runtime::DataPlan plan_of(const std::vector<std::pair<std::string, std::uint64_t>>& objects) {
  // Digests are taken from the content, but sizes are used as given, so a plan can record a size
  // that the object does not have.
  runtime::DatasetPlan dataset;
  dataset.view.dataset_id = "raw/market/bars";
  for (const auto& [content, size] : objects) {
    runtime::DataFile file;
    file.sha256 = base::sha256_hex(content);
    file.size_bytes = size;
    file.partition = "p";
    dataset.files.push_back(std::move(file));
  }
  runtime::DataPlan plan;
  plan.datasets = {dataset};
  return plan;
}

using install_testing::ForkedHolder;

// Builds a market folder by hand. A manifest counts when its file name is the digest of its own
// text, so the helpers name files by content unless a test asks for another name.
class MarketStore : public ::testing::Test {
 protected:
  // Writes a manifest of `plan` under its digest name (or `name`), and its objects.
  std::string add_manifest(const runtime::DataPlan& plan, const std::vector<std::string>& objects,
                           std::optional<std::string> name = std::nullopt) {
    auto text = data_store::manifest_text(plan);
    EXPECT_TRUE(text) << text.error();
    // The optional name is how a test stores a well-formed manifest under a name that must not be
    // accepted.
    const std::string file = name.value_or(base::sha256_hex(*text) + ".json");
    write_file(location_ / "manifests" / file, *text);
    for (const std::string& content : objects) write_object(content);
    return "manifests/" + file;
  }
  void write_object(const std::string& content) {
    write_file(location_ / "objects" / (base::sha256_hex(content) + ".parquet"), content);
  }
  // Hashes the file as it lies on disk; it must exist, because the result of the reading is used
  // unchecked.
  Entry file_entry(const std::string& relative) { return entry_of(*test_support::read_file(location_ / relative)); }

  TemporaryFolder folder_;
  // Takes its path from `folder_`, which therefore has to be declared first. The folder itself
  // appears only when something is written into it.
  fs::path location_ = folder_ / "market";
};

TEST_F(MarketStore, TheMapHoldsTheTrustedManifestsTheirObjectsAndTheIndexFiles) {
  // The same object twice, with another size: the later item wins.
  const std::string a = add_manifest(plan_of({{"one", 3}, {"two", 3}, {"two", 7}}), {"one", "two"});
  // No objects are passed, as "one" already lies in the store. Both manifests name it, and the map
  // must hold it once.
  const std::string b = add_manifest(plan_of({{"one", 3}}), {});
  // The pending record adds the objects of its plan as well as itself: "three" is named by no
  // manifest and still has to be in the map.
  ASSERT_TRUE(data_store::write_record(location_ / data_store::kPendingRecord, plan_of({{"three", 5}})));
  write_object("three");
  ASSERT_TRUE(data_store::write_record(location_ / data_store::kIndexFile, runtime::Index{}));
  ASSERT_TRUE(data_store::write_record(location_ / data_store::kCleanupMarker, true));
  // Passed over: a manifest named in upper case, and one edited after it was named.
  auto upper_text = data_store::manifest_text(plan_of({{"four", 4}}));
  std::string upper = base::sha256_hex(*upper_text);
  // The digest is right and only its letters change, so the refusal rests on the case of the name.
  // The lambda takes an unsigned char because `toupper` is undefined for negative values other
  // than EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  add_manifest(plan_of({{"four", 4}}), {"four"}, upper + ".json");
  const std::string edited = add_manifest(plan_of({{"five", 4}}), {"five"});
  // The text changes while the name keeps the old digest, so the two no longer agree.
  write_file(location_ / edited, *data_store::manifest_text(plan_of({{"five", 4}, {"one", 3}})));

  auto map = collect_market_files(location_);
  ASSERT_TRUE(map) << map.error();
  const auto object = [](std::string_view content) {
    return "objects/" + base::sha256_hex(content) + ".parquet";
  };
  // The size of "two" is 7, from the later item, though the object has 3 bytes: sizes come from
  // the plan and not from the file. "four" and "five" are absent although their objects exist,
  // because an object enters the map through an accepted manifest or the pending record.
  const files::FileMap expected{
      {object("one"), entry_of("one")},
      {object("two"), Entry{base::sha256_hex("two"), 7}},
      {object("three"), Entry{base::sha256_hex("three"), 5}},
      {a, file_entry(a)},
      {b, file_entry(b)},
      {"downloads/pending.json", file_entry("downloads/pending.json")},
      {"index.json", file_entry("index.json")},
      {"downloads/cleanup.json", file_entry("downloads/cleanup.json")},
  };
  EXPECT_EQ(*map, expected);
}

// Neither manifests nor records exist here, so this also shows that missing parts give an empty
// map and no error.
TEST_F(MarketStore, AnIndexThatIsAFolderIsNotAdded) {
  fs::create_directories(location_ / "index.json");
  auto map = collect_market_files(location_);
  ASSERT_TRUE(map) << map.error();
  EXPECT_TRUE(map->empty());
}

TEST_F(MarketStore, AFaultyManifestStopsTheCollectionWithItsText) {
  const std::string digest(64, 'a');
  // Digests must be lower case and sizes must be whole, non-negative JSON integers. 1e3 equals
  // 1000 but is written as a floating-point number, so it is refused like 1.5.
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {"not json", kManifestDamaged},
      {R"({"datasets":{}})", kManifestNoDatasets},
      {R"({"other":[]})", kManifestNoDatasets},
      {R"({"datasets":[{"files":{}}]})", kManifestNoFiles},
      {R"({"datasets":[{"files":[{"size_bytes":1}]}]})", kObjectIdentityInvalid},
      {R"({"datasets":[{"files":[{"sha256":")" + std::string(64, 'A') + R"(","size_bytes":1}]}]})",
       kObjectIdentityInvalid},
      {R"({"datasets":[{"files":[{"sha256":")" + digest + R"(","size_bytes":-1}]}]})", kObjectSizeInvalid},
      {R"({"datasets":[{"files":[{"sha256":")" + digest + R"(","size_bytes":1.5}]}]})", kObjectSizeInvalid},
      {R"({"datasets":[{"files":[{"sha256":")" + digest + R"(","size_bytes":1e3}]}]})", kObjectSizeInvalid},
  };
  for (const auto& [content, text] : cases) {
    // Named by its own digest, so that the file passes the name check and its content is what gets
    // judged.
    write_file(location_ / "manifests" / (base::sha256_hex(content) + ".json"), content);
    EXPECT_EQ(collect_market_files(location_), std::unexpected(std::string(text))) << content;
    // Without this, the faulty manifest of an earlier case would still be there and could supply
    // the error of the next one.
    fs::remove_all(location_ / "manifests");
  }
}

TEST_F(MarketStore, TransferRecordsGoOnlyWhenNoTransferFolderIsLeft) {
  const fs::path transfers = location_ / "downloads" / "transfers";
  std::vector<fs::path> folders;
  for (std::string_view identity : {"transfer-1", "transfer-2"}) {
    // The lease ends with each round of the loop, so the path is copied out; both folders are then
    // free of holders.
    auto lease = sp::ensure_cache_directory(transfers, identity, false);
    ASSERT_TRUE(lease) << lease.error();
    folders.push_back(lease->path());
  }
  // Gathers the names that begin with a dot, which leaves out the transfer folders themselves.
  const auto records = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(transfers)) {
      if (entry.path().filename().string().starts_with(".")) names.insert(entry.path().filename().string());
    }
    return names;
  };
  const std::set<std::string> before = records();
  // With one of two transfer folders gone, the records must stay exactly as they were; they are
  // cleared after the second has gone too.
  fs::remove_all(folders[0]);
  ASSERT_TRUE(remove_download_transfers(location_));
  EXPECT_EQ(records(), before);
  fs::remove_all(folders[1]);
  ASSERT_TRUE(remove_download_transfers(location_));
  std::set<std::string> left = records();
  // Only the cache records of the entries stay (the sweep removes those with their folders).
  std::erase_if(left, [](const std::string& name) { return name.ends_with(".cache.json"); });
  // The first name is read only when the check fails, and the set then has one.
  EXPECT_TRUE(left.empty()) << *left.begin();
}

TEST_F(MarketStore, ALocationGoesOnlyWithNothingButItsIdentityAndOnlyWhenItIsTheSame) {
  auto identity = sp::claim_directory_identity(location_, sp::kMarketIdentityFile, sp::kMarketKind, kInstance);
  ASSERT_TRUE(identity) << identity.error();
  // Together with the identity file, this empty lock file may remain without keeping the location.
  write_file(location_ / sp::kStorageLockFile, "");
  const core::MarketLocation location{1, "app", identity->storage_id, location_.string()};

  // Same path, different storage id: the folder now there is not the one recorded, so the call
  // ends in an error and removes nothing.
  core::MarketLocation other = location;
  other.storage_id = "8f0b5a55-5f3e-4a8e-9d1c-2b6f0a1c3d4e";
  EXPECT_EQ(remove_market_location(other, kInstance), std::unexpected(std::string(kMarketIdentityChanged)));

  fs::create_directories(location_ / "extra");
  // True means the location was kept. One unknown folder is enough, and the identity file must
  // then stay as well, or the location could not be recognised on a later attempt.
  EXPECT_EQ(remove_market_location(location, kInstance), true);
  EXPECT_TRUE(fs::exists(location_ / sp::kMarketIdentityFile));
  fs::remove(location_ / "extra");
  // False means that nothing is left to keep, and it is also the answer for a folder that has
  // already gone.
  EXPECT_EQ(remove_market_location(location, kInstance), false);
  EXPECT_FALSE(fs::exists(location_));
  // Gone already: nothing to keep.
  EXPECT_EQ(remove_market_location(location, kInstance), false);
}

TEST(ApplicationData, KeepsUnknownOwnersReferencedBuildsAndHeldEntries) {
  TemporaryFolder folder;
  const fs::path application = folder / "data";
  ASSERT_TRUE(sp::read_application_identity(application, kInstance));
  auto account = sp::account_dir(application, "account-1");
  auto cache = sp::account_cache_dir(application, "account-1");
  ASSERT_TRUE(account && cache);
  // The account folder is what makes "account-1" a known owner; "stranger" gets a cache but no
  // such folder.
  fs::create_directories(*account);
  // A cache of an owner without an account folder.
  auto stranger = sp::account_cache_dir(application, "stranger");
  ASSERT_TRUE(stranger);
  const fs::path builds = *cache / "research" / "builds";
  std::map<std::string, fs::path> entries;
  // The three builds are made alike, so what becomes of them depends on the reference and the
  // lease alone. Each lease made here ends with its round of the loop.
  for (std::string_view name : {"referenced", "free", "held"}) {
    auto lease = sp::ensure_cache_directory(builds, name, false);
    ASSERT_TRUE(lease) << lease.error();
    write_file(lease->path() / "output.bin", "build");
    entries[std::string(name)] = lease->path();
  }
  auto tool = sp::ensure_cache_directory(*cache / "tools", "tool-1", false);
  ASSERT_TRUE(tool);
  const fs::path tool_path = tool->path();
  // This lease would otherwise last to the end of the test, and the tool would count as held when
  // the removal runs. The one for the stranger is released for the same reason, so its entry
  // survives because of its owner and not because of a lease.
  tool->release();
  auto strange = sp::ensure_cache_directory(*stranger / "tools", "tool-1", false);
  ASSERT_TRUE(strange);
  const fs::path strange_path = strange->path();
  strange->release();
  // The state file refers to a build by its folder name, not by its path.
  write_file(*account / "research" / "state" / "active.json",
             R"({"build":")" + entries["referenced"].filename().string() + R"("})");
  const fs::path held_path = entries["held"];
  // The lease is taken in a child process and is static, so it outlives the lambda and lasts as
  // long as the child does.
  ForkedHolder holder([&] {
    // Held until the child ends.
    static auto lease = sp::ensure_cache_directory(builds, "held", false);
    return lease.has_value();
  });
  // The removal may start only once the lease is known to be held, or "held" would be as free as
  // "free".
  ASSERT_TRUE(holder.held());

  ASSERT_TRUE(remove_application_data(application));
  // Looks for the file inside the build, so an emptied folder would not pass as kept.
  EXPECT_TRUE(fs::exists(entries["referenced"] / "output.bin"));
  EXPECT_TRUE(fs::exists(held_path / "output.bin"));
  EXPECT_FALSE(fs::exists(entries["free"]));
  EXPECT_FALSE(fs::exists(tool_path));
  EXPECT_TRUE(fs::exists(strange_path));
}

// A folder without identity, accounts or caches counts as success, so the removal can run where no
// data was ever made.
TEST(ApplicationData, NoRecordsIsNothingToDo) {
  TemporaryFolder folder;
  EXPECT_TRUE(remove_application_data(folder.path()));
}

}  // namespace
}  // namespace kestrova::install::uninstall
