// Opening, saving, previewing and reading staged inputs through the
// dispatcher: export names, the temporary copies and their removal at exit,
// a stored copy changed on disk, the committed save, and thumbnail sizes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "../../../../components/kestrova-runtime/tests/conversation/image_testing.hpp"
#include "input/file_save.hpp"
#include "input/input_actions.hpp"
#include "input/staged_inputs.hpp"
#include "input_testing.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/core/input_attachments.hpp"
#include "kestrova/platform/file_modes.hpp"

namespace kestrova::desktop::input::testing {
namespace {

// A file that cannot be opened gives an empty string, which lets launched() be polled before the
// log exists.
std::string actions_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The order is whatever the file system gives, so callers that compare names sort them first.
std::vector<fs::path> actions_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
  return entries;
}

// Checks 100 times with 50 ms between, about 5 s in all, and once more after the last sleep.
bool actions_wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Only the last path component counts; "c:d?.txt" then becomes "c_d_.txt". Spaces and dots at the
// ends are trimmed, and if nothing is left the name is "attachment". A text without an extension
// gains .txt. Reserved device names get a leading underscore in any case and with any extension,
// but COM0 and console are not reserved. U+0085 is two bytes in UTF-8 and still gives one
// underscore: with the five signs after it, that makes six.
TEST(InputExportNames, NamesBecomeSafeFileNames) {
  const struct {
    std::string_view name, kind, expected;
  } cases[] = {
      {"../report.csv", "file", "report.csv"},
      {"a\\b/c:d?.txt", "file", "c_d_.txt"},
      {"  ..notes..", "file", "notes"},
      {"...", "file", "attachment"},
      {"...", "text", "attachment.txt"},
      {"con.txt", "file", "_con.txt"},
      {"Lpt3", "file", "_Lpt3"},
      {"COM\u00B2.log", "file", "_COM\u00B2.log"},
      {"COM0.log", "file", "COM0.log"},
      {"console.log", "file", "console.log"},
      {"readme", "text", "readme.txt"},
      {"readme.md", "text", "readme.md"},
      {"tab\there\u0085<>|*\"", "file", "tab_here______"},
      {"报告 2024.xlsx", "file", "报告 2024.xlsx"},
  };
  for (const auto& c : cases) EXPECT_EQ(input_actions::safe_file_name(c.name, c.kind), c.expected) << c.name;
}

class InputActionsTest : public ::testing::Test {
 protected:
  // The script and its entries are written before the start, and the search is injected through
  // the callback that runs ahead of the start-up. The script writes one line for each argument it
  // gets.
  void SetUp() override {
    // The default application of CSV files records what it is given.
    input_executable(signed_in.folder.root / "record.sh",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + (signed_in.folder.root / "launched.log").string() + "\n");
    programs.desktop_entry("record.desktop", (signed_in.folder.root / "record.sh").string() + " %f");
    programs.default_for("text/csv", "record.desktop");
    signed_in.start([this](window::AppHandle& app) { app.manage(std::make_shared<open_with::ProgramSearch>(programs.search())); });
  }

