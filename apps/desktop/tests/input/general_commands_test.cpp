// The interface state, the general settings and the open-with programs, on
// the desktop over the headless shell with its real guest runtime, and the
// program search over private XDG folders and a private shells file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "../shell/shell_testing.hpp"
#include "input_testing.hpp"
#include "input/general_commands.hpp"
#include "input/open_with.hpp"
#include "kestrova/core/sqlite.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"

namespace kestrova::desktop::input::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::DesktopOnHeadlessShell;
using shell::testing::HostFolder;
using shell::testing::shell_answer;
using shell::testing::shell_write;

// Writes the text, then sets mode 0755 with chmod, which the process mask does not cut down. The
// default text is a script that exits with 0 and does nothing else, enough for tests that only ask
// whether a program is there.
void general_executable(const fs::path& path, std::string_view text = "#!/bin/sh\nexit 0\n") {
  shell_write(path, text);
  ::chmod(path.c_str(), 0755);
}

// The list as the command writes it.
std::string listed_text(bool shells, const InputPrograms& programs) {
  // Comparing the written text also checks the order of the keys. Parsed nlohmann::json objects
  // sort their keys, so a comparison of values would miss a changed order.
  return base::json::to_string(open_with::to_json(open_with::choices(shells, programs.search())));
}

// With no entry, no shells file and an empty PATH folder, each list still has one choice, so it is
// never empty here. "default" is listed yet has no program of its own, and "notepad" is no known
// name: find_program answers nothing for both.
TEST(OpenWithPrograms, NothingInstalledListsOnlyTheDefault) {
  HostFolder folder;
  InputPrograms programs{folder};
  EXPECT_EQ(listed_text(false, programs), R"([{"value":"default","label":"系统默认应用"}])");
  EXPECT_EQ(listed_text(true, programs), R"([{"value":"powershell","label":"PowerShell"}])");
  EXPECT_FALSE(open_with::find_program("default", programs.search()));
  EXPECT_FALSE(open_with::find_program("notepad", programs.search()));
}

TEST(OpenWithPrograms, EntriesShellsAndTheFolderHandlerAreFound) {
  HostFolder folder;
  InputPrograms programs{folder};
  general_executable(folder.root / "bin" / "code-oss");
  general_executable(folder.root / "bin" / "files");
  // The Exec lines name bare programs, so each must be looked up on the private PATH, which is the
  // bin folder alone. This entry is what makes "vscode" resolve to code-oss.
  programs.desktop_entry("code-oss.desktop", "code-oss --new-window %F");
  programs.desktop_entry("cursor.desktop", "cursor %F");  // its program is not on PATH
  // The quotes belong to the Exec syntax. They have to come off before the PATH lookup, or the
  // search would look for a file with quotes in its name.
  programs.desktop_entry("files.desktop", "\"files\" %F");
  // Only the default for inode/directory may decide "explorer". Taking the added association would
  // lead to cursor, and stopping at gone.desktop, which has no entry, would find nothing. The
  // search has to go on to files.desktop.
  shell_write(folder.root / "config" / "mimeapps.list",
              "[Added Associations]\ninode/directory=cursor.desktop\n[Default Applications]\ninode/directory=gone.desktop;files.desktop\n");
  general_executable(folder.root / "usr" / "bin" / "bash");
  // Four kinds of line: a comment, a plain shell, a path with a "./" step in it, and a shell whose
  // file does not exist.
  shell_write(folder.root / "shells", "# shells\n/bin/sh\n" + (folder.root / "usr" / "./bin" / "bash").string() + "\n" +
                                          (folder.root / "missing" / "pwsh").string() + "\n");

  EXPECT_EQ(open_with::find_program("vscode", programs.search()), folder.root / "bin" / "code-oss");
  EXPECT_EQ(open_with::find_program("explorer", programs.search()), folder.root / "bin" / "files");
  EXPECT_FALSE(open_with::find_program("cursor", programs.search()));
  // The shells file says usr/./bin/bash. Paths compare element by element, so this holds only if
  // the search normalises what it read.
  EXPECT_EQ(open_with::find_program("git_bash", programs.search()), folder.root / "usr" / "bin" / "bash");
  // The pwsh line names a file that is not there, so no program is found. The shell list below
  // still offers PowerShell, because that choice falls back to the login shell.
  EXPECT_FALSE(open_with::find_program("powershell", programs.search()));
  for (std::string_view none : {"cmd", "wsl", "visualstudio"}) EXPECT_FALSE(open_with::find_program(none, programs.search()));

  // The choices come in a fixed order, not in the order the entries were written: explorer stands
  // before vscode although code-oss came first. Cursor has an entry but no program, so it is left
  // out.
  auto listed = base::json::expand_written(open_with::to_json(open_with::choices(false, programs.search())));
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(listed[0]["value"], "default");
  EXPECT_EQ(listed[1]["value"], "explorer");
  EXPECT_EQ(listed[2]["value"], "vscode");
  EXPECT_EQ(listed_text(true, programs),
            R"([{"value":"powershell","label":"PowerShell"},{"value":"git_bash","label":"Git Bash"}])");
}

