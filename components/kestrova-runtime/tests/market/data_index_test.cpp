/*
 * Checks how the store's index and its manifests are read, written and validated, using small
 * trees in a temporary folder and plans built in memory. The index maps digests to digests and
 * names which of its keys were initially ready; a manifest is a plan's text stored under the hash
 * of its own bytes. The tests that read files write the bytes first, call the loader and compare
 * the exact error text, and several also compare snapshots to show that loading changes nothing.
 * The plan rules need no files: each case bends a good plan and expects the first rule it breaks.
 */
#include <gtest/gtest.h>

#include "kestrova/runtime/market/data_index.hpp"
#include "kestrova/runtime/market/data_store.hpp"
#include "market_testing.hpp"

namespace kestrova::runtime::data_index {
namespace {

using namespace market_testing;

// Real digests, so they pass the format check, but no manifest with either name is written. Index
// cases that use them and still load show that load does not look for the manifests behind the
// selections.
const std::string kKey = digest_of("key");
const std::string kOther = digest_of("other");

class MarketIndexTest : public ::testing::Test {
 protected:
  // Loads with `index` as index.json, expecting `error` (empty: success), and
  // checks that the tree is unchanged afterwards.
  void expect_load(const std::string& what, const std::string& index, const std::string& error) {
    write_file(root() / "index.json", index);
    // The snapshot is taken after the index has been written, so any difference later comes from
    // load alone.
    const auto before = snapshot(root());
    auto loaded = load(root());
    if (error.empty()) {
      EXPECT_TRUE(loaded.has_value()) << what << ": " << loaded.error();
    } else {
      // A failed ASSERT leaves only this helper, so the remaining cases of the calling loop still
      // run.
      ASSERT_FALSE(loaded.has_value()) << what;
      EXPECT_EQ(loaded.error(), error) << what;
    }
    EXPECT_EQ(snapshot(root()), before) << what;
  }
  const fs::path& root() const { return dir_.path(); }
  TempDir dir_;
};

TEST_F(MarketIndexTest, TheIndexReadsInItsTwoFormsAndRefusesTheRest) {
  const std::string damaged(kIndexDamaged);
  const std::string sel = R"({")" + kKey + R"(":")" + kOther + R"("})";
  // The object form takes its three known keys, with initial_ready optional; the array form gives
  // the same values by position, so only two or three elements are valid. A repeated digest in
  // initial_ready is accepted, a repeated object key is not. Version 2 is well formed but
  // unsupported, while 4294967296 does not fit in 32 bits and counts as damage. Each initial_ready
  // digest must also be a key of selections.
  const struct {
    std::string what, text, error;
  } cases[] = {
      {"object, no initial_ready", R"({"schema_version":1,"selections":{}})", ""},
      {"object, all three", R"( {"schema_version":1,"selections":)" + sel + R"(,"initial_ready":[")" + kKey +
                                R"(",")" + kKey + R"("]} )" "\n", ""},
      {"two values", "[1," + sel + "]", ""},
      {"three values", "[1," + sel + R"(,[")" + kKey + R"("]])", ""},
      {"one value", "[1]", damaged},
      {"four values", "[1,{},[],[]]", damaged},
      {"an extra key", R"({"schema_version":1,"selections":{},"comment":"x"})", damaged},
      {"a repeated key", R"({"schema_version":1,"schema_version":1,"selections":{}})", damaged},
      {"no selections", R"({"schema_version":1})", damaged},
      {"schema_version \"1\"", R"({"schema_version":"1","selections":{}})", damaged},
      {"schema_version 1.0", R"({"schema_version":1.0,"selections":{}})", damaged},
      {"a trailing value", R"({"schema_version":1,"selections":{}} 1)", damaged},
      {"not JSON", "index", damaged},
      {"a number", "1", damaged},
      {"schema_version 2", R"({"schema_version":2,"selections":{}})", std::string(kIndexUnsupported)},
      {"schema_version 4294967296", R"({"schema_version":4294967296,"selections":{}})", damaged},
      {"an upper-case value", R"({"schema_version":1,"selections":{")" + kKey + R"(":")" +
                                  std::string(63, 'a') + R"(A"}})",
       std::string(data_store::kBadDigest)},
      {"a short key", R"({"schema_version":1,"selections":{"abc":")" + kOther + R"("}})",
       std::string(data_store::kBadDigest)},
      {"a stray initial_ready", R"({"schema_version":1,"selections":{},"initial_ready":[")" + kKey + R"("]})",
       std::string(kReadyMismatch)},
  };
  for (const auto& c : cases) expect_load(c.what, c.text, c.error);
}

