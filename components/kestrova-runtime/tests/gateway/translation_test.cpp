// The request side of the gateway without sockets: tools, reasoning, the
// Chat Completions body, the upstream body and request, and the texts.

#include <gtest/gtest.h>

#include "kestrova/base/hash.hpp"
#include "kestrova/runtime/gateway/provider_input.hpp"
#include "kestrova/runtime/gateway/provider_reasoning.hpp"
#include "kestrova/runtime/gateway/provider_tools.hpp"
#include "kestrova/runtime/gateway/redaction.hpp"
#include "kestrova/runtime/gateway/upstream_request.hpp"

namespace kestrova::runtime {
namespace {

using nlohmann::json;

// Checks, case by case, how an engine request becomes a provider request. Small functions come
// first: flattening of namespaced tools, filtering of reasoning items and setting of the effort.
// chat_completions_body, translate_request and route_request then build on such steps, up to the
// address, headers and body text. The later tests cover the hosted body, the texts shown for
// failures and the removal of secrets. Many tests are tables whose rows fix one rule each, so a
// changed rule shows up as a changed row; this helper builds the plain function tool that several
// of them use.
json function(const std::string& name) { return {{"type", "function"}, {"name", name}, {"parameters", {{"type", "object"}}}}; }

TEST(ProviderTools, NamespacedNamesAreStableFlatAndMappedBack) {
  // The zero byte separates the two parts, so that "ab" + "c" and "a" + "bc" give different
  // digests. It is added as a character because a "\0" literal would append nothing.
  const std::string digest = base::sha256_hex(std::string("mcp__files") + '\0' + "read_file").substr(0, 32);
  EXPECT_EQ(provider_tools::namespaced_name("mcp__files", "read_file"), "kv_ns_" + digest + "_read_file");
  // The readable tail drops the hyphen, and the next line shows it cut to 20 letters, from a to t.
  // The digest is what keeps the names apart.
  EXPECT_TRUE(provider_tools::namespaced_name("mcp__files", "list-dir").ends_with("_listdir"));
  EXPECT_TRUE(provider_tools::namespaced_name("n", "abcdefghijklmnopqrstuvwxyz0123").ends_with("_abcdefghijklmnopqrst"));
  EXPECT_TRUE(provider_tools::namespaced_name("n", "读取文件").ends_with("_"));
  // No character of this name survives in the tail, which leaves "kv_ns_" with 6, the digest with
  // 32 and one underscore, 39 in all.
  EXPECT_EQ(provider_tools::namespaced_name("n", "读取文件").size(), 6u + 32 + 1);

  const json request = {{"tools",
                         {{{"type", "function"}, {"name", "shell"}, {"strict", true}},
                          {{"type", "namespace"}, {"name", "mcp__files"}, {"tools", {function("read_file"), function("list-dir")}}},
                          {{"type", "namespace"}, {"name", "empty"}, {"tools", json::array()}}}}};
  auto tools = provider_tools::chat_tools(request);
  ASSERT_TRUE(tools) << tools.error();
  // The plain tool and the two namespaced ones make 3. A namespace with an empty list adds
  // nothing, but is not refused.
  ASSERT_EQ(tools->tools.size(), 3u);
  // strict is not carried over, and a missing description or parameters is sent as an explicit
  // null.
  EXPECT_EQ(tools->tools[0], (json{{"type", "function"}, {"function", {{"name", "shell"}, {"description", nullptr}, {"parameters", nullptr}}}}));
  const std::string flat = tools->tools[1]["function"]["name"];
  EXPECT_EQ(tools->names.at(flat), (std::pair<std::string, std::string>("mcp__files", "read_file")));
  // Only flattened names need a way back, so "shell" has no entry.
  EXPECT_EQ(tools->names.size(), 2u);
}

TEST(ProviderTools, RefusalsNameTheirCause) {
  struct Case {
    json tools;
    std::string error;
  };
  // A tool type that is neither function nor namespace gets one text at the top level and a
  // shorter one inside a namespace. A namespace without a tools member is refused, although the
  // test above accepts an empty list. Two equal plain names collide, and so do two equal pairs of
  // namespace and name, since they flatten to the same digest.
  const std::vector<Case> cases = {
      {{{{"type", "web_search"}}}, "当前兼容模式仅支持函数工具及函数命名空间"},
      {{{{"name", "x"}}}, "当前兼容模式仅支持函数工具及函数命名空间"},
      {{{{"type", "namespace"}, {"name", 1}, {"tools", json::array()}}}, "工具命名空间无效"},
      {{{{"type", "namespace"}, {"name", "n"}}}, "工具命名空间为空"},
      {{{{"type", "namespace"}, {"name", "n"}, {"tools", {{{"type", "function"}}}}}}, "工具名称无效"},
      {{{{"type", "namespace"}, {"name", "n"}, {"tools", {{{"type", "custom"}, {"name", "c"}}}}}}, "当前兼容模式仅支持函数工具"},
      {{{{"type", "function"}}}, "工具名称无效"},
      {{function("same"), function("same")}, "模型工具名称冲突"},
      {{{{"type", "namespace"}, {"name", "n"}, {"tools", {function("a")}}}, {{"type", "namespace"}, {"name", "n"}, {"tools", {function("a")}}}},
       "模型工具名称冲突"},
  };
  for (const auto& c : cases) {
    auto tools = provider_tools::chat_tools(json{{"tools", c.tools}});
    ASSERT_FALSE(tools) << c.tools.dump();
    EXPECT_EQ(tools.error(), c.error) << c.tools.dump();
  }
  // A request without any tools member is valid and needs no list.
  EXPECT_TRUE(provider_tools::chat_tools(json{{"model", "m"}}));
}

TEST(ProviderReasoning, KeepInputItemByTheTable) {
  const json readable = json::array({{{"type", "reasoning_text"}, {"text", "t"}}});
  // The after value is compared only for items that are kept, so rows with a dropped item leave it
  // empty.
  struct Case {
    bool deepseek;
    json item;
    bool kept;
    json after;
  };
  // With deepseek set, a reasoning item needs readable text to stay; its encrypted part goes and
  // its summary becomes an empty list. Without it, the readable content is removed instead, and an
  // item that had such text stays only if encrypted_content is a non-empty string. Items without
  // readable text stay even with an empty encrypted part. Items of other kinds are left untouched
  // in both modes.
  const std::vector<Case> cases = {
      {true, {{"type", "reasoning"}, {"content", readable}, {"encrypted_content", "e"}, {"summary", {1}}}, true,
       {{"type", "reasoning"}, {"content", readable}, {"summary", json::array()}}},
      {true, {{"type", "reasoning"}, {"encrypted_content", "e"}}, false, {}},
      {true, {{"type", "reasoning"}, {"content", json::array()}}, false, {}},
      {false, {{"type", "reasoning"}, {"content", readable}, {"encrypted_content", "e"}}, true,
       {{"type", "reasoning"}, {"encrypted_content", "e"}}},
      {false, {{"type", "reasoning"}, {"content", readable}, {"encrypted_content", ""}}, false, {}},
      {false, {{"type", "reasoning"}, {"content", readable}}, false, {}},
      {false, {{"type", "reasoning"}, {"content", readable}, {"encrypted_content", 5}}, false, {}},
      {false, {{"type", "reasoning"}, {"encrypted_content", ""}, {"summary", json::array()}}, true,
       {{"type", "reasoning"}, {"encrypted_content", ""}, {"summary", json::array()}}},
      {false, {{"type", "reasoning"}, {"content", "x"}}, true, {{"type", "reasoning"}}},
      {true, {{"type", "message"}, {"content", "x"}}, true, {{"type", "message"}, {"content", "x"}}},
      {false, {{"role", "user"}, {"content", readable}}, true, {{"role", "user"}, {"content", readable}}},
  };
  for (const auto& c : cases) {
    // keep_input_item edits the item in place, so it works on a copy and the failure messages can
    // still print the original.
    json item = c.item;
    EXPECT_EQ(provider_reasoning::keep_input_item(c.deepseek, item), c.kept) << c.item.dump();
    if (c.kept) {
      EXPECT_EQ(item, c.after) << c.item.dump();
    }
  }
}

TEST(ProviderReasoning, ApplyEffort) {
  struct Case {
    json body;
    std::optional<std::string_view> effort;
    json after;
  };
  // Without an effort, the member is removed, and reasoning goes too once it is empty; a reasoning
  // value that is not an object is left alone. With an effort, a missing or non-object value is
  // replaced by a new object, while an existing object keeps its other members, such as summary.
  const std::vector<Case> cases = {
      {{{"reasoning", {{"effort", "low"}, {"summary", "auto"}}}}, std::nullopt, {{"reasoning", {{"summary", "auto"}}}}},
      {{{"reasoning", {{"effort", "low"}}}}, std::nullopt, json::object()},
      {{{"reasoning", "odd"}}, std::nullopt, {{"reasoning", "odd"}}},
      {json::object(), "medium", {{"reasoning", {{"effort", "medium"}}}}},
      {{{"reasoning", 3}}, "high", {{"reasoning", {{"effort", "high"}}}}},
      {{{"reasoning", {{"effort", "low"}, {"summary", "auto"}}}}, "max", {{"reasoning", {{"effort", "max"}, {"summary", "auto"}}}}},
  };
  for (const auto& c : cases) {
    json body = c.body;
    provider_reasoning::apply_effort(body, c.effort);
    EXPECT_EQ(body, c.after) << c.body.dump();
  }
}

TEST(ChatCompletionsBody, RebuildsTheConversation) {
  // Only call_b has a record, although it shares an assistant message with call_a. One matching
  // call is enough for the whole message.
  ReasoningRecords records = {{"call_b", R"({"reasoning_content":"thought","reasoning_details":[{"text":"d"}]})"}};
  const std::string flat = provider_tools::namespaced_name("mcp__files", "read_file");
  // The input mixes the shapes that have to be told apart: items with and without a type, text as
  // a string or as parts, calls in a row, and outputs that are an object, a string or missing.
  const json request = {
      {"model", "m"},
      {"instructions", "be brief"},
      {"input",
       {{{"type", "message"}, {"role", "developer"}, {"content", "dev"}},
        {{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", "hi"}}, {{"type", "input_image"}, {"image_url", "data:x"}, {"detail", "high"}}}}},
        {{"type", "reasoning"}, {"content", json::array()}},
        {{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "let me"}}}}},
        {{"type", "function_call"}, {"call_id", "call_a"}, {"name", "shell"}, {"arguments", "{}"}},
        {{"type", "function_call"}, {"call_id", "call_b"}, {"namespace", "mcp__files"}, {"name", "read_file"}, {"arguments", "{\"p\":1}"}},
        {{"type", "function_call_output"}, {"call_id", "call_a"}, {"output", {{"ok", true}}}},
        {{"type", "function_call_output"}, {"call_id", "call_b"}, {"output", "text"}},
        {{"type", "function_call_output"}, {"call_id", "call_c"}},
        {{"role", "user"}, {"content", "more"}},
        {{"type", "function_call"}, {"call_id", "call_new"}, {"name", "shell"}, {"arguments", "{}"}},
        {{"type", "message"}, {"role", "assistant"}, {"content", "plain"}}}},
      {"tools", {function("shell"), {{"type", "namespace"}, {"name", "mcp__files"}, {"tools", {function("read_file")}}}}},
      {"reasoning", {{"effort", "high"}}},
      {"max_output_tokens", 4096},
      {"tool_choice", "auto"},
      {"text", {{"format", {{"type", "json_schema"}, {"name", "n"}, {"schema", {{"type", "object"}}}}}}},
      {"previous_response_id", "dropped"}};
  auto body = provider_input::chat_completions_body(request, records);
  ASSERT_TRUE(body) << body.error();
  // The assistant text and the two calls right after it become one message, with the reasoning
  // stored under call_b. The empty reasoning item leaves no trace. Tool outputs become text: the
  // object is written as JSON and the missing one as "null". call_new comes after a user message,
  // so it starts a message of its own, with null content and an empty reasoning_content because no
  // record exists. The final text is not merged into that call. The image's detail changes from
  // "high" to "auto".
  const json expected_messages = {
      {{"role", "system"}, {"content", "be brief"}},
      {{"role", "system"}, {"content", "dev"}},
      {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "hi"}}, {{"type", "image_url"}, {"image_url", {{"url", "data:x"}, {"detail", "auto"}}}}}}},
      {{"role", "assistant"},
       {"content", {{{"type", "text"}, {"text", "let me"}}}},
       {"tool_calls",
        {{{"id", "call_a"}, {"type", "function"}, {"function", {{"name", "shell"}, {"arguments", "{}"}}}},
         {{"id", "call_b"}, {"type", "function"}, {"function", {{"name", flat}, {"arguments", "{\"p\":1}"}}}}}},
       {"reasoning_content", "thought"},
       {"reasoning_details", {{{"text", "d"}}}}},
      {{"role", "tool"}, {"tool_call_id", "call_a"}, {"content", "{\"ok\":true}"}},
      {{"role", "tool"}, {"tool_call_id", "call_b"}, {"content", "text"}},
      {{"role", "tool"}, {"tool_call_id", "call_c"}, {"content", "null"}},
      {{"role", "user"}, {"content", "more"}},
      {{"role", "assistant"},
       {"content", nullptr},
       {"tool_calls", {{{"id", "call_new"}, {"type", "function"}, {"function", {{"name", "shell"}, {"arguments", "{}"}}}}}},
       {"reasoning_content", ""}},
      {{"role", "assistant"}, {"content", "plain"}},
  };
  EXPECT_EQ((*body)["messages"], expected_messages);
  EXPECT_EQ((*body)["tools"].size(), 2u);
  EXPECT_EQ((*body)["reasoning_effort"], "high");
  // Some members change their name on this route: max_output_tokens becomes max_tokens, and
  // reasoning.effort becomes reasoning_effort.
  EXPECT_EQ((*body)["max_tokens"], 4096);
  EXPECT_EQ((*body)["tool_choice"], "auto");
  // The format's members move one level down under json_schema, and a missing strict is written as
  // null.
  EXPECT_EQ((*body)["response_format"],
            (json{{"type", "json_schema"}, {"json_schema", {{"name", "n"}, {"schema", {{"type", "object"}}}, {"strict", nullptr}}}}));
  EXPECT_EQ((*body)["stream_options"], (json{{"include_usage", true}}));
  // A member that this body has no place for is dropped without an error.
  EXPECT_FALSE(body->contains("previous_response_id"));
}

