// Commands asked about records that are gone or damaged answer in the
// user's language, never with the database's or the JSON reader's English:
// an unknown workspace, staged input or user item, a research search with a
// NUL inside a word, a stored active state the reader refuses.

#include <gtest/gtest.h>

#include "research_commands_testing.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/conversation_items.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_online.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;

class MissingRecordsCommandsTest : public ResearchCommandTest {};

TEST_F(MissingRecordsCommandsTest, TheAnswersAreTheirOwnTexts) {
  const core::Run run = running();
  finish(run, core::RunStatus::succeeded);
  const std::string unknown = "0b9c2d4e-1b2a-4c3d-8e9f-0a1b2c3d4e5f";
  const fs::path state = runtime::research_testing::research_paths(*rt).research / "state";
  struct Row {
    std::string command;
    json args;
    std::string refusal;
    std::function<void()> before = [] {};
  };
  const std::vector<Row> rows = {
      {"project", {{"id", "w-unknown"}}, std::string(core::kWorkspaceUnavailableMessage)},
      {"input_text", {{"id", unknown}}, std::string(core::kAttachmentMissingMessage)},
      {"input_preview", {{"id", unknown}, {"fullSize", false}}, std::string(core::kAttachmentMissingMessage)},
      {"input_run_list", {{"runId", run.id}, {"itemId", "u-unknown"}}, std::string(core::kUserItemMissingMessage)},
      // The active state of this profile is "{}": no build, no base release.
      {"studio_online_status", json::object(), std::string(desktop::studio::kActiveBaselineInvalid),
       [&] { shell_write(state / "online.json", "{}"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    row.before();
    const InvokeOutcome answered = call(row.command, row.args, 60s);
    EXPECT_FALSE(answered.ok);
    EXPECT_EQ(answered.value, row.refusal);
  }

  // A NUL inside a word: the search looks at what comes before it, as the
  // exact test of every term does.
  const InvokeOutcome searched = call("studio_publications", {{"query", std::string("市场概\0览", 13)}}, 60s);
  ASSERT_TRUE(searched.ok) << searched.value.dump();
  ASSERT_TRUE(searched.value.is_array()) << searched.value.dump();
  const InvokeOutcome whole = call("studio_publications", {{"query", "市场概"}}, 60s);
  ASSERT_TRUE(whole.ok) << whole.value.dump();
  EXPECT_EQ(searched.value, whole.value);
  EXPECT_FALSE(whole.value.empty());
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
