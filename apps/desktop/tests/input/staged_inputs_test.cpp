// Staged inputs through the dispatcher, on a signed-in account's real store:
// the early length check, repeats, the draft limits, inputs whose stored copy
// changed, and discarded drafts.

#include <gtest/gtest.h>

#include <fstream>

#include "input/staged_inputs.hpp"
#include "input_testing.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/core/input_attachments.hpp"

namespace kestrova::desktop::input::testing {
namespace {

// The tests call the commands as the front end would and reach past them into the account's store
// where they need to look at, or tamper with, the stored copies.
class StagedInputsTest : public ::testing::Test {
 protected:
  // Staging needs a signed-in account, as the guest test at the end shows.
  void SetUp() override { signed_in.start(); }

  shell::InvokeOutcome stage(std::string_view name, std::string_view kind, std::string_view bytes,
                             std::string_view draft = kInputDraft) {
    // Encodes the bytes here so that tests can pass plain content. Tests about the encoding itself
    // call `input_stage` directly.
    return signed_in.call("input_stage", {{"draft", draft}, {"name", name}, {"kind", kind}, {"encoded", base::base64_encode(bytes)}});
  }
  // Gives the path an id maps to, whether or not a file is there; the tests also use it for an
  // unknown id and after a removal.
  fs::path stored_copy(const std::string& id) {
    return *signed_in.runtime().with_store([&](core::Store& store) { return core::attachment_path(store, id); });
  }
  std::size_t stored_files() {
    std::size_t count = 0;
    // The id belongs to no input; only the parent folder of its path is used. Iterating a folder
    // that does not exist throws, so something should have been staged first.
    const fs::path folder = stored_copy("00000000-0000-4000-8000-000000000000").parent_path();
    for (const auto& entry : fs::directory_iterator(folder)) count += entry.path().extension() == ".input";
    return count;
  }

