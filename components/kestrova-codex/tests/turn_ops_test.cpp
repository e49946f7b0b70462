// Turn start with its context fragments and client tool list, steering,
// interrupting, the model list and the answers to engine requests.

#include "kestrova/codex/turn_ops.hpp"

#include <gtest/gtest.h>

#include "kestrova/tool_protocol/tool_catalog.hpp"
#include "operations_fixture.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;
using ops_testing::catalog_result;
using ops_testing::reply_rule;
using ops_testing::thread_result;
namespace fs = std::filesystem;

// The fragment texts that add_context stores, in key order.
std::vector<std::string> fragments(const json& params) {
  std::vector<std::string> texts;
  // Keys end in a four-digit number, so their sorted order is the order of the text; with plain
  // numbers .10 would come before .2.
  for (const auto& [key, fragment] : params.at("additionalContext").items()) {
    EXPECT_EQ(fragment["kind"], "application") << key;
    texts.push_back(fragment["value"].get<std::string>());
  }
  return texts;
}

TEST(AddContextTest, FragmentsEndAtACharacterAndAtTheLastLineFeed) {
  const std::string three_byte = "\xe4\xb8\xad";  // one character of three bytes
  // A fragment holds at most 3000 bytes, and a longer text is cut after the last line feed within
  // them. With the feed at index 1999 the first fragment takes 2000 bytes and the remaining 3000
  // fit in one.
  std::string with_line = std::string(5000, 'a');
  with_line[1999] = '\n';
  // A character is not split either: one of three bytes at 2999 covers 2999 to 3001, so the cut
  // moves back from 3000 to 2999 and the rest is 3 + 100 = 103 bytes.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"short", "abc", {3}},
      {"exactly one fragment", std::string(3000, 'a'), {3000}},
      {"4000 bytes", std::string(4000, 'a'), {3000, 1000}},
      {"line feed at 1999", with_line, {2000, 3000}},
      {"character at 2999", std::string(2999, 'a') + three_byte + std::string(100, 'b'), {2999, 103}},
      {"long", std::string(9001, 'a'), {3000, 3000, 3000, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json params = {{"threadId", "t1"}};
    ASSERT_EQ(tool_host::add_context(params, "kestrova.runtime", c.text), c.sizes.size());
    auto texts = fragments(params);
    ASSERT_EQ(texts.size(), c.sizes.size());
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(texts[i].size(), c.sizes[i]);
      joined += texts[i];
    }
    EXPECT_EQ(joined, c.text);
  }
  json params = json::object();
  tool_host::add_context(params, "kestrova.runtime", std::string(4000, 'a'));
  EXPECT_TRUE(params["additionalContext"].contains("kestrova.runtime.0001"));
  // Empty text adds no entry: the size stays at the two fragments, .0000 and .0001, of the 4000
  // bytes above.
  EXPECT_EQ(tool_host::add_context(params, "kestrova.tools", ""), 0u);
  EXPECT_EQ(params["additionalContext"].size(), 2u);
}

class TurnOpsTest : public ops_testing::OperationsTest {
 protected:
  json rules(json extra = json::array()) {
    json all = {reply_rule("thread/start", thread_result("t1")), reply_rule("skills/list", catalog_result(work_)),
                reply_rule("turn/start", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}, {"items", json::array()}}}})};
    for (auto& rule : extra) all.insert(all.begin(), rule);  // earlier rules win
    return all;
  }

  std::shared_ptr<CodexEngine> bound_engine(json rules, EngineSettings settings = {}, std::string context = "ctx") {
    auto engine = this->engine(std::move(rules), std::move(settings));
    // Binding comes first because turn_start and turn_steer refuse a thread that was not started
    // or resumed; the thread/start that tests see in methods() is from here.
    bind_thread(*engine, "t1", work_, std::move(context));
    return engine;
  }

  // Settings under which turn_start fetches the live tool list: a model, a catalog whose first
  // entry has the tool mode, and a tool host.
  static EngineSettings code_mode(json first_model = {{"tool_mode", "code_mode_only"}}) {
    EngineSettings settings;
    settings.model = "gpt-test";
    settings.model_catalog = json{{"models", {std::move(first_model)}}};
    settings.tool_host = ToolHostEntry{"/opt/tool-host", std::string(64, 'c'), 4242, false};
    return settings;
  }

  // An engine listing of its MCP servers whose "kestrova" entry offers the
  // catalog's tools, with `drop` left out.
  static json listing(const std::string& drop = "") {
    json tools = json::object();
    for (const json& definition : tool_protocol::tool_catalog::build(false)) {
      const std::string name = definition["name"];
      if (name == drop) continue;
      tools[name] = {{"name", name}, {"description", "about " + name}, {"inputSchema", {{"type", "object"}}}};
    }
    // Two odd entries: a tool without a description, which is sent with null, and one outside the
    // catalog, which must not reach the turn.
    tools["get_goal"].erase("description");
    tools["not_in_catalog"] = {{"name", "not_in_catalog"}};
    // The "other" server stands first, so the right entry has to be found by name and not by
    // position.
    return {{"data", {{{"name", "other"}, {"tools", json::object()}}, {{"name", "kestrova"}, {"tools", tools}}}}};
  }

  const fs::path work_ = scratch_.folder("work");
};

