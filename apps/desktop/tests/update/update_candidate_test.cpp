// The candidate store on a real data root: installers signed by the real minisign and carrying
// real version blocks, saved, loaded again, verified and discarded.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "update/installer_identity.hpp"
#include "update/update_candidate.hpp"

namespace kestrova::desktop::update {
namespace {

namespace fs = std::filesystem;
using test_support::MinisignKey;
using test_support::read_file;
using test_support::TemporaryFolder;
using test_support::write_file;

// This name goes into the installer's version block, the release and the calls to `load`; the
// three have to agree for a candidate to be accepted.
constexpr std::string_view kCandidateInstance = "fixture-a";

class CandidateStore : public ::testing::Test {
 protected:
  // The member initialisers below run before this body, so `root` is already set. The pointer file
  // `update.json` lives in this `config` folder.
  CandidateStore() { fs::create_directories(root / "config"); }

  // A signed installer of `version` that names `named` as its own version.
  std::string installer(std::string_view version, std::string_view named = "", std::uint64_t program_bytes = 1000) {
    // The counter gives each call its own scratch file, `installer-0`, then `installer-1`, so
    // installers built in one test do not overwrite each other.
    const fs::path scratch = folder / ("installer-" + std::to_string(count_++));
    test_support::write_versioned_program(
        test_support::installer_description("Kestrova Acceptance", named.empty() ? version : named, kCandidateInstance,
                                            test_support::complete_budget_text(program_bytes)),
        scratch);
    return read_file(scratch).value();
  }

  CandidateRelease release(const std::string& bytes, std::string version, const MinisignKey& with,
                           bool legacy = false) {
    // The public key comes from the same key that signs, so a release made here verifies unless a
    // test changes it afterwards. `legacy` yields a different signature over the same bytes, and
    // the last field is the preview mark that ends up in the record.
    return CandidateRelease{"说明", std::string(kCandidateInstance), std::move(version), with.sign(bytes, legacy),
                            with.public_key(), true};
  }

  // The fallback cannot be mistaken for a real pointer, which is a JSON string and therefore
  // starts with a quote.
  std::string pointer() { return read_file(root / "config" / "update.json").value_or("<none>"); }

  // The candidate folders of the cache root (their records and lease files beside them).
  std::set<std::string> folders() {
    std::set<std::string> names;
    std::error_code ignored;
    // Before the first save there may be no cache root; with the error code the iterator is then
    // simply at its end and the set stays empty instead of an exception ending the test.
    for (const auto& entry : fs::directory_iterator(update_candidate::cache_root(root), ignored)) {
      if (entry.is_directory()) names.insert(entry.path().filename().string());
    }
    return names;
  }

  static std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }

