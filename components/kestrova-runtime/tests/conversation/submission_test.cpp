// The model profile of a request: the selection against the configured
// models and the attachments against the chosen model.

#include "kestrova/runtime/conversation/submission.hpp"

#include "conversation_testing.hpp"
#include "kestrova/core/drafts.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/core/model_catalog.hpp"

namespace kestrova::runtime {
namespace {

using namespace conversation_testing;

// The constructor saves one model with narrow abilities: efforts low and high, no image input, no
// fast mode. Each test varies a request against it and checks either the resolved profile or the
// exact refusal text. The base class is already constructed when the body runs, so the store can
// be used there.
class SubmissionProfileTest : public ConversationTest {
 protected:
  SubmissionProfileTest() {
    model.id = "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    model.version = "v1";
    model.name = "研究模型";
    model.preset = "custom";
    model.base_url = "https://api.example.com/v1";
    model.model = "research-1";
    model.efforts = {"low", "high"};
    model.image = false;
    model.fast = false;
    core::model_catalog::ModelEntry entry{model, std::nullopt};
    store([&](core::Store& s) { ok(core::model_catalog::save_model_version_entry(s, std::span(&entry, 1), {})); });
  }

  // The defaults describe a request that resolves, so a test only has to change the one property
  // it is about.
  core::ComposerRequest selecting(std::optional<std::string> effort = std::nullopt, bool fast = false) {
    core::ComposerRequest r = request(std::nullopt);
    r.selection = core::ModelSelection{model.id, model.version, std::move(effort), fast};
    return r;
  }
  // Puts an attachment into the draft that belongs to r and lists its id in r. The draft key is
  // computed from r as it is now, so fields that identify the draft have to be set before staging.
  std::string stage(core::ComposerRequest& r, std::string_view kind, std::string_view mime = "text/plain",
                    std::string_view content = "x") {
    const auto staged = store([&](core::Store& s) {
      return ok(core::add_draft_attachment(s, core::draft_key_of(r), std::string(kind) + ".bin", kind, mime, content));
    });
    r.attachments.push_back(staged.id);
    return staged.id;
  }

