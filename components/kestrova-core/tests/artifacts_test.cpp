/*
 * Checks how a stored snapshot file is held against its artifacts row, and what a mismatch does to
 * the row and to its run. A test seeds a row together with a JSON file named after the artifact's
 * id, alters one of them, and then calls the verification, the recheck or finish_run. A file
 * proved wrong turns the row "unavailable" and raises the metadata revision, while a sound file or
 * an unreachable folder leaves both alone. The reopening test runs the same judgement through
 * Store::open.
 */
#include <kestrova/base/hash.hpp>
#include <kestrova/base/json.hpp>
#include <kestrova/core/artifacts.hpp>
#include <kestrova/core/runs.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_text;

namespace fs = std::filesystem;

constexpr std::string_view kId = "6f1c0b5e-3d2a-4c8b-9e7f-0a1b2c3d4e5f";
// Differs from kId in the last two characters only, so a lookup that did not compare the whole id
// would confuse the two.
constexpr std::string_view kOtherId = "6f1c0b5e-3d2a-4c8b-9e7f-0a1b2c3d4e60";

// The verification accepts this exact content: changing one share count is refused below even when
// size and digest match the row. The values must therefore stay equal to the fixed sample the
// library compares with.
ShareSnapshot sample() {
  return {"etf_shares.v1", "fixture/etf_shares_v1", "MOCK_ETF", true, "shares", 5,
          {{"2026-08-31", 1000000}, {"2026-09-01", 1020000}, {"2026-09-02", 1030000},
           {"2026-09-03", 1060000}, {"2026-09-04", 1080000}, {"2026-09-07", 1100000}}};
}

// Serialised once, so the bytes on disk, the recorded size and the recorded digest derive from the
// same string.
const std::string kSampleText = base::json::to_string(sample());

// Binary mode keeps the bytes exactly as given, which the size and digest checks depend on, and
// trunc drops whatever a longer earlier file held.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A store with thread t1 and its running run r1, and snapshot artifacts of
// r1 seeded as the database and the folder of an earlier version hold them.
class ArtifactTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, after the store that keeps its database in this folder
  // has closed.
  testing::TempDir dir;
  fs::path database = dir.path() / "client.sqlite";
  // An optional lets a test close the store and open the same database again. store and db are
  // bound to the first Store, so after a reset a test has to take the connection from opened
  // again.
  std::optional<Store> opened{ok(Store::open(database))};
  Store& store = *opened;
  Connection& db = store.connection();

  void SetUp() override {
    testing::insert_thread(db, "t1");
    testing::insert_run(db, "r1", "t1", "running");
  }

  fs::path file_of(std::string_view id) { return store.attachments_dir() / (std::string(id) + ".json"); }

  // The row of a snapshot whose file holds `bytes`; the row records their
  // size and digest unless told otherwise.
  void seed(std::string_view id, std::string_view bytes, std::string_view status = "ready",
            std::optional<std::string> sha256 = std::nullopt,
            std::optional<std::int64_t> byte_count = std::nullopt) {
    // Tests change the file after this call, which leaves the row describing the original bytes.
    // Passing sha256 or byte_count does the reverse and makes the row disagree with a sound file.
    write_file(file_of(id), bytes);
    ok(db.execute(
        "INSERT INTO artifacts VALUES(?1,'r1',?1,'etf_shares.v1',?2,?3,?4,?5)", id,
        sha256.value_or(base::sha256_hex(bytes)),
        byte_count.value_or(static_cast<std::int64_t>(bytes.size())), status, ++created_at_));
  }

  std::string status_of(std::string_view id) {
    return query_text(db, "SELECT status FROM artifacts WHERE id='" + std::string(id) + "'");
  }

  std::int64_t revision() { return ok(store.metadata_revision()); }

  // Incremented before use, so the first row gets 101 and no two rows of a test share a creation
  // time.
  std::int64_t created_at_ = 100;

  // ARTIFACT_COLUMNS and artifact_from_row go together: the one selects the columns that the other
  // reads.
  ArtifactRow row_of(std::string_view id) {
    return ok(db.query_row("SELECT " + std::string(ARTIFACT_COLUMNS) + " FROM artifacts WHERE id=?1",
                           artifact_from_row, id));
  }
};

TEST_F(ArtifactTest, ASoundSnapshotVerifiesAndIsCited) {
  seed(kId, kSampleText);
  const std::vector<ArtifactRow> rows = ok(run_artifacts(store, "r1"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].byte_count, kSampleText.size());
  EXPECT_EQ(artifact_receipt(rows[0]),
            (ArtifactReceipt{std::string(kId), base::sha256_hex(kSampleText), kSampleText.size()}));
  const std::int64_t before = revision();
  EXPECT_EQ(ok(verify_artifacts(store, "r1", kId)), sample());
  // Verifying a sound snapshot writes nothing, so the revision must not move.
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(status_of(kId), "ready");

  EXPECT_EQ(failure_text(verify_artifacts(store, "r1", kOtherId)), "本次研究中没有该数据快照");
  testing::insert_run(db, "r2", "t1", "failed", 3);
  // The artifact exists but belongs to r1, so asking for it under r2 gives the same answer as an
  // unknown id.
  EXPECT_EQ(failure_text(verify_artifacts(store, "r2", kId)), "本次研究中没有该数据快照");
  EXPECT_EQ(failure_text(run_artifacts(store, "missing")), "执行记录不存在");
}

