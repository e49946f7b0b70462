// The model an edited message is sent again with, on a real store with the
// selection refresh of the model catalog.

#include <gtest/gtest.h>

#include "../models/models_testing.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/conversation/thread_edits.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime {
namespace {

using models_testing::ModelRuntime;

// Checks which model profile an edited message is sent again with, by storing configuration
// versions and runs in a real store and asking thread_edits for the answer. A test saves versions
// with save, queues a run, in one case links an image to it, and then calls edit, which restores
// the run's selection and hands it to resolve_profile. The steps share nothing but the store
// behind fixture, so the order in which versions are saved and runs are queued decides the
// outcome.
class EditedModel : public ::testing::Test {
 protected:
  // Saves version `version` of configuration `id` (after `previous`).
  void save(const std::string& id, const std::string& version, bool image,
            std::optional<std::string> previous = std::nullopt) {
    // The model name is built from the version, so v2 gives m-v2 and the profile a test gets back
    // shows which version was picked.
    core::ModelConfig config = models_testing::custom_draft("https://models.example/v1").config;
    config.id = id;
    config.version = version;
    config.auth = false;
    config.image = image;
    config.model = "m-" + version;
    // A follow-up version names the one it replaces: v2 is saved with v1 as previous and v3 with
    // v2, while a first version leaves it empty.
    const core::model_catalog::ModelEntry entry{config, std::move(previous)};
    auto saved = fixture.runtime->with_store([&](core::Store& store) {
      return core::model_catalog::save_model_version_entry(store, std::span(&entry, 1), std::nullopt);
    });
    ASSERT_TRUE(saved) << saved.error().display();
  }
  // Writes the attachment and its link to the run directly as rows, so the run counts as having an
  // image although no file is stored.
  void attach_image(const core::Run& run) {
    auto attached = fixture.runtime->with_store([&](core::Store& store) -> core::StoreResult<void> {
      auto draft = store.connection().execute(
          "INSERT INTO draft_attachments VALUES('img-1','k','chart.png','image','image/png',3,'chart.png','d',0)");
      if (!draft) return std::unexpected(draft.error());
      auto linked = store.connection().execute("INSERT INTO run_attachments VALUES(?1,'img-1',0)", run.id);
      if (!linked) return std::unexpected(linked.error());
      return {};
    });
    ASSERT_TRUE(attached) << attached.error().display();
  }
  // Runs both halves of an edit in order. A failure in either half comes back as the error of the
  // same result, so a test can compare the text without knowing which half refused.
  TextResult<core::ModelProfile> edit(const core::Run& run) {
    auto selection = thread_edits::restore_selection(*fixture.runtime, run.id);
    if (!selection) return std::unexpected(selection.error());
    core::EditRequest request{base::new_uuid_v4(), run.thread_id, run.id, "改过的问题"};
    return thread_edits::resolve_profile(*fixture.runtime, request, *selection);
  }

  ModelRuntime fixture;
};

TEST_F(EditedModel, AMessageWithoutSelectionKeepsItsStoredProfileWhateverTheStartUpModelIsNow) {
  core::Run run = fixture.queue_run(std::nullopt);
  auto selection = thread_edits::restore_selection(*fixture.runtime, run.id);
  ASSERT_TRUE(selection) << selection.error();
  // The outer result succeeded and the inner optional is empty: having no selection is a regular
  // answer here, not an error.
  EXPECT_FALSE(*selection);
  // The run was stored with {"m", "kestrova", ...}; the runtime's start-up
  // model is another one.
  auto profile = edit(run);
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(*profile, (core::ModelProfile{"m", "kestrova", "", "", "v"}));

  // Without a selection the run itself has to supply the profile, so an id that matches no run is
  // refused.
  core::EditRequest unknown{base::new_uuid_v4(), run.thread_id, "no-such-run", "x"};
  EXPECT_EQ(thread_edits::resolve_profile(*fixture.runtime, unknown, std::nullopt).error(), "执行记录不存在");
}

TEST_F(EditedModel, ANewerVersionIsUsedAndImagesNeedImageInput) {
  save("cfg", "v1", true);
  core::Run run = fixture.queue_run(core::ModelSelection{"cfg", "v1", "high", false});
  attach_image(run);
  save("cfg", "v2", true, "v1");
  auto selection = thread_edits::restore_selection(*fixture.runtime, run.id);
  // Both levels are checked, the result and the optional inside it. The error text is read only
  // after a failure, because a successful result has none.
  ASSERT_TRUE(selection && *selection) << (selection ? "" : selection.error());
  EXPECT_EQ((*selection)->version, "v2");
  auto profile = edit(run);
  ASSERT_TRUE(profile) << profile.error();
  // Model name and version come from v2, while the effort high still comes from the selection the
  // run was queued with.
  EXPECT_EQ(*profile, (core::ModelProfile{"m-v2", "kestrova", "https://models.example/v1", "high", "v2"}));

  // Image input switched off since: the image refuses the edit, which a
  // run without images passes.
  save("cfg", "v3", false, "v2");
  EXPECT_EQ(edit(run).error(), "此模型当前未启用图片输入，原问答未修改");
  core::Run plain = fixture.queue_run(core::ModelSelection{"cfg", "v3", "high", false});
  auto plain_profile = edit(plain);
  ASSERT_TRUE(plain_profile) << plain_profile.error();
  EXPECT_EQ(plain_profile->version, "v3");
}

TEST_F(EditedModel, ADeletedConfigurationAndAGoneStartUpModelFailTheEdit) {
  save("cfg", "v1", false);
  core::Run run = fixture.queue_run(core::ModelSelection{"cfg", "v1", std::nullopt, false});
  // The run is finished first, so the deletion happens while this run is no longer in progress.
  fixture.end_run(run);
  auto deleted = models::delete_model(*fixture.runtime, "cfg", "v1");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(edit(run).error(), "所选模型已被删除，请重新选择");

  // The start-up entry once the runtime has no start-up model: the entry is
  // gone from the model list.
  ModelRuntime bare([](ProfileConfig& config) { config.startup_model.reset(); });
  core::Run startup = bare.queue_run(core::ModelSelection{"environment", "any", std::nullopt, false});
  core::EditRequest request{base::new_uuid_v4(), startup.thread_id, startup.id, "x"};
  auto selection = thread_edits::restore_selection(*bare.runtime, startup.id);
  // Restoring still yields a selection; the refusal comes from resolve_profile. The two calls are
  // written out because edit works on the runtime of fixture, not on bare.
  ASSERT_TRUE(selection && *selection);
  auto refused = thread_edits::resolve_profile(*bare.runtime, request, *selection);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "所选模型已被删除，请重新选择");
}

}  // namespace
}  // namespace kestrova::runtime
