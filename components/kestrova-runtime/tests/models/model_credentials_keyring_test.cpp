// Completing a draft's credential from a saved version, against a real store
// and a real Secret Service (tests/support/with-keyring runs this program).

#include "kestrova/core/lib.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/model_records.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <unistd.h>

namespace kestrova::runtime {
namespace {

namespace mc = model_credentials;

// Ends with the same id and version that SetUp gives `saved`. The tests never hand it to
// request_auth, which gets it from the stored version.
constexpr std::string_view kRef =
    "Kestrova/v3/1111111111111111111111111111111111111111111111111111111111111111/scope/model/"
    "0c6a0b1e-7f43-4c58-9a44-5a0c7d9e2b11/v1";

// Each test gets a store in a directory of its own, but all use the one keyring entry kRef, so two
// of them must not run at the same time against the same keyring.
class RequestAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before anything is created. TearDown still runs after a skip and recognises this case
    // by the empty `dir`.
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
    // mkdtemp replaces the X characters in place, so it needs a writable string, and `dir` is set
    // only once the directory exists.
    std::string tmpl = (std::filesystem::temp_directory_path() / "request-auth-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    auto opened = core::Store::open(dir / "client.sqlite");
    ASSERT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
    saved.id = "0c6a0b1e-7f43-4c58-9a44-5a0c7d9e2b11";
    saved.version = "v1";
    saved.name = "研究模型";
    saved.preset = "custom";
    saved.base_url = "https://api.example.com/v1";
    saved.model = "m";
    saved.auth = true;
    saved.adapter.headers = {"X-Org", "X-Team"};
    core::model_catalog::ModelEntry entry{saved, std::nullopt};
    // Stores the configuration together with the reference to its credential. The secret itself
    // goes only to the keyring, so both writes are needed before a draft can be completed.
    auto written = core::model_catalog::save_model_version_entry(*store, std::span(&entry, 1), std::string(kRef));
    ASSERT_TRUE(written) << written.error().display();
    auto secret = mc::encode({"sk-stored-0123456789", {{"X-Org", "org-1"}, {"X-Team", "team-1"}}});
    ASSERT_TRUE(secret);
    ASSERT_TRUE(credential_store::write(kRef, *secret));
  }
  void TearDown() override {
    if (dir.empty()) return;
    // The result is ignored because a test may already have removed the entry.
    credential_store::remove(kRef);
    // Closes the store before the directory holding its file is deleted.
    store.reset();
    std::filesystem::remove_all(dir);
  }

  // Gives request_auth a lookup from id and version to the credential's reference, turning store
  // errors into text. The draft is completed in place.
  std::expected<void, std::string> complete(ModelDraft& draft) {
    return mc::request_auth(
        [this](std::string_view id, std::string_view version)
            -> std::expected<std::optional<std::string>, std::string> {
          auto stored = core::model_catalog::load_model_version(*store, id, version);
          if (!stored) return std::unexpected(stored.error().display());
          return stored->secret_ref;
        },
        draft);
  }

  // A missing key means it was not retyped. Missing headers mean all stored ones stay, whereas an
  // empty map removes them all.
  ModelDraft draft_of(std::optional<std::string> key,
                      std::optional<std::map<std::string, std::string>> headers) {
    ModelDraft draft;
    draft.config = saved;
    draft.key = std::move(key);
    draft.headers = std::move(headers);
    return draft;
  }

  std::filesystem::path dir;
  std::optional<core::Store> store;
  core::ModelConfig saved;
};

TEST_F(RequestAuthTest, EditCases) {
  using Headers = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    bool auth;
    std::optional<std::string> key;
    std::optional<Headers> headers;
    std::optional<std::string> secret;  // the draft's key afterwards
    std::string error;
  };
  // In the second row X-Org is listed with an empty value and keeps "org-1", while X-Team is not
  // listed and goes. In the third an empty key counts as not retyped, and without headers the
  // secret is the bare key with no JSON around it. Names match by exact case, so "x-org" finds no
  // stored value. The third row still finds the stored key after the second supplied a new one:
  // completing a draft does not write to the keyring.
  const std::vector<Case> cases = {
      {"nothing retyped keeps key and headers", true, std::nullopt, std::nullopt,
       R"(kestrova-credentials-v1:{"key":"sk-stored-0123456789","headers":{"X-Org":"org-1","X-Team":"team-1"}})", ""},
      {"a new key, headers kept by empty values", true, "sk-new-0123456789ab", Headers{{"X-Org", ""}},
       R"(kestrova-credentials-v1:{"key":"sk-new-0123456789ab","headers":{"X-Org":"org-1"}})", ""},
      {"empty header set drops them all", true, "", Headers{}, "sk-stored-0123456789", ""},
      {"a name differing in case needs a value", true, std::nullopt, Headers{{"x-org", ""}}, std::nullopt,
       std::string(mc::kHeaderNeedsValueMessage)},
      {"no auth drops the typed key", false, "sk-typed-0123456789", Headers{}, std::nullopt, ""},
      {"no auth with Authorization", false, std::nullopt, Headers{{"Authorization", "Bearer tok-0123456789ab"}},
       R"(kestrova-credentials-v1:{"key":"","headers":{"Authorization":"Bearer tok-0123456789ab"}})", ""},
      {"a credential header too short to be one", false, std::nullopt, Headers{{"Authorization", "Bearer t"}},
       std::nullopt, std::string(mc::kHeaderTooShortHead) + "Authorization" + std::string(mc::kHeaderTooShortTail)},
      {"Authorization beside a key", true, std::nullopt, Headers{{"authorization", "Bearer t"}}, std::nullopt,
       std::string(mc::kInvalidHeaderMessage)},
  };
  for (const auto& c : cases) {
    auto draft = draft_of(c.key, c.headers);
    draft.config.auth = c.auth;
    auto result = complete(draft);
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    EXPECT_EQ(draft.key, c.secret) << c.what;
    // The headers have been merged into the single secret in `key`, so the draft no longer carries
    // them separately.
    EXPECT_FALSE(draft.headers) << c.what;
    std::vector<std::string> names;
    // The configuration keeps header names only, without values. With no secret expected the list
    // must be empty, which shows that the names copied from `saved` are cleared.
    if (c.secret) for (const auto& [n, v] : mc::decode(*c.secret).headers) names.push_back(n);
    EXPECT_EQ(draft.config.adapter.headers, names) << c.what;
  }
}

TEST_F(RequestAuthTest, AGoneCredentialAndANewDraftWithoutKey) {
  // Asserted because the case needs a credential that existed and is now gone, while the stored
  // version still refers to it.
  ASSERT_TRUE(credential_store::remove(kRef));
  auto edited = draft_of(std::nullopt, std::nullopt);
  auto gone = complete(edited);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), mc::kNoStoredCredentialMessage);

  auto fresh = draft_of(std::nullopt, std::nullopt);
  // Without an id there is no saved version to take a key from, so one must be typed.
  fresh.config.id.clear();
  auto no_key = complete(fresh);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), mc::kKeyRequiredMessage);

  // A typed key does not spare the lookup: the headers were left as they are, and version "v9" was
  // never saved.
  auto missing_version = draft_of("sk", std::nullopt);
  missing_version.config.version = "v9";
  auto refused = complete(missing_version);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "模型配置不存在");
}

}  // namespace
}  // namespace kestrova::runtime
