// The device settings file: defaults without a file, the reading rules, and
// the replacing write.

#include "kestrova/runtime/profiles/general_settings.hpp"

#include <gtest/gtest.h>

#include "profiles_testing.hpp"

namespace kestrova::runtime::general_settings {
namespace {

namespace fs = std::filesystem;
using profiles_testing::read_file;
using profiles_testing::TempDir;
using profiles_testing::write_file;

// Compared byte for byte with the written file, so the order of the keys and the absence of spaces
// are part of what is checked.
constexpr std::string_view kDefaultsJson =
    R"({"open_with":"default","terminal_shell":"powershell","plain_text":false,"predicted_messages":true,)"
    R"("show_context":false,"preview_updates":false,"send_shortcut":"enter","followup_mode":"queue",)"
    R"("turn_notifications":"away","question_notifications":true,"notification_sound":"breakout"})";

// Reading must not leave even the config folder behind.
TEST(DeviceSettings, MissingFileGivesTheDefaultsAndCreatesNothing) {
  TempDir dir;
  auto settings = read_device_settings(dir.path());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, core::GeneralSettings{});
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// All rows share one folder, so each must leave it without set-aside files for the next one.
TEST(DeviceSettings, ReadingRules) {
  TempDir dir;
  fs::create_directories(dir.path() / "config");
  struct Case {
    std::string text;
    bool set_aside = false;  // does not decode: moved beside itself, the defaults read
  };
  // The accepted rows show how lenient reading is: surrounding whitespace, an enum written as an
  // object with a null value, an array filling the fields by position, and an editor name that a
  // save would refuse. Unknown or repeated keys, wrong types, null for a flag, trailing content
  // and an empty file do not decode.
  const Case cases[] = {
      {"{}"},
      {" {\"send_shortcut\":\"multiline\"}\n"},
      {R"({"send_shortcut":{"multiline":null}})"},
      {R"(["vscode","cmd"])"},
      {R"({"open_with":"notepad"})"},
      {R"({"colour":"red"})", true},
      {R"({"open_with":"vscode","open_with":"cursor"})", true},
      {R"({"turn_notifications":"sometimes"})", true},
      {R"({"plain_text":"yes"})", true},
      {R"({"plain_text":null})", true},
      {R"({} {})", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(device_settings_file(dir.path()), c.text);
    auto settings = read_device_settings(dir.path());
    ASSERT_TRUE(settings) << settings.error();
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir.path() / "config")) {
      // Only the start of the name is matched, because the part after it is not fixed.
      if (entry.path().filename().string().starts_with("general.json.invalid-")) aside.push_back(entry.path());
    }
    if (c.set_aside) {
      EXPECT_EQ(*settings, core::GeneralSettings{});
      // The bad file is moved rather than copied, and the text under its new name is unchanged, so
      // the user's settings can still be recovered by hand.
      EXPECT_FALSE(fs::exists(device_settings_file(dir.path())));
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_file(aside.front()), c.text);
      // Without this the next rejected row would count two files.
      fs::remove(aside.front());
    } else {
      EXPECT_TRUE(aside.empty());
    }
  }
  write_file(device_settings_file(dir.path()), R"({"send_shortcut":"multiline","open_with":"notepad"})");
  const auto read = *read_device_settings(dir.path());
  EXPECT_EQ(read.send_shortcut, core::SendShortcut::multiline);
  EXPECT_EQ(read.open_with, "notepad");
  // A key missing from the file takes its default, while the keys present keep their values.
  EXPECT_EQ(read.terminal_shell, "powershell");
}

// Unlike a file that does not decode, one that cannot be read is an error, and the defaults are
// not given in its place.
TEST(DeviceSettings, AFolderAtTheFileCannotBeRead) {
  TempDir dir;
  fs::create_directories(device_settings_file(dir.path()));
  auto settings = read_device_settings(dir.path());
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "无法读取设备设置");
}

TEST(DeviceSettings, WriteReplacesTheFileWithTheElevenKeys) {
  TempDir dir;
  ASSERT_TRUE(write_device_settings(dir.path(), core::GeneralSettings{}));
  EXPECT_EQ(read_file(device_settings_file(dir.path())), kDefaultsJson);
  core::GeneralSettings changed;
  changed.open_with = "cursor";
  changed.turn_notifications = core::NotificationMode::never;
  ASSERT_TRUE(write_device_settings(dir.path(), changed));
  EXPECT_EQ(*read_device_settings(dir.path()), changed);
  // After two writes the settings file is the only entry, so no temporary or set-aside file
  // stayed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "config"), fs::directory_iterator()), 1);
}

TEST(DeviceSettings, WriteFailuresNameTheirStepAndLeaveNoTemporaryFile) {
  TempDir dir;
  // A non-empty folder where the file should be: the rename fails.
  fs::create_directories(device_settings_file(dir.path()) / "inside");
  auto written = write_device_settings(dir.path(), core::GeneralSettings{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "无法切换数据版本");
  // The one entry is the folder that was in the way, so the temporary file is gone although the
  // rename failed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "config"), fs::directory_iterator()), 1);

  // Here the parent folder cannot be made, which fails earlier and has its own text.
  TempDir other;
  write_file(other.path() / "config", "a file where the folder should be");
  written = write_device_settings(other.path(), core::GeneralSettings{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "无法创建数据目录");

  // The link leads to a real folder where writing would work, so the refusal comes from the link
  // check itself.
  TempDir linked;
  fs::create_directory(linked.path() / "real");
  fs::create_directory_symlink(linked.path() / "real", linked.path() / "config");
  written = write_device_settings(linked.path(), core::GeneralSettings{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "研究路径不能包含链接或重解析点");
}

}  // namespace
}  // namespace kestrova::runtime::general_settings
