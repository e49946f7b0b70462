/*
 * Exercises the record a web search leaves in web_search_results, from begin_web_search through
 * store_result to load_result, and the search mode setting beside it. A call is identified by its
 * run and call key: beginning it again hands back the same request id and, once store_result has
 * written the answer, that answer as well. load_result checks an answer reported later against the
 * stored one. Refusals carry fixed messages, while records not found and stored values that cannot
 * be read surface as the StoreError kinds Sqlite and Json.
 */
#include <kestrova/core/web_search.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using nlohmann::json;
using testing::failure_text;
using testing::ok;

class WebSearchTest : public ::testing::Test {
 protected:
  // A search is recorded for a running run alone, so r1, the default run of begin, starts out
  // running.
  WebSearchTest() {
    testing::insert_thread(db, "t1");
    testing::insert_run(db, "r1", "t1", "running");
  }

  // A run of its own thread, so that several runs can have any status.
  void add_run(std::string_view run_id, std::string_view status) {
    const std::string thread = "thread-" + std::string(run_id);
    testing::insert_thread(db, thread);
    testing::insert_run(db, run_id, thread, status);
  }

  StoreResult<web_search::BegunSearch> begin(std::string_view call_key, const json& arguments,
                                             std::string_view run_id = "r1") {
    return web_search::begin_web_search(store, run_id, call_key, arguments);
  }

  std::int64_t revision() { return ok(store.metadata_revision()); }
  std::int64_t records() { return testing::query_int(db, "SELECT COUNT(*) FROM web_search_results"); }
  // Gives the arguments of r1's call as the JSON text in the record, so that a test can see a
  // refused repeat left them alone.
  std::string stored_arguments(std::string_view call_key) {
    return ok(web_search::load_result_by_call(db, "r1", call_key)).arguments;
  }

  // opened comes before store and db because both are bound to parts of it, and members are
  // initialised in the order of their declaration.
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = opened.store.connection();
};

const json kWebSearchArguments = {{"query", "沪深300 动量"}, {"fresh", false}, {"limit", 5}};

TEST_F(WebSearchTest, RepeatedCallSharesOneRequestIdAndGetsTheAnswerOnceStored) {
  const std::int64_t before = revision();
  const auto first = ok(begin("call-1", kWebSearchArguments));
  const auto second = ok(begin("call-1", kWebSearchArguments));
  // A UUID in text form, hyphens included, has 36 characters.
  EXPECT_EQ(first.request_id.size(), 36u);
  EXPECT_EQ(second.request_id, first.request_id);
  EXPECT_FALSE(second.result.has_value());
  // Beginning a search adds its record without raising the metadata revision; storing the answer
  // raises it by one.
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(records(), 1);

  const json answer = {{"request_id", first.request_id}, {"results", json::array({"a", "b"})}};
  ok(web_search::store_result(store, "r1", first.request_id, answer));
  EXPECT_EQ(revision(), before + 1);

  const auto third = ok(begin("call-1", kWebSearchArguments));
  EXPECT_EQ(third.request_id, first.request_id);
  ASSERT_TRUE(third.result.has_value());
  EXPECT_TRUE(base::json::equal(*third.result, answer));
}

