/*
 * Follows a reply rating from draft to stored result: create_draft saves a payload, submit_draft
 * checks and freezes it, and save_rating then records the value that rating returns and
 * clear_rating removes. The calls need that order, and the tests check both the path and the
 * refusals off it. The fixture starts with one finished and one running run. Where time matters it
 * is passed in, so ages and timestamps are exact, and draft rows are read back by SQL to show what
 * a refusal left unchanged.
 */
#include <kestrova/base/json.hpp>
#include <kestrova/base/text.hpp>
#include <kestrova/core/feedback_store.hpp>

#include "reading_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_int;
using testing::query_text;
using Strings = std::vector<std::string>;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = feedback_store::kStaleDraftAgeMs;

std::chrono::system_clock::time_point at(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

using testing::repeat;

class FeedbackStoreTest : public ::testing::Test {
 protected:
  // r2 starts out running, so its reply r2-a can be refused as unfinished and, once the run fails,
  // as not open to rating.
  FeedbackStoreTest() {
    world.add_run("r1", "succeeded", "第一个回答", 0);
    world.add_run("r2", "running", "进行中", 0);
  }

  std::string draft(std::string_view reply = "r1-a", std::int64_t now = kNow) {
    return ok(feedback_store::create_draft(store, testing::ReadingWorld::kThread, reply, at(now)));
  }

  // Everything of the draft row, to show that a refusal left it alone.
  std::string row_of(std::string_view id) {
    return query_text(db, "SELECT payload||'|'||submitted||'|'||created_at FROM reply_feedback_drafts "
                          "WHERE id='" + std::string(id) + "'");
  }

  // The default time is 5 ms after the draft's, so submitted_at can be told from created_at.
  StoreResult<ReplyFeedback> submit(std::string_view id, std::string_view rating,
                                    std::optional<std::string> reason, std::string_view details,
                                    std::int64_t now = kNow + 5) {
    return feedback_store::submit_draft(store, id, rating, reason, details, "0.3.3", at(now));
  }

  testing::ReadingWorld world;
  Store& store = world.store;
  Connection& db = world.db;
};

TEST_F(FeedbackStoreTest, DraftStoresTheBuiltPayloadUnsubmitted) {
  const std::int64_t revision = ok(store.metadata_revision());
  const std::string id = draft();
  EXPECT_EQ(query_int(db, "SELECT submitted FROM reply_feedback_drafts"), 0);
  EXPECT_EQ(query_int(db, "SELECT created_at FROM reply_feedback_drafts"), kNow);
  EXPECT_EQ(query_text(db, "SELECT thread_id FROM reply_feedback_drafts"), "thread-1");
  const auto payload = base::json::read<ReplyFeedback>(query_text(db, "SELECT payload FROM reply_feedback_drafts"));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->submission_id, id);
  EXPECT_EQ(payload->reply_id, "r1-a");
  ASSERT_EQ(payload->context.size(), 1u);
  EXPECT_EQ(payload->context[0].answer, "第一个回答");
  EXPECT_EQ(ok(store.metadata_revision()), revision);
}

TEST_F(FeedbackStoreTest, RefusalsOfTheBuilderStoreNothing) {
  EXPECT_EQ(failure_text(feedback_store::create_draft(store, "thread-1", "r2-a")), "回复不存在或尚未完成");
  ok(db.execute("UPDATE runs SET status='failed' WHERE id='r2'"));
  EXPECT_EQ(failure_text(feedback_store::create_draft(store, "thread-1", "r2-a")), "此回复暂不可评价");
  EXPECT_EQ(failure_text(feedback_store::create_draft(store, "no-thread", "r1-a")), "会话不存在");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM reply_feedback_drafts"), 0);
}

TEST_F(FeedbackStoreTest, PreparingADraftPurgesOnlyStaleUnsubmittedDrafts) {
  testing::insert_thread(db, "other");
  // The rows sit on both sides of the purge rule. "stale" is one millisecond past the limit and
  // goes, even though it belongs to another thread; "day-old" is exactly at the limit and stays.
  // "submitted" stays in spite of its creation time of 0.
  ok(db.execute("INSERT INTO reply_feedback_drafts VALUES('stale','other','{}',0,?1),"
                "('day-old','other','{}',0,?2),('submitted','other','{}',1,0),('fresh','thread-1','{}',0,?3)",
                kNow - kDay - 1, kNow - kDay, kNow - 1));
  const std::string id = draft();
  // The new id is known only at run time, so the expected rows are sorted to find its place.
  Strings expected{"'day-old'", "'fresh'", "'" + id + "'", "'submitted'"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::table_rows(db, "reply_feedback_drafts", {"id"}), expected);
}