TEST(ChatCompletionsBody, TheFirstRequestAlsoCarriesAnEmptyReasoningContent) {
  const json request = {{"model", "m"}, {"input", {{{"type", "function_call"}, {"call_id", "c"}, {"name", "f"}, {"arguments", "{}"}}}}};
  auto body = provider_input::chat_completions_body(request, ReasoningRecords{});
  ASSERT_TRUE(body);
  // With no records at all, a message with calls still carries the member as an empty string; only
  // the details are left out.
  EXPECT_EQ((*body)["messages"][0]["reasoning_content"], "");
  EXPECT_FALSE((*body)["messages"][0].contains("reasoning_details"));
}

TEST(ChatCompletionsBody, MinimalBodyAndRefusals) {
  // Empty instructions add no system message, and a missing model is sent as null. Comparing the
  // whole body also proves that no other member slips in.
  auto minimal = provider_input::chat_completions_body({{"instructions", ""}, {"input", {{{"role", "user"}, {"content", "x"}}}}}, {});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (json{{"model", nullptr},
                            {"messages", {{{"role", "user"}, {"content", "x"}}}},
                            {"stream", true},
                            {"stream_options", {{"include_usage", true}}}}));
  // A negative limit, a tool_choice that is an object and a plain text format are left out rather
  // than refused; a fractional limit is treated likewise below.
  auto numbers = provider_input::chat_completions_body(
      {{"input", json::array()}, {"max_output_tokens", -1}, {"tool_choice", {{"type", "function"}}}, {"text", {{"format", {{"type", "text"}}}}}}, {});
  ASSERT_TRUE(numbers);
  EXPECT_FALSE(numbers->contains("max_tokens"));
  EXPECT_FALSE(numbers->contains("tool_choice"));
  EXPECT_FALSE(numbers->contains("response_format"));
  EXPECT_FALSE(provider_input::chat_completions_body({{"input", json::array()}, {"max_output_tokens", 1.5}}, {})->contains("max_tokens"));

  struct Case {
    json request;
    std::string error;
  };
  // An input that is missing or not a list is refused before any item is read. An item without a
  // type is taken as a message, so one that also lacks a role fails on the role. Null is not
  // accepted as message content, and a namespaced call needs a string as its name.
  const std::vector<Case> cases = {
      {{{"input", "text"}}, "模型输入不是支持的 Responses 消息列表"},
      {json::object(), "模型输入不是支持的 Responses 消息列表"},
      {{{"input", {{{"type", "web_search_call"}}}}}, "当前兼容模式不支持此类模型输入"},
      {{{"input", {{{"role", "tool"}, {"content", "x"}}}}}, "不支持的消息角色"},
      {{{"input", {{{"content", "x"}}}}}, "不支持的消息角色"},
      {{{"input", {{{"role", "user"}, {"content", {{{"type", "input_file"}}}}}}}}, "模型消息包含尚不支持的附件格式"},
      {{{"input", {{{"role", "user"}, {"content", {{{"type", 1}}}}}}}}, "模型消息包含尚不支持的附件格式"},
      {{{"input", {{{"role", "user"}, {"content", nullptr}}}}}, "消息内容格式不受支持"},
      {{{"input", {{{"type", "function_call"}, {"namespace", "n"}, {"name", 3}}}}}, "工具调用名称无效"},
      // An input failure hides a tool failure.
      {{{"input", {{{"role", "tool"}, {"content", "x"}}}}, {"tools", {{{"type", "web_search"}}}}}, "不支持的消息角色"},
      {{{"input", json::array()}, {"tools", {{{"type", "web_search"}}}}}, "当前兼容模式仅支持函数工具及函数命名空间"},
  };
  for (const auto& c : cases) {
    auto body = provider_input::chat_completions_body(c.request, {});
    ASSERT_FALSE(body) << c.request.dump();
    EXPECT_EQ(body.error(), c.error) << c.request.dump();
  }
}