TEST_F(WebSearchTest, RepeatedCallMustBringEqualArguments) {
  struct Case {
    std::string_view name;
    json first;
    json again;
    bool equal;
  };
  // Arguments are compared as JSON values, not as text: member order and signedness do not count,
  // but the integer 1 and the fraction 1.0 differ.
  const std::vector<Case> cases = {
      {"only fresh differs", kWebSearchArguments, json{{"query", "沪深300 动量"}, {"fresh", true}, {"limit", 5}}, false},
      {"member order differs", json::parse(R"({"query":"q","fresh":false,"limit":5})"),
       json::parse(R"({"limit":5,"fresh":false,"query":"q"})"), true},
      {"integer against fraction", json::parse(R"({"n":1})"), json::parse(R"({"n":1.0})"), false},
      {"signed against unsigned", json{{"n", 1}}, json{{"n", 1u}}, true},
      {"nested member missing", json::parse(R"({"a":{"b":1,"c":2}})"), json::parse(R"({"a":{"b":1}})"), false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share run r1, so a key for each (call-0, call-1 and so on) keeps one from meeting
    // the record of another.
    const std::string key = "call-" + std::to_string(index++);
    const auto first = ok(begin(key, c.first));
    const auto again = begin(key, c.again);
    if (c.equal) {
      ASSERT_TRUE(again.has_value()) << failure_text(again);
      EXPECT_EQ(again->request_id, first.request_id);
    } else {
      EXPECT_EQ(failure_text(again), web_search::kArgumentsChangedMessage);
      EXPECT_EQ(stored_arguments(key), base::json::to_string(c.first));
    }
  }
}

TEST_F(WebSearchTest, OnlyARunningRunRecordsASearch) {
  for (const std::string_view status : {"queued", "cancelling", "succeeded"}) {
    SCOPED_TRACE(status);
    const std::string run_id = "run-" + std::string(status);
    add_run(run_id, status);
    EXPECT_EQ(failure_text(begin("call", kWebSearchArguments, run_id)), web_search::kRunStoppedMessage);
  }
  // A run that does not exist is told apart from a stopped one: the lookup finds no row and gives
  // a Sqlite error, not the message for a stopped run.
  const auto unknown = begin("call", kWebSearchArguments, "no-such-run");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), StoreError::Kind::Sqlite);
  EXPECT_TRUE(unknown.error().is_no_rows());
  EXPECT_EQ(records(), 0);
}

TEST_F(WebSearchTest, CallKeyIsCheckedAndStoredAsItCame) {
  const std::string longest(200, 'k');
  EXPECT_TRUE(begin(longest, kWebSearchArguments).has_value());
  // One character over the accepted 200, a key of blanks that include the ideographic space
  // U+3000, and an inner NUL, which needs the explicit length to survive.
  for (const std::string& key : {std::string(201, 'k'), std::string(" \t\u3000"), std::string("a\0b", 3)}) {
    EXPECT_EQ(failure_text(begin(key, kWebSearchArguments)), "内容为空、过长或包含无效字符");
  }
  EXPECT_EQ(records(), 1);

  // A leading space is part of the key, so these are two records; with the one for the longest key
  // that makes three.
  const auto padded = ok(begin(" k", kWebSearchArguments));
  const auto plain = ok(begin("k", kWebSearchArguments));
  EXPECT_NE(padded.request_id, plain.request_id);
  EXPECT_EQ(ok(web_search::load_result_by_call(db, "r1", " k")).request_id, padded.request_id);
  EXPECT_EQ(records(), 3);
}

TEST_F(WebSearchTest, AnAnswerIsWrittenOnce) {
  // r2 runs as well, so its status cannot be why its write is refused below: the request belongs
  // to r1.
  add_run("r2", "running");
  const auto search = ok(begin("call", kWebSearchArguments));
  const std::int64_t before = revision();
  const json answer = {{"request_id", search.request_id}, {"results", json::array({1})}};
  ok(web_search::store_result(store, "r1", search.request_id, answer));

  const json other = {{"request_id", search.request_id}, {"results", json::array({2})}};
  EXPECT_EQ(failure_text(web_search::store_result(store, "r1", search.request_id, other)),
            web_search::kRecordClosedMessage);
  EXPECT_EQ(failure_text(web_search::store_result(store, "r2", search.request_id, other)),
            web_search::kRecordClosedMessage);
  EXPECT_EQ(failure_text(web_search::store_result(store, "r1", "no-such-request", other)),
            web_search::kRecordClosedMessage);
  // The one step comes from the first answer; the three refused writes change neither the revision
  // nor the stored text.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(ok(web_search::load_result_by_call(db, "r1", "call")).result, base::json::to_string(answer));
}

