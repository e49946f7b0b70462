// Fuzzy file search session requests and the reading of their updates.

#include "kestrova/codex/file_search.hpp"

#include <gtest/gtest.h>

#include "operations_fixture.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;

// Checks both directions of a file search session. One test runs operations against an engine
// scripted with replies for three session methods, then compares the methods and parameters that
// were sent, so the requests must run before that log is read. The other needs no engine: it hands
// built notifications to the parser, first updates that must be read and then a table of updates
// that must be refused.
class FileSearchTest : public ops_testing::OperationsTest {};

TEST_F(FileSearchTest, OperationsMapToTheirMethods) {
  auto engine = this->engine({ops_testing::reply_rule("fuzzyFileSearch/sessionStart", json::object()),
                              ops_testing::reply_rule("fuzzyFileSearch/sessionUpdate", json::object()),
                              ops_testing::reply_rule("fuzzyFileSearch/sessionStop", json::object())});
  const json start = {{"roots", {"/work"}}, {"sessionId", "s1"}};
  ASSERT_TRUE(run(file_search::session_request(*engine, "start", start)));
  ASSERT_TRUE(run(file_search::session_request(*engine, "update", {{"query", "ma"}, {"sessionId", "s1"}})));
  // Operation names are matched whole and by case: "Stop" does not pass for "stop", nor "restart"
  // for "start", and an empty name is refused with the same error.
  for (const char* refused : {"Stop", "restart", ""}) {
    auto result = run(file_search::session_request(*engine, refused, {{"sessionId", "s1"}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "agent protocol response was invalid: unsupported file search operation");
  }
  ASSERT_TRUE(run(file_search::session_request(*engine, "stop", {{"sessionId", "s1"}})));
  // The refused operations ran between the update and the stop, so a list without them shows that
  // they failed before anything was sent.
  EXPECT_EQ(methods(), (std::vector<std::string>{"fuzzyFileSearch/sessionStart", "fuzzyFileSearch/sessionUpdate",
                                                 "fuzzyFileSearch/sessionStop"}));
  // The parameters go out unchanged, and exactly once.
  EXPECT_EQ(sent("fuzzyFileSearch/sessionStart"), (std::vector<json>{start}));
}

TEST(FileSearchUpdateTest, ReadingUpdates) {
  const json match = {{"path", "src/main.py"}, {"root", "/work"}, {"file_name", "main.py"},
                      {"match_type", "file"}, {"score", 12},      {"indices", {0, 2}}};
  auto update_with = [](json files, std::string id = "s1") {
    return json{{"sessionId", std::move(id)}, {"query", "ma"}, {"files", std::move(files)}};
  };
  // Gives a copy of the match with one key changed. A discarded value is the marker for removing
  // the key, because null has to stay usable as a value of its own.
  auto with = [&](const char* key, json value) {
    json changed = match;
    if (value.is_discarded()) {
      changed.erase(key);
    } else {
      changed[key] = std::move(value);
    }
    return changed;
  };

  // Null indices and absent indices are different JSON, but both are read as no indices.
  auto read = file_search::parse_session_update("s1", "fuzzyFileSearch/sessionUpdated",
                                                update_with({match, with("indices", nullptr), with("indices", json(json::value_t::discarded))}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->query, "ma");
  ASSERT_EQ(read->files.size(), 3u);
  EXPECT_EQ(read->files[0].indices, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(read->files[0].score, 12u);
  EXPECT_EQ(read->files[1].indices, std::nullopt);
  EXPECT_EQ(read->files[2].indices, std::nullopt);

  // A match may also come as an array, its values in the order path, root, file name, match type,
  // score, indices. The outer braces are the list of files, the inner ones the match.
  auto positional = file_search::parse_session_update(
      "s1", "fuzzyFileSearch/sessionUpdated", update_with({{"src/main.py", "/work", "main.py", "file", 12, {0, 2}}}));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->files[0].file_name, "main.py");
  EXPECT_EQ(positional->files[0].indices, read->files[0].indices);

  // An empty list is a valid update without matches, unlike the null and the missing list in the
  // table below.
  auto empty = file_search::parse_session_update("s1", "fuzzyFileSearch/sessionUpdated", update_with(json::array()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty());

  // Each row departs from a readable update in one point, so a row that is read names the check
  // that was lost. The negative score follows a good match: one bad match refuses the whole
  // update. 4294967296 is one more than 32 unsigned bits can hold.
  struct Refused {
    const char* name;
    std::string method;
    json params;
  } refused[] = {
      {"another session", "fuzzyFileSearch/sessionUpdated", update_with({match}, "s2")},
      {"another method", "fuzzyFileSearch/sessionCompleted", update_with({match})},
      {"files missing", "fuzzyFileSearch/sessionUpdated", {{"sessionId", "s1"}, {"query", "ma"}}},
      {"files null", "fuzzyFileSearch/sessionUpdated", {{"sessionId", "s1"}, {"query", "ma"}, {"files", nullptr}}},
      {"query not text", "fuzzyFileSearch/sessionUpdated", {{"sessionId", "s1"}, {"query", 1}, {"files", json::array()}}},
      {"negative score", "fuzzyFileSearch/sessionUpdated", update_with({match, with("score", -1)})},
      {"fractional score", "fuzzyFileSearch/sessionUpdated", update_with({with("score", 1.5)})},
      {"score too large", "fuzzyFileSearch/sessionUpdated", update_with({with("score", 4294967296ull)})},
      {"no file name", "fuzzyFileSearch/sessionUpdated", update_with({with("file_name", json(json::value_t::discarded))})},
      {"seven values", "fuzzyFileSearch/sessionUpdated",
       update_with({{"src/main.py", "/work", "main.py", "file", 12, {0, 2}, "extra"}})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file_search::parse_session_update("s1", c.method, c.params), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrova::codex