TEST_F(TurnOpsTest, WithoutAModelOnlyTheInputAndTheRuntimeContextAreSent) {
  EngineSettings settings = code_mode();
  // With the model gone the rest of the code mode settings must have no effect: no tool list is
  // fetched, and model, effort and serviceTier are missing from the request.
  settings.model.reset();
  auto engine = bound_engine(rules(), settings, std::string(2000, 'x'));
  auto turn = run(engine->turn_start("t1", {TextInput{"hello"}}));
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_EQ(turn->id, "turn-1");
  EXPECT_EQ(turn->status, "inProgress");
  const json params = sent("turn/start").at(0);
  EXPECT_EQ(params,
            (json{{"additionalContext",
                   {{"kestrova.runtime.0000",
                     {{"kind", "application"},
                      {"value", std::string(tool_host::kRuntimePreamble) + "\n" + std::string(2000, 'x')}}}}},
                  {"input", {{{"text", "hello"}, {"type", "text"}}}},
                  {"summary", "auto"},
                  {"threadId", "t1"}}));
  // 117 bytes of preamble, the line feed and 2000 bytes of context make 2118, under the 3000 of a
  // fragment, so the text is not cut at its line feed.
  EXPECT_EQ(params["additionalContext"]["kestrova.runtime.0000"]["value"].get<std::string>().size(), 117u + 1 + 2000);
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/start", "skills/list", "turn/start"}));
}

TEST_F(TurnOpsTest, AnEmptyRuntimeContextStillGivesOneFragment) {
  auto engine = bound_engine(rules(), {}, "");
  ASSERT_TRUE(run(engine->send_text("t1", "hi")));
  // Splitting an empty text gives no fragment, but the preamble is put in front before the split,
  // so one remains.
  EXPECT_EQ(fragments(sent("turn/start").at(0)), (std::vector<std::string>{std::string(tool_host::kRuntimePreamble) + "\n"}));
}

TEST_F(TurnOpsTest, ModelSettings) {
  struct Case {
    const char* name;
    std::optional<json> catalog;
    std::string effort;
    bool fast;
    json expected;  // summary, effort (absent: null), serviceTier
  } cases[] = {
      {"no catalog", std::nullopt, "", false, {{"summary", "auto"}, {"serviceTier", nullptr}}},
      {"empty models", json{{"models", json::array()}}, "high", true,
       {{"summary", "auto"}, {"effort", "high"}, {"serviceTier", "fast"}}},
      {"summary of the first model", json{{"models", {{{"default_reasoning_summary", "detailed"}}, {{"x", 1}}}}}, "",
       false, {{"summary", "detailed"}, {"serviceTier", nullptr}}},
      {"first model without summary", json{{"models", {{{"slug", "gpt-test"}}}}}, "low", false,
       {{"summary", nullptr}, {"effort", "low"}, {"serviceTier", nullptr}}},
  };
  // effort is left out when the setting is empty, while serviceTier is sent as null when fast is
  // off. The summary is auto without a catalog or with an empty model list; a first model that
  // names none gives null, and the second entry is not consulted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSettings settings;
    settings.model = "gpt-test";
    settings.model_catalog = c.catalog;
    settings.reasoning_effort = c.effort;
    settings.fast_service_tier = c.fast;
    auto engine = bound_engine(rules(), settings);
    ASSERT_TRUE(run(engine->send_text("t1", "hi")));
    json params = sent("turn/start").at(0);
    EXPECT_EQ(params["model"], "gpt-test");
    for (const char* key : {"additionalContext", "input", "model", "threadId"}) params.erase(key);
    EXPECT_EQ(params, c.expected);
  }
}

