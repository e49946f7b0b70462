/*
 * Checks the on-disk store of downloaded market data in temporary folders. Activating a plan
 * verifies its objects, records a manifest named by its digest, points the profile's entry in the
 * index at it and then cleans up what is no longer referenced. A marker file written first lets
 * the next start finish an interrupted clean-up. The tests pin the order of those steps, break
 * each one in turn, and cover what the clean-up may delete, how single records and objects are
 * handled and which download addresses are accepted.
 */
#include <gtest/gtest.h>

#include "kestrova/base/url.hpp"
#include "kestrova/runtime/market/data_index.hpp"
#include "kestrova/runtime/market/data_store.hpp"
#include "market_testing.hpp"

namespace kestrova::runtime::data_store {
namespace {

using namespace market_testing;

// Profile keys have the form of a digest; `activate` refuses other text with `kBadDigest`.
const std::string kKey = digest_of("profile a");
const std::string kKeyB = digest_of("profile b");

// The store's writes and removals through the real files, logged; the
// `fail_at`-th operation (counting from 1) fails instead.
class MarketLoggedFiles final : public StoreFiles {
 public:
  // With the default 0 nothing fails, because the first operation is already number 1.
  explicit MarketLoggedFiles(const fs::path& root, int fail_at = 0) : root_(root), fail_at_(fail_at) {}

  TextResult<> write_record(const fs::path& target, std::string_view bytes) override {
    // Logged before the failure is decided, so a failed operation is in the log too. Paths are
    // relative to the root, which keeps the random temporary folder out of the expected lists.
    log.push_back("write " + fs::relative(target, root_).string());
    // Writes and removals share one counter. The injected failure returns before the real call,
    // leaving the disk as if the operation had not happened.
    if (++calls_ == fail_at_) return std::unexpected(std::string("injected"));
    return real_files().write_record(target, bytes);
  }
  std::error_code remove_file(const fs::path& path) override {
    log.push_back("remove " + fs::relative(path, root_).string());
    if (++calls_ == fail_at_) return std::make_error_code(std::errc::io_error);
    return real_files().remove_file(path);
  }

  std::vector<std::string> log;

 private:
  fs::path root_;
  int fail_at_;
  int calls_ = 0;
};

class MarketStoreTest : public ::testing::Test {
 protected:
  const fs::path& root() const { return dir_.path(); }
  TempDir dir_;
};

TEST_F(MarketStoreTest, TheFirstActivationWritesInOrderAndLeavesACleanStore) {
  // The end of this range is what `local_daily_date` must show after the activation.
  const std::vector<DatasetObjects> objects = {{std::string(data_index::kDailyBarsDataset), {"one", "two"},
                                                DataRange{"2024-01-01", "2024-06-28"}}};
  const DataPlan plan = make_plan(objects);
  put_objects(root(), objects);
  fs::create_directories(root() / "downloads");
  write_file(root() / "downloads" / "pending.json", data_records::compact(plan));
  // The manifest's file name and the value stored for the profile in the index are both this
  // digest, so a change of one byte in the manifest text changes both.
  const std::string digest = digest_of(ok(manifest_text(plan)));

  DataServiceStatus status;
  status.error = "old";
  status.auto_sync = true;
  MarketLoggedFiles files(root());
  ok(activate(root(), kKey, status, plan, files));
  // The order is what makes an interruption recoverable: the marker exists before anything else
  // changes, the manifest is on disk before the index names it, and the marker goes last, once
  // nothing is left to clean.
  EXPECT_EQ(files.log, (std::vector<std::string>{"write downloads/cleanup.json", "write index.json",
                                                 "write manifests/" + digest + ".json", "write index.json",
                                                 "remove downloads/pending.json", "remove downloads/cleanup.json"}));
  EXPECT_EQ(read_file(root() / "index.json"), R"({"schema_version":1,"selections":{")" + kKey + R"(":")" + digest +
                                                  R"("},"initial_ready":[")" + kKey + R"("]})");
  EXPECT_TRUE(status.initial_ready);
  EXPECT_EQ(status.phase, DataServicePhase::ready);
  EXPECT_FALSE(status.error.has_value());
  EXPECT_TRUE(status.auto_sync) << "other members stay";
  EXPECT_EQ(status.local_daily_date, "2024-06-28");
  ASSERT_EQ(status.installed.size(), 1u);
  EXPECT_FALSE(fs::exists(root() / "downloads" / "pending.json"));
  EXPECT_FALSE(fs::exists(root() / "downloads" / "cleanup.json"));

  // The same plan again: the same manifest, nothing deleted but the records.
  MarketLoggedFiles again(root());
  // The index exists now, so the empty one is not written again. The pending record is already
  // gone, yet its removal is still issued and a missing file does not fail the activation.
  ok(activate(root(), kKey, status, plan, again));
  EXPECT_EQ(again.log, (std::vector<std::string>{"write downloads/cleanup.json", "write manifests/" + digest + ".json",
                                                 "write index.json", "remove downloads/pending.json",
                                                 "remove downloads/cleanup.json"}));
}

