/*
 * Feeds hand-built chunks to the pure functions of reading_model and checks what is left for a
 * reader. Nothing is stored: item, chunk_of and call make the input, and the result is compared
 * field by field. outline_entry shortens messages to previews, page_chunk drops the process before
 * the answer and reduces tool calls, and change_summary cuts one file change down to two keys. The
 * larger tests are tables whose rows run in a loop, with SCOPED_TRACE naming the row that failed.
 */
#include <kestrova/base/json.hpp>
#include <kestrova/core/reading_model.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestrova::core {
namespace {

using nlohmann::json;

// The id follows from the sequence, so item(7, ...) is "i7" and the expected lists can name items
// by their position alone.
ConversationItem item(std::int64_t sequence, std::string kind, std::optional<std::string> phase = std::nullopt,
                      std::string content = "") {
  return {"i" + std::to_string(sequence), "r1", sequence, std::move(kind), std::move(phase),
          std::move(content), "completed", std::nullopt, 1};
}

// Fields not set here keep their defaults. item_order is one of them, so an order found on a page
// was built by page_chunk and not copied from the input.
ReadingChunk chunk_of(RunStatus status, std::vector<ConversationItem> items, bool process_deferred = false) {
  ReadingChunk chunk;
  chunk.version = 1;
  chunk.run.id = "r1";
  chunk.run.status = status;
  chunk.run.content_schema = 1;
  chunk.items = std::move(items);
  chunk.process_deferred = process_deferred;
  return chunk;
}

// The error defaults to "boom" rather than null, so a test can see whether a reduction cleared it.
// The id is built from the name, so two calls of the same tool in one chunk would share an id.
ToolCall call(std::string name, json arguments, json result = json::object(), json error = "boom") {
  return {"r1", "c-" + name, name, std::move(arguments), std::move(result), std::move(error), "completed"};
}

TEST(ReadingModelOutline, PreviewsCountCharactersAndBytes) {
  ReadingChunk chunk = chunk_of(RunStatus::succeeded, {});
  chunk.version = 7;
  std::string long_text;
  // This character takes three bytes in UTF-8, so 200 of them make 600 bytes and a cut by bytes
  // can't be mistaken for a cut by characters.
  for (int i = 0; i < 200; ++i) long_text += "研";
  chunk.messages = {{"m1", "r1", "user", long_text, false}, {"m2", "r1", "assistant", "", true}};

  const ReadingEntry entry = reading_model::outline_entry(chunk);
  EXPECT_EQ(entry.id, "r1");
  EXPECT_EQ(entry.version, 7);
  ASSERT_EQ(entry.messages.size(), 2u);
  // The preview holds 180 characters, which is 540 bytes here, while bytes still gives the size of
  // the whole text, 600.
  EXPECT_EQ(entry.messages[0].preview, long_text.substr(0, 180 * 3));
  EXPECT_EQ(entry.messages[0].bytes, 600u);
  EXPECT_EQ(entry.messages[1], (ReadingMessage{"m2", "r1", "assistant", "", 0}));
}

// In a run that is no longer running, the page starts at the first final answer with visible text.
// Failing that, a succeeded run starts at its last non-commentary message with text; otherwise all
// items stay. process_deferred then tells whether something worth loading was dropped.
TEST(ReadingModelPage, AnswerStartAndDeferredProcess) {
  const std::string blank = " \n\t ";
  const std::string ideographic = "\u3000\u00a0";  // Unicode white space, not ASCII
  struct Case {
    const char* name;
    RunStatus status;
    std::vector<ConversationItem> items;
    bool deferred_in;
    std::vector<std::string> kept;
    bool deferred_out;
  };
  // Where a start is found, the incoming flag is replaced: dropped summaries and blank messages
  // give false even if it was true, while a dropped tool, user item or message with text gives
  // true. Where everything is kept, the flag passes through unchanged. In the blank final answers
  // row, a check for ASCII white space alone would start at i2 instead of i3.
  const std::vector<Case> cases = {
      {"running keeps everything and its flag", RunStatus::running,
       {item(1, "tool"), item(2, "message", "final_answer", "答")}, true, {"i1", "i2"}, true},
      {"final answer after a tool item", RunStatus::succeeded,
       {item(1, "summary", std::nullopt, "想"), item(3, "tool"), item(7, "message", "final_answer", "答")},
       false, {"i7"}, true},
      {"only summaries and blank messages before", RunStatus::succeeded,
       {item(1, "summary", std::nullopt, "想"), item(2, "message", "commentary", blank),
        item(7, "message", "final_answer", "答")},
       true, {"i7"}, false},
      {"a user item before counts", RunStatus::cancelled,
       {item(1, "user", std::nullopt, "补充"), item(2, "message", "final_answer", "答")}, false, {"i2"},
       true},
      {"blank final answers do not count", RunStatus::succeeded,
       {item(1, "message", "final_answer", blank), item(2, "message", "final_answer", ideographic),
        item(3, "message", "final_answer", "答"), item(4, "message", "final_answer", "再答")},
       false, {"i3", "i4"}, false},
      {"failed without final answer keeps everything", RunStatus::failed,
       {item(1, "tool"), item(5, "message", std::nullopt, "答")}, false, {"i1", "i5"}, false},
      {"succeeded: last message with text that is not commentary", RunStatus::succeeded,
       {item(1, "tool"), item(5, "message", std::nullopt, "答"), item(6, "message", "commentary", "评"),
        item(7, "message", std::nullopt, blank)},
       false, {"i5", "i6", "i7"}, true},
      {"succeeded with only commentary keeps everything", RunStatus::succeeded,
       {item(1, "tool"), item(2, "message", "commentary", "评")}, true, {"i1", "i2"}, true},
      {"interrupted with a final answer starts there", RunStatus::interrupted,
       {item(1, "message", "commentary", "评"), item(2, "message", "final_answer", "答")}, false, {"i2"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadingChunk page = reading_model::page_chunk(chunk_of(c.status, c.items, c.deferred_in));
    std::vector<std::string> kept;
    for (const ConversationItem& kept_item : page.items) kept.push_back(kept_item.id);
    EXPECT_EQ(kept, c.kept);
    // item_order must match the kept items exactly, or a reader would look for items that the page
    // does not carry.
    EXPECT_EQ(page.item_order, c.kept);
    EXPECT_EQ(page.process_deferred, c.deferred_out);
  }
}

TEST(ReadingModelPage, AssistantTextIsEmptiedOnlyForContentSchemaOne) {
  ReadingChunk detail = chunk_of(RunStatus::succeeded, {});
  detail.messages = {{"m1", "r1", "user", "问", false}, {"m2", "r1", "assistant", "答", false}};
  // The same detail goes through both rounds, so page_chunk has to leave its argument untouched.
  // Only the assistant's text depends on the schema; the user's text and the message ids stay in
  // both.
  for (const std::int64_t schema : {0, 1}) {
    SCOPED_TRACE(schema);
    detail.run.content_schema = schema;
    const ReadingChunk page = reading_model::page_chunk(detail);
    ASSERT_EQ(page.messages.size(), 2u);
    EXPECT_EQ(page.messages[0].content, "问");
    EXPECT_EQ(page.messages[1].content, schema == 1 ? "" : "答");
    EXPECT_EQ(page.messages[1].id, "m2");
  }
  EXPECT_EQ(detail.messages[1].content, "答");  // the detail itself is a separate copy
}

// Whatever the input, the reduced arguments have exactly the keys command, target and changes,
// with null for what is missing or unusable. Other keys, such as extra, are dropped.
TEST(ReadingModelPage, ToolArgumentsAreReduced) {
  const std::string thousand(1000, 'x');
  std::string chinese;
  // One character over the limit of 300: 903 bytes go in and 900 must come out, with no character
  // split.
  for (int i = 0; i < 301; ++i) chinese += "令";
  struct Case {
    const char* name;
    json arguments;
    json reduced;
  };
  // A command that is not a string becomes null, but target is kept with any type. A changes list
  // keeps its length, so the entries "b" and 5 turn into objects with null path and kind, while
  // changes that are not a list become null as a whole.
  const std::vector<Case> cases = {
      {"long command cut to 300", {{"command", thousand}, {"target", "a.py"}, {"extra", 1}},
       {{"command", std::string(300, 'x')}, {"target", "a.py"}, {"changes", nullptr}}},
      {"cut counts characters", {{"command", chinese}},
       {{"command", chinese.substr(0, 900)}, {"target", nullptr}, {"changes", nullptr}}},
      {"command of another type", {{"command", 12}, {"target", {{"k", 1}}}},
       {{"command", nullptr}, {"target", {{"k", 1}}}, {"changes", nullptr}}},
      {"empty changes stay empty", {{"changes", json::array()}},
       {{"command", nullptr}, {"target", nullptr}, {"changes", json::array()}}},
      {"changes keep path and kind", json::parse(R"({"changes":[{"path":"a","kind":"add","diff":"+"},{"kind":"rm"},"b",5]})"),
       json::parse(R"({"command":null,"target":null,"changes":[{"path":"a","kind":"add"},{"path":null,"kind":"rm"},{"path":null,"kind":null},{"path":null,"kind":null}]})")},
      {"changes that are no list", {{"changes", "a.txt"}},
       {{"command", nullptr}, {"target", nullptr}, {"changes", nullptr}}},
      {"arguments that are no object", json::array({1, 2}),
       {{"command", nullptr}, {"target", nullptr}, {"changes", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadingChunk detail = chunk_of(RunStatus::succeeded, {});
    detail.tools = {call("shell", c.arguments)};
    const ReadingChunk page = reading_model::page_chunk(std::move(detail));
    ASSERT_EQ(page.tools.size(), 1u);
    EXPECT_TRUE(base::json::equal(page.tools[0].arguments, c.reduced)) << page.tools[0].arguments.dump();
    // The "boom" set by call is cleared, although the status beside it is kept.
    EXPECT_TRUE(page.tools[0].error.is_null());
    EXPECT_EQ(page.tools[0].status, "completed");
  }
}

TEST(ReadingModelPage, ToolResultsAreReducedByTool) {
  struct Case {
    const char* name;
    const char* tool;
    json result;
    json reduced;
  };
  // For activate_research, a state inside structuredContent wins over one at the top, which is
  // only the fallback. The reduced form always nests it under structuredContent, with null if
  // there is none. open_content keeps just path and title of its target, and a tool without a rule
  // of its own gets an empty object.
  const std::vector<Case> cases = {
      {"research state inside structuredContent", "activate_research",
       json::parse(R"({"structuredContent":{"state":{"ready":true},"log":"..."},"state":"outer"})"),
       json::parse(R"({"structuredContent":{"state":{"ready":true}}})")},
      {"research state at the top", "activate_research", json::parse(R"({"state":"ready","x":1})"),
       json::parse(R"({"structuredContent":{"state":"ready"}})")},
      {"research result that is no object", "activate_research", json("text"),
       json::parse(R"({"structuredContent":{"state":null}})")},
      {"opened content keeps its target", "open_content",
       json::parse(R"({"content":[1],"structuredContent":{"target":{"title":"T","path":"/p","size":3}}})"),
       json::parse(R"({"structuredContent":{"target":{"path":"/p","title":"T"}}})")},
      {"opened content without a target", "open_content", json::parse(R"({"structuredContent":5})"),
       json::parse(R"({"structuredContent":{"target":{"path":null,"title":null}}})")},
      {"any other tool", "shell", json::parse(R"({"out":"x"})"), json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadingChunk detail = chunk_of(RunStatus::succeeded, {});
    detail.tools = {call(c.tool, json::object(), c.result)};
    const ReadingChunk page = reading_model::page_chunk(std::move(detail));
    EXPECT_TRUE(base::json::equal(page.tools[0].result, c.reduced)) << page.tools[0].result.dump();
  }
  // Written as every free value: members in key order.
  ReadingChunk detail = chunk_of(RunStatus::succeeded, {});
  // Index 3 is the row "opened content keeps its target", so a row added before it would shift
  // this check to other data.
  detail.tools = {call("open_content", {{"command", "c"}}, cases[3].result)};
  const ReadingChunk page = reading_model::page_chunk(std::move(detail));
  EXPECT_EQ(base::json::to_string(page.tools[0].arguments), R"({"changes":null,"command":"c","target":null})");
  EXPECT_EQ(base::json::to_string(page.tools[0].result),
            R"({"structuredContent":{"target":{"path":"/p","title":"T"}}})");
}

TEST(ReadingModelPage, QuestionToolsStayWholeAndDecideToolsDeferred) {
  // Both question calls carry data that a reduction would change: the "boom" error in each, and in
  // the second a command of 400 characters, past the limit of 300.
  const ToolCall ask = call("request_user_input", {{"questions", json::array()}}, {{"questions", json::array()}});
  const ToolCall ask_async = call("request_user_input_async", {{"command", std::string(400, 'q')}});
  const ToolCall shell = call("shell", {{"command", "ls"}});
  struct Case {
    const char* name;
    std::vector<ToolCall> tools;
    bool deferred;
  };
  const std::vector<Case> cases = {
      {"no tools", {}, false},
      {"only question tools", {ask, ask_async}, false},
      {"one other tool", {ask, shell}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadingChunk detail = chunk_of(RunStatus::running, {});
    detail.tools = c.tools;
    // The input flag is the opposite of the expected one, so passing it through would fail in
    // every row. page_chunk has to work it out from the tool names.
    detail.tools_deferred = !c.deferred;
    const ReadingChunk page = reading_model::page_chunk(std::move(detail));
    EXPECT_EQ(page.tools_deferred, c.deferred);
    ASSERT_EQ(page.tools.size(), c.tools.size());
    for (std::size_t i = 0; i < c.tools.size(); ++i) {
      // Full equality covers the error and the result as well. shell is left out because its calls
      // are not kept whole.
      if (c.tools[i].name != "shell") {
        EXPECT_EQ(page.tools[i], c.tools[i]);
      }
    }
  }
}

// path and kind are always present and other keys are dropped. A path is copied whatever its type,
// even a nested object, and a change that is not an object gives null for both.
TEST(ReadingModelChange, SummaryOfOneChange) {
  EXPECT_EQ(reading_model::change_summary(json::parse(R"({"path":"a","kind":"add","x":1})")).dump(),
            R"({"kind":"add","path":"a"})");
  EXPECT_EQ(reading_model::change_summary(json::parse(R"({"path":{"deep":[1]}})")).dump(),
            R"({"kind":null,"path":{"deep":[1]}})");
  EXPECT_EQ(reading_model::change_summary(json("a.txt")).dump(), R"({"kind":null,"path":null})");
}

}  // namespace
}  // namespace kestrova::core