TEST_F(FeedbackStoreTest, SubmissionLimits) {
  struct Case {
    const char* name;
    std::string rating;
    std::optional<std::string> reason;
    std::string details;
    bool accepted;
  };
  // The length is given because the text contains a NUL: 3 bytes, the NUL, and 3 bytes make 7.
  const std::string nul("有\0零", 7);
  // Either a reason or non-blank details will do, and a reason must suit the rating. The limit
  // applies after trimming: 4000 characters with two white space characters at each end pass.
  const std::vector<Case> cases = {
      {"spaces only, no reason", "positive", std::nullopt, "  \u3000 ", false},
      {"other with empty details", "positive", "other", "", true},
      {"details without reason", "negative", std::nullopt, "看不懂", true},
      {"4000 characters", "negative", "unclear", " \n" + repeat("中", 4000) + "\t ", true},
      {"4001 characters", "negative", "unclear", repeat("中", 4001), false},
      {"positive with a negative reason", "positive", "incorrect", "", false},
      {"negative with a positive reason", "negative", "solved", "", false},
      {"unknown rating", "neutral", "other", "文字", false},
      {"empty rating", "", "other", "文字", false},
      {"NUL in details", "positive", "clear", nul, false},
  };
  for (const Case& c : cases) {
    // A new draft per case, since an accepted one is frozen for later submissions. Earlier drafts
    // stay in the table, which is why the queries select by id.
    const std::string id = draft();
    const std::string before = row_of(id);
    const auto submitted = submit(id, c.rating, c.reason, c.details);
    if (!c.accepted) {
      EXPECT_EQ(failure_text(submitted), "请选择反馈原因或填写详情（最多4000字）") << c.name;
      EXPECT_EQ(row_of(id), before) << c.name;
      continue;
    }
    ASSERT_TRUE(submitted) << c.name << ": " << failure_text(submitted);
    const std::string trimmed(base::trim_white_space(c.details));
    EXPECT_EQ(submitted->details, trimmed) << c.name;
    EXPECT_EQ(submitted->rating, c.rating);
    EXPECT_EQ(submitted->reason, c.reason);
    EXPECT_EQ(submitted->client_version, "0.3.3");
    EXPECT_EQ(submitted->submitted_at, kNow + 5);
    EXPECT_EQ(submitted->submission_id, id);
    EXPECT_EQ(query_text(db, "SELECT payload FROM reply_feedback_drafts WHERE id='" + id + "'"),
              base::json::to_string(*submitted))
        << c.name;
    EXPECT_EQ(query_int(db, "SELECT submitted FROM reply_feedback_drafts WHERE id='" + id + "'"), 1);
  }
}

TEST_F(FeedbackStoreTest, AFrozenSubmissionTakesOnlyAnIdenticalRetry) {
  const std::string id = draft();
  const ReplyFeedback first = ok(submit(id, "positive", "clear", " 很清楚 ", kNow + 5));
  const std::string frozen = row_of(id);

  // The retry differs in version, time and outer spaces, none of which count: the comparison uses
  // the trimmed details, and the first submission comes back unchanged.
  const ReplyFeedback again = ok(feedback_store::submit_draft(store, id, "positive", "clear", "很清楚",
                                                              "9.9.9", at(kNow + 99)));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again.submitted_at, kNow + 5);
  EXPECT_EQ(again.client_version, "0.3.3");

  // Changed details, a dropped reason and another rating are refused, and the row stays as first
  // submitted.
  EXPECT_EQ(failure_text(submit(id, "positive", "clear", "很清楚！")), "此次提交已冻结，请重试或重新打开评价");
  EXPECT_EQ(failure_text(submit(id, "positive", std::nullopt, "很清楚")), "此次提交已冻结，请重试或重新打开评价");
  EXPECT_EQ(failure_text(submit(id, "negative", "unclear", "很清楚")), "此次提交已冻结，请重试或重新打开评价");
  EXPECT_EQ(row_of(id), frozen);
}

