/*
 * Takes pending reviews through storing, listing, resolving, compacting and recovery, with git
 * commands run on a repository and files kept under a research folder. The fixture commits a base
 * and two children of it, and the tests build their reviews from the two children. A stored review
 * exists both as refs under refs/pending/ and as source-state.json in its own folder, so the tests
 * look at both. store_review_refs has to run before anything reads that record. The compaction
 * tests pass the current time in as a number, so the thirty-day wait is exact to the millisecond.
 */
#include "kestrova/core/storage/project_review.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "storage_git_testing.hpp"

namespace kestrova::core::testing {
namespace {

namespace review = project_review;
using project_files::FileMap;

// Milliseconds, the unit of created_ms: 24 * 60 * 60 * 1000 = 86,400,000. Thirty days come to
// 2,592,000,000, more than a signed 32-bit integer holds.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kThirtyDays = 30 * kDay;

class ReviewTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    base_ = commit_files({{"a.txt", "1\n2\n3\n"}});
    ours_ = commit_files({{"a.txt", "ours\n2\n3\n"}}, base_);
    theirs_ = commit_files({{"a.txt", "1\n2\ntheirs\n"}}, base_);
  }

  // Checks with EXPECT_TRUE because gtest's ASSERT macros return void and cannot be used in a
  // function that returns a value. After a failed store the test is marked as failed but goes on
  // with the review.
  Review stored(std::string_view kind, std::uint64_t created_ms = 1000) {
    Review made = review::new_review(kind, ours_, theirs_, created_ms);
    EXPECT_TRUE(review::store_review_refs(made, repository_, research_));
    return made;
  }

  // value() throws when pending_dir returns an error, so this is for reviews with a valid kind and
  // id. Checks of bad ones call pending_dir directly.
  fs::path dir_of(const Review& made) { return review::pending_dir(made, research_).value(); }

  std::string base_;
  std::string ours_;
  std::string theirs_;
};

TEST_F(ReviewTest, StoringPinsTheRefsAndWritesTheRecord) {
  Review made = review::new_review("official", ours_, theirs_, 7);
  EXPECT_TRUE(base::is_uuid(made.id));
  EXPECT_FALSE(made.resolved || made.compacted || made.candidate || made.base || made.thread);
  // The base is set before the store so that it gets a ref as well. The candidate is left empty,
  // which is why its ref resolves to an empty string below.
  made.base = base_;
  ASSERT_TRUE(review::store_review_refs(made, repository_, research_));
  const fs::path dir = dir_of(made);
  EXPECT_EQ(dir.parent_path(), research_ / "pending" / "updates");
  EXPECT_EQ(review::read_source_state(dir), made);
  EXPECT_EQ(resolve("refs/pending/" + made.id + "/ours"), ours_);
  EXPECT_EQ(resolve("refs/pending/" + made.id + "/theirs"), theirs_);
  EXPECT_EQ(resolve("refs/pending/" + made.id + "/base"), base_);
  EXPECT_EQ(resolve("refs/pending/" + made.id + "/candidate"), "");

  // One field is wrong at a time. The kind goes back to a valid one before the id is spoiled, so
  // the second error can only be about the id.
  Review odd = made;
  odd.kind = "other";
  EXPECT_EQ(review::pending_dir(odd, research_), std::unexpected(std::string("待处理工程类型无效")));
  odd.kind = "work";
  odd.id = "NOT-AN-ID";
  EXPECT_EQ(review::pending_dir(odd, research_), std::unexpected(std::string("工程活动身份无效")));
  Review missing = made;
  missing.id = base::new_uuid_v4();
  // Forty ones have the shape of an object id but name no commit made here, so the store has to
  // return an error. The fresh id keeps this review apart from the one already stored.
  missing.theirs = std::string(40, '1');
  EXPECT_FALSE(review::store_review_refs(missing, repository_, research_));
}

