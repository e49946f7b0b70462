/*
 * Checks how a stored run row becomes a run value, and the small rules around it: message
 * numbering, retry targets and id generation. Rows reach the mapper in two ways, as fixture rows
 * loaded by id and as a SELECT of literal values for input that does not fit. A value of the wrong
 * shape surfaces as a database error, while a run that is absent gets a message of its own.
 */
#include <kestrova/core/runs.hpp>

#include "store_fixtures.hpp"
#include "test_database.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kestrova::core {
namespace {

using testing::ok;

class RunRowsTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Connection& db = opened.store.connection();

  void SetUp() override { testing::insert_thread(db, "t1"); }

  // Maps one row of literal column values given in RUN_COLUMNS order.
  StoreResult<core::Run> map_values(std::string_view values) {
    // No table is read, so the values reach run_from_row without passing a column's type or
    // constraints.
    return db.query_row("SELECT " + std::string(values), run_from_row);
  }
};

TEST_F(RunRowsTest, AStoredRunMapsEveryColumn) {
  testing::insert_run(db, "r1", "t1", "failed");
  ok(db.execute("UPDATE runs SET error='出错', retry_of=NULL, created_at=-5, finished_at=9 WHERE id='r1'"));
  // r1 holds messages 1 and 2, so the pair of r2 starts at 3.
  testing::insert_run(db, "r2", "t1", "cancelling", 3);
  ok(db.execute("UPDATE runs SET retry_of='r1', content_schema=0 WHERE id='r2'"));

  const core::Run failed = ok(load_run_row(db, "r1"));
  EXPECT_EQ(failed.id, "r1");
  EXPECT_EQ(failed.thread_id, "t1");
  EXPECT_EQ(failed.client_request_id, "r1");
  EXPECT_EQ(failed.status, RunStatus::failed);
  EXPECT_EQ(failed.profile, (ModelProfile{"m1", "p1", "http://127.0.0.1:9", "medium", "v1"}));
  EXPECT_EQ(failed.prompt, "问题");
  EXPECT_EQ(failed.error, "出错");
  EXPECT_EQ(failed.retry_of, std::nullopt);
  EXPECT_EQ(failed.created_at, -5);
  EXPECT_EQ(failed.content_schema, 1);
  EXPECT_EQ(failed.finished_at, 9);
  // Neither flag is among the eleven columns of a row, so a freshly loaded run has both off.
  EXPECT_FALSE(failed.reconnecting || failed.recovery);

  const core::Run cancelling = ok(load_run_row(db, "r2"));
  EXPECT_EQ(cancelling.status, RunStatus::cancelling);
  EXPECT_TRUE(is_active(cancelling.status));
  EXPECT_EQ(cancelling.error, std::nullopt);
  EXPECT_EQ(cancelling.retry_of, "r1");
  EXPECT_EQ(cancelling.content_schema, 0);
  EXPECT_EQ(cancelling.finished_at, std::nullopt);
}

TEST_F(RunRowsTest, RowsThatDoNotFitFailAsDatabaseErrors) {
  const std::string profile = "'" + std::string(testing::kProfileJson) + "'";
  struct Case {
    std::string values;
    std::string error;  // a part of the error's text
  };
  // Positions count from 0: status is 3, the profile 4, the prompt 5. Status names must match
  // exactly, including case. The profile must be one complete JSON object, so a missing field,
  // null and trailing text fail. Numbers are not converted: 1.5 and the text '9' are refused where
  // an integer belongs.
  const std::vector<Case> cases = {
      {"'r','t','c','canceled'," + profile + ",'p',NULL,NULL,1,1,NULL",
       "conversion failed at position 3 (TEXT): unknown variant `canceled`"},
      {"'r','t','c','Queued'," + profile + ",'p',NULL,NULL,1,1,NULL", "position 3"},
      {"'r','t','c','queued','{\"model\":\"m\",\"provider\":\"p\",\"base_url\":\"u\",\"reasoning_effort\":\"e\"}','p',NULL,NULL,1,1,NULL",
       "conversion failed at position 4 (TEXT): missing field `version`"},
      {"'r','t','c','queued','null','p',NULL,NULL,1,1,NULL", "position 4"},
      {"'r','t','c','queued','{}x','p',NULL,NULL,1,1,NULL", "position 4"},
      {"'r','t','c','queued'," + profile + ",NULL,NULL,NULL,1,1,NULL", "position 5"},
      {"'r','t','c','queued'," + profile + ",'p',NULL,NULL,1.5,1,NULL", "position 8"},
      {"'r','t','c','queued'," + profile + ",'p',NULL,NULL,1,1,'9'", "position 10"},
  };
  for (const auto& c : cases) {
    auto run = map_values(c.values);
    ASSERT_FALSE(run.has_value()) << c.values;
    EXPECT_EQ(run.error().kind(), StoreError::Kind::Sqlite) << c.values;
    EXPECT_NE(run.error().text().find(c.error), std::string::npos) << run.error().text();
  }

  // An unknown key in the profile is ignored, unlike a missing one.
  const std::string extra_key =
      R"('{"model":"m","provider":"p","base_url":"u","reasoning_effort":"e","version":"v","fast":true}')";
  auto run = map_values("'r','t','c','interrupted'," + extra_key + ",'p','e','x',1,1,2");
  ASSERT_TRUE(run.has_value()) << run.error().display();
  EXPECT_EQ(run->profile.version, "v");
  EXPECT_EQ(run->status, RunStatus::interrupted);
}

