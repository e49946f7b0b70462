// The appearance settings: the reading of the file, its saved bytes, the
// commands on the desktop over the headless shell, the theme events, and the
// window shown by appearance_ready or by the fallback.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "../shell/shell_testing.hpp"
#include "input/appearance.hpp"
#include "input/font_names.hpp"
#include "kestrova/core/storage/storage_identity.hpp"

namespace kestrova::desktop::input::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::DesktopOnHeadlessShell;
using shell::testing::HostFolder;
using shell::testing::shell_answer;

// The bytes come back unchanged because the stream is binary. A file that can't be opened gives an
// empty string, not an error, so a missing file shows up as a failed comparison in the caller.
std::string shell_read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compared byte for byte with the saved file, so key order and the absence of spaces count as much
// as the values. SetSavesExactlyWhatItGetsAndAppliesIt also cuts into it by position: the value of
// "theme" starts at offset 10 and is 6 characters long. A change to the first key must move that
// offset too.
constexpr std::string_view kDefaultText =
    R"({"theme":"system","font_size":15,"content_font_size":15,"code_font_size":15,"ui_font":"Alibaba Sans","code_font":"system","content_font":"ui","ui_font_face":null,"content_font_face":null,"code_font_face":null,"motion":"system"})";

// One row of the reading table: the bytes put on disk and the record that must come out of them.
struct ReadCase {
  std::string name;
  std::string file;  // empty: no file
  // The expected record as changed from the defaults; none: the defaults.
  std::function<void(Appearance&)> change;
};

// Starts from a default-built record, so the change passed in is the sole difference from the
// defaults. The refusal checks depend on that: the error they get can come from no other field.
Appearance appearance_with(const std::function<void(Appearance&)>& change) {
  Appearance value;
  change(value);
  return value;
}

class AppearanceReadTest : public ::testing::TestWithParam<ReadCase> {};

// Both records are compared as JSON text, which covers the serialised fields in one check and
// prints the two records in full when they differ.
TEST_P(AppearanceReadTest, ReadsAsTheTableSays) {
  HostFolder folder;
  const fs::path path = folder.root / "config" / "appearance.json";
  // With no text nothing is written, so the read meets a path whose file is absent.
  if (!GetParam().file.empty()) shell::testing::shell_write(path, GetParam().file);
  Appearance expected;
  // A row with nullptr holds an empty std::function, and calling that would throw, so it is tested
  // first and the expected record stays at the defaults.
  if (GetParam().change) GetParam().change(expected);
  EXPECT_EQ(base::json::to_string(appearance::read(path)), base::json::to_string(expected));
}

// A nullptr row expects the complete defaults, not a partly read record. In ExtraKey the valid
// "dark" is lost along with the unknown "accent", and in SizeAbove255 the good body size goes with
// the bad one. Body sizes show both outcomes: 23 is brought down to 20, while 25 gives up the
// whole file.
INSTANTIATE_TEST_SUITE_P(
    Files, AppearanceReadTest,
    ::testing::Values(
        ReadCase{"Missing", "", nullptr},
        ReadCase{"NotJson", "{theme", nullptr},
        ReadCase{"EarlierFormSixteen", R"({"font_size":16})",
                 [](Appearance& a) {
                   // A file with font_size and no content_font_size is read as the earlier form.
                   // The body takes the interface size, the code size is two less (16 gives 14),
                   // and the fonts become "system" instead of today's defaults.
                   a.font_size = 16;
                   a.content_font_size = 16;
                   a.code_font_size = 14;
                   a.ui_font = "system";
                   a.code_font = "system";
                 }},
        ReadCase{"EarlierFormTwelveRaisedToTwelve", R"({"font_size":12})",
                 [](Appearance& a) {
                   // Two less than 12 would be 10, so the code size is held at its lower bound of
                   // 12.
                   a.font_size = 12;
                   a.content_font_size = 12;
                   a.code_font_size = 12;
                   a.ui_font = "system";
                   a.code_font = "system";
                 }},
        ReadCase{"EarlierFormTwentyFailsTheCheck", R"({"font_size":20})", nullptr},
        ReadCase{"BodyTwentyThreeBecomesTwenty", R"({"content_font_size":23})",
                 [](Appearance& a) { a.content_font_size = 20; }},
        ReadCase{"BodyTwentyFiveIsTheDefaults", R"({"content_font_size":25})", nullptr},
        ReadCase{"SizeAbove255", R"({"content_font_size":15,"font_size":256})", nullptr},
        ReadCase{"FractionalSize", R"({"content_font_size":15.0})", nullptr},
        ReadCase{"ThemeCaseMatters", R"({"theme":"Dark"})", nullptr},
        ReadCase{"Theme", R"({"theme":"dark","motion":"reduce"})",
                 [](Appearance& a) {
                   // Neither size is in this file, so it isn't taken for the earlier form: ui_font
                   // keeps its present default and doesn't turn into "system".
                   a.theme = Theme::dark;
                   a.motion = Motion::reduce;
                 }},
        ReadCase{"ExtraKey", R"({"theme":"dark","accent":"blue"})", nullptr},
        ReadCase{"KeyTwice", R"({"theme":"dark","theme":"light"})", nullptr},
        ReadCase{"WrongType", R"({"ui_font":3})", nullptr},
        ReadCase{"CanonicalNames", R"({"code_font":" consolas ","ui_font":"UI","content_font":" My Font\t"})",
                 [](Appearance& a) {
                   // Outer spaces and tabs go, and known names get their usual spelling: "
                   // consolas " becomes "Consolas" and "UI" becomes "ui". An unknown name such as
                   // "My Font" is trimmed but keeps its case.
                   a.code_font = "Consolas";
                   a.ui_font = "ui";
                   a.content_font = "My Font";
                 }},
        ReadCase{"FontEndingInLineBreakIsTrimmed", R"({"ui_font":"Noto Sans\n"})",
                 [](Appearance& a) { a.ui_font = "Noto Sans"; }},
        ReadCase{"FaceEndingInLineBreakIsTheDefaults", R"({"ui_font_face":"Bold\n"})", nullptr},
        ReadCase{"FacesKept", R"({"code_font_face":"Consolas Bold","ui_font_face":null})",
                 [](Appearance& a) { a.code_font_face = "Consolas Bold"; }}),
    [](const auto& info) { return info.param.name; });