TEST_F(MarketIndexTest, TheWrittenFormIsCompactAndOrdered) {
  // Empty members are written out, although the reader would accept an index without
  // initial_ready.
  EXPECT_EQ(index_text(empty_index()), R"({"schema_version":1,"selections":{},"initial_ready":[]})");
  Index index;
  // The two digests point at each other, so a writer that mixed up keys and values would still
  // have to get the order right to pass.
  index.selections = {{kOther, kKey}, {kKey, kOther}};
  index.initial_ready = {kOther, kKey};
  // Which hash sorts first is not known beforehand, so the expected text is built from the smaller
  // and the larger one. The reference keeps the temporary pair alive to the end of the test.
  const auto& [low, high] = kKey < kOther ? std::pair{kKey, kOther} : std::pair{kOther, kKey};
  EXPECT_EQ(index_text(index), R"({"schema_version":1,"selections":{")" + low + R"(":")" +
                                   (low == kKey ? kOther : kKey) + R"(",")" + high + R"(":")" +
                                   (high == kKey ? kOther : kKey) + R"("},"initial_ready":[")" + low + R"(",")" +
                                   high + R"("]})");
}

TEST_F(MarketIndexTest, WithoutAnIndexOnlyAStoreWithoutManifestsIsEmpty) {
  EXPECT_EQ(index_text(ok(load(root()))), index_text(empty_index()));
  // An empty manifests folder still counts as an empty store.
  fs::create_directories(root() / "manifests");
  EXPECT_EQ(index_text(ok(load(root()))), index_text(empty_index()));
  EXPECT_FALSE(fs::exists(root() / "index.json")) << "nothing is written";
  // Any file in the folder is enough, even one that is not a manifest: a store with content but no
  // index is reported instead of being taken for a new one.
  write_file(root() / "manifests" / "notes.txt", "x");
  const auto before = snapshot(root());
  auto loaded = load(root());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), kIndexMissing);
  EXPECT_EQ(snapshot(root()), before);
}

TEST_F(MarketIndexTest, AManifestMustHashToItsName) {
  const DataPlan plan = make_plan({{"d", {"one"}}});
  // The digest is taken over this exact text, so the file name depends on its spacing and line
  // ends as well as on its values.
  const std::string text = ok(data_store::manifest_text(plan));
  const std::string digest = digest_of(text);
  fs::create_directories(root() / "manifests");
  write_file(root() / "manifests" / (digest + ".json"), text);
  EXPECT_EQ(data_records::compact(ok(load_manifest(root(), digest))), text);

  const struct {
    std::string what, bytes, error;
  } cases[] = {
      {"re-indented", data_records::indented(plan), std::string(kManifestMismatch)},
      {"with a line end", text + "\n", std::string(kManifestMismatch)},
  };
  for (const auto& c : cases) {
    // Both variants hold the same plan as the original text but differ in bytes, and so hash to
    // another name.
    const std::string name = digest_of(c.bytes);  // a name of its own bytes passes the hash
    // Overwrites the good manifest under its old name. The content still parses, so only the hash
    // check can refuse it.
    write_file(root() / "manifests" / (digest + ".json"), c.bytes);
    auto loaded = load_manifest(root(), digest);
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_EQ(loaded.error(), c.error) << c.what;
    // Under its own digest the re-indented text is a valid manifest.
    write_file(root() / "manifests" / (name + ".json"), c.bytes);
    EXPECT_TRUE(load_manifest(root(), name).has_value()) << c.what;
  }
  // The name matches the bytes here, so the hash check passes and the failure comes from reading
  // the text as a plan.
  const std::string garbage = "not a plan";
  write_file(root() / "manifests" / (digest_of(garbage) + ".json"), garbage);
  EXPECT_EQ(load_manifest(root(), digest_of(garbage)).error(), kManifestInvalid);
  // A well-formed digest without a file is unreadable, while "ABC" is already refused as a digest.
  EXPECT_EQ(load_manifest(root(), kOther).error(), kManifestUnreadable);
  EXPECT_EQ(load_manifest(root(), "ABC").error(), data_store::kBadDigest);
}