  core::ModelConfig model;
};

TEST_F(SubmissionProfileTest, ASelectionThatFitsGivesTheConfiguredProfile) {
  // The fourth field is the chosen effort and the last the configuration's version, so the profile
  // records exactly which settings were used.
  EXPECT_EQ(ok(submission::resolve_profile(*runtime, selecting("high"))),
            (core::ModelProfile{"research-1", "kestrova", "https://api.example.com/v1", "high", "v1"}));
  core::ComposerRequest startup = request(std::nullopt);
  // The version is read from the current start-up profile, so this selection is up to date. It
  // must resolve to the same profile as a request with no selection at all.
  startup.selection = core::ModelSelection{"environment", submission::startup_profile(*runtime)->version, "high", false};
  EXPECT_EQ(ok(submission::resolve_profile(*runtime, startup)), *submission::startup_profile(*runtime));
  EXPECT_EQ(ok(submission::resolve_profile(*runtime, request(std::nullopt))), *submission::startup_profile(*runtime));
}

TEST_F(SubmissionProfileTest, RefusalsInTheirOrder) {
  // make is a function so that each request, and whatever it stages in the store, is built only
  // when its row runs.
  struct Row {
    std::string name;
    std::function<core::ComposerRequest()> make;
    std::string text;
  };
  // Each row breaks one rule on a request that otherwise fits. "medium" is missing from low and
  // high, for example, and fast mode is refused both with a valid effort and without one.
  const std::vector<Row> rows = {
      {"deleted",
       [&] {
         core::ComposerRequest r = selecting();
         r.selection->config_id = "0c0c0c0c-0000-4000-8000-000000000000";
         return r;
       },
       std::string(submission::kModelDeleted)},
      {"other version",
       [&] {
         core::ComposerRequest r = selecting();
         r.selection->version = "v0";
         return r;
       },
       std::string(submission::kModelUpdated)},
      {"effort not offered", [&] { return selecting("medium"); }, std::string(submission::kOptionsNotOffered)},
      {"fast not offered", [&] { return selecting("high", true); }, std::string(submission::kOptionsNotOffered)},
      {"fast without effort", [&] { return selecting(std::nullopt, true); }, std::string(submission::kOptionsNotOffered)},
      {"image without image input",
       [&] {
         // The text excerpt comes first and is acceptable, so the refusal has to come from the
         // image listed after it.
         core::ComposerRequest r = selecting();
         stage(r, "selection", "application/vnd.kestrova.selection+json",
               R"({"schemaVersion":1,"kind":"text","title":"摘录","source":"报告","locator":"第 1 段","quote":"原文"})");
         // The content is the default "x", so the refusal does not need a decodable picture.
         stage(r, "image", "image/png");
         return r;
       },
       std::string(submission::kNoImageInput)},
      {"start-up entry takes no image",
       [&] {
         core::ComposerRequest r = request(std::nullopt);
         stage(r, "image", "image/png");
         return r;
       },
       std::string(submission::kNoImageInput)},
  };
  for (const Row& row : rows) {
    auto resolved = submission::resolve_profile(*runtime, row.make());
    // ASSERT and not EXPECT: error() may only be read when the result holds no value.
    ASSERT_FALSE(resolved) << row.name;
    EXPECT_EQ(resolved.error(), row.text) << row.name;
  }
}

TEST_F(SubmissionProfileTest, FileInputsNeedTheManagedPythonAndNoStartupModelNeedsConfiguring) {
  // Removing both settings allows two refusals to be checked with one reopened runtime. The
  // configured model lives in the store and is still found after the reopening.
  ProfileConfig bare = config();
  bare.managed_python.reset();
  bare.startup_model.reset();
  open(bare);
  core::ComposerRequest r = selecting();
  stage(r, "text");
  // The selection itself is valid here, so the text file without a managed Python is the only
  // thing left to refuse.
  EXPECT_EQ(submission::resolve_profile(*runtime, r).error(), submission::kNeedsEnvironment);
  EXPECT_EQ(submission::resolve_profile(*runtime, request(std::nullopt)).error(), submission::kNoModel);
  core::ComposerRequest unlisted = selecting();
  stage(unlisted, "text");
  unlisted.attachments.clear();  // staged in the draft, not sent: not checked here
  EXPECT_TRUE(submission::resolve_profile(*runtime, unlisted));
}

TEST_F(SubmissionProfileTest, TheAttachmentsOfARetriedRunCountAsTheRequestsOwn) {
  core::ComposerRequest first = request(std::nullopt);
  // The image is staged under the first request's draft and goes with that run. The retry below
  // only names its id and stages nothing itself.
  const std::string image = stage(first, "image", "image/png");
  const core::Run failed = queued(first);
  finish(failed, core::RunStatus::failed);
  core::ComposerRequest retry = selecting();
  retry.thread_id = failed.thread_id;
  // retry_of links to the failed run, whose attachments the retry may name again. The image is
  // then checked against the newly selected model, not the one the first run had.
  retry.retry_of = failed.id;
  retry.attachments = {image};
  EXPECT_EQ(submission::resolve_profile(*runtime, retry).error(), submission::kNoImageInput);
  // The failed run still owns the image, but only ids listed in the retry count, so an empty list
  // resolves.
  retry.attachments.clear();
  EXPECT_TRUE(submission::resolve_profile(*runtime, retry));
}

TEST_F(SubmissionProfileTest, KeysOfTheStartupEntryOrWithoutSelectionAreNotLookedUp) {
  core::ComposerRequest r = request(std::nullopt, "保持原样");
  ok(submission::redact_selected_key(*runtime, r));
  r.selection = core::ModelSelection{"environment", "any", std::nullopt, false};
  ok(submission::redact_selected_key(*runtime, r));
  EXPECT_EQ(r.prompt, "保持原样");
  // An id other than "environment" is looked up, so an unknown one fails here. The wording differs
  // from the one edit_last::prepare gives for a deleted model.
  r.selection = core::ModelSelection{"0c0c0c0c-0000-4000-8000-000000000000", "v1", std::nullopt, false};
  EXPECT_EQ(submission::redact_selected_key(*runtime, r).error(), "模型配置不存在");
  // A configuration without a key leaves the text as it is.
  r.selection = core::ModelSelection{model.id, "v1", std::nullopt, false};
  ok(submission::redact_selected_key(*runtime, r));
  EXPECT_EQ(r.prompt, "保持原样");
}

}  // namespace
}  // namespace kestrova::runtime
