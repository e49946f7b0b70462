// Linked paths through the dispatcher on a signed-in account's runtime and
// real files: resolution, the file information record, decoding, copy and
// preview, open and save.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "files/link_commands.hpp"
#include "files_testing.hpp"
#include "window/dialogs.hpp"

#include <thread>
#include <variant>

namespace kestrova::desktop::files::testing {
namespace {

using link_commands::decode_prefix;
using link_commands::decode_text;

// Drives the link commands on files of the signed-in account's working folder and compares the
// answers with the reasons and limits exported by link_commands. Two fixtures share the folder
// setup: the plain one covers information, copying and previewing, and the one for actions adds a
// recording program and scripted dialogs for opening and saving. The decoding and content tests
// need no desktop and call the functions directly. The copy limit is tested at its last accepted
// value and one byte past it.
class LinkCommandsTest : public FilesDesktop {};

TEST_F(LinkCommandsTest, ControlCharactersAreRefusedFirstAndRelativePathsJoinUnnormalised) {
  const fs::path existing = put("a.txt", "x");
  // The last suffix is U+0085, a control character that takes two bytes in UTF-8, so looking for
  // single bytes below 0x20 would not catch it.
  for (const std::string& bad : {existing.string() + "\t", existing.string() + "\n", existing.string() + "\xC2\x85"}) {
    auto answer = link("link_info", bad);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, error_of(link_commands::kControlCharacter));
  }
  // Refused before the workspace is looked at.
  auto unknown = signed_in.call("link_info", {{"thread", nullptr}, {"workspace", "no-such"}, {"path", "a\x7F"}});
  EXPECT_EQ(unknown.value, error_of(link_commands::kControlCharacter));