class GeneralCommandsTest : public ::testing::Test {
 protected:
  // The folder comes first because the other two are built from it and InputPrograms keeps a
  // reference to it. Members are destroyed in reverse order, so the folder also goes last.
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  InputPrograms programs{folder};

  // The private search is managed before the start, so that the commands look in the test's
  // folders and not at the machine's programs. Waiting for startup_wait means that a test's first
  // command meets a finished start-up. EXPECT is used because ASSERT returns without a value,
  // which a function returning a reference cannot do.
  kestrova::testing::HeadlessShell& start() {
    auto& shell = desktop.make();
    shell.manage(std::make_shared<open_with::ProgramSearch>(programs.search()));
    EXPECT_TRUE(shell.start());
    auto ready = shell_answer(shell.invoke("startup_wait"));
    EXPECT_TRUE(ready.ok) << ready.value;
    return shell;
  }
  // The long limit leaves room for the values of 16 MiB that the table below sends.
  static kestrova::testing::HeadlessShell::Answer set(kestrova::testing::HeadlessShell& shell, const nlohmann::json& values) {
    return shell_answer(shell.invoke("ui_state_set", {{"values", values}}), 60s);
  }
};

TEST_F(GeneralCommandsTest, TheUiStateTable) {
  auto& shell = start();
  EXPECT_EQ(shell_answer(shell.invoke("ui_state_get")).value, nlohmann::json::object());

  nlohmann::json many = nlohmann::json::object();
  // Keys 1000 to 1256 make 257 entries, one too many. Erasing key1256 leaves 256, the largest
  // batch accepted.
  for (int i = 0; i < 257; ++i) many["kestrova.key" + std::to_string(1000 + i)] = "v";
  auto too_many = set(shell, many);
  EXPECT_FALSE(too_many.ok);
  EXPECT_EQ(too_many.value, core::kInvalidUiStateMessage);
  many.erase("kestrova.key1256");
  EXPECT_TRUE(set(shell, many).ok);
  EXPECT_EQ(shell_answer(shell.invoke("ui_state_get")).value.size(), 256U);

  const std::string long_key = "kestrova." + std::string(503, 'k');  // 512 bytes
  struct Case {
    nlohmann::json values;
    bool accepted;
  };
  // The limits are tested in pairs: keys of 512 and 513 bytes, values of 16777216 and 16777217
  // bytes. The prefix needs its dot and its exact case, but nothing has to follow it. The table
  // already holds 256 entries when the first case is accepted, so the limit of 256 counts the
  // entries of one call, not those stored.
  const std::vector<Case> cases{
      {{{"kestrova.", "shortest"}}, true},
      {{{"kestrova", "no dot"}}, false},
      {{{"Kestrova.theme", "case"}}, false},
      {{{"mirvresearch.panel", "research"}}, true},
      {{{long_key, "512"}}, true},
      {{{long_key + "k", "513"}}, false},
      {{{"kestrova.big", std::string(16777216, 'x')}}, true},
      {{{"kestrova.bigger", std::string(16777217, 'x')}}, false},
      {{{"kestrova.never-stored", nullptr}}, true},
      {{{"kestrova.empty", ""}}, true},
  };
  // The key and the answer are cut short in the message, since one key alone can run to 513 bytes.
  for (const auto& c : cases) {
    auto answer = set(shell, c.values);
    EXPECT_EQ(answer.ok, c.accepted) << c.values.begin().key().substr(0, 40) << ": " << answer.value.dump().substr(0, 80);
    if (!c.accepted) {
      EXPECT_EQ(answer.value, core::kInvalidUiStateMessage);
    }
  }
  // This answer carries the value of 16 MiB, hence the longer wait. Once that entry is removed
  // below, the usual limit is enough.
  auto stored = shell_answer(shell.invoke("ui_state_get"), 60s).value;
  EXPECT_EQ(stored["kestrova."], "shortest");
  // An empty string is a stored value, while null means no entry. Setting null on a key that was
  // never stored succeeds and leaves nothing behind, and on a stored key it removes the entry.
  EXPECT_EQ(stored["kestrova.empty"], "");
  EXPECT_EQ(stored["kestrova.big"].get<std::string>().size(), 16777216U);
  EXPECT_FALSE(stored.contains("kestrova.bigger"));
  EXPECT_FALSE(stored.contains("kestrova.never-stored"));
  EXPECT_TRUE(set(shell, {{"kestrova.big", nullptr}}).ok);
  EXPECT_FALSE(shell_answer(shell.invoke("ui_state_get")).value.contains("kestrova.big"));

  // Shapes the argument check refuses.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"values", {{"kestrova.a", 1}}}},
                                     nlohmann::json{{"values", "text"}}}) {
    auto refused = shell_answer(shell.invoke("ui_state_set", args));
    EXPECT_FALSE(refused.ok);
    // These three shapes (no values, a number as a value, text in place of the object) fail before
    // the rules on keys and sizes apply, so the message is a different one. Only its start is
    // compared.
    EXPECT_TRUE(refused.value.get<std::string>().starts_with("invalid args `values`")) << refused.value;
  }
}