// The name check by itself, without the trimming that a read does first. That is why "Noto\n" is
// refused here while a file with a line break after the name still reads.
TEST(AppearanceFontNames, TheCheckCountsCharactersAndRefusesControls) {
  EXPECT_TRUE(check_font_name(std::string(256, 'a')));
  EXPECT_FALSE(check_font_name(std::string(257, 'a')));
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so 256 of them are 768 bytes. A limit
  // counted in bytes would refuse the name.
  for (int i = 0; i < 256; ++i) wide += "字";
  EXPECT_TRUE(check_font_name(wide));
  EXPECT_FALSE(check_font_name(wide + "字"));
  EXPECT_FALSE(check_font_name("   "));
  EXPECT_FALSE(check_font_name("Noto\n"));
  EXPECT_FALSE(check_font_name("Noto\x7F"));
  EXPECT_FALSE(check_font_name("Noto\xC2\x85"));  // U+0085
  // The byte FF can't occur in UTF-8, so this is a refusal of bad encoding, not of a control
  // character.
  EXPECT_FALSE(check_font_name("Noto\xFF"));
  // Outer spaces pass the check, which is what later lets appearance_set accept " Consolas ".
  EXPECT_TRUE(check_font_name(" Noto Sans "));
  // The last three lines tie each refusal to its own error: interface size, text sizes, font name.
  // An empty face is refused, although a null face is the default.
  EXPECT_EQ(appearance::validate(appearance_with([](Appearance& a) { a.font_size = 19; })).error(), appearance::kInterfaceSizeInvalid);
  EXPECT_EQ(appearance::validate(appearance_with([](Appearance& a) { a.code_font_size = 11; })).error(), appearance::kTextSizesInvalid);
  EXPECT_EQ(appearance::validate(appearance_with([](Appearance& a) { a.ui_font_face = ""; })).error(), kInvalidFontName);
}