struct TranslationFixture {
  core::ModelConfig config;
  bool prediction = false;
  std::mutex mutex;
  ReasoningRecords records;

  // Sets a model, an address that already ends in /v1, and authorization. The protocol keeps its
  // default, and the tests that do not set it expect a body in the Responses shape.
  TranslationFixture() {
    config.model = "m";
    config.base_url = "https://api.example.test/v1";
    config.auth = true;
  }
  // A mutex cannot be copied, so the context refers to the fixture's own one. The fixture
  // therefore has to outlive each context it hands out.
  provider_gateway::TranslationContext context() { return {config, prediction, mutex, records}; }
  // A refused translation is recorded as a failure and gives a null value, so the caller's checks
  // still run instead of reading an absent result.
  json translate(json body) {
    auto translated = provider_gateway::translate_request(context(), std::move(body));
    EXPECT_TRUE(translated) << translated.error();
    return translated ? *translated : json();
  }
};

TEST(TranslateRequest, OutputCeilingsOnBothRoutes) {
  struct Case {
    core::ModelProtocol protocol;
    std::optional<std::uint64_t> metadata_limit;
    json requested;  // null: absent
    bool prediction;
    json expected;   // null: absent
  };
  using P = core::ModelProtocol;
  // The smaller of the model's limit and the requested value wins: 4096 with 10000 gives 4096, and
  // with 2000 gives 2000. A request of -5 counts as absent. With neither value, no ceiling is
  // sent. Prediction adds a cap of 1024, so a request for 3000 becomes 1024, while a limit of 500
  // stays below the cap and is kept.
  const std::vector<Case> cases = {
      {P::responses, 4096, 10000, false, 4096}, {P::responses, 4096, 2000, false, 2000},
      {P::responses, 4096, nullptr, false, 4096}, {P::responses, std::nullopt, nullptr, false, nullptr},
      {P::responses, 4096, -5, false, 4096},    {P::responses, std::nullopt, nullptr, true, 1024},
      {P::responses, 500, nullptr, true, 500},  {P::responses, std::nullopt, 3000, true, 1024},
      {P::chat_completions, 4096, 10000, false, 4096}, {P::chat_completions, 4096, 2000, false, 2000},
      {P::chat_completions, 4096, nullptr, false, 4096}, {P::chat_completions, std::nullopt, nullptr, false, nullptr},
      {P::chat_completions, 500, nullptr, true, 500},
  };
  for (const auto& c : cases) {
    TranslationFixture fixture;
    fixture.config.protocol = c.protocol;
    fixture.prediction = c.prediction;
    // The model's limit is read from the adapter metadata; without a value the key is not there at
    // all, which is different from a zero.
    if (c.metadata_limit) fixture.config.adapter.metadata["max_output_tokens"] = *c.metadata_limit;
    json body = {{"model", "m"}, {"input", {{{"role", "user"}, {"content", "x"}}}}};
    if (!c.requested.is_null()) body["max_output_tokens"] = c.requested;
    const json out = fixture.translate(body);
    // The engine asks with max_output_tokens on both routes; only the name in the outgoing body
    // differs.
    const char* key = c.protocol == P::chat_completions ? "max_tokens" : "max_output_tokens";
    if (c.expected.is_null()) EXPECT_FALSE(out.contains(key)) << out.dump();
    else EXPECT_EQ(out.value(key, json()), c.expected) << out.dump();
    // A prediction must not call tools, and the body says so on either route.
    if (c.prediction) {
      EXPECT_EQ(out["tool_choice"], "none");
    }
    EXPECT_EQ(out["stream"], true);
  }
}