// An entry of the profile's database that does not read as text failed
// ui_state_get at every start, and so the page's start: it is set aside and
// the rest answered, now and at the next read.
TEST_F(GeneralCommandsTest, AnInterfaceStateEntryThatIsNotTextIsSetAsideAndTheRestAnswered) {
  auto& shell = start();
  ASSERT_TRUE(set(shell, {{"kestrova.desktop.v1", "{}"}, {"kestrova.tab", "b"}}).ok);
  const fs::path database = shell.state<runtime::RuntimeProfiles>()->lease()->runtime().config().profile_dir / "client.sqlite";
  {
    // The scope closes this second connection before the command reads the database again.
    auto db = core::Connection::open(database);
    ASSERT_TRUE(db) << db.error().display();
    // The cast relabels the bytes 7B FF 7D as text without checking them. FF never occurs in
    // UTF-8, so the row has the right column type and still cannot be read as text.
    ASSERT_TRUE(db->execute_batch("UPDATE ui_state SET value=CAST(x'7bff7d' AS TEXT) WHERE key='kestrova.desktop.v1'"));
  }
  // The first read has to move the bad entry away, the second finds it gone. Both must give the
  // same answer.
  for (int read = 0; read < 2; ++read) {
    auto answer = shell_answer(shell.invoke("ui_state_get"));
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, (nlohmann::json{{"kestrova.tab", "b"}}));
  }
  auto db = core::Connection::open(database);
  ASSERT_TRUE(db);
  // The count of 1 shows that the second read set nothing aside again, and hex() shows that the
  // bytes were kept exactly. After that the key is free for a new value.
  auto kept = db->query_integer(
      "SELECT COUNT(*) FROM ui_state_set_aside WHERE CAST(key AS TEXT)='kestrova.desktop.v1' AND hex(value)='7BFF7D'");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 1);
  EXPECT_TRUE(set(shell, {{"kestrova.desktop.v1", "{\"panes\":1}"}}).ok);
  EXPECT_EQ(shell_answer(shell.invoke("ui_state_get")).value["kestrova.desktop.v1"], "{\"panes\":1}");
}