TEST_F(FeedbackStoreTest, ASubmissionBefore1970StaysFrozen) {
  const std::string id = draft();
  // Five seconds before 1970 is stored as 0. A submitted_at of 0 can therefore belong to a real
  // submission and must not be read as not yet submitted.
  const ReplyFeedback first = ok(submit(id, "positive", "clear", "", -5000));
  EXPECT_EQ(first.submitted_at, 0);
  EXPECT_EQ(failure_text(submit(id, "negative", "unclear", "")), "此次提交已冻结，请重试或重新打开评价");
  EXPECT_EQ(ok(submit(id, "positive", "clear", "")), first);
}

TEST_F(FeedbackStoreTest, AMissingDraftOrUnreadablePayload) {
  // Gone as a stale draft goes: the user is told to rate again, not SQLite's words.
  const std::string stale = draft("r1-a", kNow - kDay - 1);
  // This draft is made at kNow, when the first is one millisecond past the age limit, so making it
  // deletes the first.
  draft();
  EXPECT_EQ(failure_text(submit(stale, "positive", "clear", "")), "此次评价已失效，请重新打开评价");
  EXPECT_EQ(failure_text(feedback_store::save_rating(store, stale)), "此次评价已失效，请重新打开评价");
  EXPECT_EQ(failure_text(submit("missing", "positive", "clear", "")), "此次评价已失效，请重新打开评价");

  // Here the row exists but its payload is not a full feedback object, so the error is of the Json
  // kind and not the text about an expired rating.
  ok(db.execute("INSERT INTO reply_feedback_drafts VALUES('broken','thread-1','{\"extra\":1}',0,1)"));
  const auto broken = submit("broken", "positive", "clear", "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), StoreError::Kind::Json);
}

TEST_F(FeedbackStoreTest, RatingsFollowSuccessfulSends) {
  const std::int64_t revision = ok(store.metadata_revision());
  EXPECT_EQ(ok(feedback_store::rating(store, "thread-1", "r1-a")), std::nullopt);

  const std::string unsent = draft();
  EXPECT_EQ(failure_text(feedback_store::save_rating(store, unsent)), "此次评价尚未提交，请重新提交");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM reply_ratings"), 0);

  const std::string good = draft();
  ok(submit(good, "positive", "solved", ""));
  ok(feedback_store::save_rating(store, good));
  EXPECT_EQ(ok(feedback_store::rating(store, "thread-1", "r1-a")), "positive");
  // A second rating of the same reply replaces the first, so one row is left.
  const std::string bad = draft();
  ok(submit(bad, "negative", "incorrect", ""));
  ok(feedback_store::save_rating(store, bad));
  EXPECT_EQ(testing::table_rows(db, "reply_ratings", {"thread_id", "reply_id", "rating"}),
            Strings{"'thread-1'|'r1-a'|'negative'"});

  ok(feedback_store::clear_rating(store, "thread-1", "r1-a"));
  // Clearing again when nothing is left also succeeds.
  ok(feedback_store::clear_rating(store, "thread-1", "r1-a"));
  EXPECT_EQ(ok(feedback_store::rating(store, "thread-1", "r1-a")), std::nullopt);
  // The unsent draft and both submitted ones outlive the clearing, and none of these steps raised
  // the metadata revision.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM reply_feedback_drafts"), 3);
  EXPECT_EQ(ok(store.metadata_revision()), revision);

  // Marking the thread deleted must act like a missing thread, though its row is still there.
  ok(db.execute("UPDATE threads SET deleted_at=1 WHERE id='thread-1'"));
  EXPECT_EQ(failure_text(feedback_store::rating(store, "thread-1", "r1-a")), "会话不存在");
  EXPECT_EQ(failure_text(feedback_store::clear_rating(store, "thread-1", "r1-a")), "会话不存在");
  EXPECT_EQ(failure_text(feedback_store::rating(store, "no-thread", "r1-a")), "会话不存在");
}

}  // namespace
}  // namespace kestrova::core
