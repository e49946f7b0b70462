// The engine's model setup for a local gateway accepts only an authenticated
// loopback address.

#include "kestrova/codex/model_gateway.hpp"

#include <gtest/gtest.h>

namespace kestrova::codex {
namespace {

TEST(GatewayModelSettings, OnlyAnAuthenticatedLoopbackGatewayIsAccepted) {
  struct Case {
    const char* base_url;
    const char* token;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"http://127.0.0.1:4100/v1", "token", nullptr},
      {"not a url", "token", "配置错误：本地模型连接地址无效"},
      {"/v1", "token", "配置错误：本地模型连接地址无效"},
      {"https://127.0.0.1:4100/v1", "token", "配置错误：模型网关必须是经过认证的回环连接"},
      {"http://localhost:4100/v1", "token", "配置错误：模型网关必须是经过认证的回环连接"},
      {"http://[::1]:4100/v1", "token", "配置错误：模型网关必须是经过认证的回环连接"},
      {"http://127.0.0.2:4100/v1", "token", "配置错误：模型网关必须是经过认证的回环连接"},
      {"http://127.0.0.1:4100/v1", "", "配置错误：模型网关必须是经过认证的回环连接"},
  };
  for (const auto& c : cases) {
    // Two cases share this address and differ only in the token.
    SCOPED_TRACE(c.base_url);
    auto setup = gateway_model_settings("m-1", c.base_url, c.token, std::nullopt, false);
    if (c.error == nullptr) {
      ASSERT_TRUE(setup) << setup.error().display();
    } else {
      ASSERT_FALSE(setup);
      EXPECT_EQ(setup.error().display(), c.error);
    }
  }
}

TEST(GatewayModelSettings, TheTokenIsTheProviderKeyAndNoCatalogIsSet) {
  auto with_effort = gateway_model_settings("m-1", "http://127.0.0.1:9/v1", "tok", "high", true);
  ASSERT_TRUE(with_effort);
  EXPECT_EQ(with_effort->slug, "m-1");
  EXPECT_EQ(with_effort->base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(with_effort->provider_key, "tok");
  EXPECT_EQ(with_effort->reasoning_effort, "high");
  EXPECT_FALSE(with_effort->catalog);
  EXPECT_TRUE(with_effort->fast_service_tier);
  auto without = gateway_model_settings("m-1", "http://127.0.0.1:9/v1", "tok", std::nullopt, false);
  ASSERT_TRUE(without);
  // A missing effort is stored as an empty string, so code that uses the setup tests for empty
  // rather than for an absent value.
  EXPECT_EQ(without->reasoning_effort, "");
}

}  // namespace
}  // namespace kestrova::codex