TEST_F(TurnOpsTest, CodeModeSendsTheLiveToolList) {
  auto engine = bound_engine(rules({reply_rule("mcpServerStatus/list", listing())}), code_mode());
  ASSERT_TRUE(run(engine->turn_start("t1", {TextInput{"go"}})));
  EXPECT_EQ(methods(), (std::vector<std::string>{"thread/start", "skills/list", "mcpServerStatus/list", "turn/start"}));
  EXPECT_EQ(sent("mcpServerStatus/list"), (std::vector<json>{json::object()}));

  // Built as text and not through json, to pin the exact form: one object a line, keys in
  // alphabetical order, no line feed after the last, tools in the catalog's order and under
  // mcp__kestrova__ names. not_in_catalog is absent, so the comparison fails if it is sent.
  std::string expected = std::string(tool_host::kToolsPreamble) + "\n";
  bool first = true;
  for (const json& definition : tool_protocol::tool_catalog::build(false)) {
    const std::string name = definition["name"];
    const std::string description = name == "get_goal" ? "null" : "\"about " + name + "\"";
    expected += (first ? "" : "\n") + std::string("{\"description\":") + description +
                ",\"inputSchema\":{\"type\":\"object\"},\"name\":\"mcp__kestrova__" + name + "\"}";
    first = false;
  }
  const json context = sent("turn/start").at(0)["additionalContext"];
  std::string tools;
  // The list may be spread over several fragments, so they are joined before comparing; the
  // runtime fragment in the same object is skipped.
  for (const auto& [key, fragment] : context.items()) {
    if (key.starts_with("kestrova.tools.")) tools += fragment["value"].get<std::string>();
  }
  EXPECT_EQ(tools, expected);
  EXPECT_TRUE(context.contains("kestrova.runtime.0000"));
}

TEST_F(TurnOpsTest, CodeModeRefusesAnIncompleteToolList) {
  // Without an entry named kestrova the service counts as not ready, whether data is empty, holds
  // another server or is missing. With the entry there, one absent catalog tool is enough to
  // refuse, and the error names it.
  struct Case {
    json listing;
    std::string error;
  } cases[] = {
      {{{"data", json::array()}}, "客户端工具服务尚未就绪"},
      {{{"data", {{{"name", "other"}}}}}, "客户端工具服务尚未就绪"},
      {json::object(), "客户端工具服务尚未就绪"},
      {listing("open_content"), "客户端工具未加载：open_content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto engine = bound_engine(rules({reply_rule("mcpServerStatus/list", c.listing)}), code_mode());
    auto turn = run(engine->turn_start("t1", {TextInput{"go"}}));
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().display(), "agent protocol response was invalid: " + c.error);
    EXPECT_TRUE(sent("turn/start").empty());
  }
}

TEST_F(TurnOpsTest, TurnAnswersThatCannotBeRead) {
  // A turn that has an ID but neither status nor items is told apart from an answer with no turn
  // at all, be it an empty object or a bare string.
  for (const auto& [result, error] : std::vector<std::pair<json, std::string>>{
           {json::object(), "missing turn"}, {"turn", "missing turn"}, {{{"turn", {{"id", "x"}}}}, "invalid turn response"}}) {
    auto engine = bound_engine(rules({reply_rule("turn/start", result)}));
    auto turn = run(engine->send_text("t1", "hi"));
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().display(), "agent protocol response was invalid: " + error);
  }
}

TEST_F(TurnOpsTest, AnUnboundThreadSendsNothing) {
  auto engine = this->engine(rules());
  auto turn = run(engine->send_text("t1", "hi"));
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().display(),
            "agent protocol response was invalid: start or resume the thread before sending input");
  auto steered = run(engine->turn_steer("t1", "turn-1", "m1", {TextInput{"more"}}));
  EXPECT_EQ(steered.error().display(), turn.error().display());
  // Even skills/list is held back: the check for a bound thread comes before any request.
  EXPECT_TRUE(methods().empty());
}

