/*
 * Pins the exact text of AgentError's messages and the way a RequestId travels from JSON and back.
 * The error test compares finished strings, so a change of wording or of number formatting fails
 * here. The id test parses values with from_json, writes them back with to_json and collects them
 * in a hash set to check which ones count as the same id.
 */
#include "kestrova/agent/agent_error.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "kestrova/agent/request_id.hpp"

namespace kestrova::agent {
namespace {

using nlohmann::json;

TEST(AgentError, DisplayTexts) {
  // An rpc code is shown as JSON: -32600 bare, the string E1 in quotes, nullptr as null. The data
  // {"x": 1} leaves no trace in the text.
  const std::vector<std::pair<AgentError, std::string>> cases = {
      {AgentError::config("缺少模型"), "配置错误：缺少模型"},
      {AgentError::spawn(IoError::os(2)), "failed to start agent engine: No such file or directory (os error 2)"},
      {AgentError::transport(IoError::made("write zero")), "agent transport I/O failed: write zero"},
      {AgentError::rpc("bad", -32600, std::nullopt), "agent protocol returned error -32600: bad"},
      {AgentError::rpc("bad", "E1", json{{"x", 1}}), "agent protocol returned error \"E1\": bad"},
      {AgentError::rpc("unknown protocol error", nullptr, std::nullopt),
       "agent protocol returned error null: unknown protocol error"},
      {AgentError::invalid_response("invalid initialize response"),
       "agent protocol response was invalid: invalid initialize response"},
      {AgentError::timeout("thread/start"), "agent request thread/start timed out"},
      {AgentError::process_terminated(), "agent process terminated while a request was pending"},
      {AgentError::already_initialized(), "agent engine is already initialized"},
      {AgentError::not_initialized(), "agent engine has not been initialized"},
      {AgentError::process_stopped(), "agent process already stopped"},
      {AgentError::server_request_gone(), "server request is no longer pending"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

TEST(RequestId, KeepsItsJsonKind) {
  const json values[] = {json(1u), json(1.0), json("1"), json(-1), json(2.5)};
  std::unordered_set<RequestId, RequestIdHash> ids;
  for (const auto& value : values) {
    auto id = RequestId::from_json(value);
    ASSERT_TRUE(id) << value.dump();
    // A non-negative signed integer is expected back as unsigned, while -1 stays signed. The type
    // is tested first because get<int>() throws on the string "1".
    EXPECT_EQ(id->to_json().type(), value.type() == json::value_t::number_integer && value.get<int>() >= 0
                                         ? json::value_t::number_unsigned
                                         : value.type());
    // json's own == takes 1 and 1.0 as equal, so the dumped texts are compared.
    EXPECT_EQ(id->to_json().dump(), value.dump());
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 5u);  // 1, 1.0 and "1" are three identifiers
  // A signed 5 and an unsigned 5 are one integer.
  EXPECT_EQ(RequestId::from_json(json(5)).value(), RequestId::from_json(json(5u)).value());
  for (const json& bad : {json(nullptr), json(true), json::array(), json::object()}) {
    EXPECT_EQ(RequestId::from_json(bad).error(), "data did not match any variant of untagged enum RequestId");
  }
}

}  // namespace
}  // namespace kestrova::agent
