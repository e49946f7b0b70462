#include "kestrova/runtime/profiles/known_secrets.hpp"
#include "kestrova/runtime/gateway/redaction.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/models.hpp"

#include <gtest/gtest.h>

namespace kestrova::runtime {
namespace {

constexpr std::string_view kKey = "sk-live-7Hq2Lw9Xp4Rt6Yb1";
constexpr std::string_view kHeadKey = "sk-head-Zr8Nc3Vd5Kf1Mg7P";
constexpr std::string_view kOrgToken = "org-tok-4Jd8Ws2Qn6Lx";
constexpr std::string_view kBearerToken = "tok-Bq7Xe2Rm9Lp4Hs";
constexpr std::string_view kStartup = "sk-start-Ab3De5Gh7Jk9Mn";

// What a profile knows after the change and from before it: a bare key, a
// key with a credential header and a plain one ("X-Api-Version: 2"), an
// Authorization header, a corrupt record, the short keys "Q" and
// "momentum" stored before a key had a floor, and a key that holds another.
void fill(KnownSecrets& known) {
  known.insert(kKey);
  known.insert(std::string(kKey) + "-rotated");
  known.insert(*model_credentials::encode(
      {std::string(kHeadKey), {{"X-Api-Version", "2"}, {"X-Org-Token", std::string(kOrgToken)}}}));
  known.insert(*model_credentials::encode({"", {{"Authorization", "Bearer " + std::string(kBearerToken)}}}));
  known.insert("kestrova-credentials-v1:{\"key\":");
  known.insert("Q");
  known.insert("momentum");
}

TEST(RedactSecrets, OrdinaryTextStaysWhileEveryRealSecretGoesInEveryContext) {
  KnownSecrets known;
  fill(known);
  const std::string key(kKey);
  struct Case {
    std::string text;
    std::string redacted;  // empty: unchanged
  };
  const std::vector<Case> cases = {
      {"2027年第2季度的回测，参数 20", ""},
      {"Q1 季度的 Quant 因子", ""},
      {"动量 momentum 策略的回测", ""},
      {"X-Api-Version: 2", ""},
      {"密钥 " + key + " 重复 " + key, "密钥 [REDACTED] 重复 [REDACTED]"},
      {key + "-rotated 与 " + key, "[REDACTED] 与 [REDACTED]"},
      {"authorization: Bearer " + key, "authorization: Bearer [REDACTED]"},
      {"key=" + key + ",next=1", "key=[REDACTED],next=1"},
      {R"({"api_key":")" + key + R"("})", R"({"api_key":"[REDACTED]"})"},
      {"https://h.example/v1?key=" + key + "&x=1", "https://h.example/v1?key=[REDACTED]&x=1"},
      {"https://h.example/" + key + "/v1", "https://h.example/[REDACTED]/v1"},
      {R"({"message":"bad\n)" + key + R"(\u4e2d"})", R"({"message":"bad\n[REDACTED]\u4e2d"})"},
      {R"(\u4e2d)" + key, R"(\u4e2d[REDACTED])"},
      {"q=my%20" + key, "q=my%20[REDACTED]"},
      {"我的密钥" + key + "能用吗", "我的密钥[REDACTED]能用吗"},
      {"最后是 " + key + ".", "最后是 [REDACTED]."},
      {key + key + "。", "[REDACTED][REDACTED]。"},
      // Written against other letters, the key is still the key.
      {"x" + key, "x[REDACTED]"},
      {key + "9", "[REDACTED]9"},
      {key + "_v2", "[REDACTED]_v2"},
      {"my-" + key, "my-[REDACTED]"},
      {"X-Org-Token: " + std::string(kOrgToken) + "; key " + std::string(kHeadKey),
       "X-Org-Token: [REDACTED]; key [REDACTED]"},
      {"echoed token " + std::string(kBearerToken), "echoed token [REDACTED]"},
      {"echoed kestrova-credentials-v1:{\"key\": end", "echoed [REDACTED] end"},
      {"start-up " + std::string(kStartup) + "!", "start-up [REDACTED]!"},
  };
  for (const auto& c : cases) {
    const std::string& expected = c.redacted.empty() ? c.text : c.redacted;
    EXPECT_EQ(models::redact_secrets(kStartup, known, c.text), expected) << c.text;
  }
}

TEST(RedactSecrets, AShortStartUpKeyAndNoKnownSecretsLeaveTheTextAlone) {
  KnownSecrets none;
  EXPECT_EQ(models::redact_secrets("EMPTY", none, "EMPTY 值表示无密钥"), "EMPTY 值表示无密钥");
  EXPECT_EQ(models::redact_secrets("", none, "no secrets here"), "no secrets here");
}

TEST(RedactSecrets, TheGatewayPatternsFollowTheSameRule) {
  // A provider's stream: JSON frames with the values as they are and escaped.
  const Credentials credentials(std::string(kHeadKey), {{"X-Api-Version", "2"}, {"X-Org-Token", std::string(kOrgToken)}});
  const SecretPatterns patterns(credentials);
  const std::string frame = R"({"delta":"第2季度 2 个因子 )" + std::string(kHeadKey) + R"(\n)" + std::string(kOrgToken) + R"("})";
  EXPECT_EQ(patterns.redact_payload(frame), R"({"delta":"第2季度 2 个因子 [REDACTED]\n[REDACTED]"})");
  EXPECT_EQ(redact_known_values(credentials, "v2 of " + std::string(kHeadKey)), "v2 of [REDACTED]");
  EXPECT_TRUE(SecretPatterns(Credentials("Q", {{"X-Api-Version", "2"}})).empty());
}

}  // namespace
}  // namespace kestrova::runtime