TEST_F(WebSearchTest, ReportedAnswerIsCheckedAgainstTheRecord) {
  add_run("r2", "running");
  const auto done = ok(begin("done", kWebSearchArguments));
  const auto pending = ok(begin("pending", kWebSearchArguments));
  // Parsed from text so that numbers keep the form they are written in: 1 becomes an integer,
  // while 1.0 in a case below becomes a floating-point number, and that alone is a mismatch.
  const json answer = json::parse(R"({"request_id":")" + done.request_id + R"(","results":[{"n":1}]})");
  ok(web_search::store_result(store, "r1", done.request_id, answer));

  struct Case {
    std::string_view name;
    std::string_view run_id;
    json reported;
    std::string expected;  // failure_text; "<ok>" for a match
  };
  const std::string sqlite_prefix = "研究记录读写失败：";
  // The id has to be a string member of an object: the number 7, an absent member and an array
  // holding the right id all get the same message.
  const std::vector<Case> cases = {
      {"same answer, members reordered", "r1",
       json::parse(R"({"results":[{"n":1}],"request_id":")" + done.request_id + R"("})"), "<ok>"},
      {"number changed to a fraction", "r1",
       json::parse(R"({"request_id":")" + done.request_id + R"(","results":[{"n":1.0}]})"),
       std::string(web_search::kResultMismatchMessage)},
      {"numeric request id", "r1", json{{"request_id", 7}, {"results", json::array()}},
       std::string(web_search::kMissingRequestIdMessage)},
      {"no request id", "r1", json{{"results", json::array()}}, std::string(web_search::kMissingRequestIdMessage)},
      {"not an object", "r1", json::array({done.request_id}), std::string(web_search::kMissingRequestIdMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text(web_search::load_result(store, c.run_id, c.reported)), c.expected);
  }
  // A pending record, another run's record and a missing one are database errors.
  const std::vector<std::pair<std::string_view, std::string>> missing = {
      {"r1", pending.request_id}, {"r2", done.request_id}, {"r1", "no-such-request"}};
  // The reported value is an id without results, so a comparison would give the mismatch message;
  // the Sqlite kind shows that the lookup failed first. The pending record exists but fails too,
  // as it holds no answer yet.
  for (const auto& [run_id, request_id] : missing) {
    SCOPED_TRACE(request_id);
    const auto checked = web_search::load_result(store, run_id, json{{"request_id", request_id}});
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), StoreError::Kind::Sqlite);
  }
}

TEST_F(WebSearchTest, StoredAnswerThatDoesNotParseIsAJsonError) {
  const auto search = ok(begin("call", kWebSearchArguments));
  // Written by SQL because store_result takes a json value, which could not leave broken text.
  // Beginning the call again reads the stored answer back, and that is where the parse fails.
  ok(db.execute("UPDATE web_search_results SET result='{broken' WHERE request_id=?1", search.request_id));
  const auto again = begin("call", kWebSearchArguments);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), StoreError::Kind::Json);
}

TEST_F(WebSearchTest, SearchModeStartsCachedAndReadsBack) {
  EXPECT_EQ(ok(web_search::search_mode(store)), SearchMode::cached);
  const std::int64_t before = revision();
  ok(web_search::set_search_mode(store, SearchMode::disabled));
  EXPECT_EQ(ok(web_search::search_mode(store)), SearchMode::disabled);
  ok(web_search::set_search_mode(store, SearchMode::fresh));
  EXPECT_EQ(testing::query_text(db, "SELECT mode FROM search_settings WHERE id=1"), "fresh");
  EXPECT_EQ(revision(), before + 2);

  ok(db.execute_batch(
      "PRAGMA ignore_check_constraints=ON; UPDATE search_settings SET mode='off' WHERE id=1; "
      "PRAGMA ignore_check_constraints=OFF;"));
  const auto mode = web_search::search_mode(store);
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error().kind(), StoreError::Kind::Json);
  // The message quotes the stored value and the three accepted ones in backticks, so the error
  // tells both what was found and what is allowed.
  for (const std::string_view name : {"`off`", "`disabled`", "`cached`", "`fresh`"}) {
    EXPECT_NE(mode.error().text().find(name), std::string::npos) << mode.error().text();
  }
}

}  // namespace
}  // namespace kestrova::core