TEST_F(ReviewTest, ListingSkipsStrayEntriesAndRefusesCopiesAndExtraKeys) {
  auto empty = review::load_pending(research_);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  // Creation times 50, 100 and 100: the listing runs from oldest to newest, and in the tie at 100
  // the work review is expected ahead of the official one.
  Review old_update = stored("official", 50);
  Review work = stored("work", 100);
  Review same_time = stored("official", 100);
  write_file(research_ / "pending" / "reviews" / "stray.txt", "x");
  fs::create_directories(research_ / "pending" / "reviews" / "emptydir");
  auto listed = review::load_pending(research_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<Review>{old_update, work, same_time}));

  // A copy under another short name.
  fs::copy(dir_of(work), research_ / "pending" / "reviews" / "zzzzzzzz");
  // The copied record still holds the original id, which does not belong to a folder of this name.
  // One such mismatch fails the whole listing, not just its own entry.
  EXPECT_EQ(review::load_pending(research_), std::unexpected(std::string("待处理工程身份不一致")));
  // Removed so that the next refusal can only come from the extra key.
  fs::remove_all(research_ / "pending" / "reviews" / "zzzzzzzz");

  std::string text = read_file(dir_of(work) / "source-state.json");
  // Inserted before the last closing brace with a leading comma, so the text stays valid JSON and
  // the reader gets as far as the unknown key instead of stopping at a syntax error.
  text.insert(text.rfind('}'), ",\n  \"extra\": 1\n");
  write_file(dir_of(work) / "source-state.json", text);
  auto refused = review::load_pending(research_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unknown field"), std::string::npos) << refused.error();
}

// A work review shows its recorded base, or the merge base if it has none. An official one shows
// the merge base only when a record beside it points to a code problem: either the flag is true
// or, in conflict.json with no flag, the first line of the diagnostic is a 40-digit id.
TEST_F(ReviewTest, BaseShownBesideTheReview) {
  struct Case {
    std::string name;
    std::string kind;
    // Only its presence is read; the loop stores theirs_ whatever the text says.
    std::optional<std::string> recorded_base;
    // Also picks the file the record goes to: failure.json with a candidate, conflict.json
    // without.
    bool candidate;
    std::optional<std::string> record;  // conflict.json or failure.json
    std::optional<std::string> shown;   // "merge" for the merge base
  };
  // In the raw strings \n stays two characters and becomes a line break when the JSON is parsed.
  // Forty digits followed by a break count as a tree line, 41 do not, and a code_problem of false
  // outweighs a matching line. In failure.json the 40 digits alone do not count.
  const std::vector<Case> cases = {
      {"official without records", "official", std::nullopt, false, std::nullopt, std::nullopt},
      {"work with its base", "work", "theirs", false, std::nullopt, "theirs"},
      {"work without a base", "work", std::nullopt, false, std::nullopt, "merge"},
      {"conflict with a tree line", "official", std::nullopt, false, R"({"diagnostic": ")" + std::string(40, 'a') + R"(\nCONFLICT"})", "merge"},
      {"conflict with another first line", "official", std::nullopt, false, R"({"diagnostic": "fatal: x\n"})", std::nullopt},
      {"conflict with 41 digits", "official", std::nullopt, false, R"({"diagnostic": ")" + std::string(41, 'a') + R"("})", std::nullopt},
      {"conflict flagged", "official", std::nullopt, false, R"({"code_problem": true, "diagnostic": "x"})", "merge"},
      {"conflict not a code problem", "official", std::nullopt, false, R"({"code_problem": false, "diagnostic": ")" + std::string(40, 'a') + R"("})", std::nullopt},
      {"failure of the candidate's code", "official", std::nullopt, true, R"({"code_problem": true})", "merge"},
      {"failure not of the code", "official", std::nullopt, true, R"({"code_problem": false})", std::nullopt},
      {"failure without a flag", "official", std::nullopt, true, R"({"diagnostic": ")" + std::string(40, 'a') + R"("})", std::nullopt},
  };
  for (const Case& c : cases) {
    Review made = review::new_review(c.kind, ours_, theirs_, 1);
    // theirs_ differs from the merge base, so the result tells whether the recorded base was used
    // or a computed one.
    if (c.recorded_base) made.base = theirs_;
    if (c.candidate) made.candidate = ours_;
    ASSERT_TRUE(review::store_review_refs(made, repository_, research_));
    if (c.record) write_file(dir_of(made) / (c.candidate ? "failure.json" : "conflict.json"), *c.record);
    std::optional<std::string> expected;
    if (c.shown) expected = *c.shown == "merge" ? base_ : theirs_;
    EXPECT_EQ(value_or_fail(review::review_base(made, repository_, research_), std::optional<std::string>("failed")),
              expected)
        << c.name;
  }

  // A record that cannot be parsed gives an error, which callers can tell apart from the empty
  // result that means no base is shown.
  Review broken = review::new_review("official", ours_, theirs_, 1);
  ASSERT_TRUE(review::store_review_refs(broken, repository_, research_));
  write_file(dir_of(broken) / "conflict.json", "{");
  EXPECT_FALSE(review::review_base(broken, repository_, research_));
}