  // The declaration order matters: `root` and `key` are built from `folder`, and members are
  // destroyed in reverse, so the temporary folder goes last.
  TemporaryFolder folder;
  fs::path root = folder / "data";
  MinisignKey key{folder / "key"};
  int count_ = 0;
};

TEST_F(CandidateStore, TwoSavesOfOneUpdateMakeOneFolderWithOneInstallerAndItsRecord) {
  const std::string bytes = installer("1.4.1");
  auto first = update_candidate::save(root, release(bytes, "1.4.1", key), bytes);
  ASSERT_TRUE(first.has_value()) << first.error();
  // `first` is still alive here, so the second save has to cope with a folder that the same
  // process already has in use.
  auto second = update_candidate::save(root, release(bytes, "1.4.1", key), bytes);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(first->directory.path(), second->directory.path());
  ASSERT_EQ(folders().size(), 1u);
  // Comparing the whole set also shows that no temporary file of either save is left in the
  // folder.
  EXPECT_EQ(entries(second->directory.path()), (std::set<std::string>{"candidate.json", "installer.exe"}));
  EXPECT_EQ(read_file(second->installer()), bytes);

  const Saved& saved = second->saved;
  // The identity is formed from the instance, version, signature and public key. The pointer holds
  // just this identity as a JSON string, quotes included.
  const std::string id = update_candidate::identity(kCandidateInstance, "1.4.1", saved.signature, key.public_key());
  EXPECT_EQ(pointer(), "\"" + id + "\"");
  const std::string expected =
      "{\n  \"schema\": 1,\n  \"identity\": \"" + id + "\",\n  \"instance\": \"fixture-a\",\n  \"version\": \"1.4.1\","
      "\n  \"preview\": true,\n  \"signature\": \"" + saved.signature + "\",\n  \"public_key_hash\": \"" +
      base::sha256_hex(key.public_key()) + "\",\n  \"file\": {\n    \"sha256\": \"" + base::sha256_hex(bytes) +
      "\",\n    \"size_bytes\": " + std::to_string(bytes.size()) +
      "\n  },\n  \"notes\": \"说明\",\n  \"budget\": {\n    \"schema\": 1,\n    \"program_bytes\": 1000,\n"
      "    \"research_bytes\": 2000,\n    \"free_market_bytes\": 3000,\n    \"webview_bytes\": 4000,\n"
      "    \"helper_bytes\": 0,\n    \"evidence\": \"fixture build\"\n  }\n}";
  // The record is compared byte for byte, so key order, indentation and the unescaped Chinese
  // notes are part of the format. The record stores a hash of the public key and not the key
  // itself, and its budget is the one the installer declares.
  EXPECT_EQ(read_file(second->directory.path() / "candidate.json"), expected);
}

TEST_F(CandidateStore, AnotherSignatureOrKeyIsAnotherFolder) {
  const MinisignKey other(folder / "other");
  const std::string bytes = installer("1.4.1");
  ASSERT_TRUE(update_candidate::save(root, release(bytes, "1.4.1", key), bytes));
  // Bytes, version and key equal those of the first save; the legacy signature alone makes a new
  // identity. The next save changes the key as well, which gives the third folder.
  ASSERT_TRUE(update_candidate::save(root, release(bytes, "1.4.1", key, true), bytes));
  ASSERT_TRUE(update_candidate::save(root, release(bytes, "1.4.1", other), bytes));
  EXPECT_EQ(folders().size(), 3u);
}

TEST_F(CandidateStore, ARefusedSaveKeepsThePointerOfTheCandidateBefore) {
  const std::string good = installer("1.4.1");
  auto saved = update_candidate::save(root, release(good, "1.4.1", key), good);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string before = pointer();

  // A bad signature writes nothing at all.
  CandidateRelease forged = release(good, "1.4.2", key);
  // The signature is genuine and made by the right key, but over other bytes, so it is the check
  // against the installer that has to refuse it.
  forged.signature = key.sign("other bytes");
  auto unsigned_save = update_candidate::save(root, forged, good);
  ASSERT_FALSE(unsigned_save.has_value());
  EXPECT_EQ(unsigned_save.error(), kSignatureMismatch);
  EXPECT_EQ(folders().size(), 1u);

  // An installer that names another version keeps its installer.exe, and nothing else moves.
  const std::string wrong = installer("1.4.2", "1.4.3");
  // The signature is valid this time, so the save gets as far as storing the installer and
  // comparing its version block: the release says 1.4.2, the program 1.4.3. It stops before the
  // record and the pointer are written.
  auto refused = update_candidate::save(root, release(wrong, "1.4.2", key), wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kIdentityMismatch);
  ASSERT_EQ(folders().size(), 2u);
  for (const std::string& name : folders()) {
    const fs::path candidate = update_candidate::cache_root(root) / name;
    if (candidate == saved->directory.path()) continue;
    EXPECT_EQ(entries(candidate), (std::set<std::string>{"installer.exe"}));
  }
  EXPECT_EQ(pointer(), before);
}

TEST_F(CandidateStore, LoadFindsChecksAndVerifiesTheCandidateOfThePointer) {
  const std::string bytes = installer("1.4.1");
  auto saved = update_candidate::save(root, release(bytes, "1.4.1", key), bytes);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const fs::path record = saved->directory.path() / "candidate.json";
  const std::string record_text = read_file(record).value();
  // Gives up the hold on the folder taken by the save, so that `load` has to find and take the
  // candidate by itself through the pointer.
  saved->directory.release();

  auto loaded = update_candidate::load(root, kCandidateInstance, key.public_key(), "1.4.0");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->saved, saved->saved);
  loaded->reset();

  // Folds the three outcomes into one string, so a test line can expect an error text, "none" for
  // no pointer, or "a candidate". The loaded candidate is dropped on return and does not hold the
  // folder during the next change.
  const auto load_error = [&] {
    auto again = update_candidate::load(root, kCandidateInstance, key.public_key(), "1.4.0");
    return again ? std::string(*again ? "a candidate" : "none") : again.error();
  };
  // The record without notes loads with none; with one key more it is damaged.
  std::string without_notes = record_text;
  // Cuts the whole notes line, indentation and newline included. If the record's layout changed,
  // `find` would return `npos` and `erase` would throw, so the test cannot go on with an unchanged
  // record.
  without_notes.erase(without_notes.find("  \"notes\": \"说明\",\n"), std::string("  \"notes\": \"说明\",\n").size());
  write_file(record, without_notes);
  {
    auto again = update_candidate::load(root, kCandidateInstance, key.public_key(), "1.4.0");
    ASSERT_TRUE(again && *again) << (again ? "none" : again.error());
    EXPECT_FALSE((*again)->saved.notes.has_value());
  }
  // The record ends in a newline and a closing brace. Dropping these two characters and adding
  // them again after the new member keeps the JSON valid, so the unknown key is the reason for the
  // refusal.
  write_file(record, record_text.substr(0, record_text.size() - 2) + ",\n  \"extra\": 1\n}");
  EXPECT_EQ(load_error(), kCandidateRecordDamaged);
  write_file(record, record_text);

