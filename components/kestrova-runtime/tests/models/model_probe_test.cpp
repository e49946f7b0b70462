// What the model probe shares with the saves: the test status as the front
// end reads it and the fingerprint of a tested configuration and credential.

#include <gtest/gtest.h>

#include "kestrova/base/hash.hpp"
#include "kestrova/runtime/models/model_probe.hpp"

namespace kestrova::runtime {
namespace {

core::ModelConfig probe_config() {
  core::ModelConfig config;
  config.id = "0b6f3c2e-1d4a-4f5e-9a7b-8c9d0e1f2a3b";
  config.version = "5e4d3c2b-1a09-4876-b543-210fedcba987";
  config.name = "模型";
  config.preset = "custom";
  config.protocol = core::ModelProtocol::chat_completions;
  config.base_url = "http://127.0.0.1:9/v1";
  config.model = "m-1";
  config.auth = true;
  config.efforts = {"low", "high"};
  config.default_effort = "high";
  config.adapter.headers = {"x-team"};
  return config;
}

TEST(ModelProbe, FingerprintHashesTheConfigurationWithoutItsIdentityAndTheCredential) {
  const std::string expected_json =
      R"({"id":"","version":"","name":"模型","caption":"","preset":"custom","protocol":"chat_completions",)"
      R"("base_url":"http://127.0.0.1:9/v1","model":"m-1","auth":true,"allow_http":false,"efforts":["low","high"],)"
      R"("default_effort":"high","image":false,"fast":false,"adapter":{"service":"","catalog":"","revision":"",)"
      R"("options":[],"parameters":{},"headers":["x-team"],"metadata":{},"replaces":[]}})";
  const std::string fingerprint = model_probe::fingerprint(probe_config(), "sk-secret");
  EXPECT_EQ(fingerprint, base::sha256_hex(expected_json + std::string(1, '\0') + "sk-secret"));

  // Another saved version of the same fields is the same test.
  core::ModelConfig other_version = probe_config();
  other_version.id.clear();
  other_version.version = "a";
  EXPECT_EQ(model_probe::fingerprint(other_version, "sk-secret"), fingerprint);

  // Any field or the credential text makes it another.
  core::ModelConfig changed = probe_config();
  changed.fast = true;
  EXPECT_NE(model_probe::fingerprint(changed, "sk-secret"), fingerprint);
  EXPECT_NE(model_probe::fingerprint(probe_config(), "sk-secreT"), fingerprint);
  // The zero byte keeps the credential apart from the configuration text.
  EXPECT_NE(model_probe::fingerprint(probe_config(), ""), model_probe::fingerprint(probe_config(), std::string(1, '\0')));
}

TEST(ModelProbe, StatusIsWrittenWithItsResultOrNull) {
  ModelTestStatus status{"t-1", ModelTestState::testing, std::nullopt};
  EXPECT_EQ(base::json::to_string(status), R"({"id":"t-1","status":"testing","result":null})");
  status.status = ModelTestState::cancelled;
  status.result = core::ModelTestResult{false, "测试已取消", 1700000000000, 42};
  EXPECT_EQ(base::json::to_string(status),
            R"({"id":"t-1","status":"cancelled","result":{"passed":false,"message":"测试已取消",)"
            R"("checked_at":1700000000000,"elapsed_ms":42}})");
}

}  // namespace
}  // namespace kestrova::runtime
