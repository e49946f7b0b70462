// A title asked from a saved configuration whose key and extra headers are
// in the Secret Service (tests/support/with-keyring runs this program).

#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrova/runtime/models/models.hpp"
#include "title_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace title_testing;

// Repeats the title request with a configuration saved through save_model instead of written
// straight to the store, so the key and the header value have to be read back before they can be
// sent or looked for in an answer.
class TitleHeadersKeyring : public TitleTest {
 protected:
  // The base constructor applies this change before it opens the runtime, so the namespace is in
  // force from the start.
  TitleHeadersKeyring()
      : TitleTest([](ProfileConfig& config) { config.credential_namespace = "6b2e8f0a-1c3d-4e5f-9a7b-8c9d0e1f2a3b"; }) {}
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no key is saved outside the
    // wrapper.
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
  }

  core::Run run_with_saved_key() {
    ModelDraft draft;
    draft.config.name = "自定义模型";
    draft.config.preset = "custom";
    draft.config.protocol = core::ModelProtocol::responses;
    draft.config.base_url = upstream.base_url();
    draft.config.model = "m-saved";
    draft.config.auth = true;
    draft.config.allow_http = true;
    draft.key = "sk-saved-key-00042";
    draft.headers = std::map<std::string, std::string>{{"X-Tenant-Token", "tenant-secret-token-7"}};
    const ModelListEntry entry = ok(models::save_model(*runtime, std::move(draft)));
    core::ComposerRequest r = request(std::nullopt, "问题");
    // Selects exactly the id and version that the save returned.
    r.selection = core::ModelSelection{entry.id, entry.version, std::nullopt, false};
    return queued(r);
  }
};

TEST_F(TitleHeadersKeyring, TheBearerAndTheExtraHeadersGoWithTheRequest) {
  upstream.push(title_json_reply(title_responses_reply("已保存配置的标题")));
  const core::Run run = run_with_saved_key();
  thread_titles::generate_title(runtime, run);
  EXPECT_EQ(settled(run), "generated");
  EXPECT_EQ(title_of(run), "已保存配置的标题");
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The start-up model has the key sk-title-key-00042, so this value shows that the saved
  // configuration was used.
  EXPECT_EQ(requests[0].headers.find("authorization")->second, "Bearer sk-saved-key-00042");
  EXPECT_EQ(requests[0].headers.find("x-tenant-token")->second, "tenant-secret-token-7");
}

TEST_F(TitleHeadersKeyring, AnAnswerRepeatingAHeaderValueIsRefused) {
  upstream.push(title_json_reply(title_responses_reply("标题 tenant-secret-token-7")));
  const core::Run run = run_with_saved_key();
  // Read before the title is asked for, to show that a refused answer leaves it unchanged.
  const std::string before = title_of(run);
  thread_titles::generate_title(runtime, run);
  EXPECT_EQ(settled(run), "failed");
  EXPECT_EQ(title_of(run), before);
}

}  // namespace
}  // namespace kestrova::runtime
