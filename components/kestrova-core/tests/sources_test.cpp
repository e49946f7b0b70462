// Sources behind attachments, saved source versions, the reads of runs and
// their copy to a retry, and the sweep of saved files at opening.

#include <kestrova/core/input_attachments.hpp>
#include <kestrova/core/source_reads.hpp>
#include <kestrova/core/sources.hpp>

#include <kestrova/base/hash.hpp>
#include <kestrova/base/ids.hpp>

#include "store_fixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;
using testing::failure_text;
using testing::ok;

// Each test starts with one directory source, s1, and one thread, t1. The helpers insert some rows
// straight through SQL, so a test can set up states such as a reference with a malformed path.
class SourcesTest : public ::testing::Test {
 protected:
  // Must stay the first member: store and db are references reached through it and are bound while
  // the fixture is constructed.
  testing::OpenedStore opened;
  Store& store = opened.store;
  Connection& db = store.connection();

  void SetUp() override {
    ok(db.execute("INSERT INTO sources VALUES('s1','directory','/data/research','id-1','资料',NULL)"));
    testing::insert_thread(db, "t1");
  }

  // Replaces the whole file, so calling it on a saved version leaves the row's digest and size
  // describing the old bytes. Binary mode prevents newline translation, which would alter both.
  void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // A saved version of `path` in source s1 holding `content`.
  std::string save_version(std::string_view path, std::string_view content) {
    const std::string id = base::new_uuid_v4();
    // Digest and byte count come from the same content that is written below, so the version
    // verifies until a test touches its file.
    ok(db.execute("INSERT INTO source_versions VALUES(?1,'s1',?2,?3,?4,1)", id, path,
                  base::sha256_hex(content), static_cast<std::int64_t>(content.size())));
    write(ok(source_version_path(store, id)), content);
    return id;
  }
  // A staged attachment of `kind`, with a reference into s1 when `path` is given.
  std::string attachment(std::string_view kind, std::optional<std::string> path = std::nullopt,
                         std::string_view reference_kind = "directory") {
    // The fresh UUID makes this argument differ on each call, so one test can stage several
    // attachments of the same kind in t1.
    const DraftAttachment a = ok(add_draft_attachment(store, "t1", std::string(kind) + base::new_uuid_v4(),
                                                      kind, "text/plain", "x"));
    // No path and an empty path are different states: nullopt leaves the attachment without a
    // reference row, while "" inserts a row whose path is empty.
    if (path) {
      ok(db.execute("INSERT INTO attachment_references VALUES(?1,'s1',?2,?3)", a.id, *path,
                    reference_kind));
    }
    return a.id;
  }
};

TEST_F(SourcesTest, CheckSourceReference) {
  struct Case {
    std::string kind;
    std::optional<std::string> path;
    std::string expected;
  };
  const std::string outside(kMaterialsPathMessage);
  // A file attachment passes without a reference; the other two kinds need one. The refused paths
  // have, in turn, a parent step, a backslash, a drive prefix, an empty segment and a segment
  // ending in a dot.
  const Case cases[] = {
      {"file", std::nullopt, "<ok>"},
      {"directory", std::nullopt, std::string(kSourceReferenceMissingMessage)},
      {"reference", std::nullopt, std::string(kSourceReferenceMissingMessage)},
      {"directory", "", "<ok>"},
      {"reference", "notes/a.md", "<ok>"},
      {"reference", "notes/../a.md", outside},
      {"reference", "notes\\a.md", outside},
      {"reference", "c:a.md", outside},
      {"reference", "notes//a.md", outside},
      {"reference", "notes./a.md", outside},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(check_source_reference(db, attachment(c.kind, c.path))), c.expected)
        << c.kind << " " << c.path.value_or("<none>");
  }
}

TEST_F(SourcesTest, DirectorySourcesNeedAnAbsoluteLocation) {
  const std::string id = attachment("directory", "");
  // Windows and POSIX forms are both accepted, whatever system the test runs on. "C:data" names a
  // drive but has no separator after it, so it is still relative to that drive's current
  // directory.
  const std::pair<std::string, std::string> cases[] = {
      {"/data/research", "<ok>"},
      {"C:\\data", "<ok>"},
      {"\\\\server\\share", "<ok>"},
      {"data/research", std::string(kSourceNeedsAbsolutePathMessage)},
      {"C:data", std::string(kSourceNeedsAbsolutePathMessage)},
  };
  for (const auto& [location, expected] : cases) {
    ok(db.execute("UPDATE sources SET location=?1 WHERE id='s1'", location));
    EXPECT_EQ(failure_text(check_source_reference(db, id)), expected) << location;
  }
}