  auto outside = link("link_info", "../x");
  ASSERT_TRUE(outside.ok) << outside.value;
  EXPECT_EQ(outside.value["path"], (work / "../x").string());
  auto self = link("link_info", "");
  ASSERT_TRUE(self.ok);
  EXPECT_EQ(self.value["kind"], "directory");
  EXPECT_EQ(self.value["path"], (work / "").string());
  auto absolute = link("link_info", existing.string());
  EXPECT_EQ(absolute.value["path"], existing.string());
  EXPECT_EQ(absolute.value["size"], 1);
}

TEST_F(LinkCommandsTest, TheFileInformationRecord) {
  std::string cut(8191, 'a');
  cut += "\xE4\xB8\xAD";  // the 8192nd byte falls inside this character
  put("cut.txt", cut);
  put("zero.log", std::string("ab\0cd", 5));
  put("latin.txt", "caf\xE9");
  put("utf16.txt", std::string("\xFF\xFE" "A\0", 4));
  // The head of letters is needed because a hole reads as zero bytes, which the text check
  // refuses, as zero.log shows. With it, only the size decides, and a file exactly at the limit
  // passes.
  sparse("limit.csv", link_commands::kCopyLimit, std::string(link_commands::kCopyCheckBytes, 'a'));
  sparse("over.csv", link_commands::kCopyLimit + 1);
  fs::create_directories(work / "folder");
  fs::create_symlink(work / "cut.txt", work / "linked.txt");
  struct Case {
    std::string path;
    bool check;
    std::string kind;
    nlohmann::json size;
    nlohmann::json copy_reason;
    nlohmann::json error;
  };
  const nlohmann::json none;
  const std::string missing(link_commands::kPathMissing);
  const std::string undecodable(link_commands::kPrefixUndecodable);
  // A path that isn't there still answers with a record: size 0 and the same text as copy reason
  // and error, and the trailing slash of "gone/" makes it a directory. A link is followed for its
  // size, 8191 + 3 = 8194, but refused for copying. zero.log appears twice to show that its bytes
  // matter only with checkText.
  const std::vector<Case> cases{
      {"missing.txt", true, "file", 0, missing, missing},
      {"gone/", false, "directory", 0, missing, missing},
      {"folder", true, "directory", nlohmann::json(), none, none},
      {"limit.csv", true, "file", link_commands::kCopyLimit, none, none},
      {"over.csv", false, "file", link_commands::kCopyLimit + 1, std::string(link_commands::kTooLargeReason), none},
      {"cut.txt", true, "file", 8194, none, none},
      {"zero.log", true, "file", 5, undecodable, none},
      {"zero.log", false, "file", 5, none, none},
      {"latin.txt", true, "file", 4, undecodable, none},
      {"utf16.txt", true, "file", 4, none, none},
      {"linked.txt", true, "file", 8194, std::string(link_commands::kUnsupportedType), none},
  };
  for (const auto& c : cases) {
    auto answer = link("link_info", c.path, {{"checkText", c.check}});
    ASSERT_TRUE(answer.ok) << c.path << answer.value;
    EXPECT_EQ(answer.value["kind"], c.kind) << c.path;
    if (!c.size.is_null()) {
      EXPECT_EQ(answer.value["size"], c.size) << c.path;
    }
    EXPECT_EQ(answer.value["copy_reason"], c.copy_reason) << c.path;
    EXPECT_EQ(answer.value["error"], c.error) << c.path;
    // contains() has to come first: operator[] on a non-const object would insert a missing key as
    // null and hide its absence.
    EXPECT_TRUE(answer.value.contains("path_reason") && answer.value["path_reason"].is_null());
  }
  // Without checkText a FIFO is never opened, so the answer comes at once;
  // with it, the pipe is refused instead of blocking the worker.
  ASSERT_EQ(::mkfifo((work / "pipe.txt").c_str(), 0600), 0);
  auto pipe = link("link_info", "pipe.txt");
  EXPECT_EQ(pipe.value["copy_reason"], none);
  EXPECT_EQ(link("link_info", "pipe.txt", {{"checkText", true}}).value["copy_reason"],
            std::string(link_commands::kCannotOpen));
}

TEST(LinkDecoding, TheDecodeTable) {
  // The alternative carries the expected outcome: an owned string, index 0, is decoded text, and a
  // view, index 1, is an error.
  auto text = [](std::string_view value) { return std::variant<std::string, std::string_view>(std::string(value)); };
  auto error = [](std::string_view value) { return std::variant<std::string, std::string_view>(value); };
  // A byte order mark is removed and picks the encoding. After a UTF-16 mark a zero character is
  // text, while without a mark a zero byte means binary. The bytes 3D D8 00 DE read as the
  // little-endian pair D83D DE00, which is U+1F600 and four bytes in UTF-8; D800 alone has no
  // partner and is invalid.
  const std::vector<std::pair<std::string, std::variant<std::string, std::string_view>>> strict{
      {"\xEF\xBB\xBF", text("")},
      {"", text("")},
      {"\xEF\xBB\xBFok", text("ok")},
      {std::string("\xFF\xFE\x41\x00\x42", 5), error(link_commands::kUtf16Incomplete)},
      {std::string("\xFE\xFF\x00\x41", 4), text("A")},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), text("\xF0\x9F\x98\x80")},
      {std::string("\xFF\xFE\x00\xD8", 4), error(link_commands::kUtf16Invalid)},
      {std::string("\xFF\xFE\x00\x00", 4), text(std::string("\0", 1))},
      {std::string("\x41\x00\x42", 3), error(link_commands::kBinary)},
      {"\xC3\x28", error(link_commands::kUtf8Invalid)},
  };
  for (const auto& [bytes, expected] : strict) {
    auto decoded = decode_text(bytes);
    if (expected.index() == 0) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(*decoded, std::get<0>(expected));
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), std::get<1>(expected));
    }
  }
  // E4 B8 are two of a character's three bytes. The flag says that the input was cut: only then is
  // the unfinished end dropped, leaving "ab".
  const std::string half = "ab\xE4\xB8";
  EXPECT_EQ(decode_prefix(half, false).error(), link_commands::kPrefixUndecodable);
  EXPECT_EQ(*decode_prefix(half, true), "ab");
  EXPECT_EQ(*decode_prefix("\xFF", true), "");
  // Trimming is bounded: a lone FF is dropped as if it were a cut end, but five of them are still
  // refused.
  EXPECT_EQ(decode_prefix("\xFF\xFF\xFF\xFF\xFF", true).error(), link_commands::kPrefixUndecodable);
  EXPECT_EQ(*decode_prefix("\xE4", true), "");
  // Cut UTF-16: the odd trailing byte trimmed.
  EXPECT_EQ(*decode_prefix(std::string("\xFF\xFE\x41\x00\x42", 5), true), "A");
}