TEST_F(RunRowsTest, LoadingReportsAMissingRunAndABadStoredProfile) {
  auto missing = load_run_row(db, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), StoreError::message("执行记录不存在"));

  testing::insert_run(db, "r1", "t1", "succeeded");
  // The stored text is valid JSON but not a valid profile, so the failure comes from mapping the
  // row and is shown with the database prefix.
  ok(db.execute("UPDATE runs SET profile='{\"model\":1}' WHERE id='r1'"));
  auto bad = load_run_row(db, "r1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_TRUE(bad.error().display().starts_with("研究记录读写失败：")) << bad.error().display();
}

TEST_F(RunRowsTest, LoadingInsideATransactionSeesItsOwnInsert) {
  auto transaction = ok(Transaction::begin(db));
  // The row is not committed yet; the load sees it because it goes through the same connection.
  testing::insert_run(db, "r1", "t1", "queued");
  EXPECT_EQ(ok(load_run_row(db, "r1")).status, RunStatus::queued);
}

TEST_F(RunRowsTest, EachRunNumbersItsTwoMessagesAfterTheThreadsLast) {
  EXPECT_EQ(ok(next_message_sequence(db, "t1")), 1);
  // A run takes two numbers, user then assistant, so after 1 and 2 the next free one is 3.
  // Numbering is per thread: t2 starts at 1 again.
  testing::insert_run(db, "r1", "t1", "succeeded", ok(next_message_sequence(db, "t1")));
  EXPECT_EQ(ok(next_message_sequence(db, "t1")), 3);
  testing::insert_run(db, "r2", "t1", "queued", ok(next_message_sequence(db, "t1")));
  EXPECT_EQ(testing::table_rows(db, "messages", {"sequence", "run_id", "role"}),
            (std::vector<std::string>{"1|'r1'|'user'", "2|'r1'|'assistant'", "3|'r2'|'user'",
                                      "4|'r2'|'assistant'"}));
  testing::insert_thread(db, "t2");
  EXPECT_EQ(ok(next_message_sequence(db, "t2")), 1);
}

TEST_F(RunRowsTest, OnlyEndedRunsOfTheSameThreadCanBeRetried) {
  testing::insert_thread(db, "t2");
  const std::pair<const char*, const char*> runs[] = {
      {"failed", "t1"}, {"cancelled", "t1"}, {"interrupted", "t1"},
      {"succeeded", "t1"}, {"running", "t1"}, {"failed", "t2"}};
  int n = 0;
  for (const auto& [status, thread] : runs) {
    ++n;
    // Run n takes messages 2n and 2n + 1, so r1 has 2 and 3, r2 has 4 and 5, and the pairs do not
    // overlap.
    testing::insert_run(db, "r" + std::to_string(n), thread, status, 2 * n);
  }
  const std::string refused = "只能重试本会话中失败、取消或中断的执行";
  // The ids follow the order of the list above: r4 succeeded, r5 is still running, and r6 failed
  // but in t2. An empty text means the target is accepted, and having no target at all is accepted
  // too.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""}, {"r1", ""}, {"r2", ""}, {"r3", ""},
      {"r4", refused}, {"r5", refused}, {"r6", refused}, {"nope", "执行记录不存在"}};
  for (const auto& [target, expected] : cases) {
    SCOPED_TRACE(target.value_or("(none)"));
    const auto checked = check_retry_target(db, "t1", target);
    if (expected.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().display(), expected);
    }
  }
}

TEST(RunIds, NewIdsAreDistinctLowerCaseVersionFourUuids) {
  // The fixed 4 is the UUID version, and 8, 9, a or b carries the variant bits. regex_match
  // demands that the whole string fits.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_id();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    // The set drops duplicates, so a repeated id would leave fewer than 1000 entries.
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000U);
}

}  // namespace
}  // namespace kestrova::core