TEST(TranslateRequest, ServiceTierEffortDeepseekAndMinimax) {
  TranslationFixture fixture;
  fixture.config.fast = true;
  fixture.config.default_effort = "high";
  // The preset selects the deepseek rule for reasoning items: of the two in this request, the one
  // with only an encrypted part disappears, and the one with readable text loses its encrypted
  // part and gains an empty summary.
  fixture.config.preset = "deepseek";
  const json readable = json::array({{{"type", "reasoning_text"}, {"text", "t"}}});
  json out = fixture.translate({{"model", "m"},
                                {"stream", false},
                                {"input", {{{"type", "reasoning"}, {"encrypted_content", "e"}}, {{"role", "user"}, {"content", "x"}},
                                           {{"type", "reasoning"}, {"content", readable}, {"encrypted_content", "e"}}}}});
  // The fast setting alone produces the tier, since the request has none; the effort in the next
  // check likewise comes from the configuration.
  EXPECT_EQ(out["service_tier"], "priority");
  EXPECT_EQ(out["reasoning"], (json{{"effort", "high"}}));
  EXPECT_EQ(out["input"], (json{{{"role", "user"}, {"content", "x"}}, {{"type", "reasoning"}, {"content", readable}, {"summary", json::array()}}}));

  // With neither fast nor an effort configured, the tier and the effort that the request brought
  // are removed. The configuration decides, not the engine, and reasoning vanishes because effort
  // was its only member.
  TranslationFixture plain;
  out = plain.translate({{"model", "m"}, {"service_tier", "flex"}, {"reasoning", {{"effort", "low"}}}, {"input", json::array()}});
  EXPECT_FALSE(out.contains("service_tier"));
  EXPECT_FALSE(out.contains("reasoning"));

  TranslationFixture chat;
  chat.config.protocol = core::ModelProtocol::chat_completions;
  chat.config.fast = true;
  chat.config.preset = "minimax";
  chat.config.default_effort = "low";
  out = chat.translate({{"model", "m"},
                        {"input", {{{"role", "user"}, {"content", {{{"type", "input_image"}, {"image_url", "u"}, {"detail", "high"}}}}},
                                   {{"role", "user"}, {"content", "text"}}}}});
  // The Chat body would normally say "auto"; this preset changes it to "default". The second
  // message has plain text for content and must come through the same step unchanged.
  EXPECT_EQ(out["messages"][0]["content"][0]["image_url"]["detail"], "default");
  EXPECT_EQ(out["messages"][1]["content"], "text");
  EXPECT_EQ(out["service_tier"], "priority");
  EXPECT_EQ(out["reasoning_effort"], "low");

  TranslationFixture minimax_responses;
  minimax_responses.config.preset = "minimax";
  const json responses_body = {{"model", "m"}, {"input", {{{"role", "user"}, {"content", {{{"type", "input_image"}, {"image_url", "u"}}}}}}}};
  out = minimax_responses.translate(responses_body);
  // The change to image parts belongs to the Chat route, so with the same preset a Responses body
  // keeps its input as it was.
  EXPECT_EQ(out["input"], responses_body["input"]);
}