TEST_F(ArtifactTest, AChangedSnapshotBecomesUnavailableForGood) {
  std::string changed = kSampleText;
  seed(kId, kSampleText);
  // Turns 1020000 into 2020000. The text keeps its length and is still valid JSON, so the size
  // check passes and the digest has to notice.
  changed[changed.find("1020000")] = '2';
  write_file(file_of(kId), changed);

  const std::int64_t before = revision();
  EXPECT_EQ(failure_text(verify_artifacts(store, "r1", kId)), kSnapshotLostMessage);
  EXPECT_EQ(status_of(kId), "unavailable");
  EXPECT_EQ(revision(), before + 1);
  // Restoring the file does not bring the row back.
  write_file(file_of(kId), kSampleText);
  EXPECT_EQ(failure_text(verify_artifacts(store, "r1", kId)), kSnapshotNotReadyMessage);
  // The second call stops at the row's status and changes nothing, so the revision keeps the
  // single raise from the first.
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(ArtifactTest, WhatTheVerificationRefuses) {
  const std::string size_or_type = "数据快照大小或类型发生变化";
  const std::string digest = "数据快照校验失败";
  std::string upper = base::sha256_hex(kSampleText);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other_shape = R"({"schema":"etf_shares.v1"})";
  ShareSnapshot not_sample = sample();
  not_sample.rows[0].shares = 1;
  // One byte over the limit. The padding is trailing spaces, and the row records the padded size
  // and digest, so the limit is the only reason left to refuse it.
  const std::string padded_large = kSampleText + std::string(kSnapshotSizeLimit + 1 - kSampleText.size(), ' ');

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;  // makes the entry at the snapshot's path
    // Left empty, these make the row record the sample's own digest and size. A case whose altered
    // file must get past those checks supplies both values for the new bytes.
    std::optional<std::string> sha256;
    std::optional<std::int64_t> byte_count;
    std::string expected;
  };
  // The link's target holds the right bytes, so the refusal is about the link itself and not its
  // content.
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  write_file(elsewhere, kSampleText);
  const Case cases[] = {
      {"missing", [](const fs::path& p) { fs::remove(p); }, {}, {}, "本地目录无法访问：No such file or directory"},
      {"link", [&](const fs::path& p) { fs::remove(p); fs::create_symlink(elsewhere, p); }, {}, {}, size_or_type},
      {"folder", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }, {}, {}, size_or_type},
      {"pipe", [](const fs::path& p) { fs::remove(p); ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, {}, {}, size_or_type},
      {"other size", [](const fs::path&) {}, {}, kSampleText.size() + 1, size_or_type},
      {"above the limit", [&](const fs::path& p) { write_file(p, padded_large); },
       base::sha256_hex(padded_large), static_cast<std::int64_t>(padded_large.size()), size_or_type},
      {"upper-case digest", [](const fs::path&) {}, upper, {}, digest},
      {"one byte changed", [](const fs::path& p) {
         std::string bytes = kSampleText;
         // The length stays the same, so the case gets past the size check and fails on the
         // digest.
         bytes[2] = 'S';
         write_file(p, bytes);
       }, {}, {}, digest},
      {"other shape", [&](const fs::path& p) { write_file(p, other_shape); },
       base::sha256_hex(other_shape), static_cast<std::int64_t>(other_shape.size()),
       "研究记录格式无效："},
      {"not the sample", [&](const fs::path& p) { write_file(p, base::json::to_string(not_sample)); },
       base::sha256_hex(base::json::to_string(not_sample)),
       static_cast<std::int64_t>(base::json::to_string(not_sample).size()), "合成样本与固定版本不一致，拒绝登记"},
  };
  for (const Case& c : cases) {
    // The cases reuse one id, so the row of the case before has to go first.
    ok(db.execute("DELETE FROM artifacts"));
    seed(kId, kSampleText, "ready", c.sha256, c.byte_count);
    c.prepare(file_of(kId));
    // Asks the check directly for the precise reason. This leaves the row "ready": otherwise the
    // call below would answer kSnapshotNotReadyMessage instead of kSnapshotLostMessage.
    const std::string failure = failure_text(verify_data_snapshot(store, row_of(kId)));
    // Compares the beginning only, because the message for a wrong shape continues after its
    // colon.
    EXPECT_TRUE(failure.starts_with(c.expected)) << c.name << ": " << failure;
    // Every one of these proves the snapshot lost.
    EXPECT_EQ(failure_text(verify_artifacts(store, "r1", kId)), kSnapshotLostMessage) << c.name;
    EXPECT_EQ(status_of(kId), "unavailable") << c.name;
    // remove_all copes with the folder case and with an entry that is already gone. A leftover
    // link would make the next seed write through to elsewhere.
    fs::remove_all(file_of(kId));
  }
}