  // The bytes travel as base64 because the arguments are JSON, which cannot carry arbitrary bytes.
  // The id that comes back is what the other commands take.
  std::string stage(std::string_view name, std::string_view kind, std::string_view bytes) {
    auto staged = signed_in.call("input_stage", {{"draft", kInputDraft}, {"name", name}, {"kind", kind}, {"encoded", base::base64_encode(bytes)}});
    EXPECT_TRUE(staged.ok) << staged.value;
    return staged.value.value("id", "");
  }
  // The id must come from stage(), since the result is dereferenced without a check.
  fs::path stored_copy(const std::string& id) {
    return *signed_in.runtime().with_store([&](core::Store& store) { return core::attachment_path(store, id); });
  }
  std::vector<std::string> launched() {
    std::vector<std::string> lines;
    std::istringstream in(actions_read(signed_in.folder.root / "launched.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Declared before programs, which keeps a reference to its folder.
  SignedInDesktop signed_in;
  InputPrograms programs{signed_in.folder};
};

TEST_F(InputActionsTest, EachOpenMakesItsOwnCopyAndTheExitRemovesThem) {
  // The "../" must be gone from the copy's name, while the space and the Chinese characters stay.
  // The space also tests that the path reaches the program as one argument.
  const std::string id = stage("../季度 报告.csv", "file", "a,b\n1,2\n");
  ASSERT_TRUE(signed_in.call("input_open", {{"id", id}}).ok);
  ASSERT_TRUE(signed_in.call("input_open", {{"id", id}}).ok);
  auto folders = actions_entries(signed_in.opened_root);
  ASSERT_EQ(folders.size(), 2u);
  // Two opens of one input give two folders, each with a suffix of six characters, so the copies
  // can share a file name without meeting.
  for (const auto& folder : folders) {
    EXPECT_TRUE(folder.filename().string().starts_with("kestrova-input-")) << folder;
    EXPECT_EQ(folder.filename().string().size(), std::string("kestrova-input-").size() + 6);
    EXPECT_EQ(actions_read(folder / "季度 报告.csv"), "a,b\n1,2\n");
  }
  // The program got the copies, never the stored file.
  ASSERT_TRUE(actions_wait_for([&] { return launched().size() == 2; })) << launched().size();
  // The script runs apart from the command, so its two lines are waited for before they are read
  // here.
  for (const auto& line : launched()) EXPECT_TRUE(line.starts_with(signed_in.opened_root.string())) << line;

  signed_in.desktop.shell().close_window("main");
  // The copies are removed as part of the exit, so the folder can only be checked once the exit is
  // complete.
  ASSERT_TRUE(signed_in.desktop.shell().wait_exit(20s));
  EXPECT_TRUE(actions_entries(signed_in.opened_root).empty());
}

TEST_F(InputActionsTest, AChangedStoredCopyIsNeitherOpenedSavedShownNorRead) {
  const std::string id = stage("chart.png", "image", runtime::image_testing::png_of(4, 4));
  auto& dialogs = signed_in.desktop.shell().scripted_dialogs();
  const fs::path target = signed_in.folder.root / "saved" / "chart.png";
  fs::create_directories(target.parent_path());
  // A valid target stands ready, so a save that missed the change would succeed and leave a file
  // behind.
  dialogs.push(std::vector<fs::path>{target});
  std::string bytes = actions_read(stored_copy(id));
  // One bit changes and the length stays the same, so comparing sizes would not notice it.
  bytes[bytes.size() - 5] ^= 0x01;
  std::ofstream(stored_copy(id), std::ios::binary) << bytes;
  // All five calls must give the same message. A PNG is not UTF-8 either, so input_text shows that
  // the content is checked before the text is.
  for (const auto& [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"input_open", {{"id", id}}},
           {"input_save_file", {{"id", id}}},
           {"input_preview", {{"id", id}, {"fullSize", true}}},
           {"input_preview", {{"id", id}}},
           {"input_text", {{"id", id}}}}) {
    auto answer = signed_in.call(command, args);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, core::kAttachmentContentChangedMessage) << command;
  }
  EXPECT_TRUE(actions_entries(signed_in.opened_root).empty());
  EXPECT_TRUE(actions_entries(target.parent_path()).empty());
  // The dialog was never shown.
  EXPECT_TRUE(dialogs.requests().empty());
}

TEST_F(InputActionsTest, SavingCommitsOverTheTargetOrLeavesNothing) {
  const std::string id = stage("notes", "text", "第一行\n");
  auto& dialogs = signed_in.desktop.shell().scripted_dialogs();
  const fs::path folder = signed_in.folder.root / "saved";
  fs::create_directories(folder);
  shell_write(folder / "notes.txt", "old");

  dialogs.push(std::vector<fs::path>{folder / "notes.txt"});
  // Made with the desktop's private mask, the saved file is the user's as the mask it started
  // with (022) gives it.
  const mode_t kept = ::umask(022);
  // This runs after the mask was set to 022, so 022 is the one it starts from, and 0666 without
  // 022 is the 0644 expected below. The mask belongs to the whole process, so it is put back
  // before the first ASSERT, which could leave the test.
  platform::make_created_files_private();
  auto saved = signed_in.call("input_save_file", {{"id", id}});
  ::umask(kept);
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, true);
  EXPECT_EQ(actions_read(folder / "notes.txt"), "第一行\n");
  EXPECT_EQ(fs::status(folder / "notes.txt").permissions(), static_cast<fs::perms>(0644));
  const auto request = std::get<window::SaveRequest>(dialogs.requests().back());
  EXPECT_EQ(request.title, "图片另存为");
  // The input was staged as "notes" of kind text, and the dialog is offered the name with .txt
  // added.
  EXPECT_EQ(request.file_name, "notes.txt");