  // Another instance or key.
  EXPECT_EQ(update_candidate::load(root, "fixture-b", key.public_key(), "1.4.0").error(), kCandidateIdentityChanged);
  const MinisignKey other(folder / "other");
  EXPECT_EQ(update_candidate::load(root, kCandidateInstance, other.public_key(), "1.4.0").error(), kCandidateIdentityChanged);

  // A budget other than the one the installer declares.
  std::string other_budget = record_text;
  // 21 is the length of `"program_bytes": 1000`: 15 for the quoted name, 2 for the colon and
  // space, 4 for the number. The record stays well formed and disagrees with the installer by one
  // byte of budget.
  other_budget.replace(other_budget.find("\"program_bytes\": 1000"), 21, "\"program_bytes\": 1001");
  write_file(record, other_budget);
  EXPECT_EQ(load_error(), kBudgetDiffers);
  write_file(record, record_text);

  // One changed byte of the installer: the digest refuses it before the signature is looked at.
  std::string changed = bytes;
  // Flipping one bit keeps the length, so the recorded size still matches and the digest has to
  // find the change.
  changed[changed.size() / 2] ^= 1;
  write_file(saved->installer(), changed);
  EXPECT_EQ(load_error(), kInstallerDamaged);
  write_file(saved->installer(), bytes);
  // With the bytes restored the candidate loads again, so none of the refusals above removed the
  // pointer, the record or the folder.
  EXPECT_EQ(load_error(), "a candidate");

  // A pointer that is no string.
  write_file(root / "config" / "update.json", "{\"identity\": 1}");
  EXPECT_EQ(load_error(), kPointerDamaged);
  fs::remove(root / "config" / "update.json");
  EXPECT_EQ(load_error(), "none");
}

TEST_F(CandidateStore, ACandidateNotNewerThanTheRunningVersionIsDiscarded) {
  struct Case {
    std::string version;
    bool kept;
  };
  // Against the running version 1.4.0, an equal version is not newer, and 1.4.0-beta.1 comes
  // before 1.4.0 in version order, so both go. 1.4.1 is last because it stays in the shared root.
  for (const Case& c : {Case{"1.4.0", false}, Case{"1.4.0-beta.1", false}, Case{"1.4.1", true}}) {
    const std::string bytes = installer(c.version);
    auto saved = update_candidate::save(root, release(bytes, c.version, key), bytes);
    ASSERT_TRUE(saved.has_value()) << c.version << ": " << saved.error();
    const fs::path directory = saved->directory.path();
    saved->directory.release();
    auto loaded = update_candidate::load(root, kCandidateInstance, key.public_key(), "1.4.0");
    // Discarding an outdated candidate is no error: `load` succeeds with nothing inside, and both
    // the pointer and the folder are gone.
    ASSERT_TRUE(loaded.has_value()) << c.version << ": " << loaded.error();
    EXPECT_EQ(loaded->has_value(), c.kept) << c.version;
    EXPECT_EQ(fs::exists(root / "config" / "update.json"), c.kept) << c.version;
    EXPECT_EQ(fs::exists(directory), c.kept) << c.version;
  }
}

TEST_F(CandidateStore, DiscardWhileAnotherProcessHoldsTheFolderRemovesOnlyThePointer) {
  const std::string bytes = installer("1.4.1");
  auto saved = update_candidate::save(root, release(bytes, "1.4.1", key), bytes);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // Two pipes order the processes: on `ready` the child reports that it has its lease, and on
  // `done` the parent lets it end.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[1]);
    auto lease = core::storage_paths::ensure_cache_path(saved->directory.path());
    const char mark = lease ? 'y' : 'n';
    (void)!::write(ready[1], &mark, 1);
    // No byte is ever sent on `done`; the read returns when the parent closes its end. The child
    // closed its own copy of that end first, since otherwise the pipe would never reach end of
    // file. `_exit` then skips the destructors and test code inherited from the parent.
    char ignored;
    (void)!::read(done[0], &ignored, 1);
    ::_exit(0);
  }
  ::close(done[0]);
  ::close(ready[1]);
  char mark = 0;
  // Blocks until the child has tried to take the lease. Without this wait the discard could run
  // first and find the folder free.
  ASSERT_EQ(::read(ready[0], &mark, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(mark, 'y');
  // The discard reports failure because the folder is held, yet the pointer is already gone, so a
  // later `load` no longer finds this candidate.
  auto discarded = update_candidate::discard(*saved, root);
  EXPECT_FALSE(discarded.has_value());
  EXPECT_FALSE(fs::exists(root / "config" / "update.json"));
  EXPECT_TRUE(fs::exists(saved->installer()));
  ::close(done[1]);
  // Waiting for the child's end makes sure its lease has ended too before the second discard.
  int status = 0;
  ::waitpid(child, &status, 0);

  // Without a pointer, and nobody else holding it, the folder goes.
  auto again = update_candidate::discard(*saved, root);
  EXPECT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(fs::exists(saved->directory.path()));
}

}  // namespace
}  // namespace kestrova::desktop::update