TEST_F(ReviewTest, ResolvedOnceTheIncomingSideIsInTheAccountBranch) {
  Review made = stored("official");
  // The candidate carries both edits and sits on ours_. Storing the same review a second time adds
  // the candidate to what was stored before.
  made.candidate = commit_files({{"a.txt", "ours\n2\ntheirs\n"}}, ours_);
  ASSERT_TRUE(review::store_review_refs(made, repository_, research_));
  set_branch(theirs_);
  ASSERT_TRUE(review::verify_pending_refs(made, repository_, research_));
  EXPECT_FALSE(made.resolved);  // the candidate is not in the branch yet
  // commit-tree makes a merge commit from the candidate's tree with the candidate and theirs_ as
  // parents, without needing a work tree. Once the branch points at it, both are reachable from
  // the branch.
  git(repository_.repository, "update-ref refs/heads/account " +
                                  trimmed(git(repository_.repository, "commit-tree " + *made.candidate +
                                                                          "^{tree} -p " + *made.candidate + " -p " +
                                                                          theirs_ + " -m m")));
  ASSERT_TRUE(review::verify_pending_refs(made, repository_, research_));
  EXPECT_TRUE(made.resolved);
  // The flag has to change in the record as well as in the caller's object.
  EXPECT_TRUE(review::read_source_state(dir_of(made))->resolved);

  Review other = stored("work");
  // Takes the folder instead of a Review, so the result shows in the record on disk and `other`
  // keeps its old flag.
  ASSERT_TRUE(review::resolve_review(repository_, research_, dir_of(other)));
  EXPECT_TRUE(review::read_source_state(dir_of(other))->resolved);
}

TEST_F(ReviewTest, CompactionWaitsThirtyDaysFoldsTheWorkTreeAndDropsSettledRefs) {
  // Created on day 10, so the limit is day 40. One millisecond before it nothing changes; exactly
  // on it the review is compacted.
  const std::uint64_t created = 10 * kDay;
  Review made = stored("work", created);
  const fs::path work = dir_of(made) / "source";
  ASSERT_TRUE(project_repository::add_worktree(repository_, work, theirs_));
  // This edit is not committed, so until compaction the work tree holds the only copy of it.
  write_file(work / "a.txt", "1\n2\ntheirs and more\n");

  ASSERT_TRUE(review::compact_reviews(made, repository_, research_, created + kThirtyDays - 1));
  EXPECT_FALSE(made.compacted);
  EXPECT_TRUE(fs::exists(work));

  // The branch holds ours_ but not theirs_. The later checks depend on this, since it keeps the
  // refs in place even after the review is marked resolved.
  set_branch(ours_);
  ASSERT_TRUE(review::compact_reviews(made, repository_, research_, created + kThirtyDays));
  EXPECT_TRUE(made.compacted);
  EXPECT_FALSE(made.resolved);
  ASSERT_TRUE(made.candidate);
  EXPECT_EQ(git(repository_.repository, "cat-file blob " + *made.candidate + ":a.txt"), "1\n2\ntheirs and more\n");
  // %P prints all parents, so equality also shows that theirs_ is the only one.
  EXPECT_EQ(trimmed(git(repository_.repository, "log -1 --format=%P " + *made.candidate)), theirs_);
  EXPECT_EQ(resolve("refs/pending/" + made.id + "/candidate"), *made.candidate);
  EXPECT_FALSE(fs::exists(work));
  // Deleting the folder alone would leave git's registration of the work tree behind, so the list
  // is checked too.
  EXPECT_EQ(git(repository_.repository, "worktree list --porcelain").find(work.string()), std::string::npos);
  EXPECT_EQ(review::read_source_state(dir_of(made)), made);
  // Each check allocates its own short name; the names stay recorded, the folders go.
  const fs::path verifications = research_ / "pending" / "verifications";
  EXPECT_EQ(entry_names(verifications), (std::set<std::string>{".directories.json", ".directories.lock", ".worktrees.lock"}));
  EXPECT_NE(read_file(verifications / ".directories.json"), "{}");

  // Not resolved: its refs stay. Resolved, but theirs outside the branch: they stay too.
  ASSERT_TRUE(review::compact_reviews(made, repository_, research_, created + kThirtyDays));
  EXPECT_NE(resolve("refs/pending/" + made.id + "/ours"), "");
  made.resolved = true;
  ASSERT_TRUE(review::compact_reviews(made, repository_, research_, created + kThirtyDays));
  EXPECT_NE(resolve("refs/pending/" + made.id + "/ours"), "");
  // Resolved with both sides in the branch: every ref goes.
  git(repository_.repository, "update-ref refs/heads/account " +
                                  trimmed(git(repository_.repository, "commit-tree " + *made.candidate +
                                                                          "^{tree} -p " + *made.candidate + " -p " +
                                                                          ours_ + " -m m")));
  ASSERT_TRUE(review::compact_reviews(made, repository_, research_, created + kThirtyDays));
  EXPECT_EQ(git(repository_.repository, "for-each-ref refs/pending/" + made.id), "");

  // A time in the future counts as age 0.
  const std::uint64_t later = created + kThirtyDays + 5 * kDay;
  Review future = stored("official", later);
  ASSERT_TRUE(review::compact_reviews(future, repository_, research_, created + kThirtyDays));
  EXPECT_FALSE(future.compacted);
  ASSERT_TRUE(review::compact_reviews(future, repository_, research_, later + kThirtyDays - 1));
  EXPECT_FALSE(future.compacted);
  ASSERT_TRUE(review::compact_reviews(future, repository_, research_, later + kThirtyDays));
  EXPECT_TRUE(future.compacted);
  EXPECT_FALSE(future.candidate);  // no work tree: nothing to fold
}

