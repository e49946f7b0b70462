// Staging, listing, verifying and removing draft attachments, discarding
// drafts, and the clean-up of the attachments folder at opening.

#include <kestrova/core/catalog.hpp>
#include <kestrova/core/drafts.hpp>
#include <kestrova/core/input_attachments.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;
using testing::failure_text;
using testing::ok;

// Names the draft of a conversation that has no thread yet: the prefix "new:" and then the
// workspace id. The fixture's database holds that workspace; DraftKeysAreChecked shows that a key
// naming an unknown one is refused.
constexpr std::string_view kNewKey = "new:workspace-default";
// A selection attachment is JSON text and not free text. SelectionIsCheckedAndCarried stages this
// one successfully and has the same shape with schemaVersion 2 refused.
constexpr std::string_view kSelection =
    R"({"schemaVersion":1,"kind":"text","title":"摘录","source":"notes/a.md","locator":"L3","quote":"原文"})";

// `store` and `db` are references into `opened`, so `opened` has to stay the first member.
// CleanUpAtOpening moves the store out of `opened`; from that point a test must use neither
// reference and work with the store it opened itself.
class DraftAttachmentsTest : public ::testing::Test {
 protected:
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();

  DraftAttachment stage(std::string_view name, std::string_view content,
                        std::string_view key = kNewKey, std::string_view kind = "text") {
    return ok(add_draft_attachment(store, key, name, kind, "text/plain", content));
  }
  // Needs the id and not the row: DiscardingOneAttachment still calls it after the row is deleted,
  // to check that the file went too.
  fs::path file_of(const DraftAttachment& attachment) {
    return ok(attachment_path(store, attachment.id));
  }
  // Counts the rows of all drafts together, including released ones whose draft_key is empty.
  std::int64_t rows() { return testing::query_int(db, "SELECT count(*) FROM draft_attachments"); }
  // Binary mode and truncation make the file hold exactly `bytes`, which matters to tests that
  // tell a changed size from changed content. The stream is a temporary, so it is flushed and
  // closed before the next statement reads the file.
  void overwrite(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // Adds the thread and the run first, then links the attachment to the run at position 0. The ids
  // are fixed, so a test calls this once and adds no thread "t1" of its own.
  void use_in_run(const DraftAttachment& attachment) {
    testing::insert_thread(db, "t1");
    testing::insert_run(db, "r1", "t1", "succeeded");
    ok(db.execute("INSERT INTO run_attachments VALUES('r1',?1,0)", attachment.id));
  }
};

TEST_F(DraftAttachmentsTest, StagedAttachmentIsListedAndVerifies) {
  // Read before anything is staged, so that the last line can show that staging, listing and
  // verifying leave the metadata revision alone.
  const std::int64_t revision = testing::query_int(db, "SELECT revision FROM metadata");
  const DraftAttachment a = stage("a.txt", "alpha");
  const DraftAttachment b = stage("b.txt", "beta");
  const auto listed = ok(draft_attachments(store, kNewKey));
  ASSERT_EQ(listed.size(), 2u);
  // Whole structs are compared: the listing has to give back the same fields that staging
  // returned, in the order of staging.
  EXPECT_EQ(listed[0], a);
  EXPECT_EQ(listed[1], b);
  EXPECT_EQ(ok(verify_draft_attachment(store, a.id)), "alpha");
  EXPECT_EQ(file_of(a), store.attachments_dir() / (a.id + ".input"));
  EXPECT_EQ(ok(input_attachments::load_draft_attachment(db, b.id)), b);
  EXPECT_EQ(testing::query_int(db, "SELECT revision FROM metadata"), revision);
}

TEST_F(DraftAttachmentsTest, SameContentTwiceReturnsTheFirstAttachment) {
  const DraftAttachment first = stage("a.txt", "same");
  // A repeat is recognised by name and content together. The same name and content give back the
  // first id and add no row, while the same content under another name is a new attachment.
  EXPECT_EQ(stage("a.txt", "same").id, first.id);
  EXPECT_EQ(rows(), 1);
  EXPECT_NE(stage("other.txt", "same").id, first.id);
  // A damaged first copy is no match: the new content is staged anew.
  overwrite(file_of(first), "SAME");
  // "SAME" is as long as "same", so a check of the size alone would still take the damaged file
  // for a match.
  EXPECT_NE(stage("a.txt", "same").id, first.id);
  // The three rows are the first attachment, the one named other.txt and the fresh copy; the
  // damaged one is not replaced.
  EXPECT_EQ(rows(), 3);
}

TEST_F(DraftAttachmentsTest, SizeAndKindLimits) {
  // The limit itself is still accepted; one byte more is refused.
  const std::string limit(kMaxAttachmentBytes, 'x');
  EXPECT_EQ(stage("max.bin", limit).size, static_cast<std::int64_t>(kMaxAttachmentBytes));
  EXPECT_EQ(failure_text(add_draft_attachment(store, kNewKey, "big.bin", "file", "a/b", limit + "x")),
            kAttachmentUnsupportedMessage);
  // An unknown kind gets the same message as an oversized file, whereas a name made up of blanks
  // gets a message of its own.
  EXPECT_EQ(failure_text(add_draft_attachment(store, kNewKey, "x", "video", "a/b", "x")),
            kAttachmentUnsupportedMessage);
  EXPECT_EQ(failure_text(add_draft_attachment(store, kNewKey, "  ", "file", "a/b", "x")),
            "内容为空、过长或包含无效字符");
}

TEST_F(DraftAttachmentsTest, DraftTotalsAreBounded) {
  constexpr std::size_t kMiB = 1048576;
  // Four parts of 10 MiB make 40 MiB. Another 11 MiB would reach 51 and is refused, while 10 MiB
  // reaches exactly 50 and is accepted. The refusal must carry the message for the draft's total,
  // not the one for a single file.
  for (int i = 0; i < 4; ++i) stage("part" + std::to_string(i), std::string(10 * kMiB, 'a' + i));
  EXPECT_EQ(failure_text(add_draft_attachment(store, kNewKey, "eleven", "file", "a/b",
                                              std::string(11 * kMiB, 'z'))),
            kDraftLimitMessage);
  stage("ten", std::string(10 * kMiB, 'z'));
  // Four parts and the last one make five rows, so the refused attachment left none behind.
  EXPECT_EQ(rows(), 5);

  // The second draft is counted by itself: the 50 MiB staged under the first key do not stop it.
  // Its ten files have two bytes each, so the eleventh is refused for the number of files and not
  // for their size.
  const std::string other = "new:workspace-default:draft:8d0f3c2a-1b2c-4d5e-8f90-123456789abc";
  for (int i = 0; i < 10; ++i) stage("n" + std::to_string(i), "c" + std::to_string(i), other);
  EXPECT_EQ(failure_text(add_draft_attachment(store, other, "n10", "text", "a/b", "more")),
            kDraftLimitMessage);
}

TEST_F(DraftAttachmentsTest, SelectionIsCheckedAndCarried) {
  const DraftAttachment staged = stage("sel", kSelection, kNewKey, "selection");
  ASSERT_TRUE(staged.selection);
  EXPECT_EQ(staged.selection->quote, "原文");
  const auto listed = ok(draft_attachments(store, kNewKey));
  ASSERT_TRUE(listed[0].selection);
  // `unavailable` is set only when the file cannot be used, so a sound selection is listed without
  // it.
  EXPECT_FALSE(listed[0].unavailable);

  EXPECT_EQ(failure_text(add_draft_attachment(store, kNewKey, "bad", "selection", "a/b",
                                              R"({"schemaVersion":2,"kind":"text","title":"t","source":"a","locator":"l","quote":"q"})")),
            kSelectionInvalidMessage);
  EXPECT_EQ(rows(), 1);
  // The refused selection must leave neither a row nor a file; the one directory entry is the file
  // of `staged`.
  EXPECT_EQ(std::distance(fs::directory_iterator(store.attachments_dir()), fs::directory_iterator()), 1);

  // A damaged selection file is listed as unavailable, not dropped.
  overwrite(file_of(staged), std::string(kSelection.size(), ' '));
  const auto damaged = ok(draft_attachments(store, kNewKey));
  EXPECT_FALSE(damaged[0].selection);
  // The blanks have the same byte count as the selection, so the reason given is changed content
  // and not a changed size.
  EXPECT_EQ(damaged[0].unavailable, kAttachmentContentChangedMessage);
}

// The rows come first because the check looks keys up in the database: a topic, an open and an
// archived thread, and one discarded draft. A key without the "new:" prefix is taken as a thread
// id.
TEST_F(DraftAttachmentsTest, DraftKeysAreChecked) {
  ok(db.execute("INSERT INTO topics VALUES('topic-1','主题',1)"));
  testing::insert_thread(db, "t-open");
  testing::insert_thread(db, "t-archived");
  ok(db.execute("UPDATE threads SET archived=1 WHERE id='t-archived'"));
  ok(db.execute("INSERT INTO discarded_drafts VALUES('new:workspace-default:draft:8d0f3c2a-1b2c-4d5e-8f90-123456789abc')"));
  // `expected` is compared with what failure_text returns, and "<ok>" there means that the key was
  // accepted.
  struct Case {
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"new:workspace-default", "<ok>"},
      {"new:workspace-default:topic:topic-1", "<ok>"},
      {"t-open", "<ok>"},
      {"new:workspace-default:topic:nope", std::string(kDraftTopicMissingMessage)},
      {"new:workspace-default:draft:8d0f3c2a-1b2c-4d5e-8f90-123456789abc", std::string(kDraftDiscardedMessage)},
      {"new:workspace-default:draft:not-a-uuid", std::string(kInvalidDraftKeyMessage)},
      {"new:nowhere", std::string(kWorkspaceUnavailableMessage)},
      {"t-archived", std::string(kArchivedThreadDraftMessage)},
      {"t-missing", std::string(kThreadMissingMessage)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(check_draft_key(db, c.key)), c.expected) << c.key;
  }
  // For a thread key the workspace is not in the key, so it has to come from the thread's row.
  EXPECT_EQ(ok(resolve_draft_key(db, "t-open")),
            (DraftScope{.workspace_id = "workspace-default", .thread_id = "t-open"}));
  // The topic has to exist, as the cases above show, but it is not part of the scope: a new draft
  // yields its workspace and no thread.
  EXPECT_EQ(ok(resolve_draft_key(db, "new:workspace-default:topic:topic-1")),
            (DraftScope{.workspace_id = "workspace-default", .thread_id = std::nullopt}));
}