TEST_F(LinkCommandsTest, CopyAndPreviewLimits) {
  put("exact.txt", std::string(link_commands::kCopyLimit, 'a'));
  put("over.txt", std::string(link_commands::kCopyLimit + 1, 'a'));
  auto exact = link("link_copy_content", "exact.txt");
  ASSERT_TRUE(exact.ok) << exact.value;
  EXPECT_EQ(exact.value.get_ref<const std::string&>().size(), link_commands::kCopyLimit);
  EXPECT_EQ(link("link_copy_content", "over.txt").value, error_of(link_commands::kTooLargeCopy));
  put("bom.md", "\xEF\xBB\xBFhello");
  EXPECT_EQ(link("link_copy_content", "bom.md").value, "hello");
  // The whole-file read names the binary cause, where link_info answers the prefix reason for the
  // same kind of content.
  put("zero.log", std::string("a\0b", 3));
  EXPECT_EQ(link("link_copy_content", "zero.log").value, error_of(link_commands::kBinary));
  put("book.pdf", "%PDF");
  EXPECT_EQ(link("link_copy_content", "book.pdf").value, error_of(link_commands::kNotCopyableFormat));
  EXPECT_EQ(link("link_preview", "book.pdf").value, error_of(link_commands::kNotTextFormat));
  // Five bytes fit in the preview, so the odd last byte is not taken for a cut and the prefix
  // decoder refuses it; copying reports the incomplete UTF-16.
  put("odd.txt", std::string("\xFF\xFE\x41\x00\x42", 5));
  EXPECT_EQ(link("link_copy_content", "odd.txt").value, error_of(link_commands::kUtf16Incomplete));
  EXPECT_EQ(link("link_preview", "odd.txt").value, error_of(link_commands::kPrefixUndecodable));

  // 262143 ASCII bytes, then a character that the preview limit cuts.
  std::string long_text(link_commands::kPreviewBytes - 1, 'a');
  while (long_text.size() < 300000) long_text += "\xE4\xB8\xAD";
  // The loop already ends at 300000, as 262143 + 12619 × 3, so this only matters if the preview
  // limit changes.
  long_text.resize(300000, 'b');
  put("long.txt", long_text);
  auto preview = link("link_preview", "long.txt");
  ASSERT_TRUE(preview.ok) << preview.value;
  // Byte 262144 is the first of a three-byte character, so it is dropped and the text ends one
  // byte short of the limit.
  EXPECT_EQ(preview.value["text"].get_ref<const std::string&>().size(), link_commands::kPreviewBytes - 1);
  EXPECT_EQ(preview.value["truncated"], true);
  EXPECT_EQ(preview.value["info"]["size"], 300000);
  EXPECT_EQ(preview.value["info"]["copy_reason"], nlohmann::json());
  put("README", std::string(100, 'r'));
  auto whole = link("link_preview", "README");
  EXPECT_EQ(whole.value["text"], std::string(100, 'r'));
  EXPECT_EQ(whole.value["truncated"], false);
  // notes.txt is not written in this test; the preview reports a failed open, not the missing-path
  // text that link_open answers.
  EXPECT_EQ(link("link_preview", "notes.txt").value, error_of(link_commands::kCannotOpen));
}

TEST(LinkContent, ContentBasedRecords) {
  // Five bytes of content against a stated size of 10 make the record truncated.
  auto preview = link_commands::content_preview("out/report.md", "hello", 10);
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->truncated);
  EXPECT_EQ(preview->info.path_reason, std::string(link_commands::kProjectPathReason));
  EXPECT_EQ(preview->info.kind, "file");
  // Without the text check neither the zero bytes nor the .bin name gives a reason. The size limit
  // still applies, and to the stated size, not to the one byte passed below.
  EXPECT_EQ(link_commands::content_info("a.bin", std::string("\0\0", 2), 2, false, std::nullopt).copy_reason, std::nullopt);
  EXPECT_EQ(link_commands::content_info("a.bin", "x", link_commands::kCopyLimit + 1, false, std::nullopt).copy_reason,
            std::string(link_commands::kTooLargeReason));
  EXPECT_EQ(link_commands::content_preview("a.pdf", "x", 1).error(), link_commands::kNotTextFormat);
}