TEST_F(ReviewTest, KilledCompactionIsFinishedByTheNextCall) {
  set_branch(ours_);
  // Created at time 0, so passing kThirtyDays as the current time gives exactly the age needed.
  Review made = stored("work", 0);
  const fs::path work = dir_of(made) / "source";
  ASSERT_TRUE(project_repository::add_worktree(repository_, work, theirs_));
  write_file(work / "a.txt", "edited\n");
  // Killed at the first git command after the record says "compacted": the second listing of the
  // work trees (the first belongs to the restore check before it).
  const fs::path count = root_ / "count";
  // Each git call is a new process, so the script keeps its count in a file. The first listing
  // makes n 1 and goes on to the real git; the second makes it 2 and kills the program. All other
  // commands pass straight through.
  ProjectRepository killer = through(stand_in(
      "killer", "case \"$*\" in *\"worktree list\"*)\n  n=$(/bin/cat " + count.string() +
                    " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + count.string() +
                    "\n  if [ $n -ge 2 ]; then " + kKillTheProgram + "; exit 1; fi;;\nesac\nexec /usr/bin/git \"$@\"\n"));
  // Runs in a child process because the kill ends the whole program. Exit code 0 would mean that
  // the compaction finished and 3 that it returned an error, so the -1 expected below is neither.
  pid_t child = fork_child([&] {
    Review copy = made;
    auto compacted = review::compact_reviews(copy, killer, research_, kThirtyDays);
    if (!compacted) std::fprintf(stderr, "compaction failed: %s\n", compacted.error().c_str());
    return compacted ? 0 : 3;
  });
  ASSERT_EQ(wait_child(child), -1);
  auto interrupted = review::read_source_state(dir_of(made));
  ASSERT_TRUE(interrupted);
  EXPECT_TRUE(interrupted->compacted);
  // The state in between: the record already says compacted, but the work tree is still
  // registered.
  EXPECT_NE(git(repository_.repository, "worktree list --porcelain").find(work.string()), std::string::npos);

  // The review passed in already has compacted set, so the call must not take that flag as proof
  // that the work tree is gone.
  ASSERT_TRUE(review::compact_reviews(*interrupted, repository_, research_, kThirtyDays));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(git(repository_.repository, "worktree list --porcelain").find(work.string()), std::string::npos);
  EXPECT_EQ(git(repository_.repository, "cat-file blob " + *interrupted->candidate + ":a.txt"), "edited\n");
}