  SignedInDesktop signed_in;
};

TEST_F(StagedInputsTest, TheEncodedLengthIsCheckedBeforeDecoding) {
  // One byte over the bound is refused on its length; at the bound the text
  // is decoded (and is no canonical base64, its length not a multiple of 4).
  const struct {
    std::size_t length;
    std::string_view answer;
  } cases[] = {{kMaxEncodedLength + 1, kEncodedTooLong}, {kMaxEncodedLength, kEncodedInvalid}};
  for (const auto& c : cases) {
    // 'A' is a valid base64 character, so the length alone decides which of the two answers comes
    // back.
    auto answer = signed_in.call("input_stage", {{"draft", kInputDraft}, {"name", "big"}, {"kind", "file"},
                                                 {"encoded", std::string(c.length, 'A')}});
    EXPECT_FALSE(answer.ok) << c.length;
    EXPECT_EQ(answer.value, c.answer) << c.length;
  }
  // "YQ" is the letter "a" without its padding. The canonical form "YQ==" is required, although
  // the two characters hold all the data.
  auto padded = signed_in.call("input_stage", {{"draft", kInputDraft}, {"name", "x"}, {"kind", "text"}, {"encoded", "YQ"}});
  EXPECT_EQ(padded.value, kEncodedInvalid);
}

TEST_F(StagedInputsTest, OneTextStagedTwiceIsOneInputAndOneStoredCopy) {
  auto first = stage("note.txt", "text", "同一段文字");
  ASSERT_TRUE(first.ok) << first.value;
  auto second = stage("note.txt", "text", "同一段文字");
  ASSERT_TRUE(second.ok) << second.value;
  // The repeat succeeds and answers the existing input's id; it is not refused as a duplicate.
  EXPECT_EQ(first.value["id"], second.value["id"]);
  EXPECT_EQ(first.value["mime"], "text/plain");
  // The size counts decoded bytes: five Chinese characters of three UTF-8 bytes each make 15.
  EXPECT_EQ(first.value["size"], 15);
  EXPECT_EQ(stored_files(), 1u);
  auto listed = signed_in.call("input_list", {{"draft", kInputDraft}});
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  // An intact input lacks the field altogether, so its presence alone marks a problem.
  EXPECT_FALSE(listed.value[0].contains("unavailable"));
  // The byte 0xff never occurs in UTF-8, so this cannot be stored as text.
  EXPECT_EQ(stage("bad.txt", "text", std::string("\xff\xfe", 2)).value, "文本附件不是 UTF-8");
  EXPECT_EQ(stage("a.bin", "video", "x").value, "不支持这种附件类型");
}

TEST_F(StagedInputsTest, TheEleventhInputAndOneByteOverFiftyMebibytesAreRefused) {
  // The texts have to differ: equal ones would fold into one input and the draft would never reach
  // ten.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(stage("n" + std::to_string(i), "text", "第" + std::to_string(i) + "段").ok);
  EXPECT_EQ(stage("eleventh", "text", "多一个").value, core::kDraftLimitMessage);

  // A second draft, because the first is already full by count and would be refused before its
  // bytes mattered.
  const std::string other = "new:workspace-default:draft:8d0f3c2a-1b2c-4d5e-8f90-123456789abc";
  // The two large ones go straight to the store; the one over the limit
  // comes through the command.
  for (const char fill : {'a', 'b'}) {
    // Different fill bytes keep the two contents distinct, so both count towards the draft's
    // total.
    ASSERT_TRUE(signed_in.runtime().with_store([&](core::Store& store) {
      return core::add_draft_attachment(store, other, std::string(1, fill) + ".bin", "file", "application/octet-stream",
                                        std::string(core::kMaxAttachmentBytes, fill));
    }));
  }
  // What two attachments of the largest size leave of the draft's 50 MiB. One byte more is
  // refused, and the refused input must leave nothing behind, or the exact fit after it would
  // fail.
  const std::size_t rest = core::kMaxDraftBytes - 2 * core::kMaxAttachmentBytes;
  EXPECT_EQ(stage("three.bin", "file", std::string(rest + 1, 'c'), other).value, core::kDraftLimitMessage);
  EXPECT_TRUE(stage("three.bin", "file", std::string(rest, 'c'), other).ok);
}

TEST_F(StagedInputsTest, AnEditedStoredCopyIsListedUnavailableAndNeverRead) {
  auto staged = stage("data.csv", "file", "a,b\n1,2\n");
  ASSERT_TRUE(staged.ok);
  const std::string id = staged.value["id"];
  // The new content has the same 8 bytes in length, so a check of the size would miss the edit;
  // the content has to be compared. The temporary stream is closed at the end of the statement,
  // before the list is read.
  std::ofstream(stored_copy(id), std::ios::binary) << "a,b\n9,2\n";
  auto listed = signed_in.call("input_list", {{"draft", kInputDraft}});
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["unavailable"], kInputUnavailable);
  EXPECT_EQ(signed_in.call("input_text", {{"id", id}}).value, core::kAttachmentContentChangedMessage);
  // A missing copy gets the same mark in the list as an altered one, and listing still succeeds.
  fs::remove(stored_copy(id));
  EXPECT_EQ(signed_in.call("input_list", {{"draft", kInputDraft}}).value[0]["unavailable"], kInputUnavailable);
}

TEST_F(StagedInputsTest, RemovingAndDiscardingDrafts) {
  const std::string draft = "new:workspace-default:draft:11111111-2222-4333-8444-555555555555";
  auto staged = stage("a.txt", "text", "甲", draft);
  ASSERT_TRUE(staged.ok);
  // The answer is a pair: first the drafts that hold inputs, then the discarded ones.
  EXPECT_EQ(signed_in.call("input_drafts").value, nlohmann::json::parse(R"([["new:workspace-default:draft:11111111-2222-4333-8444-555555555555"],[]])"));
  // The input exists, but in another draft; an id alone is not enough to remove it.
  EXPECT_EQ(signed_in.call("input_remove", {{"draft", kInputDraft}, {"id", staged.value["id"]}}).value,
            core::kAttachmentNotInDraftMessage);
  EXPECT_EQ(signed_in.call("input_discard_drafts", {{"drafts", {"not-a-draft"}}}).value, "草稿标识无效");
  auto discarded = signed_in.call("input_discard_drafts", {{"drafts", {draft}}});
  ASSERT_TRUE(discarded.ok) << discarded.value;
  // Discarding is final for the draft's id: it is not started afresh by staging into it again.
  EXPECT_EQ(stage("b.txt", "text", "乙", draft).value, "这份草稿已放弃，请新建对话");
  EXPECT_EQ(signed_in.call("input_drafts").value[1], nlohmann::json::array({draft}));

  auto kept = stage("c.txt", "text", "丙");
  auto removed = signed_in.call("input_remove", {{"draft", kInputDraft}, {"id", kept.value["id"]}});
  ASSERT_TRUE(removed.ok) << removed.value;
  EXPECT_EQ(signed_in.call("input_list", {{"draft", kInputDraft}}).value, nlohmann::json::array());
  // No other draft holds this text, so removing it also deletes the stored file.
  EXPECT_FALSE(fs::exists(stored_copy(kept.value["id"])));
}

TEST(StagedInputsGuest, OnlyListingIsOpenToTheGuest) {
  HostFolder folder;
  DesktopOnHeadlessShell desktop(folder);
  auto& shell = desktop.make();
  ASSERT_TRUE(shell.start());
  ASSERT_TRUE(shell::testing::shell_answer(shell.invoke("startup_wait")).ok);
  auto listed = shell::testing::shell_answer(shell.invoke("input_list", {{"draft", kInputDraft}}));
  EXPECT_TRUE(listed.ok) << listed.value;
  // The encoding is canonical here, so the refusal can only be about the missing sign-in.
  auto staged = shell::testing::shell_answer(
      shell.invoke("input_stage", {{"draft", kInputDraft}, {"name", "a"}, {"kind", "text"}, {"encoded", "YQ=="}}));
  EXPECT_EQ(staged.value, "请先登录 Kestrova。");
}

}  // namespace
}  // namespace kestrova::desktop::input::testing