TEST_F(SourcesTest, ListingsCarryReferences) {
  // The attachment's kind and the kind stored with its reference are separate values; here they
  // are "reference" and "file".
  const std::string id = attachment("reference", "notes/a.md", "file");
  const auto listed = ok(draft_attachments(store, "t1"));
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].reference);
  EXPECT_EQ(listed[0].reference->path, "notes/a.md");
  EXPECT_EQ(listed[0].reference->source, ok(load_source(db, "s1")));
  EXPECT_EQ(listed[0].reference->source.location, "/data/research");
}

TEST_F(SourcesTest, SavedVersionsAreVerified) {
  const std::string id = save_version("a.md", "content");
  const SavedSourceFile saved = ok(load_saved_source(store, id));
  EXPECT_EQ(saved.preview, "content");
  EXPECT_FALSE(saved.preview_truncated);
  EXPECT_EQ(saved.size, 7);
  EXPECT_EQ(saved.saved_path, ok(source_version_path(store, id)).string());

  const fs::path file = ok(source_version_path(store, id));
  // Still 7 bytes, so the size agrees with the row and only the digest can reveal the change.
  write(file, "CONTENT");
  EXPECT_EQ(failure_text(load_saved_source(store, id)), kSavedSourceDigestMessage);
  // 14 bytes against the recorded 7. The digest differs too, but the answer is the message for a
  // changed file, so the size mismatch takes precedence.
  write(file, "longer content");
  EXPECT_EQ(failure_text(load_saved_source(store, id)), kSavedSourceChangedMessage);
  fs::remove(file);
  EXPECT_EQ(load_saved_source(store, id).error().kind(), StoreError::Kind::Io);
  // A directory now stands at the version's path, which must be told apart from the missing file
  // above.
  fs::create_directory(file);
  EXPECT_EQ(failure_text(load_saved_source(store, id)), kRegularFileOnlyMessage);
  EXPECT_EQ(failure_text(source_version_path(store, "x.source")), kSourceVersionIdInvalidMessage);
}

TEST_F(SourcesTest, PreviewBounds) {
  const std::string exact(kSourcePreviewChars, 'a');
  const SavedSourceFile whole = ok(load_saved_source(store, save_version("exact", exact)));
  EXPECT_EQ(whole.preview, exact);
  EXPECT_FALSE(whole.preview_truncated);

  std::string longer;
  // The <= adds one character more than the limit. Each one takes 3 bytes in UTF-8, so the
  // expected preview is three times the limit in bytes: the bound counts characters and never cuts
  // inside one.
  for (std::size_t i = 0; i <= kSourcePreviewChars; ++i) longer += "字";
  const SavedSourceFile cut = ok(load_saved_source(store, save_version("longer", longer)));
  EXPECT_EQ(cut.preview, longer.substr(0, kSourcePreviewChars * 3));
  EXPECT_TRUE(cut.preview_truncated);

  // The explicit length 3 keeps the NUL and the "b" after it. Such content loads without an error
  // but has no preview, which is not reported as truncation.
  const SavedSourceFile binary = ok(load_saved_source(store, save_version("nul", std::string("a\0b", 3))));
  EXPECT_FALSE(binary.preview);
  EXPECT_FALSE(binary.preview_truncated);
}

