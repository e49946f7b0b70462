// A program that links only the gateway's library and those below it: the
// gateway starts and serves a request to the scripted upstream without any
// folder above it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../gateway/gateway_testing.hpp"
#include "kestrova/runtime/gateway/provider_gateway.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::runtime {
namespace {

TEST(GatewayAlone, ServesARequestUpstream) {
  testing::IoThreads io;
  test_support::ScriptedUpstream upstream;
  const std::string completed = R"({"type":"response.completed","response":{"id":"r"}})";
  upstream.push(test_support::UpstreamScript::events({completed}));
  auto gateway = provider_gateway::start(io.io(), testing::model_config(upstream.base_url()),
                                         base::SecretText(std::string("sk-alone")), nullptr, provider_gateway::kNoLimit, {});
  ASSERT_TRUE(gateway) << gateway.error();
  const std::string body =
      nlohmann::json{{"model", "test-model"}, {"input", nlohmann::json::array()}, {"stream", true}}.dump();
  auto reply = testing::exchange(gateway->port(), testing::post_request(gateway->access_token(), body, {}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "data: " + completed + "\n\n");
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].headers.find("authorization")->second, "Bearer sk-alone");
}

}  // namespace
}  // namespace kestrova::runtime