TEST_F(MarketStoreTest, AMissingOrChangedObjectStopsTheActivationBeforeAnyWrite) {
  const std::vector<DatasetObjects> objects = {{"d", {"one", "two"}}};
  const DataPlan plan = make_plan(objects);
  put_objects(root(), objects);
  // Same length as "two", so a size comparison alone would let it pass; only the content gives it
  // away.
  write_file(object_file(root(), "two"), "twX");
  const auto before = snapshot(root());
  DataServiceStatus status;
  auto activated = activate(root(), kKey, status, plan);
  ASSERT_FALSE(activated.has_value());
  EXPECT_EQ(activated.error(), kNewObjectsBad);
  EXPECT_EQ(snapshot(root()), before);
  // The object is still damaged here, but the key's error comes back, so the key is checked before
  // the objects.
  EXPECT_EQ(activate(root(), "NOT A KEY", status, plan).error(), kBadDigest);
}

TEST_F(MarketStoreTest, APlanTooLargeForItsManifestIsRefusedBeforeAnyWrite) {
  const std::vector<DatasetObjects> objects = {{"d", {"one"}}};
  DataPlan plan = make_plan(objects);
  put_objects(root(), objects);
  // The size of everything except the spec. A string of n letters takes n + 2 bytes, so
  // `kMaxManifestBytes - rest - 2` letters land exactly on the limit and one more goes over. With
  // a made-up limit of 1000 and a rest of 100, 898 letters give 100 + 898 + 2 = 1000 and 899 give
  // 1001.
  const std::size_t rest = ok(manifest_text(plan)).size() - 2;  // the empty spec object "{}"
  plan.datasets[0].spec = std::string(kMaxManifestBytes - rest - 2, 'x');  // a string: two quotes
  EXPECT_EQ(ok(manifest_text(plan)).size(), kMaxManifestBytes) << "at the limit";
  plan.datasets[0].spec = std::string(kMaxManifestBytes - rest - 1, 'x');
  const auto before = snapshot(root());
  DataServiceStatus status;
  auto activated = activate(root(), kKey, status, plan);
  ASSERT_FALSE(activated.has_value());
  EXPECT_EQ(activated.error(), kUnrecordable);
  EXPECT_EQ(snapshot(root()), before);
}

// A failure injected at every write or removal of an activation, then the
// next start's resume clean-up: the profile keeps the old selection with all
// its objects or has the new one, and no object a selection names is gone.
TEST_F(MarketStoreTest, AnInterruptedActivationResumesToTheOldOrTheNewVersion) {
  // "shared" belongs to both versions, so cleaning up after the switch must leave it alone, while
  // "old one" and "old two" lose their last reference.
  const std::vector<DatasetObjects> old_objects = {{"d", {"shared", "old one", "old two"}}};
  const std::vector<DatasetObjects> new_objects = {{"d", {"shared", "new one"}}};
  const std::vector<DatasetObjects> other_objects = {{"d", {"other profile"}}};
  const DataPlan old_plan = make_plan(old_objects, "old");
  const DataPlan new_plan = make_plan(new_objects, "new");
  // The first pass starts from an empty store. The second starts from one with an old selection
  // and another profile, whose data must survive each failure.
  for (const bool first : {true, false}) {
    int failures = 0;
    // Has no end condition: `fail_at` grows until it lies past the last operation, and the
    // activation then succeeds. Each round gets a new folder, so no damage carries over.
    for (int fail_at = 1;; ++fail_at) {
      SCOPED_TRACE((first ? "first activation, operation " : "second activation, operation ") +
                   std::to_string(fail_at));
      TempDir dir;
      const fs::path& store = dir.path();
      fs::create_directories(store / "downloads");
      DataServiceStatus status;
      if (!first) {
        put_objects(store, old_objects);
        ok(activate(store, kKey, status, old_plan));
        // Put in place only after the first activation, whose clean-up may delete objects that no
        // selection names yet. The new objects below wait for the same reason.
        put_objects(store, other_objects);
        DataServiceStatus other;
        ok(activate(store, kKeyB, other, make_plan(other_objects, "other")));
      }
      put_objects(store, new_objects);
      write_file(store / "downloads" / "pending.json", data_records::compact(new_plan));
      const DataServiceStatus before = status;
      MarketLoggedFiles files(store, fail_at);
      auto activated = activate(store, kKey, status, new_plan, files);
      if (activated) break;  // every operation has had its failure
      ++failures;
      // A reported failure can come after the index already names the new plan, for example while
      // old files are being removed. The phase alone cannot tell, as the old version was `ready`
      // too, so the release id decides; the `empty` test protects `front`.
      const bool switched = status.phase == DataServicePhase::ready && !status.installed.empty() &&
                            status.installed.front().request.release_id == new_plan.request.release_id;
      if (!switched) {
        EXPECT_EQ(*status_text(status), *status_text(before)) << "the status stays";
      }

      // Runs with the real files and no injected failure, standing for the next start of the
      // program.
      auto resumed = data_index::resume_clean_up(store);
      EXPECT_TRUE(resumed.has_value()) << resumed.error();
      auto local = data_index::check_local(store, kKey);
      ASSERT_TRUE(local.has_value()) << local.error();
      // Only a first activation may end with nothing installed, since there is no older version to
      // fall back on.
      if (first && local->installed.empty()) {
        EXPECT_FALSE(local->initial_ready);
      } else {
        EXPECT_TRUE(local->initial_ready) << "every selected object is there";
        ASSERT_EQ(local->installed.size(), 1u);
        const auto& release = local->installed.front().request.release_id;
        EXPECT_TRUE(release == new_plan.request.release_id || release == old_plan.request.release_id);
        // Once the status has shown the new release, the store must not go back to the old one.
        if (switched) {
          EXPECT_EQ(release, new_plan.request.release_id);
        }
      }
      if (!first) {
        EXPECT_TRUE(ok(data_index::check_local(store, kKeyB)).initial_ready) << "the other profile";
      }
      EXPECT_FALSE(fs::exists(store / "downloads" / "cleanup.json"));
      // Stops the open-ended loop if the activation keeps failing for a reason other than the
      // injected one.
      ASSERT_LT(fail_at, 20) << "the activation never succeeded";
    }
    // First: the marker, the empty index, the manifest, the index, then the
    // pending record and the marker removed. Second: no empty index, but the
    // two old objects and the old manifest removed too.
    EXPECT_EQ(failures, first ? 6 : 8);
  }
}