  // Cancelled: false; a folder at the target: the move fails, the folder stays.
  auto cancelled = signed_in.call("input_save_file", {{"id", id}});
  // No answer is queued for this dialog, which counts as cancelling: the command succeeds with
  // false.
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, false);
  // A file cannot be renamed over a folder, so the failure comes at the last step, after the bytes
  // were written.
  fs::create_directories(folder / "busy");
  shell_write(folder / "busy" / "inside", "x");
  dialogs.push(std::vector<fs::path>{folder / "busy"});
  EXPECT_EQ(signed_in.call("input_save_file", {{"id", id}}).value, file_save::kMoveFailed);
  EXPECT_EQ(actions_read(folder / "busy" / "inside"), "x");
  dialogs.push(std::vector<fs::path>{fs::path("relative.txt")});
  EXPECT_EQ(signed_in.call("input_save_file", {{"id", id}}).value, input_actions::kNotLocal);
  // Here the parent folder is missing, so the save fails before any move and with a different
  // message.
  dialogs.push(std::vector<fs::path>{folder / "missing" / "a.txt"});
  EXPECT_EQ(signed_in.call("input_save_file", {{"id", id}}).value, input_actions::kSaveFileFailed);
  std::vector<std::string> names;
  for (const auto& entry : actions_entries(folder)) names.push_back(entry.filename().string());
  std::sort(names.begin(), names.end());
  // After four saves that did not go through, only the two known names remain, so no temporary
  // file was left beside the target.
  EXPECT_EQ(names, (std::vector<std::string>{"busy", "notes.txt"}));
}

TEST_F(InputActionsTest, PreviewsFitInto256AndTextsMustBeUtf8) {
  // The longer side becomes 256 and the ratio is kept: 1000x500 shrinks to 256x128, and 10x20 is
  // enlarged to 128x256.
  const struct {
    std::uint32_t width, height, thumb_width, thumb_height;
  } cases[] = {{1000, 500, 256, 128}, {10, 20, 128, 256}};
  for (const auto& c : cases) {
    const std::string id = stage("p" + std::to_string(c.width) + ".png", "image", runtime::image_testing::png_of(c.width, c.height));
    // A null fullSize counts as not given and yields the thumbnail.
    auto preview = signed_in.call("input_preview", {{"id", id}, {"fullSize", nullptr}});
    ASSERT_TRUE(preview.ok) << preview.value;
    const std::string url = preview.value;
    ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
    const auto png = *base::base64_decode(url.substr(std::string("data:image/png;base64,").size()));
    // A PNG has 8 bytes of signature, then 4 of length and 4 of chunk type, so the width is at 16
    // and the height at 20, both big-endian. Going through uint8_t keeps bytes of 0x80 and above
    // from being sign-extended.
    const auto be32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
    };
    EXPECT_EQ(be32(16), c.thumb_width);
    EXPECT_EQ(be32(20), c.thumb_height);
  }
  const std::string jpeg = stage("photo.jpg", "image", runtime::image_testing::jpeg_of(8, 8));
  // At full size the image keeps its own type.
  const std::string full = signed_in.call("input_preview", {{"id", jpeg}, {"fullSize", true}}).value;
  EXPECT_TRUE(full.starts_with("data:image/jpeg;base64,")) << full.substr(0, 40);

  const std::string csv = stage("data.csv", "file", "列1,列2\n");
  EXPECT_EQ(signed_in.call("input_text", {{"id", csv}}).value, "列1,列2\n");
  // The length is given because the first byte is zero and would end a C string at once. The FF
  // that follows is never valid in UTF-8.
  const std::string binary = stage("blob.bin", "file", std::string("\x00\xff\x10", 3));
  EXPECT_EQ(signed_in.call("input_text", {{"id", binary}}).value, kNotUtf8Text);
}

}  // namespace
}  // namespace kestrova::desktop::input::testing
