/*
 * Checks when a finished reply may get a prediction and how the prediction's row is stored. A
 * reply qualifies by weight, by age, by being the latest of a thread that is not archived, and by
 * which of the run's texts counts as the reply. The row has to be created before a suggestion or
 * token usage can be stored for the run. The clock is passed in as an argument, so the time limits
 * are tested exactly, without waiting.
 */
#include <kestrova/core/message_predictions.hpp>

#include "reading_fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using testing::failure_text;
using testing::ok;
using testing::query_int;

constexpr std::int64_t kFinished = 1'700'000'000'000;

std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

using testing::repeat;

TEST(ReplyWeight, LettersAndNumbersOnly) {
  struct Case {
    std::string text;
    std::uint64_t weight;
  };
  // Ten ASCII characters 32 times weigh 1 each, 320 in all. A Chinese character weighs 4, so 80 of
  // them give the same 320 and 79 give 316.
  const std::string ascii = repeat("abcXYZ0189", 32);
  std::string spaced;
  // Seven characters of blanks and punctuation follow each letter, and none of them may add
  // weight.
  for (char c : ascii) spaced += std::string(1, c) + " ,.!?-_";
  // In the last case the literal is split after "\xff" because the letter a is a hex digit and
  // would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {repeat("中", 79), 316},
      {repeat("中", 80), 320},
      {ascii, 320},
      {spaced, 320},
      {"①", 4},        // No
      {"Ⅻ", 4},        // Nl
      {"٣", 4},        // Nd outside ASCII
      {"\u0301", 0},   // a combining accent
      {"e\u0301", 1},
      {"，。！🙂", 0},
      {"\xff" "a\xc3", 1},  // ill-formed bytes weigh nothing
  };
  for (const Case& c : cases) EXPECT_EQ(reply_weight(c.text), c.weight) << c.text;
}

class PredictionTest : public ::testing::Test {
 protected:
  // A succeeded run of the thread that finished at kFinished.
  void finished_run(std::string_view id, std::string_view reply = "", std::int64_t schema = 1) {
    world.add_run(id, "succeeded", reply, schema);
    ok(db.execute("UPDATE runs SET finished_at=?2 WHERE id=?1", id, kFinished));
  }

  // By default the question is asked one second after the run finished, well inside the time
  // limit.
  StoreResult<bool> qualifies(std::string_view run_id, std::int64_t now = kFinished + 1000) {
    return reply_qualifies_for_prediction(store, testing::ReadingWorld::kThread, run_id, at_ms(now));
  }

  // `store` and `db` refer into `world`, so it has to be declared before them.
  testing::ReadingWorld world;
  Store& store = world.store;
  Connection& db = world.db;
  // Weights 320 and 316: the first is enough to qualify and the second is not, so the tests stay
  // close to the threshold on both sides.
  const std::string long_reply = repeat("中", 80);
  const std::string short_reply = repeat("中", 79);
};