TEST_F(MarketStoreTest, TheCleanUpDeletesOnlyUnreferencedDigestNamedFiles) {
  const std::vector<DatasetObjects> objects = {{"d", {"kept"}}};
  put_objects(root(), objects);
  DataServiceStatus status;
  // Gives the index a selection that refers to "kept"; without it that object would be as
  // unreferenced as the stray ones.
  ok(activate(root(), kKey, status, make_plan(objects)));
  const std::string stray = digest_of("stray");
  write_file(root() / "objects" / "readme.txt", "r");
  write_file(root() / "objects" / (stray + ".PARQUET"), "x");
  write_file(root() / "objects" / (stray + ".parquet"), "gone");
  write_file(root() / "objects" / ".tmpabc123", "t");
  fs::create_directories(root() / "manifests" / "old");
  write_file(root() / "manifests" / (stray + ".json"), "gone");
  // The marker makes `resume_clean_up` do its work. Only files with a digest name and the exact
  // lowercase extension are candidates, so the text file, ".PARQUET", the temporary file and the
  // folder stay.
  write_file(root() / "downloads" / "cleanup.json", "true");
  ok(data_index::resume_clean_up(root()));
  EXPECT_TRUE(fs::exists(root() / "objects" / "readme.txt"));
  EXPECT_TRUE(fs::exists(root() / "objects" / (stray + ".PARQUET")));
  EXPECT_TRUE(fs::exists(root() / "objects" / ".tmpabc123"));
  EXPECT_TRUE(fs::is_directory(root() / "manifests" / "old"));
  EXPECT_FALSE(fs::exists(root() / "objects" / (stray + ".parquet")));
  EXPECT_FALSE(fs::exists(root() / "manifests" / (stray + ".json")));
  EXPECT_TRUE(fs::exists(object_file(root(), "kept")));

  // Without a marker nothing is touched; a clean-up without one fails at its end.
  write_file(root() / "objects" / (stray + ".parquet"), "stays");
  // Without a marker this is a success that does nothing, so it can be called at each start.
  ok(data_index::resume_clean_up(root()));
  EXPECT_TRUE(fs::exists(root() / "objects" / (stray + ".parquet")));
  EXPECT_EQ(data_index::clean_up(root()).error(), kOldNotCleaned);

  fs::create_directories(root() / "objects" / (digest_of("folder") + ".parquet"));
  EXPECT_EQ(data_index::clean_up(root()).error(), kOldNotCleaned);
}