// The folders "a" and "b" don't exist beforehand, so the first save also has to create them.
TEST(AppearanceSave, WritesTheCompactFileAndKeepsTheOldOneOnARefusal) {
  HostFolder folder;
  const fs::path path = folder.root / "a" / "b" / "appearance.json";
  ASSERT_TRUE(appearance::save(Appearance{}, path));
  EXPECT_EQ(shell_read_text(path), kDefaultText);
  // Size 19 fails the check, and the bytes of the first save must still be there afterwards.
  EXPECT_FALSE(appearance::save(appearance_with([](Appearance& a) { a.font_size = 19; }), path));
  EXPECT_EQ(shell_read_text(path), kDefaultText);
  // A bare file name has no parent folder to write in, which has an error of its own.
  EXPECT_EQ(appearance::save(Appearance{}, "appearance.json").error(), appearance::kDirectoryInvalid);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

class AppearanceDesktopTest : public ::testing::Test {
 protected:
  // Declared before the desktop, which is built from it; members are destroyed in reverse, so the
  // folder outlives the desktop.
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};

  fs::path file() const { return desktop.data() / "config" / "appearance.json"; }
  // A file there before the first start: the data root is claimed first, as
  // an earlier run of the desktop would have done.
  void store_before_start(std::string_view text) {
    // Has to come before the settings file is written, so that the data root already carries this
    // instance's identity when the file appears in it.
    ASSERT_TRUE(core::storage_paths::read_application_identity(desktop.data(), folder.variables.at("KESTROVA_INSTANCE_ID")));
    shell::testing::shell_write(file(), text);
  }

  // The default of 60 s keeps the fallback out of tests that aren't about it. A test that is about
  // it passes a short delay.
  kestrova::testing::HeadlessShell& start(std::chrono::milliseconds fallback = 60s) {
    auto& shell = desktop.make();
    // Handed over before the start, so that the delay is in place when the start-up looks for it.
    shell.manage(std::make_shared<appearance::FallbackDelay>(appearance::FallbackDelay{fallback}));
    auto started = shell.start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    // appearance_set waits for the end of the start-up like the other commands.
    if (fallback >= 60s) {
      // Skipped for a short delay: the wait could use up the time in which a test expects the
      // window to be still hidden.
      EXPECT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
    }
    return shell;
  }
  // Returns a copy, a snapshot of the window at this moment. Call it again after each step; an
  // older copy doesn't change.
  static kestrova::testing::HeadlessShell::Window main_of(kestrova::testing::HeadlessShell& shell) {
    for (const auto& w : shell.windows()) {
      if (w.config.label == "main") return w;
    }
    ADD_FAILURE() << "no main window";
    return {};
  }
};

TEST_F(AppearanceDesktopTest, TheMainWindowStaysHiddenUntilAppearanceReady) {
  store_before_start(R"({"theme":"dark","font_size":16,"content_font_size":17})");
  auto& shell = start();
  auto before = main_of(shell);
  EXPECT_EQ(before.shown, 0);
  // The stored theme is already on the window while it is hidden, so its first showing has the
  // right colours.
  EXPECT_EQ(before.theme, WindowTheme::dark);
  ASSERT_FALSE(before.backgrounds.empty());
  EXPECT_EQ(before.backgrounds.back(), appearance::kDarkBackground);

  auto got = shell_answer(shell.invoke("appearance_get"));
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value["theme"], "dark");
  EXPECT_EQ(got.value["font_size"], 16);
  EXPECT_EQ(got.value["content_font_size"], 17);
  EXPECT_TRUE(got.value["ui_font_face"].is_null());

  auto ready = shell_answer(shell.invoke("appearance_ready"));
  ASSERT_TRUE(ready.ok) << ready.value;
  EXPECT_TRUE(ready.value.is_null());
  EXPECT_EQ(main_of(shell).shown, 1);
  // Again: shown again.
  EXPECT_TRUE(shell_answer(shell.invoke("appearance_ready")).ok);
  EXPECT_EQ(main_of(shell).shown, 2);
  // From a window that does not exist.
  auto missing = shell_answer(shell.invoke("appearance_ready", nlohmann::json::object(), "settings"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, appearance::kShowFailed);
  // The file is not rewritten by reading it.
  EXPECT_EQ(shell_read_text(file()), R"({"theme":"dark","font_size":16,"content_font_size":17})");
}