TEST_F(PredictionTest, TheReplyMustBeAtMostTenMinutesOld) {
  finished_run("r1");
  world.add_item("r1", 1, "message", "final_answer", long_reply);
  EXPECT_TRUE(ok(qualifies("r1", kFinished)));
  // Ten minutes are 600,000 ms and still count; one millisecond more does not. A run that finishes
  // after `now`, or has no finish time, does not qualify either.
  EXPECT_TRUE(ok(qualifies("r1", kFinished + 600'000)));
  EXPECT_FALSE(ok(qualifies("r1", kFinished + 600'001)));
  EXPECT_FALSE(ok(qualifies("r1", kFinished - 1)));
  ok(db.execute("UPDATE runs SET finished_at=NULL"));
  EXPECT_FALSE(ok(qualifies("r1", kFinished)));
}

TEST_F(PredictionTest, WhichTextIsTheReply) {
  struct Case {
    const char* name;
    std::int64_t schema;
    std::string message;  // the assistant message
    bool partial;
    // An empty phase is stored as NULL. The position in the list becomes the sequence, so the last
    // item is the latest.
    std::vector<std::tuple<std::optional<std::string>, std::string>> items;  // phase, content
    bool qualifies;
  };
  const std::vector<Case> cases = {
      {"a final answer beats a later phase-less item", 1, "", false,
       {{"final_answer", short_reply}, {std::nullopt, long_reply}}, false},
      {"the final answer is long enough", 1, "", false,
       {{"final_answer", long_reply}, {std::nullopt, "好"}}, true},
      {"a blank final answer is skipped", 1, "", false,
       {{std::nullopt, long_reply}, {"final_answer", "   "}}, true},
      {"the latest phase-less item", 1, "", false,
       {{std::nullopt, long_reply}, {std::nullopt, short_reply}}, false},
      {"commentary does not count", 1, long_reply, false, {{"commentary", long_reply}}, false},
      {"schema 0 takes the message", 0, long_reply, false, {}, true},
      {"a partial message does not count", 0, long_reply, true, {}, false},
      {"schema 1 ignores the message", 1, long_reply, false, {}, false},
      {"an item beats the message", 0, long_reply, false, {{"final_answer", short_reply}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string run = "run" + std::to_string(n++);
    // Each case gets a thread of its own, because only the latest reply of a thread can qualify
    // and the cases would otherwise spoil one another.
    testing::insert_thread(db, "thread-" + run);
    world.add_run(run, "succeeded", c.message, c.schema, "thread-" + run);
    ok(db.execute("UPDATE runs SET finished_at=?2 WHERE id=?1", run, kFinished));
    // The run's id with "-a" added is the id of its assistant message.
    ok(db.execute("UPDATE messages SET partial=?2 WHERE id=?1", run + "-a", c.partial ? 1 : 0));
    std::int64_t sequence = 1;
    for (const auto& [phase, content] : c.items) world.add_item(run, sequence++, "message", phase, content);
    EXPECT_EQ(ok(reply_qualifies_for_prediction(store, "thread-" + run, run, at_ms(kFinished))), c.qualifies)
        << c.name;
  }
}

TEST_F(PredictionTest, OnlyTheLatestReplyOfALiveThread) {
  finished_run("r1", long_reply, 0);
  finished_run("r2", long_reply, 0);
  // Both runs have the same text and the same finish time, so r1 fails only because r2 came later.
  EXPECT_FALSE(ok(qualifies("r1")));
  EXPECT_TRUE(ok(qualifies("r2")));
  ok(db.execute("UPDATE threads SET archived=1"));
  EXPECT_FALSE(ok(qualifies("r2")));

  // An unknown run or thread is an error, whereas a reply that merely does not qualify is a plain
  // false.
  EXPECT_EQ(failure_text(qualifies("no-run")), "执行记录不存在");
  EXPECT_EQ(failure_text(reply_qualifies_for_prediction(store, "no-thread", "r2", at_ms(kFinished))),
            "会话不存在");
}

TEST_F(PredictionTest, AttemptSuggestionAndUsage) {
  finished_run("r1");
  const std::int64_t revision = ok(store.metadata_revision());
  EXPECT_EQ(ok(message_predictions::suggestion(store, "r1")), PredictionLookup{});

  ok(message_predictions::set_suggestion(store, "r1", "下一步"));
  ok(message_predictions::set_token_usage(store, "r1", nlohmann::json{{"input", 1}}));
  // Both writes succeed but change nothing: without a row from `create` there is nothing to
  // update, and none is added.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_predictions"), 0);

  EXPECT_TRUE(ok(message_predictions::create(store, "r1")));
  // False means that the run already has its row, so a caller can tell that an attempt was made
  // before.
  EXPECT_FALSE(ok(message_predictions::create(store, "r1")));
  EXPECT_EQ(ok(message_predictions::suggestion(store, "r1")).state, PredictionState::without_suggestion);

  ok(message_predictions::set_suggestion(store, "r1", "下一步"));
  EXPECT_EQ(ok(message_predictions::suggestion(store, "r1")),
            (PredictionLookup{.state = PredictionState::suggested, .suggestion = "下一步"}));
  // An empty string is still a suggestion; only nullopt takes the state back to
  // without_suggestion.
  ok(message_predictions::set_suggestion(store, "r1", std::string()));
  EXPECT_EQ(ok(message_predictions::suggestion(store, "r1")).state, PredictionState::suggested);
  ok(message_predictions::set_suggestion(store, "r1", std::nullopt));
  EXPECT_EQ(ok(message_predictions::suggestion(store, "r1")).state, PredictionState::without_suggestion);

  const auto usage = nlohmann::json::parse(R"({ "output": 2, "input": [1, 2.5, "x"] })");
  // nlohmann::json keeps object keys sorted, so "input" is stored before "output" and the blanks
  // of the source text are gone.
  ok(message_predictions::set_token_usage(store, "r1", usage));
  EXPECT_EQ(testing::query_text(db, "SELECT token_usage FROM message_predictions"),
            R"({"input":[1,2.5,"x"],"output":2})");
  // None of these writes may raise the metadata revision.
  EXPECT_EQ(ok(store.metadata_revision()), revision);
}

}  // namespace
}  // namespace kestrova::core
