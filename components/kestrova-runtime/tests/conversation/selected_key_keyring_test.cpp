// The selected model's stored key never reaches storage through a message:
// against a real Secret Service (tests/support/with-keyring runs this program).

#include "conversation_testing.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/conversation/edit_last.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"

namespace kestrova::runtime {
namespace {

using namespace conversation_testing;

// Each test starts with a configured model whose API key and header value sit in the keyring,
// while the model's row holds only the reference to them. The tests then send text containing
// those values through redaction, follow-up, edit and submit, and compare what comes back or is
// stored. SetUp writes a real keyring entry, so TearDown has to remove it.
class SelectedKeyTest : public ConversationTest {
 protected:
  void SetUp() override {
    // GoogleTest still calls TearDown after a skip here. ref is empty at that point, so nothing is
    // removed from a keyring this process was not given.
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
    // A fresh UUID keeps parallel or repeated runs from sharing an entry. ref is set before any
    // step that can fail, so TearDown can clean up after a half-finished SetUp.
    ref = "Kestrova/v3/test/" + base::new_uuid_v4() + "/model/v1";
    model.id = "6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d";
    model.version = "v1";
    model.name = "研究模型";
    model.preset = "custom";
    model.base_url = "https://api.example.com/v1";
    model.model = "research-1";
    model.auth = true;
    // The configuration names the header only. Its value travels in the encoded secret below and
    // has to be redacted like the key itself.
    model.adapter.headers = {"X-Org-Token"};
    core::model_catalog::ModelEntry entry{model, std::nullopt};
    store([&](core::Store& s) { ok(core::model_catalog::save_model_version_entry(s, std::span(&entry, 1), ref)); });
    auto secret = model_credentials::encode({"sk-selected-key-0042", {{"X-Org-Token", "org-secret-token-77"}}});
    ASSERT_TRUE(secret) << secret.error();
    ASSERT_TRUE(credential_store::write(ref, *secret));
  }
  void TearDown() override {
    if (!ref.empty()) credential_store::remove(ref);
  }

  // No effort and no fast mode, so only the id and version decide which stored key is looked up.
  core::ModelSelection selection() const { return {model.id, model.version, std::nullopt, false}; }

  std::string ref;
  core::ModelConfig model;
};

TEST_F(SelectedKeyTest, EveryOccurrenceIsReplacedAndTheBytesAroundKept) {
  // Two keys stand back to back, to show that matching resumes directly after a replacement. The
  // last word lacks the key's final "2" and must survive, as must the control byte and the UTF-8
  // bytes of the Chinese character.
  core::ComposerRequest request = this->request(std::nullopt, "a\x01sk-selected-key-0042sk-selected-key-0042 \xe4\xb8\xad\n"
                                                              "org-secret-token-77|sk-selected-key-004");
  request.selection = selection();
  ok(submission::redact_selected_key(*runtime, request));
  EXPECT_EQ(request.prompt, "a\x01[REDACTED][REDACTED] \xe4\xb8\xad\n[REDACTED]|sk-selected-key-004");
}

TEST_F(SelectedKeyTest, AFollowupStoresTheSelectedKeyAndAKnownCredentialRedacted) {
  // This value belongs to no model. It is masked through the runtime's set of known secrets, the
  // other value through the selection, and one prompt has to pass both.
  runtime->known_secrets().insert("sk-known-credential-5");
  core::ComposerRequest first = request(std::nullopt);
  first.selection = selection();
  const core::ModelProfile profile = ok(submission::resolve_profile(*runtime, first));
  // The run is accepted directly in the core store, so the first message does not pass through
  // submission::submit.
  const core::Run run = store([&](core::Store& s) { return ok(core::accept_submission(s, first, profile)); }).run;
  core::FollowupRequest sent = followup(run, core::FollowupMode::steer, "用 sk-selected-key-0042 和 sk-known-credential-5");
  sent.request.selection = selection();
  const core::Followup stored = ok(followups::send_followup(*runtime, sent));
  EXPECT_EQ(stored.request.prompt, "用 [REDACTED] 和 [REDACTED]");
  // The original request is kept as JSON beside the follow-up's own fields, so the column is read
  // directly: a masked return value alone would not show what was written.
  EXPECT_EQ(text("SELECT json_extract(original,'$.request.prompt') FROM followups WHERE id=?1", stored.id),
            "用 [REDACTED] 和 [REDACTED]");
  // The repeat is redacted the same way and matches the stored request.
  EXPECT_EQ(ok(followups::send_followup(*runtime, sent)), stored);
}

TEST_F(SelectedKeyTest, AnEditedMessageLosesTheSelectedKeyUnlessTheStartUpModelIsSelected) {
  const std::string prompt = "改用 sk-selected-key-0042 与 org-secret-token-77 再试";
  core::EditRequest edit{"edit-1", "thread-1", "run-1", prompt};
  // prepare rewrites edit.prompt in place, so the caller's object is what gets checked.
  ok(edit_last::prepare(*runtime, edit, selection()));
  EXPECT_EQ(edit.prompt, "改用 [REDACTED] 与 [REDACTED] 再试");

  // No selection and the id "environment" both mean the start-up model, which has no stored entry
  // to look up. The version "any" matches nothing real and still causes no error.
  for (const std::optional<core::ModelSelection>& untouched :
       {std::optional<core::ModelSelection>(), std::optional<core::ModelSelection>({"environment", "any", std::nullopt, false})}) {
    core::EditRequest kept{"edit-2", "thread-1", "run-1", prompt};
    ok(edit_last::prepare(*runtime, kept, untouched));
    EXPECT_EQ(kept.prompt, prompt);
  }
  // An unknown model id is an error and not a reason to pass the text on unmasked. The prompt
  // stays as typed, so the caller must stop on the error.
  core::EditRequest gone{"edit-3", "thread-1", "run-1", prompt};
  EXPECT_EQ(edit_last::prepare(*runtime, gone, core::ModelSelection{"no-such-model", "v1", std::nullopt, false}),
            TextResult<>(std::unexpected(std::string("所选模型已被删除，请重新选择"))));
  EXPECT_EQ(gone.prompt, prompt);
}

TEST_F(SelectedKeyTest, AStoredKeyNoTurnHasUsedIsRemovedFromASubmitAndAFollowupAfterAStart) {
  // A restart: the credential was stored before this runtime opened, and no
  // turn of it has loaded the model. The start-up model is the one used.
  open(config());
  const std::string typed = "用 sk-selected-key-0042 和 org-secret-token-77 试试";
  const std::string redacted = "用 [REDACTED] 和 [REDACTED] 试试";
  // Neither this request nor the follow-up selects the stored model, so masking here cannot depend
  // on the selection.
  const core::Run submitted = ok(submission::submit(*runtime, request(std::nullopt, typed)));
  EXPECT_EQ(submitted.prompt, redacted);
  // The run's prompt and the user message are stored separately, and both must carry the masked
  // text.
  EXPECT_EQ(text("SELECT content FROM messages WHERE run_id=?1 AND role='user'", submitted.id), redacted);

  const core::Followup queued = ok(followups::send_followup(*runtime, followup(submitted, core::FollowupMode::queue, typed)));
  EXPECT_EQ(text("SELECT json_extract(original,'$.request.prompt') FROM followups WHERE id=?1", queued.id), redacted);
}

}  // namespace
}  // namespace kestrova::runtime