TEST_F(AppearanceDesktopTest, TheFallbackShowsAHiddenWindowOnce) {
  auto& shell = start(300ms);
  EXPECT_EQ(main_of(shell).shown, 0);
  // Polls for up to 400 times 50 ms, 20 s in all, so a slow machine doesn't fail the test.
  for (int i = 0; i < 400 && main_of(shell).shown == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(main_of(shell).shown, 1);
  // Longer than the whole 300 ms delay, so a fallback that repeated would have raised the count to
  // 2.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(main_of(shell).shown, 1);
}

TEST_F(AppearanceDesktopTest, TheFallbackLeavesAWindowAlreadyShown) {
  auto& shell = start(500ms);
  ASSERT_TRUE(shell_answer(shell.invoke("appearance_ready")).ok);
  // Sleeps past the 500 ms delay. As a second showing counts again, a fallback that ignored the
  // state of the window would leave 2 here.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(main_of(shell).shown, 1);
}

TEST_F(AppearanceDesktopTest, SetSavesExactlyWhatItGetsAndAppliesIt) {
  auto& shell = start();
  EXPECT_EQ(main_of(shell).backgrounds.back(), appearance::kLightBackground);
  // Only the theme: every other field is its default, not its current value.
  auto dark = shell_answer(shell.invoke("appearance_set", {{"value", {{"theme", "dark"}}}}));
  ASSERT_TRUE(dark.ok) << dark.value;
  EXPECT_EQ(main_of(shell).backgrounds.back(), appearance::kDarkBackground);
  // Offset 10, length 6 is the word "system" after "theme", so this expects the default bytes with
  // that one value changed.
  EXPECT_EQ(shell_read_text(file()), std::string(kDefaultText).replace(10, 6, "dark"));

  auto spaced = shell_answer(shell.invoke("appearance_set", {{"value", {{"code_font", " Consolas "}, {"font_size", 13}}}}));
  ASSERT_TRUE(spaced.ok) << spaced.value;
  // The running desktop answers with the name as it was sent, spaces included, while a read of the
  // file trims it.
  EXPECT_EQ(shell_answer(shell.invoke("appearance_get")).value["code_font"], " Consolas ");
  EXPECT_EQ(appearance::read(file()).code_font, "Consolas");
  EXPECT_EQ(appearance::read(file()).font_size, 13);
  // The second call named no theme, so the "dark" of the first is gone and the window has no theme
  // of its own again.
  EXPECT_EQ(main_of(shell).theme, std::nullopt);
  const std::string saved = shell_read_text(file());

  // A record that reads but fails the check answers like a failed write.
  for (const nlohmann::json& value : {nlohmann::json{{"font_size", 19}}, nlohmann::json{{"ui_font", "Noto Sans\n"}}}) {
    auto refused = shell_answer(shell.invoke("appearance_set", {{"value", value}}));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, appearance::kSaveFailed) << value;
  }
  EXPECT_EQ(shell_read_text(file()), saved);
  EXPECT_EQ(shell_answer(shell.invoke("appearance_get")).value["font_size"], 13);

  // One that does not read is refused before the settings see it.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"value", {{"theme", "Dark"}}}},
                                     nlohmann::json{{"value", {{"sizes", 1}}}}}) {
    // Three ways not to read: no value at all, a theme in the wrong case, and an unknown key.
    auto refused = shell_answer(shell.invoke("appearance_set", args));
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `value` for command `appearance_set`")) << refused.value;
  }
  EXPECT_EQ(shell_read_text(file()), saved);
}

TEST_F(AppearanceDesktopTest, AnUnwritableFolderKeepsTheRecord) {
  auto& shell = start();
  // Made after the start, so the desktop began with no settings file and only the save runs into
  // the folder.
  fs::create_directories(file());  // a folder where the file goes
  auto refused = shell_answer(shell.invoke("appearance_set", {{"value", {{"theme", "dark"}}}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, appearance::kSaveFailed);
  // The record in memory must not run ahead of the disk: a refused save leaves the old theme in
  // force.
  EXPECT_EQ(shell_answer(shell.invoke("appearance_get")).value["theme"], "system");
}

TEST_F(AppearanceDesktopTest, TheSystemThemeFollowsIntoColoursAndEvents) {
  auto& shell = start();
  // What the start-up emitted (the guest's waiting studio) comes first.
  const std::size_t before = shell.events().size();
  shell.set_system_dark(true);
  // The event may arrive after set_system_dark returns, so the test waits for it, at most 5 s.
  ASSERT_TRUE(shell.wait_events([&](const auto& events) { return events.size() > before; }, 5s));
  auto events = shell.events();
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].window, "main");
  EXPECT_EQ(events[0].name, "desktop-theme-changed");
  EXPECT_EQ(events[0].payload, "dark");
  EXPECT_EQ(main_of(shell).backgrounds.back(), appearance::kDarkBackground);

  // A focus change colours again and says nothing.
  const auto count = main_of(shell).backgrounds.size();
  shell.set_focus("main", false);
  // One more background is appended even though the colour is the same; the event count stays at
  // the single theme event.
  EXPECT_EQ(main_of(shell).backgrounds.size(), count + 1);
  EXPECT_EQ(shell.events().size(), before + 1);

  // An explicit light theme no longer follows the system.
  ASSERT_TRUE(shell_answer(shell.invoke("appearance_set", {{"value", {{"theme", "light"}}}})).ok);
  EXPECT_EQ(main_of(shell).backgrounds.back(), appearance::kLightBackground);
  // Switched to light and back to dark, so a window that still followed the system would end on
  // the dark background.
  shell.set_system_dark(false);
  shell.set_system_dark(true);
  EXPECT_EQ(main_of(shell).backgrounds.back(), appearance::kLightBackground);
  for (const auto& event : shell.events()) EXPECT_NE(event.payload, nullptr);
}

}  // namespace
}  // namespace kestrova::desktop::input::testing
