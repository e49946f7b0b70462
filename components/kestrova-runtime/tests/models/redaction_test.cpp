#include "kestrova/runtime/profiles/known_secrets.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/models.hpp"

#include <gtest/gtest.h>

namespace kestrova::runtime {
namespace {

TEST(RedactSecrets, StartupKeyBareKeyHeaderValuesAndACorruptPrefixedText) {
  KnownSecrets known;
  EXPECT_EQ(models::redact_secrets("", known, "no secrets here"), "no secrets here");

  known.insert("sk-bare");
  known.insert(*model_credentials::encode({"sk-head", {{"X-Org", "org-secret"}, {"X-Team", "team-secret"}}}));
  const std::string corrupt = "kestrova-credentials-v1:{\"key\":";
  known.insert(corrupt);
  known.insert("sk-bare");  // kept once

  const std::string text = "upstream said sk-start twice: sk-start; key sk-bare, sk-head; X-Org: org-secret, "
                           "X-Team: team-secret; echoed " + corrupt + " end";
  EXPECT_EQ(models::redact_secrets("sk-start", known, text),
            "upstream said [REDACTED] twice: [REDACTED]; key [REDACTED], [REDACTED]; X-Org: [REDACTED], "
            "X-Team: [REDACTED]; echoed [REDACTED] end");
}

}  // namespace
}  // namespace kestrova::runtime