TEST(MarketPlanRules, TheFirstBrokenRuleIsReported) {
  const std::string invalid_folder(data_store::kBadDataFolder);
  const std::string digest(data_store::kBadDigest);
  const std::string size(data_store::kBadFileSize);
  const std::string mismatch(data_store::kDatasetsMismatch);
  std::vector<DatasetObjects> sixty_four;
  // Each dataset gets an id and an object of its own, from d0 with o0 to d63 with o63, which fills
  // a plan to exactly the permitted number.
  for (int i = 0; i < 64; ++i) sixty_four.push_back({"d" + std::to_string(i), {"o" + std::to_string(i)}});
  // Builds a valid plan and then applies one change to it. The datasets are taken by value, so the
  // shared list of 64 stays as it is for the next case.
  const auto with = [](std::vector<DatasetObjects> datasets, auto change) {
    DataPlan plan = make_plan(datasets);
    change(plan);
    return plan;
  };
  const auto none = [](DataPlan&) {};
  // One file anywhere in the plan is enough: an empty dataset beside a filled one is valid, but a
  // plan whose datasets are all empty is not. File sizes are accepted from 1 to 67108864
  // inclusive, and both ends are tried along with the value just outside each.
  const struct {
    std::string what;
    DataPlan plan;
    std::string error;
  } cases[] = {
      {"a good plan", make_plan({{"a", {"1"}}, {"b", {}}}), ""},
      {"64 datasets", make_plan(sixty_four), ""},
      {"65 datasets", with(sixty_four, [](DataPlan& p) {
         // The copy is renamed and also added to the request, so the ids still agree and the count
         // of 65 is the only broken rule. Its file digest repeats that of d0, which is allowed
         // across datasets.
         p.datasets.push_back(p.datasets.front());
         p.datasets.back().view.dataset_id = "d64";
         p.request.dataset_ids.push_back("d64");
       }),
       invalid_folder},
      {"no dataset", with({}, none), invalid_folder},
      {"only empty files", make_plan({{"a", {}}, {"b", {}}}), invalid_folder},
      {"a capital in the release", with({{"a", {"1"}}}, [](DataPlan& p) { p.request.release_id[0] = 'A'; }), digest},
      {"rules 2 and 5 broken: 2", with({}, [](DataPlan& p) { p.request.release_id = digest_of("r"); }),
       invalid_folder},
      {"rules 2 and 5 broken: 2 (65 with a bad size)", with(sixty_four, [](DataPlan& p) {
         // This copy keeps the id d0, is not added to the request and has a file of size 0.
         // Several rules are broken at once, and the count must be the one reported.
         p.datasets.push_back(p.datasets.front());
         p.datasets.back().files.front().size_bytes = 0;
       }),
       invalid_folder},
      {"a dataset twice in the request", with({{"a", {"1"}}}, [](DataPlan& p) { p.request.dataset_ids.push_back("a"); }),
       mismatch},
      {"a dataset twice in the plan", with({{"a", {"1"}}}, [](DataPlan& p) {
         // Here the plan lists the dataset twice and the request once, the reverse of the case
         // before. Comparing the two as plain sets of ids would miss both.
         p.datasets.push_back(p.datasets.front());
       }),
       mismatch},
      {"another dataset requested", with({{"a", {"1"}}}, [](DataPlan& p) { p.request.dataset_ids = {"b"}; }),
       mismatch},
      {"a bad manifest digest", with({{"a", {"1"}}}, [](DataPlan& p) { p.datasets[0].manifest_sha256 = "m"; }),
       digest},
      {"a bad file digest", with({{"a", {"1"}}}, [](DataPlan& p) { p.datasets[0].files[0].sha256.pop_back(); }),
       digest},
      {"size 1", with({{"a", {"1"}}}, [](DataPlan& p) { p.datasets[0].files[0].size_bytes = 1; }), ""},
      {"size 67108864", with({{"a", {"1"}}}, [](DataPlan& p) { p.datasets[0].files[0].size_bytes = 67108864; }), ""},
      {"size 0", with({{"a", {"1"}}}, [](DataPlan& p) { p.datasets[0].files[0].size_bytes = 0; }), size},
      {"size 67108865", with({{"a", {"1"}}}, [](DataPlan& p) { p.datasets[0].files[0].size_bytes = 67108865; }),
       size},
  };
  for (const auto& c : cases) {
    auto valid = data_store::validate_plan(c.plan);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(valid.has_value()) << c.what << ": " << valid.error();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.what;
      EXPECT_EQ(valid.error(), c.error) << c.what;
    }
  }
}

TEST(MarketPlanRules, TheLatestDailyDateIsTheGreatestEndOfTheDailyBars) {
  const std::string bars(kDailyBarsDataset);
  // Only the daily bars dataset counts: a range on the minute bars gives no date, and neither do
  // daily bars without a range. With ends 2025-01-02 and 2024-12-31 the first plan wins, so taking
  // the date of the last plan would fail.
  const struct {
    std::string what;
    std::vector<DataPlan> plans;
    std::optional<std::string> latest;
  } cases[] = {
      {"no plan", {}, std::nullopt},
      {"no daily bars", {make_plan({{"raw/market/bars_1m_equity", {"1"}, DataRange{"a", "2025-01-01"}}})},
       std::nullopt},
      {"daily bars without dates", {make_plan({{bars, {"1"}}})}, std::nullopt},
      {"two plans", {make_plan({{bars, {"1"}, DataRange{"a", "2025-01-02"}}}),
                     make_plan({{bars, {"2"}, DataRange{"a", "2024-12-31"}}})},
       "2025-01-02"},
  };
  for (const auto& c : cases) EXPECT_EQ(latest_daily_date(c.plans), c.latest) << c.what;
}

}  // namespace
}  // namespace kestrova::runtime::data_index