TEST_F(ReviewTest, RestoresAreVerified) {
  // Maps each path to the SHA-256 of its content. The same map fails for ours_, whose a.txt has
  // other text.
  const FileMap theirs_files = {{"a.txt", base::sha256_hex("1\n2\ntheirs\n")}};
  EXPECT_TRUE(review::verify_pending_restore(repository_, research_, theirs_, theirs_files));
  EXPECT_EQ(review::verify_pending_restore(repository_, research_, ours_, theirs_files),
            std::unexpected(std::string("保留源码恢复校验失败")));

  const fs::path target = root_ / "target";
  // .env is not in the commit, yet the restore accepts it and leaves it as it is. The extra
  // tampered.txt further down makes the next restore fail.
  write_file(target / ".env", "KEY=1\n");
  ASSERT_TRUE(review::prepare_restore(repository_, research_, theirs_, target));
  EXPECT_EQ(read_file(target / "a.txt"), "1\n2\ntheirs\n");
  EXPECT_EQ(read_file(target / ".env"), "KEY=1\n");

  write_file(target / "tampered.txt", "extra\n");
  EXPECT_EQ(review::prepare_restore(repository_, research_, theirs_, target),
            std::unexpected(std::string("恢复材料校验失败")));
  // Both folders keep just their bookkeeping files, after the failed checks as well as the
  // successful ones.
  for (const char* folder : {"verifications", "restores"}) {
    EXPECT_EQ(entry_names(research_ / "pending" / folder),
              (std::set<std::string>{".directories.json", ".directories.lock", ".worktrees.lock"}))
        << folder;
  }
  EXPECT_EQ(git(repository_.repository, "worktree list --porcelain").find("pending"), std::string::npos);
}

TEST_F(ReviewTest, TheWorkTreesOfChecksThatWereKilledGoWithTheNextCheck) {
  // One check killed after its check-out, one while git was checking it out (its registration
  // still locked as git locks it while it adds).
  const fs::path verifications = research_ / "pending" / "verifications";
  std::vector<fs::path> left;
  for (const char* identity : {"first", "second"}) {
    auto path = storage_paths::allocate_short_directory(verifications, identity);
    ASSERT_TRUE(path) << path.error();
    ASSERT_TRUE(project_repository::add_worktree(repository_, *path, theirs_));
    left.push_back(*path);
  }
  // git keeps the data of a linked work tree under worktrees/, here in a folder named after the
  // last part of its path. While a file called locked is there, git's prune passes over the entry,
  // so a plain prune would not clear it.
  std::ofstream(repository_.repository / "worktrees" / left[1].filename() / "locked") << "initializing";
  fs::remove(left[1] / "a.txt");

  const FileMap theirs_files = {{"a.txt", base::sha256_hex("1\n2\ntheirs\n")}};
  // An ordinary check that succeeds; clearing the two leftovers is a side effect of it.
  ASSERT_TRUE(review::verify_pending_restore(repository_, research_, theirs_, theirs_files));
  EXPECT_EQ(entry_names(verifications), (std::set<std::string>{".directories.json", ".directories.lock", ".worktrees.lock"}));
  EXPECT_EQ(git(repository_.repository, "worktree list --porcelain").find("pending"), std::string::npos);
}

TEST_F(ReviewTest, WhatKilledStoresLeftGoesButARecordBeingWrittenStays) {
  // A store killed before its record's rename (no record in its folder), a rewrite of a stored
  // record killed the same way, and a write still under way.
  Review whole = stored("official");
  Review cut = review::new_review("work", ours_, theirs_, 2000);
  auto cut_dir = review::pending_dir(cut, research_);
  ASSERT_TRUE(cut_dir) << cut_dir.error();
  // The folder is made by hand without a source-state.json, as it would be before the first
  // rename.
  fs::create_directories(*cut_dir);
  std::ofstream(*cut_dir / ".tmpAbC123") << "{";
  std::ofstream(dir_of(whole) / ".tmpXyZ789") << "{";
  // `writing` stays in scope across clear_leftovers, so its file belongs to a write that has not
  // ended and must survive, while the two files left by hand must go.
  auto writing = create_temporary_file(dir_of(whole));
  ASSERT_TRUE(writing) << writing.error();

  review::clear_leftovers(research_);
  EXPECT_EQ(entry_names(*cut_dir), std::set<std::string>{});
  EXPECT_EQ(entry_names(dir_of(whole)), (std::set<std::string>{"source-state.json", writing->path.filename().string()}));
  // The emptied folder does not disturb the listing, which returns just the whole review.
  EXPECT_EQ(review::load_pending(research_).value(), std::vector<Review>{whole});
}

}  // namespace
}  // namespace kestrova::core::testing