// A settings file that does not decode refuses nothing for good: it goes
// aside as it was, the defaults are answered, and the next save writes anew.
TEST_F(GeneralCommandsTest, ASettingsFileThatDoesNotDecodeGoesAsideAndTheDefaultsHold) {
  auto& shell = start();
  // Saving the defaults creates the file, so that the search below has something to find.
  ASSERT_TRUE(shell_answer(shell.invoke("general_set", {{"value", base::json::to_value(core::GeneralSettings{})}})).ok);
  fs::path file;
  for (const auto& entry : fs::recursive_directory_iterator(folder.root)) {
    if (entry.path().filename() == "general.json") file = entry.path();
  }
  ASSERT_FALSE(file.empty());
  // Fields left out and names not known are both accepted in a stored file, so it is the repeated
  // open_with key that keeps this one from decoding.
  const std::string damaged = R"({"open_with":"vscode","open_with":"cursor"})";
  shell_write(file, damaged);
  auto read = shell_answer(shell.invoke("general_get"));
  ASSERT_TRUE(read.ok) << read.value;
  EXPECT_EQ(read.value, base::json::to_value(core::GeneralSettings{}));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with("general.json.invalid-")) aside.push_back(entry.path());
  }
  // One read gives one file set aside, with the damaged bytes unchanged. The end of its name is
  // not fixed, so it is found by its start.
  ASSERT_EQ(aside.size(), 1u);
  std::ifstream in(aside.front(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), damaged);
  core::GeneralSettings changed;
  changed.show_context = true;
  ASSERT_TRUE(shell_answer(shell.invoke("general_set", {{"value", base::json::to_value(changed)}})).ok);
  EXPECT_EQ(shell_answer(shell.invoke("general_get")).value, base::json::to_value(changed));
}