TEST_F(ArtifactTest, TheLargestSnapshotIsReadWhole) {
  // Exactly at the limit, which is therefore inclusive; the case with one byte more is refused
  // above.
  const std::string largest = kSampleText + std::string(kSnapshotSizeLimit - kSampleText.size(), ' ');
  seed(kId, largest);
  EXPECT_EQ(ok(verify_artifacts(store, "r1", kId)), sample());
}

TEST_F(ArtifactTest, AFolderThatCannotBeReadNowProvesNothing) {
  seed(kId, kSampleText);
  // Removes the whole folder, not just the file. A file missing from a readable folder counts as
  // lost, but without the folder nothing can be said about it, so the row must stay "ready".
  fs::remove_all(store.attachments_dir());
  const std::int64_t before = revision();
  auto failed = verify_artifacts(store, "r1", kId);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Io);
  ok(recheck_artifacts(store));
  EXPECT_EQ(status_of(kId), "ready");
  EXPECT_EQ(revision(), before);

  fs::create_directory(store.attachments_dir());
  write_file(file_of(kId), kSampleText);
  // The row was never marked, so it verifies again as soon as the folder and file are back.
  EXPECT_EQ(ok(verify_artifacts(store, "r1", kId)), sample());
}

TEST_F(ArtifactTest, OpeningTheStoreRechecksEveryArtifact) {
  seed(kId, kSampleText, "pending");
  seed(kOtherId, kSampleText);
  const std::string broken = "0a1b2c3d-3d2a-4c8b-9e7f-0a1b2c3d4e5f";
  seed(broken, kSampleText);
  write_file(file_of(broken), "{}");
  const std::string gone = "0a1b2c3d-3d2a-4c8b-9e7f-0a1b2c3d4e60";
  seed(gone, kSampleText);
  fs::remove(file_of(gone));
  // Taken before the reset, since revision() goes through the first store.
  const std::int64_t before = revision();
  opened.reset();

  // Opening judges the four rows. The pending one is given up although its file is sound, "{}" and
  // the missing file are lost, and the intact "ready" one stays.
  opened.emplace(ok(Store::open(database)));
  Connection& reopened = opened->connection();
  EXPECT_EQ(testing::table_rows(reopened, "artifacts", {"id", "status"}),
            (std::vector<std::string>{
                "'" + broken + "'|'unavailable'",
                "'" + gone + "'|'unavailable'",
                "'" + std::string(kId) + "'|'unavailable'",
                "'" + std::string(kOtherId) + "'|'ready'",
            }));
  // The run was interrupted by the repair (one raise), the follow-up pause
  // raised it once, then three artifacts changed.
  EXPECT_EQ(ok(opened->metadata_revision()), before + 1 + 1 + 3);
  // An interrupted save keeps its file.
  EXPECT_EQ(read_file(opened->attachments_dir() / (std::string(kId) + ".json")), kSampleText);
}

TEST_F(ArtifactTest, ARunSucceedsOnlyWithItsToolsEndedAndItsSnapshotsSound) {
  EXPECT_TRUE(ensure_run_can_succeed(store, "r1"));

  testing::insert_tool_call(db, "r1", "c1", "running");
  EXPECT_EQ(failure_text(finish_run(store, "r1", RunStatus::succeeded, std::nullopt)),
            "工具尚未结束，不能将研究标为成功");
  // Ends the tool call, so the next refusal can only come from the snapshot.
  ok(db.execute("UPDATE tool_calls SET status='completed'"));

  seed(kId, kSampleText, "pending");
  // The file is sound; the status "pending" alone blocks success.
  EXPECT_EQ(failure_text(finish_run(store, "r1", RunStatus::succeeded, std::nullopt)),
            "数据快照未完成保存，不能将研究标为成功");
  ok(db.execute("UPDATE artifacts SET status='ready'"));

  seed(kOtherId, kSampleText);
  write_file(file_of(kOtherId), "changed");
  EXPECT_EQ(failure_text(finish_run(store, "r1", RunStatus::succeeded, std::nullopt)),
            kSnapshotLostMessage);
  // The refused finish still keeps what it learned: the snapshot is marked "unavailable" while the
  // run stays "running".
  EXPECT_EQ(status_of(kOtherId), "unavailable");
  EXPECT_EQ(query_text(db, "SELECT status FROM runs WHERE id='r1'"), "running");

  ok(db.execute("DELETE FROM artifacts WHERE id=?1", kOtherId));
  EXPECT_TRUE(ok(finish_run(store, "r1", RunStatus::succeeded, std::nullopt)));
}

TEST_F(ArtifactTest, AByteCountBeyond32BitsDoesNotRead) {
  // 4294967296 is one more than an unsigned 32-bit integer can hold; cut to 32 bits it would read
  // as 0. The read has to fail rather than return such a count.
  seed(kId, kSampleText, "ready", std::nullopt, 4294967296LL);
  auto listed = run_artifacts(store, "r1");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), StoreError::Kind::Sqlite);
}

}  // namespace
}  // namespace kestrova::core