TEST_F(MarketStoreTest, RecordsAreWrittenAtomicallyWithoutALineEnd) {
  // The `config` folder does not exist yet; writing the record creates it.
  ok(write_record(root() / "config" / "flag.json", false));
  EXPECT_EQ(read_file(root() / "config" / "flag.json"), "false");
  // A folder already occupies the target name, so the finished record cannot take its place.
  fs::create_directories(root() / "target.json");
  EXPECT_EQ(write_record(root() / "target.json", true).error(), kNotSwitched);
  // The link is in a parent folder, not in the file itself, and that is enough for a refusal. The
  // message says that the path must not contain links or reparse points.
  fs::create_directory_symlink(root() / "config", root() / "linked");
  EXPECT_EQ(write_record(root() / "linked" / "x.json", true).error(), "研究路径不能包含链接或重解析点");
  // A failed write must not leave its temporary file beside the target.
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
  // Digests are accepted in lowercase only, even though 64 letters "A" are valid hexadecimal.
  EXPECT_EQ(object_path(root(), std::string(64, 'A')).error(), kBadDigest);
}

// An object that is missing, a folder, too short or altered gives the value false, not an error,
// so `ok` can unwrap each result. A link in the path is an error instead.
TEST_F(MarketStoreTest, VerifyingLooksAtSizeAndContent) {
  const DataFile file = file_of("content");
  const fs::path path = object_file(root(), "content");
  EXPECT_FALSE(ok(verify_object(path, file))) << "missing";
  fs::create_directories(path);
  EXPECT_FALSE(ok(verify_object(path, file))) << "a folder";
  fs::remove(path);
  write_file(path, "conten");
  EXPECT_FALSE(ok(verify_object(path, file))) << "short";
  // The length is right again, so this one gets past the size and has to be caught by its content.
  write_file(path, "Content");
  EXPECT_FALSE(ok(verify_object(path, file))) << "one byte changed";
  write_file(path, "content");
  EXPECT_TRUE(ok(verify_object(path, file)));
  fs::create_directories(root() / "elsewhere");
  // The link leads to the same intact object that was just verified, so the link alone causes the
  // refusal.
  fs::create_directory_symlink(root() / "objects", root() / "elsewhere" / "objects");
  EXPECT_EQ(verify_object(root() / "elsewhere" / "objects" / path.filename(), file).error(),
            "研究路径不能包含链接或重解析点");
}

// The two hosts have different rules. On the dataset host the path must be exactly
// `/objects/<digest>.parquet` for the requested digest; under the suffix any path will do. A query
// is accepted on both. User information, a fragment, plain http or a port other than 443 leads to
// a refusal.
TEST(MarketObjectAddresses, OnlyHttpsOnTheDatasetHostOrTheObjectSuffix) {
  // The suffix begins with a dot, so "bucket.objects.example.test" matches, but neither
  // "evilobjects.example.test" nor the bare "objects.example.test" does.
  const ObjectHosts hosts{"data.example.test", ".objects.example.test"};
  const std::string digest = digest_of("object");
  const std::string path = "/objects/" + digest + ".parquet";
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://data.example.test" + path, true},
      {"https://data.example.test" + path + "?token=1", true},
      {"https://DATA.example.test:443" + path, true},
      {"http://data.example.test" + path, false},
      {"https://user@data.example.test" + path, false},
      {"https://:secret@data.example.test" + path, false},
      {"https://data.example.test" + path + "#part", false},
      {"https://data.example.test:8443" + path, false},
      {"https://data.example.test/objects/" + digest_of("another") + ".parquet", false},
      {"https://data.example.test" + path + "/", false},
      {"https://data.example.test/objects/" + digest + ".PARQUET", false},
      {"https://bucket.objects.example.test/any/path?X-Signature=abc", true},
      {"https://a.b.objects.example.test/", true},
      {"https://evilobjects.example.test/any", false},
      {"https://objects.example.test/any", false},
      {"https://bucket.objects.example.test:8443/any", false},
      {"https://bucket.objects.example.test.evil/any", false},
      {"https://other.example.test" + path, false},
  };
  for (const auto& c : cases) {
    const auto url = base::parse_url(c.url);
    // Each address has to parse, so a refusal below comes from the rule and not from the parser.
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(object_url_allowed(*url, digest, hosts), c.allowed) << c.url;
  }
  // A suffix that does not begin with "." matches nothing.
  const ObjectHosts loose{"", "objects.example.test"};
  // A bare ending comparison would accept this host, since "evilobjects.example.test" ends in
  // "objects.example.test". Without the leading dot even the real subdomain on the next line is
  // refused.
  EXPECT_FALSE(object_url_allowed(*base::parse_url("https://evilobjects.example.test/x"), digest, loose));
  EXPECT_FALSE(object_url_allowed(*base::parse_url("https://a.objects.example.test/x"), digest, loose));
}

}  // namespace
}  // namespace kestrova::runtime::data_store