TEST(RouteRequest, AddressAuthorizationAndCredentialHeaders) {
  TranslationFixture fixture;
  fixture.config.protocol = core::ModelProtocol::chat_completions;
  // The extra headers are given out of order, and one of them has the same name as the header made
  // from the key.
  const Credentials credentials("sk-1", {{"x-b", "2"}, {"authorization", "extra"}});
  auto request = provider_gateway::route_request(fixture.context(), credentials, {{"model", "m"}, {"input", json::array()}});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url, "https://api.example.test/v1/chat/completions");
  using H = std::vector<std::pair<std::string, std::string>>;
  // The content type comes first, then the bearer header, then the extra headers sorted by name.
  // The extra authorization value is sent beside the key's header and does not replace it.
  EXPECT_EQ(request->headers, (H{{"content-type", "application/json"}, {"authorization", "Bearer sk-1"}, {"authorization", "extra"}, {"x-b", "2"}}));
  EXPECT_EQ(json::parse(request->body)["messages"], json::array());

  fixture.config.protocol = core::ModelProtocol::responses;
  fixture.config.auth = false;
  // Authorization is off, so the key is left out although the credentials hold one; the extra
  // header is still sent. The request has no input, which this route accepts.
  request = provider_gateway::route_request(fixture.context(), Credentials("sk-1", {{"x-a", "1"}}), {{"model", "m"}});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->url, "https://api.example.test/v1/responses");
  EXPECT_EQ(request->headers, (H{{"content-type", "application/json"}, {"x-a", "1"}}));

  fixture.config.protocol = core::ModelProtocol::chat_completions;
  // The translation's error text comes back from route_request as it is, and no request is built.
  auto refused = provider_gateway::route_request(fixture.context(), credentials, {{"model", "m"}, {"input", 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "模型输入不是支持的 Responses 消息列表");
}

TEST(PrepareBody, KeepsKnownMembersAndEnforcesTheLimit) {
  core::ModelConfig config;
  config.model = "hosted-model";
  json body = {{"model", "other"}, {"input", json::array()}, {"previous_response_id", "p"}, {"metadata", {{"a", 1}}},
               {"user", "u"}, {"store", true}, {"stream", false}, {"parallel_tool_calls", true}, {"max_completion_tokens", 5}};
  auto prepared = provider_input::prepare_body(config, body);
  ASSERT_TRUE(prepared);
  // Members that are not known are dropped, here previous_response_id, metadata and user. The
  // model, store and stream are set whatever the caller sent: "other" becomes "hosted-model",
  // store turns false and stream turns true.
  EXPECT_EQ(*prepared, (json{{"model", "hosted-model"}, {"input", json::array()}, {"store", false}, {"stream", true},
                             {"parallel_tool_calls", true}, {"max_completion_tokens", 5}}));
  config.protocol = core::ModelProtocol::chat_completions;
  prepared = provider_input::prepare_body(config, body);
  ASSERT_TRUE(prepared);
  // store has no place in the Chat body, so it is removed there and not set to false. The size
  // check below relies on this, as its frame has no store member.
  EXPECT_FALSE(prepared->contains("store"));

  auto not_object = provider_input::prepare_body(config, json::array());
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "模型请求格式无效");

  // {"model":"hosted-model","stream":true,"text":"..."}: the padding makes the compact text exactly the limit.
  const std::size_t frame = std::string(R"({"model":"hosted-model","stream":true,"text":""})").size();
  const std::string padding(provider_input::kHostedBodyLimit - frame, 'a');
  EXPECT_TRUE(provider_input::prepare_body(config, {{"text", padding}}));
  // One more character than the text that just fitted is refused, so the limit is inclusive and
  // counts the body after the model and stream have been added.
  auto over = provider_input::prepare_body(config, {{"text", padding + "a"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Kestrova 模型输入内容过大，请减少上下文");
}

TEST(UpstreamTexts, StatusTextsAndHostedStatuses) {
  EXPECT_EQ(provider_gateway::status_text(401), "认证失败，请检查 API Key 和模型权限");
  EXPECT_EQ(provider_gateway::status_text(403), "认证失败，请检查 API Key 和模型权限");
  EXPECT_EQ(provider_gateway::status_text(404), "模型或协议地址不存在，请检查模型名称与 Base URL");
  EXPECT_EQ(provider_gateway::status_text(429), "服务额度或请求频率受限");
  // A redirect is reported with a text that asks for the final address, and not treated as a
  // success.
  EXPECT_EQ(provider_gateway::status_text(302), "模型服务要求跳转，请直接填写最终服务地址");
  EXPECT_EQ(provider_gateway::status_text(503), "上游模型服务异常，请稍后重试");
  EXPECT_EQ(provider_gateway::status_text(418), "模型服务拒绝请求，请检查协议及模型参数");
  // 600 lies outside the server errors, so it gets the general refusal text, like 418.
  EXPECT_EQ(provider_gateway::status_text(600), "模型服务拒绝请求，请检查协议及模型参数");
  // The number after "model_http_" is passed on only for certain statuses; others, such as 404 and
  // 500, become 502. A plus sign is accepted, so "+402" gives 402. Missing digits, letters,
  // numbers out of range and codes with another prefix also end as 502.
  for (const auto& [code, status] : std::vector<std::pair<std::string, unsigned>>{
           {"model_http_429", 429}, {"model_http_+402", 402}, {"model_http_", 502}, {"model_http_abc", 502},
           {"model_http_1000", 502}, {"model_http_99", 502}, {"session_expired", 502}, {"model_http_100", 502},
           {"model_http_401", 401}, {"model_http_403", 403}, {"model_http_409", 409}, {"model_http_413", 413},
           {"model_http_422", 422}, {"model_http_503", 503}, {"model_http_404", 502}, {"model_http_500", 502},
           {"local_error", 502}}) {
    EXPECT_EQ(provider_gateway::hosted_status(code), status) << code;
  }
}

TEST(UpstreamTexts, UpstreamErrorText) {
  // An absent result means that the message is not recognized. Upper and lower case are treated
  // alike. A 429 counts only with its full phrase and nothing after it, while a 503 may be
  // followed by its reason. A marker without a number does not stop the search, so "http abc then
  // status 502" still finds 502. A message that speaks of failed authentication is left alone even
  // though it holds a 503.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"stream error: HTTP 503 Service Unavailable", "上游模型服务异常（HTTP 503）"},
      {"unexpected status code: 408", "模型服务响应超时（HTTP 408）"},
      {"http 429 too many requests", "模型请求暂时受限（HTTP 429）"},
      {"http 429 too many requests: quota", std::nullopt},
      {"http 429 slow down", std::nullopt},
      {"http 404 not found", std::nullopt},
      {"stream disconnected before completion", "模型连接中断"},
      {"http abc then error sending request", "模型连接中断"},
      {"http abc then status 502", "上游模型服务异常（HTTP 502）"},
      {"status +50", std::nullopt},  // the sign counts among the three characters
      {"status +5xx status 503", "上游模型服务异常（HTTP 503）"},
      {"认证失败 HTTP 503", std::nullopt},
      {"nothing to see", std::nullopt},
      {"模型响应传输中断，请稍后重试", "模型连接中断"},
  };
  // The message is printed on a mismatch, since the rows differ mostly in small details of
  // wording.
  for (const auto& [message, expected] : cases) EXPECT_EQ(provider_gateway::upstream_error_text(message), expected) << message;
}

TEST(Redaction, KnownValuesGoTheLongestFirstAndShortOnesStay) {
  const std::string key = "sk-0123456789abcdef";
  // With no credentials there is nothing to look for, and the text must come back unchanged.
  EXPECT_EQ(redact_known_values(Credentials(), "text"), "text");
  // Occurrences at the start, in the middle and at the end are all replaced, with the characters
  // between them kept.
  EXPECT_EQ(redact_known_values(Credentials(key, {}), key + " a " + key + ",b," + key),
            "[REDACTED] a [REDACTED],b,[REDACTED]");
  // A longer header value that begins with the key goes whole.
  EXPECT_EQ(redact_known_values(Credentials(key, {{"x-api-key", key + "-ext"}}), key + "-ext and " + key),
            "[REDACTED] and [REDACTED]");
  // A value inside a longer one: the longer goes whole, whichever comes first.
  EXPECT_EQ(redact_known_values(Credentials("", {{"a-token", "tok-0123456789abcdef1"}, {"b-token", "tok-0123456789abcdef"}}),
                                "tok-0123456789abcdef1"),
            "[REDACTED]");
  // Values too short to be secrets, and those of plain headers, stay.
  EXPECT_EQ(redact_known_values(Credentials("aa", {{"x-b", "2"}}), "aaa 2"), "aaa 2");
  // This value is about as long as the secrets above, so length alone does not decide. The
  // header's name counts too: values under x-api-key and a-token are replaced, this one is not.
  EXPECT_EQ(redact_known_values(Credentials(key, {{"x-region", "cn-north-1-zone-a"}}), "cn-north-1-zone-a"),
            "cn-north-1-zone-a");
}

TEST(Redaction, PayloadsLoseSecretsInEveryEscapedForm) {
  // The key holds a quote, a slash and a backslash, characters that JSON can write in more than
  // one way, so a search for one fixed spelling would miss some payloads.
  const Credentials credentials("sk-\"a/b\\c-0123456789", {{"x-secret", "hv/1-0123456789abc"}});
  const SecretPatterns patterns(credentials);
  const std::vector<std::string> payloads = {
      R"({"message":"key sk-\"a/b\\c-0123456789 here"})",
      R"({"message":"key sk-\"a\/b\\c-0123456789 here"})",
      R"({"message":"key \u0073k-\u0022a\u002fb\u005cc-0123456789 here"})",
      R"({"message":"header hv\/1-0123456789abc"})",
      R"({"message":"header \u0068v/1-0123456789abc"})",
  };
  for (const auto& payload : payloads) {
    // The result is parsed again, so the test also proves that the replacement leaves valid JSON
    // and cuts no escape in half.
    const std::string redacted = patterns.redact_payload(payload);
    EXPECT_EQ(json::parse(redacted)["message"].get<std::string>().find("[REDACTED]") != std::string::npos, true) << payload;
    const std::string text = json::parse(redacted)["message"];
    EXPECT_EQ(text.find("sk-"), std::string::npos) << redacted;
    EXPECT_EQ(text.find("hv/1"), std::string::npos) << redacted;
  }
  // Without a secret the payload stays byte for byte, member order included.
  const std::string untouched = R"({"z":1,"a":"line\nbreak"})";
  // nlohmann::json sorts members by name by default, so a payload that had been parsed and written
  // out again would show "a" before "z" here.
  EXPECT_EQ(patterns.redact_payload(untouched), untouched);
  // Text that does not parse as JSON is still searched for the key in its plain form.
  EXPECT_EQ(patterns.redact_payload("not json sk-\"a/b\\c-0123456789"), "not json [REDACTED]");
}

}  // namespace
}  // namespace kestrova::runtime
