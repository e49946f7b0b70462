/*
 * Checks the working folders of conversations, the paths of data snapshots and the fixed synthetic
 * share sample. The folder tests run on a freshly opened store and compare the path recorded in
 * the database with what the directory allocator and the file system give. The snapshot test walks
 * from a valid id through malformed ones to a missing and then a linked attachments folder. The
 * sample test needs no store: it alters one detail of an accepted sample at a time and expects a
 * refusal.
 */
#include <kestrova/core/storage/short_directories.hpp>
#include <kestrova/core/thread_workdirs.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;

class ThreadWorkdirTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();
};

TEST_F(ThreadWorkdirTest, TheFolderIsRecordedRelativeToTheDatabase) {
  testing::insert_thread(db, "0f1d2c3b-aaaa-4bbb-8ccc-000000000001");
  testing::insert_thread(db, "no-folder");
  ok(assign_thread_workdir(db, "0f1d2c3b-aaaa-4bbb-8ccc-000000000001"));

  const auto path = ok(thread_workdir(db, "0f1d2c3b-aaaa-4bbb-8ccc-000000000001"));
  ASSERT_TRUE(path);
  // "conversations/" has 14 characters and the short name 8, so the path has 22, and substr(14)
  // below yields the name alone.
  ASSERT_EQ(path->size(), std::string("conversations/").size() + 8);
  EXPECT_TRUE(path->starts_with("conversations/"));
  EXPECT_TRUE(storage_paths::is_short_name(path->substr(14)));
  // The allocation is permanent: the identity finds the same folder again.
  const auto allocated = storage_paths::allocate_short_directory(
      opened.dir.path() / "conversations", "0f1d2c3b-aaaa-4bbb-8ccc-000000000001");
  ASSERT_TRUE(allocated) << allocated.error();
  EXPECT_EQ(*allocated, opened.dir.path() / *path);

  // A second assignment fails in the database instead of replacing the recorded path.
  auto again = assign_thread_workdir(db, "0f1d2c3b-aaaa-4bbb-8ccc-000000000001");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), StoreError::Kind::Sqlite);

  // A thread without a folder gives an empty result, while an unknown thread is an error. A
  // deleted thread is treated like an unknown one although its folder was recorded.
  EXPECT_EQ(ok(thread_workdir(db, "no-folder")), std::nullopt);
  EXPECT_EQ(failure_text(thread_workdir(db, "missing")), "会话不存在");
  ok(db.execute("UPDATE threads SET deleted_at=1 WHERE id='0f1d2c3b-aaaa-4bbb-8ccc-000000000001'"));
  EXPECT_EQ(failure_text(thread_workdir(db, "0f1d2c3b-aaaa-4bbb-8ccc-000000000001")), "会话不存在");
}

TEST_F(ThreadWorkdirTest, ASnapshotPathNeedsAHyphenatedIdAndAnAttachmentsFolderThatIsNoLink) {
  const std::string id = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  EXPECT_EQ(ok(artifact_snapshot_path(store, id)), store.attachments_dir() / (id + ".json"));
  // Upper-case digits are accepted, and the file name keeps them as given.
  EXPECT_EQ(ok(artifact_snapshot_path(store, "6F9619FF-8B86-D011-B42D-00C04FC964FF")),
            store.attachments_dir() / "6F9619FF-8B86-D011-B42D-00C04FC964FF.json");
  // The two entries with a slash are 36 characters long, just like a valid id, so a check of the
  // length alone would let them through to the path.
  for (const std::string_view bad :
       {"6f9619ff8b86d011b42d00c04fc964ff", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}",
        "../../6f9619ff-8b86-d011-b42d-00c04f", "6f9619ff-8b86-d011-b42d-00c04fc964f/", ""}) {
    EXPECT_EQ(failure_text(artifact_snapshot_path(store, bad)), "数据快照标识无效") << bad;
  }

  const std::filesystem::path elsewhere = opened.dir.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  // Removing the folder serves both checks below: first it is missing, which gives an Io error,
  // and then its name is free for the link.
  std::filesystem::remove_all(store.attachments_dir());
  auto missing = artifact_snapshot_path(store, id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StoreError::Kind::Io);

  // The link leads to a directory that exists, so following it would work. It is refused for being
  // a link.
  std::filesystem::create_directory_symlink(elsewhere, store.attachments_dir());
  EXPECT_EQ(failure_text(artifact_snapshot_path(store, id)), "数据快照目录不能为链接");
}

// A window of 5 days needs 6 observations, since a change over five days lies between the first
// and the sixth value. Tests alter their own copy, as each call builds a new one.
ShareSnapshot fixed_sample() {
  return {"etf_shares.v1",
          "fixture/etf_shares_v1",
          "MOCK_ETF",
          true,
          "shares",
          5,
          {{"2026-08-31", 1000000},
           {"2026-09-01", 1020000},
           {"2026-09-02", 1030000},
           {"2026-09-03", 1060000},
           {"2026-09-04", 1080000},
           {"2026-09-07", 1100000}}};
}

TEST(SyntheticShareSampleTest, OnlyTheFixedSampleIsAccepted) {
  const std::string shape = "当前仅支持 etf_shares.v1 的 5 日合成份额样本（6 条观察值，单位份）";
  const std::string differs = "合成样本与固定版本不一致，拒绝登记";
  // Two messages tell the cases apart: a wrong label, window or number of rows fails on the shape,
  // while the right shape with other dates, counts or order fails on the comparison with the fixed
  // values. One share more, 1000001 for 1000000, is already a difference.
  struct Case {
    std::string_view name;
    std::function<void(ShareSnapshot&)> change;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"fixed", [](ShareSnapshot&) {}, ""},
      {"schema", [](ShareSnapshot& s) { s.schema = "etf_shares.v2"; }, shape},
      {"dataset", [](ShareSnapshot& s) { s.dataset = "live/etf_shares"; }, shape},
      {"symbol", [](ShareSnapshot& s) { s.symbol = "510300"; }, shape},
      {"not synthetic", [](ShareSnapshot& s) { s.synthetic = false; }, shape},
      {"unit", [](ShareSnapshot& s) { s.unit = "份"; }, shape},
      {"window", [](ShareSnapshot& s) { s.window = 6; }, shape},
      {"seven rows", [](ShareSnapshot& s) { s.rows.push_back({"2026-09-08", 1100000}); }, shape},
      {"five rows", [](ShareSnapshot& s) { s.rows.pop_back(); }, shape},
      {"a date", [](ShareSnapshot& s) { s.rows[5].date = "2026-09-05"; }, differs},
      {"a count", [](ShareSnapshot& s) { s.rows[0].shares = 1000001; }, differs},
      {"the order", [](ShareSnapshot& s) { std::swap(s.rows[1], s.rows[2]); }, differs},
  };
  for (const Case& c : cases) {
    ShareSnapshot sample = fixed_sample();
    c.change(sample);
    const auto checked = check_synthetic_share_sample(sample);
    // A successful check is turned into an empty string, which lets accepted and refused cases
    // share one comparison.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::core
