// The conversation snapshot as JSON: its ten keys, the missing-list defaults
// of stored copies, the origin of a copy, and the paths that SQL queries
// over a stored copy rely on.

#include "records2_testing.hpp"
#include "test_database.hpp"

#include <kestrova/core/records/conversation.hpp>

#include <string>
#include <tuple>
#include <vector>

namespace kestrova::core {
namespace {

using base::json::to_string;
using testing::expect_round_trip;
using testing::read_failure;
using testing::read_ok;

// Must stay above kRequiredKeys, which is built from it: within one source file such strings are
// initialised in the order they are defined. Both are pasted into expected output as well as
// input, so they have to match the writer's compact form exactly.
const std::string kThreadText =
    R"({"topic_id":null,"id":"t1","workspace_id":"w1","title":"会话","archived":false,"updated_at":1})";
// The six keys a stored copy must hold, with empty lists.
const std::string kRequiredKeys =
    R"("revision":3,"thread":)" + kThreadText + R"(,"messages":[],"runs":[],"tools":[],"items":[])";

// A snapshot with at least one entry in each list, shared by the round trip and the SQL test. The
// queries expect its messages, its single user item and its one run, so changing those here
// changes their results. The ids agree with each other: the run r1 belongs to thread t1 and is
// named by the goal, the follow-up, the messages, the tool and the items.
Conversation full_conversation() {
  Conversation c;
  c.revision = 9;
  c.thread = {"k1", "t1", "w1", "会话", false, 1};
  core::Run run;
  run.id = "r1";
  run.thread_id = "t1";
  run.client_request_id = "c1";
  run.status = RunStatus::succeeded;
  run.prompt = "问题";
  run.content_schema = 1;
  run.finished_at = 2;
  c.runs = {run};
  c.goal_sources = {"r1"};
  c.goals = {{"g1", "t1", "目标", "complete", "r1", "r1", 2, 30, 0, std::nullopt, 1, std::nullopt}};
  Followup followup;
  followup.created_at = 5;
  followup.id = "f1";
  followup.thread_id = "t1";
  followup.anchor_run_id = "r1";
  followup.request.client_request_id = "f1";
  followup.request.workspace_id = "w1";
  followup.request.prompt = "再看看";
  followup.mode = FollowupMode::steer;
  followup.status = "pending";
  followup.revision = 1;
  c.followups = {followup};
  c.messages = {{"m1", "r1", "user", "问题", false}, {"m2", "r1", "assistant", "第一段\n\n第二段", false}};
  // The parsed values cover three JSON shapes, an object, an array and null, which must survive
  // writing and reading unchanged.
  c.tools = {{"r1", "call-1", "search", nlohmann::json::parse(R"({"q":"x"})"), nlohmann::json::parse("[1,2]"),
              nullptr, "completed"}};
  // One item of each kind: user, tool and message. The kind query below counts on exactly one of
  // them being user.
  c.items = {{"i1", "r1", 1, "user", std::nullopt, "补充", "completed", std::nullopt, 1},
             {"i2", "r1", 2, "tool", std::nullopt, "", std::nullopt, "call-1", 1},
             {"i3", "r1", 3, "message", "final_answer", "第一段\n\n第二段", "completed", std::nullopt, 2}};
  c.origin = ConversationOrigin{"t0", "原会话", 1};
  return c;
}

// The required keys sit in the middle of the written text, after the three optional lists and
// before origin. The revision and thread set here must therefore match the ones inside
// kRequiredKeys.
TEST(Records2Conversation, EmptySnapshotHasAllTenKeys) {
  Conversation c;
  c.revision = 3;
  c.thread = read_ok<Thread>(kThreadText);
  EXPECT_EQ(to_string(c), R"({"goal_sources":[],"goals":[],"followups":[],)" + kRequiredKeys + R"(,"origin":null})");
}

// The absent keys are goal_sources, goals, followups and origin; the lists read as empty and the
// origin as none. A null origin gives the same record, and an unknown key is skipped even when its
// value is a nested object.
TEST(Records2Conversation, StoredCopiesReadWithoutTheirOptionalLists) {
  Conversation expected;
  expected.revision = 3;
  expected.thread = read_ok<Thread>(kThreadText);
  EXPECT_EQ(read_ok<Conversation>("{" + kRequiredKeys + "}"), expected);
  EXPECT_EQ(read_ok<Conversation>("{" + kRequiredKeys + R"(,"origin":null,"unknown":{"a":[]}})"), expected);
}

TEST(Records2Conversation, WrittenSnapshotReadsBackEqual) {
  const Conversation c = full_conversation();
  expect_round_trip(c);
  const std::string text = to_string(c);
  // The second closing brace is the snapshot's own, so finding this text also proves that origin
  // is the last key.
  EXPECT_NE(text.find(R"("origin":{"thread_id":"t0","title":"原会话","message_count":1}})"), std::string::npos);
  // Position 1 is just after the opening brace, which makes goal_sources the first key and goals
  // the one right behind it.
  EXPECT_EQ(text.find(R"("goal_sources":["r1"],"goals":[{"id":"g1")"), 1u);
}

TEST(Records2Conversation, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A list that may be missing still may not be null. Repeating messages is reported as a
  // duplicate before its null value is looked at, so the null case needs a row of its own that
  // writes the key once. Where several keys are missing, the first in written order is named: an
  // empty object reports revision, and one with revision and thread reports messages. An empty
  // array as origin is taken as the positional form with too few values.
  const Case cases[] = {
      {"{}", "missing field `revision`"},
      {R"({"revision":1,"thread":)" + kThreadText + "}", "missing field `messages`"},
      {R"({"revision":1,"thread":)" + kThreadText + R"(,"messages":[],"runs":[],"tools":[]})", "missing field `items`"},
      {"{" + kRequiredKeys + R"(,"goals":null})", "invalid type: null, expected a sequence"},
      {"{" + kRequiredKeys + R"(,"followups":null})", "invalid type: null, expected a sequence"},
      {"{" + kRequiredKeys + R"(,"goal_sources":[1]})", "invalid type: integer `1`, expected a string"},
      {"{" + kRequiredKeys + R"(,"messages":null})", "duplicate field `messages`"},
      {R"({"revision":3,"thread":)" + kThreadText + R"(,"messages":null,"runs":[],"tools":[],"items":[]})",
       "invalid type: null, expected a sequence"},
      {R"({"revision":3,"thread":null,"messages":[],"runs":[],"tools":[],"items":[]})",
       "invalid type: null, expected struct Thread"},
      {R"({"revision":3,"thread":)" + kThreadText + R"(,"messages":[{"id":"m"}],"runs":[],"tools":[],"items":[]})",
       "missing field `run_id`"},
      {"{" + kRequiredKeys + R"(,"origin":{"thread_id":"p","title":"t","message_count":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {"{" + kRequiredKeys + R"(,"origin":{"thread_id":"p","title":"t","message_count":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {"{" + kRequiredKeys + R"(,"origin":{"thread_id":"p","message_count":0}})", "missing field `title`"},
      {"{" + kRequiredKeys + R"(,"origin":[]})", "invalid length 0, expected struct ConversationOrigin with 3 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_failure<Conversation>(c.text), c.message) << c.text;

  // The lower bound of the count: 0 is accepted where -1 was refused above.
  const Conversation zero =
      read_ok<Conversation>("{" + kRequiredKeys + R"(,"origin":{"thread_id":"p","title":"t","message_count":0}})");
  EXPECT_EQ(zero.origin, (ConversationOrigin{"p", "t", 0}));
}

// The conversation search and the reading back-fill query stored copies in
// SQL; these are the paths and texts they read.
TEST(Records2Conversation, StoredCopyAnswersTheStoreQueries) {
  // The connection is declared after the directory and is therefore destroyed before it, as locals
  // go in reverse order.
  testing::TempDir dir;
  Connection db = testing::open_database(dir.path() / "forks.sqlite");
  testing::ok(db.execute_batch("CREATE TABLE thread_forks(thread_id TEXT PRIMARY KEY, history TEXT NOT NULL);"));
  // History holds exactly what the writer produces, so the paths queried below depend on its key
  // names.
  testing::ok(db.execute("INSERT INTO thread_forks VALUES(?1,?2)", "t2", to_string(full_conversation())));

  using Pair = std::tuple<std::string, std::string>;
  // Runs a query of two text columns. An error from either column is passed on, so a pair is built
  // only when both could be read.
  const auto pairs = [&](std::string_view sql) {
    return testing::ok(db.query_all(sql, [](const Row& row) -> StoreResult<Pair> {
      auto first = row.text(0);
      if (!first) return std::unexpected(first.error());
      auto second = row.text(1);
      if (!second) return std::unexpected(second.error());
      return Pair{*first, *second};
    }));
  };
  // json_each gives one row per array element, with the array index as its key. Ordering by that
  // key keeps the messages in conversation order, which SQL would not promise by itself.
  EXPECT_EQ(pairs("SELECT json_extract(m.value,'$.run_id'),json_extract(m.value,'$.content') "
                  "FROM thread_forks f, json_each(f.history,'$.messages') m ORDER BY m.key"),
            (std::vector<Pair>{{"r1", "问题"}, {"r1", "第一段\n\n第二段"}}));
  // Of the three stored items only i1 has the kind user, so one pair is left.
  EXPECT_EQ(pairs("SELECT json_extract(i.value,'$.run_id'),json_extract(i.value,'$.content') "
                  "FROM thread_forks f, json_each(f.history,'$.items') i "
                  "WHERE json_extract(i.value,'$.kind')='user'"),
            (std::vector<Pair>{{"r1", "补充"}}));
  // The stored snapshot has one run, so its array length of 1 passes the test and one row is
  // counted.
  EXPECT_EQ(testing::query_int(db, "SELECT count(*) FROM thread_forks WHERE json_array_length(history,'$.runs')>0"), 1);
}

}  // namespace
}  // namespace kestrova::core