class LinkActionsTest : public FilesDesktop {
 protected:
  // Set in the constructor because SetUp passes before_start to the desktop's start; a hook set in
  // a test body would come too late.
  LinkActionsTest() {
    before_start = [this](window::AppHandle& app) {
      auto search = std::make_shared<input::open_with::ProgramSearch>(programs.search());
      app.manage(search);
    };
  }
  // Empty while the script hasn't run: a file that can't be opened yields no characters, which the
  // polling loop relies on.
  std::string launched() {
    std::ifstream in(signed_in.folder.root / "launched.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  window::ScriptedDialogs& dialogs() { return signed_in.desktop.shell().scripted_dialogs(); }

  input::testing::InputPrograms programs{signed_in.folder};
};

TEST_F(LinkActionsTest, OpenTakesExactlyTwoActions) {
  const fs::path record = signed_in.folder.root / "record.sh";
  input::testing::input_executable(record, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " +
                                               (signed_in.folder.root / "launched.log").string() + "\n");
  programs.desktop_entry("record.desktop", record.string() + " %f");
  programs.default_for("text/csv", "record.desktop");
  const fs::path csv = put("out/prices.csv", "date,close\n");
  fs::create_directories(work / "folder");

  for (const char* action : {"Default", "reveal", ""}) {
    EXPECT_EQ(link("link_open", "out/prices.csv", {{"action", action}}).value, error_of("不支持的打开操作")) << action;
  }
  EXPECT_EQ(link("link_open", "folder", {{"action", "default"}}).value, error_of("不支持的打开操作"));
  EXPECT_EQ(link("link_open", "nothing.csv", {{"action", "explorer"}}).value, error_of(link_commands::kPathMissing));
  auto opened = link("link_open", "out/prices.csv", {{"action", "default"}});
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(opened.value, nlohmann::json());
  // The script may write after the command has answered, so the log is polled for up to 1000 × 20
  // ms = 20 s.
  for (int i = 0; i < 1000 && launched().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(launched(), csv.string() + "\n");
}

TEST_F(LinkActionsTest, SaveChecksTheSourceAfterTheDialogAndCommitsWhole) {
  put("out/a.txt", "content");
  const fs::path target = signed_in.folder.root / "saved" / "copy.txt";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "old";

  // An empty list stands for a cancelled dialog, which answers false, not an error.
  dialogs().push(std::vector<fs::path>{});
  EXPECT_EQ(link("link_save_file", "out/a.txt").value, false);
  dialogs().push(std::vector<fs::path>{target});
  EXPECT_EQ(link("link_save_file", "out/a.txt").value, true);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "content");
  auto requests = dialogs().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(std::get<window::SaveRequest>(requests[1]).title, "文件另存为");
  EXPECT_EQ(std::get<window::SaveRequest>(requests[1]).file_name, "a.txt");

  // The source removed after the link was shown: reported after the dialog.
  fs::remove(work / "out" / "a.txt");
  dialogs().push(std::vector<fs::path>{target});
  EXPECT_EQ(link("link_save_file", "out/a.txt").value, error_of("原文件无法打开"));
  // The third request proves that the dialog came before the source was found gone; the control
  // character below is refused with no dialog, so the count stays at 3.
  EXPECT_EQ(dialogs().requests().size(), 3u);
  EXPECT_EQ(link("link_save_file", "bad\x01").value, error_of(link_commands::kControlCharacter));
  EXPECT_EQ(dialogs().requests().size(), 3u);

  // A folder as the target: the move fails, no temporary file stays.
  put("out/b.txt", "b");
  fs::create_directories(signed_in.folder.root / "saved" / "taken");
  dialogs().push(std::vector<fs::path>{signed_in.folder.root / "saved" / "taken"});
  EXPECT_EQ(link("link_save_file", "out/b.txt").value, error_of("无法完成保存，请检查目标文件是否被占用"));
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(LinkCommandsTest, AcknowledgingAnUnknownPresentationAnswersNull) {
  auto answer = signed_in.call("link_acknowledge_presentation", {{"id", "no-such"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nlohmann::json());
}

}  // namespace
}  // namespace kestrova::desktop::files::testing