TEST_F(GeneralCommandsTest, TheGuestSavesAMissingShellAndASignedInProfileDoesNot) {
  auto& shell = start();
  auto defaults = shell_answer(shell.invoke("general_get"));
  ASSERT_TRUE(defaults.ok) << defaults.value;
  EXPECT_EQ(defaults.value, base::json::to_value(core::GeneralSettings{}));

  // The guest: saved unchecked for programs, but a bad choice is refused.
  core::GeneralSettings changed;
  // No shells file exists in this test, so git_bash cannot be found. The guest's save goes through
  // all the same.
  changed.terminal_shell = "git_bash";
  changed.show_context = true;
  auto saved = shell_answer(shell.invoke("general_set", {{"value", base::json::to_value(changed)}}));
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(shell_answer(shell.invoke("general_get")).value, base::json::to_value(changed));
  // The bad name is put in beside valid fields, and the read after the refusal shows that none of
  // the stored settings moved.
  nlohmann::json bad = base::json::to_value(changed);
  bad["open_with"] = "notepad";
  auto refused = shell_answer(shell.invoke("general_set", {{"value", bad}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, core::kInvalidOpenWithOrShell);
  EXPECT_EQ(shell_answer(shell.invoke("general_get")).value, base::json::to_value(changed));

  // A signed-in profile, on the same runtime: the stored shell is now git_bash.
  auto profiles = shell.state<runtime::RuntimeProfiles>();
  // The lease is held in a variable for the rest of the test because the runtime reference below
  // comes from it.
  auto lease = profiles->lease();
  ASSERT_TRUE(lease);
  auto& runtime = lease->runtime();
  // Passing true takes the signed-in path, which looks for a program when its choice differs from
  // the stored one. "cmd" differs from git_bash and is not found.
  core::GeneralSettings next = changed;
  next.terminal_shell = "cmd";
  EXPECT_EQ(general_commands::general_set(runtime, true, next, programs.search()).error(), general_commands::kShellMissing);
  // Starting again from the stored settings leaves open_with as the only difference. With "cmd"
  // still in place, two choices would be missing at once.
  next = changed;
  next.open_with = "vscode";
  EXPECT_EQ(general_commands::general_set(runtime, true, next, programs.search()).error(), general_commands::kProgramMissing);
  // The kept shell is not looked for; "default" never is.
  next = changed;
  next.plain_text = true;
  next.open_with = "default";
  EXPECT_TRUE(general_commands::general_set(runtime, true, next, programs.search()));
  // Installed now: the change passes.
  general_executable(folder.root / "bin" / "code");
  programs.desktop_entry("code.desktop", "code %F");
  next.open_with = "vscode";
  EXPECT_TRUE(general_commands::general_set(runtime, true, next, programs.search()));
  // Reading through the command shows that the direct call above wrote the same record the command
  // uses.
  EXPECT_EQ(shell_answer(shell.invoke("general_get")).value["open_with"], "vscode");
  // "powershell" without pwsh is the login shell: always a valid choice.
  next.terminal_shell = "powershell";
  EXPECT_TRUE(general_commands::general_set(runtime, true, next, programs.search()));
}

// A stored choice that this version does not know (another version's, or
// written by hand) is kept as it stands while other fields change, for the
// guest and for a signed-in profile; only a new choice must be a known name.
TEST_F(GeneralCommandsTest, AStoredUnknownChoiceIsKeptWhileOtherFieldsChange) {
  auto& shell = start();
  auto profiles = shell.state<runtime::RuntimeProfiles>();
  auto lease = profiles->lease();
  ASSERT_TRUE(lease);
  auto& runtime = lease->runtime();
  ASSERT_TRUE(runtime.config().device_root);
  const fs::path file = runtime::general_settings::device_settings_file(*runtime.config().device_root);
  // The names are written straight into the file, since a save would refuse them as new choices.
  shell_write(file, R"({"open_with":"sublime","terminal_shell":"zsh","question_notifications":true})");
  auto stored = shell_answer(shell.invoke("general_get"));
  ASSERT_TRUE(stored.ok) << stored.value;
  ASSERT_EQ(stored.value["open_with"], "sublime");

  // Both ways of saving are brought to one signature, so that the same steps run for the guest and
  // for the signed-in profile.
  struct Case {
    const char* who;
    std::function<std::expected<void, std::string>(const core::GeneralSettings&)> set;
  };
  const std::vector<Case> cases{
      {"the guest's command",
       [&](const core::GeneralSettings& value) -> std::expected<void, std::string> {
         auto answer = shell_answer(shell.invoke("general_set", {{"value", base::json::to_value(value)}}));
         if (!answer.ok) return std::unexpected(answer.value.get<std::string>());
         return {};
       }},
      {"a signed-in profile",
       [&](const core::GeneralSettings& value) { return general_commands::general_set(runtime, true, value, programs.search()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // The round before ended on known choices, against which "sublime" would be a new one and be
    // refused. Each round therefore starts from the unknown names.
    shell_write(file, R"({"open_with":"sublime","terminal_shell":"zsh","question_notifications":true})");
    core::GeneralSettings value;
    value.open_with = "sublime";
    value.terminal_shell = "zsh";
    value.question_notifications = false;
    auto kept = c.set(value);
    ASSERT_TRUE(kept) << kept.error();
    // The second save is compared with what the first one wrote, so the unknown names must have
    // survived it.
    value.plain_text = true;
    ASSERT_TRUE(c.set(value));
    EXPECT_EQ(shell_answer(shell.invoke("general_get")).value, base::json::to_value(value));
    // A new choice of a name no version offers is refused; the record stays.
    core::GeneralSettings renamed = value;
    // Each refusal changes one field only, so neither can hide behind the other.
    renamed.terminal_shell = "fish";
    EXPECT_FALSE(c.set(renamed));
    renamed = value;
    renamed.open_with = "notepad";
    EXPECT_FALSE(c.set(renamed));
    EXPECT_EQ(shell_answer(shell.invoke("general_get")).value, base::json::to_value(value));
    // Choosing a known one again replaces it.
    value.open_with = "default";
    value.terminal_shell = "powershell";
    // Nothing is installed here. The signed-in profile can still save these two, because neither
    // "default" nor "powershell" needs a program to be found.
    ASSERT_TRUE(c.set(value));
    EXPECT_EQ(shell_answer(shell.invoke("general_get")).value, base::json::to_value(value));
  }
}

TEST_F(GeneralCommandsTest, DesktopProgramsFollowsTheMachine) {
  auto& shell = start();
  // The answer's text: each entry's keys "value", "label" in that order.
  EXPECT_EQ(shell_answer(shell.invoke("desktop_programs", {{"shells", true}})).text,
            R"([{"value":"powershell","label":"PowerShell"}])");
  EXPECT_EQ(shell_answer(shell.invoke("desktop_programs", {{"shells", false}})).text,
            R"([{"value":"default","label":"系统默认应用"}])");
  // The flag must be a real boolean; text is refused, not converted.
  EXPECT_FALSE(shell_answer(shell.invoke("desktop_programs", {{"shells", "yes"}})).ok);
}

}  // namespace
}  // namespace kestrova::desktop::input::testing