TEST_F(TurnOpsTest, SteerNeedsTheExpectedTurn) {
  // The answer must repeat the expected turn ID; a different one, a missing one and a null answer
  // are all refused.
  for (const auto& [answer, accepted] : std::vector<std::pair<json, bool>>{
           {{{"turnId", "t1-turn"}}, true}, {{{"turnId", "other"}}, false}, {json::object(), false}, {nullptr, false}}) {
    SCOPED_TRACE(answer.dump());
    auto engine = bound_engine(rules({reply_rule("turn/steer", answer)}));
    auto steered = run(engine->turn_steer("t1", "t1-turn", "msg-1", {TextInput{"more"}}));
    EXPECT_EQ(steered.has_value(), accepted);
    if (!accepted) {
      EXPECT_EQ(steered.error().display(), "agent protocol response was invalid: steer response belongs to another turn");
    }
    // Checked for refused answers too: the request has gone out by then, so an error here does not
    // mean that the engine did not get the input.
    EXPECT_EQ(sent("turn/steer"), (std::vector<json>{{{"clientUserMessageId", "msg-1"},
                                                     {"expectedTurnId", "t1-turn"},
                                                     {"input", {{{"text", "more"}, {"type", "text"}}}},
                                                     {"threadId", "t1"}}}));
    EXPECT_EQ(methods().back(), "turn/steer");
    // skills/list goes right before the steer, as it does before a turn start. The index stays in
    // range because binding the thread has already put thread/start in the list.
    EXPECT_EQ(methods()[methods().size() - 2], "skills/list");
  }
}

TEST_F(TurnOpsTest, InterruptAndModelList) {
  auto engine = this->engine({reply_rule("turn/interrupt", nullptr), reply_rule("model/list", {{"data", json::array()}})});
  EXPECT_TRUE(run(engine->turn_interrupt("t1", "turn-1")));
  auto models = run(engine->model_list());
  ASSERT_TRUE(models) << models.error().display();
  EXPECT_EQ(*models, (json{{"data", json::array()}}));
  EXPECT_EQ(sent("turn/interrupt"), (std::vector<json>{{{"threadId", "t1"}, {"turnId", "turn-1"}}}));
  EXPECT_EQ(sent("model/list"), (std::vector<json>{{{"includeHidden", false}, {"limit", 20}}}));
}

TEST_F(TurnOpsTest, EngineRequestsAreAnsweredOnceWithTheirOwnId) {
  // The first model/list makes the engine send two requests of its own before it replies; times 1
  // uses that rule up, so the second call gets the plain reply. One ID is a string and the other a
  // number, since an answer must return the ID in its own JSON type.
  auto engine = this->engine(
      {{{"method", "model/list"},
        {"times", 1},
        {"steps",
         {{{"send", {{"id", "ask-1"}, {"method", "item/tool/requestUserInput"}, {"params", json::object()}}}},
          {{"send", {{"id", 41}, {"method", "item/commandExecution/requestApproval"}, {"params", json::object()}}}},
          {{"reply", json::object()}}}}},
       reply_rule("model/list", json::object())});
  // Subscribed before the call that triggers the requests, so that neither event can pass unseen.
  auto subscriber = engine->events();
  ASSERT_TRUE(run(engine->model_list()));
  ASSERT_TRUE(std::holds_alternative<agent::ServerRequest>(next_event(*subscriber).value()));
  ASSERT_TRUE(std::holds_alternative<agent::ServerRequest>(next_event(*subscriber).value()));

  ASSERT_TRUE(run(engine->reject_server_request(RequestId(std::string("ask-1")))));
  // The first answer uses the ID up; a second one fails on this side and writes nothing, as the
  // two lines compared at the end show.
  EXPECT_EQ(run(engine->reject_server_request(RequestId(std::string("ask-1")))).error().kind(),
            AgentError::Kind::ServerRequestGone);
  ASSERT_TRUE(run(engine->respond_server_request(RequestId(std::uint64_t{41}), {{"decision", "decline"}})));
  EXPECT_EQ(run(engine->respond_server_request(RequestId(std::uint64_t{41}), json::object())).error().kind(),
            AgentError::Kind::ServerRequestGone);
  ASSERT_TRUE(run(engine->model_list()));  // the engine has read everything before this

  std::vector<std::string> answers;
  for (const auto& line : scenario_->received_lines()) {
    if (line.find("\"method\"") == std::string::npos) answers.push_back(line);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"error":{"code":-32601,"message":"Request not supported by this validation client"},"id":"ask-1"})",
                         R"({"id":41,"result":{"decision":"decline"}})"}));
}

}  // namespace
}  // namespace kestrova::codex