TEST_F(SourcesTest, CopyReadsToRetry) {
  testing::insert_run(db, "r-old", "t1", "failed", 1);
  testing::insert_run(db, "r-new", "t1", "queued", 3);
  const std::string sub = save_version("notes/sub/a.md", "a");
  const std::string other = save_version("notes/subway.md", "b");
  ok(db.execute("INSERT INTO run_source_reads VALUES('r-old','s1','notes/sub/a.md',?1)", sub));

  // Nothing of the new run covers the read yet.
  EXPECT_EQ(failure_text(copy_source_reads(store, "r-old", "r-new")), kReadOutsideReferencesMessage);
  // A reference path that only begins the folder's name does not cover it.
  ok(db.execute("INSERT INTO run_attachments VALUES('r-new',?1,0)", attachment("directory", "notes/su")));
  EXPECT_EQ(failure_text(copy_source_reads(store, "r-old", "r-new")), kReadOutsideReferencesMessage);
  // "notes/sub" is followed by a slash in "notes/sub/a.md", so it is a real parent folder of the
  // read and covers it.
  ok(db.execute("INSERT INTO run_attachments VALUES('r-new',?1,1)", attachment("directory", "notes/sub")));
  ok(copy_source_reads(store, "r-old", "r-new"));
  const auto copied = ok(run_source_versions(store, "r-new"));
  ASSERT_EQ(copied.size(), 1u);
  // The copy carries over the same version id; no new version is saved for the retry.
  EXPECT_EQ(copied[0].version, sub);

  // A read the retry already holds stays as it is.
  ok(db.execute("UPDATE run_source_reads SET version_id=?1 WHERE run_id='r-new'", other));
  // With another version in place, a copy that overwrote existing reads would show up as the old
  // id coming back.
  ok(copy_source_reads(store, "r-old", "r-new"));
  EXPECT_EQ(ok(run_source_versions(store, "r-new")).at(0).version, other);

  // A queued run accepted the copy above; a finished one refuses it, even though its references
  // still cover the read.
  ok(db.execute("UPDATE runs SET status='succeeded' WHERE id='r-new'"));
  EXPECT_EQ(failure_text(copy_source_reads(store, "r-old", "r-new")), kRunStoppedReadingMessage);
  EXPECT_EQ(failure_text(run_source_versions(store, "r-missing")), "执行记录不存在");
}

TEST_F(SourcesTest, EmptyDirectoryReferenceCoversTheWholeSource) {
  testing::insert_run(db, "r-old", "t1", "failed", 1);
  testing::insert_run(db, "r-new", "t1", "running", 3);
  ok(db.execute("INSERT INTO run_source_reads VALUES('r-old','s1','deep/x/y.md',?1)",
                save_version("deep/x/y.md", "y")));
  // An empty path stands for the root of the source, so it covers a file at any depth.
  ok(db.execute("INSERT INTO run_attachments VALUES('r-new',?1,0)", attachment("directory", "")));
  ok(copy_source_reads(store, "r-old", "r-new"));
  EXPECT_EQ(ok(run_referenced_sources(db, "r-new")).size(), 1u);
  // A damaged version of the retried run fails the copy.
  const std::string version = testing::query_text(db, "SELECT version_id FROM run_source_reads LIMIT 1");
  // One byte replaces one byte, so the digest has to catch it. The retry already holds this read,
  // yet the copy still verifies the saved file.
  write(ok(source_version_path(store, version)), "z");
  EXPECT_EQ(failure_text(copy_source_reads(store, "r-old", "r-new")), kSavedSourceDigestMessage);
}

TEST_F(SourcesTest, SweepAtOpening) {
  const std::string kept = save_version("kept.md", "kept");
  const fs::path dir = store.attachments_dir();
  // Only this file meets every condition for removal: a UUID as its name, the .source extension, a
  // regular file, and no row in source_versions. Each of the next three fails one: the name is no
  // UUID, the entry is a directory, the extension differs.
  const fs::path stray = dir / "0b7e6a52-7c1e-4c55-9a3d-5f1e2d3c4b5a.source";
  const fs::path foreign = dir / "backup.source";
  const fs::path folder = dir / "1c7e6a52-7c1e-4c55-9a3d-5f1e2d3c4b5a.source";
  const fs::path other = dir / "0b7e6a52-7c1e-4c55-9a3d-5f1e2d3c4b5a.txt";
  for (const fs::path& file : {stray, foreign, other}) write(file, "x");
  fs::create_directory(folder);

  // Copied before the store is moved out. The block below destroys the moved store at its closing
  // brace, so the first store is gone before the same database is opened again.
  const fs::path database = opened.database;
  { Store closed = std::move(opened.store); }
  Store reopened = ok(Store::open(database));
  // The version with a row survives the sweep and still verifies.
  EXPECT_EQ(ok(load_saved_source(reopened, kept)).preview, "kept");
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace kestrova::core