TEST(DraftKeyOf, JoinsThePartsInOrder) {
  ComposerRequest request;
  request.workspace_id = "w";
  request.draft_id = "d";
  request.topic_id = "t";
  // The topic goes before the draft id, whatever order the fields were set in. Without a topic its
  // whole part is left out, leaving no empty section.
  EXPECT_EQ(draft_key_of(request), "new:w:topic:t:draft:d");
  request.topic_id.reset();
  EXPECT_EQ(draft_key_of(request), "new:w:draft:d");
  request.thread_id = "th";
  // The workspace and draft id are still set here: a thread id overrides them and is the whole
  // key, with no prefix.
  EXPECT_EQ(draft_key_of(request), "th");
}

TEST_F(DraftAttachmentsTest, VerificationRefusesChangedFiles) {
  const DraftAttachment a = stage("a.txt", "content");
  const fs::path path = file_of(a);
  // The capitals keep the length at seven bytes, so only a look at the content can notice the
  // change. "short" has five bytes and is reported as a changed size instead.
  overwrite(path, "CONTENT");
  EXPECT_EQ(failure_text(verify_draft_attachment(store, a.id)), kAttachmentContentChangedMessage);
  overwrite(path, "short");
  EXPECT_EQ(failure_text(verify_draft_attachment(store, a.id)), kAttachmentSizeChangedMessage);
  fs::remove(path);
  // The link leads to the database, which is a regular file. A check that followed links would
  // accept its type, so the refusal shows that the link itself is examined. The old entry has to
  // be removed first, since creating a link fails if the path exists.
  fs::create_symlink(opened.database, path);
  EXPECT_EQ(failure_text(verify_draft_attachment(store, a.id)), kRegularFileOnlyMessage);
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(failure_text(verify_draft_attachment(store, a.id)), kRegularFileOnlyMessage);
  // A well-formed id without a row is reported as missing, unlike a malformed one, which
  // attachment_path rejects as invalid.
  EXPECT_EQ(failure_text(verify_draft_attachment(store, "8d0f3c2a-1b2c-4d5e-8f90-123456789abc")), kAttachmentMissingMessage);
}

