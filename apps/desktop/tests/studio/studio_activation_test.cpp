// The studio's active state over real files: reading the selected release,
// reloading the active record and making another build active.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "studio/studio_activation.hpp"
#include "../shell/shell_testing.hpp"
#include "studio_testing.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace fs = std::filesystem;
using testing::file_text;

// The fixture points a StudioWatchContext at paths below its own folder. The tests write raw JSON
// files into the research state folder, call studio_activation, then compare both the files and
// context.active with what they expect.
class StudioActivation : public ::testing::Test {
 protected:
  StudioActivation() {
    context.paths = core::ResearchPaths::create(folder.root / "data", folder.root / "cache", folder.root / "logs");
    // write() opens its stream without a check, and a stream does not create missing folders, so
    // without this step its files would silently not appear.
    fs::create_directories(state());
  }
  fs::path state() const { return context.paths.research / "state"; }
  // Truncation lets the cases of a loop reuse one name. The temporary stream closes at the end of
  // the statement, so the file is complete once this returns.
  void write(std::string_view name, std::string_view text) {
    std::ofstream(state() / name, std::ios::binary | std::ios::trunc) << text;
  }

  shell::testing::HostFolder folder;
  StudioWatchContext context;
};

TEST_F(StudioActivation, TheSelectionIsNoneOrSixtyFourHexDigitsKeptAsWritten) {
  const std::string upper(64, 'A');
  // 63 letters and one digit make exactly 64, covering both kinds of hexadecimal digit.
  const std::string lower = std::string(63, 'f') + "0";
  struct Case {
    std::string label;
    std::optional<std::string> file;  // none: absent
    std::optional<std::string> selected;
    bool set_aside = false;  // refused: moved beside itself, read as no selection
  };
  // The quotes belong to the file, which holds a JSON string, and are absent from the expected
  // value. White space around the string is accepted, other content after it is not.
  const std::vector<Case> cases{
      {"absent", std::nullopt, std::nullopt},
      {"upper case", "\"" + upper + "\"", upper},
      {"lower case with white space", " \"" + lower + "\"\n", lower},
      {"63 digits", "\"" + std::string(63, 'a') + "\"", std::nullopt, true},
      {"65 digits", "\"" + std::string(65, 'a') + "\"", std::nullopt, true},
      {"not hexadecimal", "\"" + std::string(63, 'a') + "g\"", std::nullopt, true},
      {"a number", "5", std::nullopt, true},
      {"trailing content", "\"" + upper + "\" x", std::nullopt, true},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    std::error_code ignored;
    fs::remove(state() / "selected-release.json", ignored);
    // Files set aside by an earlier case would otherwise be counted for this one.
    for (const auto& entry : fs::directory_iterator(state())) fs::remove(entry.path());
    if (one.file) write("selected-release.json", *one.file);
    auto read = studio_activation::read_selected_release(context.paths.research);
    // This checks the outer result: a refused file still reads successfully, with an empty
    // selection inside.
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, one.selected);
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(state())) {
      if (entry.path().filename().string().starts_with("selected-release.json.invalid-")) {
        aside.push_back(file_text(entry.path()));
      }
    }
    if (one.set_aside) {
      EXPECT_FALSE(fs::exists(state() / "selected-release.json"));
      // Comparing whole vectors checks both that one file was set aside and that its bytes are
      // unchanged.
      EXPECT_EQ(aside, std::vector<std::string>{*one.file});
    } else {
      EXPECT_TRUE(aside.empty());
    }
  }
  // A folder or a link of that name is no selection.
  fs::remove(state() / "selected-release.json");
  // The link's target holds a valid selection, so an empty answer must come from the link being
  // refused, not from the content.
  write("elsewhere.json", "\"" + upper + "\"");
  fs::create_symlink(state() / "elsewhere.json", state() / "selected-release.json");
  auto none = [&] {
    auto read = studio_activation::read_selected_release(context.paths.research);
    return read.has_value() && !read->has_value();
  };
  EXPECT_TRUE(none());
  // Removing a symbolic link leaves its target alone and frees the name for the folder.
  fs::remove(state() / "selected-release.json");
  fs::create_directories(state() / "selected-release.json");
  EXPECT_TRUE(none());
}

// The cases share one context and run in order, so a failing case must leave what the last good
// one loaded: "without source" offers b3 and the record stays at b2.
TEST_F(StudioActivation, ReloadingReadsTheRecordAndKeepsTheOldOneOnFailure) {
  struct Case {
    std::string label;
    std::string file;
    std::optional<core::Active> active;  // none: fails
  };
  // An absent "previous" and a null one read alike. An empty source is valid, a missing one is
  // not.
  const std::vector<Case> cases{
      {"without previous", R"({"build":"b1","source":"s","baseline":"r"})", core::Active{"b1", "s", "r", std::nullopt}},
      {"previous null", R"({"build":"b1","source":"","baseline":"r","previous":null})",
       core::Active{"b1", "", "r", std::nullopt}},
      {"an unknown key", R"({"build":"b2","source":"s","baseline":"r","previous":"b1","extra":[1]})",
       core::Active{"b2", "s", "r", "b1"}},
      {"without source", R"({"build":"b3","baseline":"r"})", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    write("active.json", one.file);
    const core::Active before = context.active;
    auto reloaded = studio_activation::reload_active(context);
    if (one.active) {
      ASSERT_TRUE(reloaded) << reloaded.error();
      EXPECT_EQ(context.active, *one.active);
    } else {
      ASSERT_FALSE(reloaded);
      EXPECT_FALSE(reloaded.error().empty());
      EXPECT_EQ(context.active, before);
    }
  }
  // Unlike the selection, where an absent file means none, an absent active record is a failure.
  fs::remove(state() / "active.json");
  EXPECT_FALSE(studio_activation::reload_active(context));
}

TEST_F(StudioActivation, ActivatingABuildNamesThePreviousOneAndKeepsTheBaseline) {
  context.active = core::Active{"b1", "s1", "release-1", std::nullopt};
  ASSERT_TRUE(studio_activation::activate_build(context, "b2", ""));
  EXPECT_EQ(context.active, (core::Active{"b2", "", "release-1", "b1"}));
  // Pins the exact text: key order, two-space indentation and no final line break.
  EXPECT_EQ(file_text(state() / "active.json"),
            "{\n  \"build\": \"b2\",\n  \"source\": \"\",\n  \"baseline\": \"release-1\",\n  \"previous\": \"b1\"\n}");
  EXPECT_EQ(context.active.to_value(),
            (nlohmann::json{{"build", "b2"}, {"source", ""}, {"baseline", "release-1"}, {"previous", "b1"}}));
  EXPECT_TRUE(core::Active{}.to_value()["previous"].is_null());

  // A write that fails keeps the file's and the context's record.
  fs::remove(state() / "active.json");
  // A folder under the record's name blocks the write whatever rights the test runs with.
  fs::create_directories(state() / "active.json");
  auto failed = studio_activation::activate_build(context, "b3", "s3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(context.active, (core::Active{"b2", "", "release-1", "b1"}));
}

}  // namespace
}  // namespace kestrova::desktop::studio