TEST_F(DraftAttachmentsTest, AttachmentPathRefusesBadIdsAndLinkedFolders) {
  // An id becomes part of a file name, so one with path separators or dots must be refused before
  // a path is built from it.
  EXPECT_EQ(failure_text(attachment_path(store, "../escape")), kAttachmentIdInvalidMessage);
  testing::TempDir elsewhere;
  const fs::path link = elsewhere.path() / "linked";
  // The link stands above the attachments folder and is not the folder itself. The check therefore
  // has to cover the parent folder as well as the last part of the path.
  fs::create_directory_symlink(opened.dir.path(), link);
  Store linked(link / "attachments", testing::open_migrated(elsewhere.path() / "db.sqlite"));
  EXPECT_EQ(failure_text(attachment_path(linked, "8d0f3c2a-1b2c-4d5e-8f90-123456789abc")),
            kAttachmentFolderLinkMessage);
}

TEST_F(DraftAttachmentsTest, DiscardingOneAttachment) {
  const DraftAttachment a = stage("a.txt", "alpha");
  // The id exists but belongs to another draft. The key must match, and a mismatch leaves the
  // attachment listed.
  EXPECT_EQ(failure_text(discard_draft_attachment(store, "new:other", a.id)), kAttachmentNotInDraftMessage);
  EXPECT_EQ(ok(draft_attachments(store, kNewKey)).size(), 1u);

  ok(discard_draft_attachment(store, kNewKey, a.id));
  EXPECT_EQ(rows(), 0);
  // With no run using the attachment, its row and its file both go at once, without waiting for a
  // clean-up.
  EXPECT_FALSE(fs::exists(file_of(a)));

  // One that a run also uses leaves the draft only.
  const DraftAttachment b = stage("b.txt", "beta");
  use_in_run(b);
  ok(discard_draft_attachment(store, kNewKey, b.id));
  EXPECT_TRUE(ok(draft_attachments(store, kNewKey)).empty());
  // The row and the file outlive the draft because the run still needs them, so the attachment can
  // still be verified by id and listed for the run.
  EXPECT_EQ(ok(verify_draft_attachment(store, b.id)), "beta");
  EXPECT_EQ(ok(run_attachments(store, "r1")).at(0).id, b.id);
}

TEST_F(DraftAttachmentsTest, DiscardingDraftsIsAllOrNothing) {
  const DraftAttachment a = stage("a.txt", "alpha");
  testing::insert_thread(db, "t1");
  // "t1" is a thread key, which cannot be discarded this way. The valid key before it in the same
  // call must stay untouched, as the next two checks show.
  EXPECT_EQ(failure_text(discard_draft(store, {std::string(kNewKey), "t1"})), kInvalidDraftKeyMessage);
  EXPECT_TRUE(ok(discarded_draft_ids(store)).empty());
  // The new draft counts as an orphan here because it has an attachment and has not been
  // discarded; once discarded it leaves this list.
  EXPECT_EQ(ok(orphan_new_draft_keys(store)), std::vector<std::string>{std::string(kNewKey)});

  ok(discard_draft(store, {std::string(kNewKey)}));
  EXPECT_EQ(ok(discarded_draft_ids(store)), std::vector<std::string>{std::string(kNewKey)});
  EXPECT_TRUE(ok(orphan_new_draft_keys(store)).empty());
  EXPECT_EQ(failure_text(add_draft_attachment(store, kNewKey, "b", "text", "a/b", "b")),
            kDraftDiscardedMessage);
  // The released attachment goes at the next clean-up.
  EXPECT_TRUE(fs::exists(file_of(a)));
  // Discarding a whole draft only releases its attachments, unlike discarding a single attachment.
  // The purge then removes the row and the file.
  ok(purge_orphan_draft_attachments(store));
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(file_of(a)));
}

TEST_F(DraftAttachmentsTest, CleanUpAtOpening) {
  const DraftAttachment kept = stage("kept", "kept");
  const DraftAttachment used = stage("used", "used");
  const DraftAttachment gone = stage("gone", "gone");
  use_in_run(used);
  // An empty draft_key marks a released row. `used` is released too, but the link to its run has
  // to keep it alive.
  ok(db.execute("UPDATE draft_attachments SET draft_key='' WHERE id IN (?1,?2)", used.id, gone.id));
  fs::remove(file_of(gone));  // a released row whose file is already gone

  const fs::path dir = store.attachments_dir();
  // A UUID name with the .input ending and no row: this is what the clean-up may delete. `foreign`
  // lacks the UUID, `other` has another ending too, and `folder` and `link` have a fitting name
  // but are not regular files.
  const fs::path stray = dir / "0b7e6a52-7c1e-4c55-9a3d-5f1e2d3c4b5a.input";
  const fs::path foreign = dir / "notes.input";
  const fs::path folder = dir / "1c7e6a52-7c1e-4c55-9a3d-5f1e2d3c4b5a.input";
  const fs::path link = dir / "2d7e6a52-7c1e-4c55-9a3d-5f1e2d3c4b5a.input";
  const fs::path other = dir / "readme.txt";
  overwrite(stray, "x");
  overwrite(foreign, "x");
  overwrite(other, "x");
  fs::create_directory(folder);
  fs::create_symlink(other, link);

  const fs::path database = opened.database;
  { Store moved = std::move(opened.store); }  // closes the connection and lock
  // Opening runs the clean-up. It has to wait until the first store is gone, because that store
  // holds the lock on the database.
  Store reopened = ok(Store::open(database));
  Connection& again = reopened.connection();
  // `kept` and `used` remain. The row of `gone` is deleted even though its file was already
  // missing, so a missing file does not stop the clean-up.
  EXPECT_EQ(testing::query_int(again, "SELECT count(*) FROM draft_attachments"), 2);
  EXPECT_EQ(ok(verify_draft_attachment(reopened, kept.id)), "kept");
  EXPECT_EQ(ok(verify_draft_attachment(reopened, used.id)), "used");
  EXPECT_FALSE(fs::exists(stray));
  // Entries that are not ours stay where they are.
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace kestrova::core
