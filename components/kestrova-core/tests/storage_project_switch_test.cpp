/*
 * Runs project_repository against real git repositories, first merging commits and then switching
 * a project directory from one commit to another. A switch changes the directory's files, the
 * branch refs/heads/account and, when a next value is given, state/active.json; the journal
 * state/git-activation.json marks it as unfinished until all of that is settled.
 * activate_candidate settles an earlier journal before it starts its own switch, and
 * recover_switch does the same on its own. The tests reach unfinished states in two ways: they
 * write the journal and files by hand, or they kill a forked child at a chosen git command.
 * Recovery then has to finish the switch, undo it, or refuse and leave everything in place.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_session.hpp"
#include "storage_git_testing.hpp"

namespace kestrova::core::testing {
namespace {

namespace repo = project_repository;
using project_files::FileMap;

// Folds success and failure into one string, so that a failed comparison with "ok" prints the
// error text itself.
std::string switch_text_of(const TextResult<>& result) { return result ? std::string("ok") : result.error(); }

// Adds nothing to ProjectTest; it only gives the merge tests a suite name of their own.
class MergeTest : public ProjectTest {};

// merge_base has three outcomes that must stay apart: a commit, no common commit (a success
// holding an empty optional), and a git failure.
TEST_F(MergeTest, MergeBaseOfUnrelatedCommitsIsNone) {
  const std::string one = commit_files({{"a", "1\n"}});
  const std::string two = commit_files({{"a", "2\n"}});
  const std::string child = commit_files({{"a", "3\n"}}, one);
  // The expected result is itself an empty optional, so the second argument is a text that can't
  // be mistaken for it.
  EXPECT_EQ(value_or_fail(repo::merge_base(repository_, one, two), std::optional<std::string>("failed")),
            std::nullopt);
  EXPECT_EQ(value_or_fail(repo::merge_base(repository_, child, one)), std::optional<std::string>(one));
  // A ref that doesn't exist is an error, not "no common base"; a caller that mixed the two up
  // would treat a mistyped name as unrelated history.
  auto unknown = repo::merge_base(repository_, "refs/heads/none", one);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("研究 Git 操作失败：")) << unknown.error();
}

// Ours changes only a.txt and theirs only b.txt, so a three-way merge takes one file from each
// side: "one\n2\n3\n" and "y\n".
TEST_F(MergeTest, CleanMergeHasBothParentsOursFirstAndNoRecord) {
  const std::string base = commit_files({{"a.txt", "1\n2\n3\n"}, {"b.txt", "x\n"}});
  const std::string ours = commit_files({{"a.txt", "one\n2\n3\n"}, {"b.txt", "x\n"}}, base);
  const std::string theirs = commit_files({{"a.txt", "1\n2\n3\n"}, {"b.txt", "y\n"}}, base);
  const fs::path record = research_ / "conflict.json";
  // The merge commit is returned by id only. Comparing the full ref list before and after shows
  // that no branch or helper ref is created or left behind.
  const std::string refs_before = git(repository_.repository, "for-each-ref");
  // The commits share `base` as their parent, so leaving the base out and naming it must give the
  // same merge.
  for (const std::optional<std::string>& explicit_base : {std::optional<std::string>(), std::optional(base)}) {
    auto merged = repo::merge_versions(repository_, ours, theirs, explicit_base, record);
    ASSERT_TRUE(merged) << merged.error();
    // %P prints the parents in their stored order, which makes this a check of the order as well:
    // ours is the first parent.
    EXPECT_EQ(git(repository_.repository, "log -1 --format=%P " + *merged), ours + " " + theirs + "\n");
    EXPECT_EQ(git(repository_.repository, "cat-file blob " + *merged + ":a.txt"), "one\n2\n3\n");
    EXPECT_EQ(git(repository_.repository, "cat-file blob " + *merged + ":b.txt"), "y\n");
    // %x20 makes git print a space, so the format argument itself contains none.
    EXPECT_EQ(git(repository_.repository, "log -1 --format=%an%x20%s " + *merged),
              "Kestrova Kestrova managed source version\n");
  }
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(git(repository_.repository, "for-each-ref"), refs_before);
}

TEST_F(MergeTest, ConflictWritesTheRecordAndMovesNothing) {
  const std::string base = commit_files({{"src/a.txt", "1\n2\n3\n"}});
  const std::string ours = commit_files({{"src/a.txt", "1\nours\n3\n"}}, base);
  const std::string theirs = commit_files({{"src/a.txt", "1\ntheirs\n3\n"}}, base);
  // With the account branch on `ours`, the ref comparison below also proves that a failed merge
  // leaves the branch where it was.
  set_branch(ours);
  const std::string refs_before = git(repository_.repository, "for-each-ref");
  const fs::path record = research_ / "pending" / "conflict.json";
  fs::create_directories(record.parent_path());
  for (const std::optional<std::string>& explicit_base : {std::optional<std::string>(), std::optional(base)}) {
    EXPECT_EQ(repo::merge_versions(repository_, ours, theirs, explicit_base, record),
              std::unexpected("工程合并冲突，主线保持不变；详情：" + record.string()));
    auto stored = base::json::read<ConflictRecord>(read_file(record));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_TRUE(stored->code_problem);
    // The diagnostic's first line has the form of a git object id, with the conflict details after
    // it. If there were no newline, find would give npos and substr the whole text, which would
    // then fail the check.
    EXPECT_TRUE(project_git::validate_commit_id(stored->diagnostic.substr(0, stored->diagnostic.find('\n'))));
    EXPECT_NE(stored->diagnostic.find("src/a.txt"), std::string::npos) << stored->diagnostic;
    EXPECT_EQ(stored->ours, ours);
    EXPECT_EQ(stored->theirs, theirs);
    EXPECT_EQ(git(repository_.repository, "for-each-ref"), refs_before);
  }
  // Checks the stored text and not just the parsed value: two-space indentation, and code_problem
  // written ahead of diagnostic.
  EXPECT_TRUE(read_file(record).starts_with("{\n  \"code_problem\": true,\n  \"diagnostic\": \""));

  // Unrelated histories without a base: not a code problem.
  const std::string stranger = commit_files({{"src/a.txt", "other\n"}});
  // Without a shared commit or an explicit base the merge can't start. The record is still
  // written, but code_problem is false and the message is the general "try again" one without the
  // record's path.
  EXPECT_EQ(repo::merge_versions(repository_, ours, stranger, std::nullopt, record),
            std::unexpected(std::string("工程更新暂未完成，原工程和本地改动已保留，请重试。")));
  auto stored = base::json::read<ConflictRecord>(read_file(record));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->code_problem);
  EXPECT_NE(stored->diagnostic.find("unrelated histories"), std::string::npos) << stored->diagnostic;
  // merge_versions wants commit ids, so the plain word "ours" is turned down with an error about
  // the id, not with a git failure.
  EXPECT_EQ(repo::merge_versions(repository_, "ours", theirs, std::nullopt, record),
            std::unexpected(std::string("工程提交身份无效")));
}

// The incoming history shares no commit with the current one, but one of its commits has the same
// tree as the installed commit. find_common_baseline then returns the installed commit, which
// gives the merge a base that git couldn't find by itself.
TEST_F(MergeTest, RewrittenHistoryHoldingTheInstalledTreeMergesOnTheInstalledCommit) {
  const std::map<std::string, std::string> release = {{"a.txt", "1\n2\n3\n"}, {"b.txt", "x\n"}};
  const std::string installed = commit_files(release);
  const std::string current = commit_files({{"a.txt", "mine\n2\n3\n"}, {"b.txt", "x\n"}}, installed);
  // The same tree in another history.
  const std::string rewritten_root = commit_files(release, commit_files({{"history.txt", "rewritten\n"}}));
  // The trees are equal but the parents differ, so the ids differ too; a baseline can therefore be
  // found only by comparing trees, not ids.
  ASSERT_NE(rewritten_root, installed);
  const std::string incoming = commit_files({{"a.txt", "1\n2\n3\n"}, {"b.txt", "official\n"}}, rewritten_root);

  auto baseline = repo::find_common_baseline(repository_, current, incoming, installed);
  ASSERT_TRUE(baseline) << baseline.error();
  EXPECT_EQ(*baseline, installed);
  // Measured from `installed`, current changed only a.txt and incoming only b.txt, so both changes
  // survive. Without the explicit base this would be the unrelated-histories refusal.
  auto merged = repo::merge_versions(repository_, current, incoming, *baseline, research_ / "conflict.json");
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(git(repository_.repository, "cat-file blob " + *merged + ":a.txt"), "mine\n2\n3\n");
  EXPECT_EQ(git(repository_.repository, "cat-file blob " + *merged + ":b.txt"), "official\n");
  EXPECT_EQ(git(repository_.repository, "log -1 --format=%P " + *merged), current + " " + incoming + "\n");

  // With a shared history the merge base is the answer.
  const std::string later = commit_files({{"a.txt", "mine\n2\n3\n"}, {"b.txt", "later\n"}}, current);
  // `installed` is an ancestor of both commits as well, but the nearest shared commit wins:
  // `later` is a child of `current`, so the answer is `current`.
  EXPECT_EQ(repo::find_common_baseline(repository_, later, current, installed), current);

  // The two refusals: the installed commit is not in the current history; no incoming commit has
  // its tree.
  const std::string unrelated_current = commit_files({{"c.txt", "c\n"}});
  // `incoming` does contain the installed tree here, so the refusal comes from the current side
  // alone.
  EXPECT_EQ(repo::find_common_baseline(repository_, unrelated_current, incoming, installed),
            std::unexpected(std::string("当前工程与已安装版本的历史不一致，原工程已保留。")));
  const std::string foreign = commit_files({{"d.txt", "d\n"}});
  // The reverse case: `current` descends from `installed`, but no commit behind `foreign` has its
  // tree. The message differs, so a caller can tell which side failed.
  EXPECT_EQ(repo::find_common_baseline(repository_, current, foreign, installed),
            std::unexpected(std::string("新旧研究版本暂不兼容，未找到一致的历史基线；原工程和本地改动已保留。")));
}

// Holds one pair of commits and the helpers that set up a directory, fake an interrupted switch
// and check that it was settled.
class SwitchTest : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // From before_ to after_ one file changes (main.py), one goes (old.py) and one is new
    // (new.py), so each switch has to overwrite, delete and create.
    before_ = commit_files({{"main.py", "v1\n"}, {"old.py", "old\n"}});
    after_ = commit_files({{"main.py", "v2\n"}, {"new.py", "new\n"}}, before_);
    // The branch starts at before_; tests that run several passes set it back themselves, because
    // a completed switch leaves it at after_.
    set_branch(before_);
    source_ = research_ / "source";
  }

  // The directory a switch works on: the project's `source` work tree, or another folder holding
  // the same files, with a credential file and a skipped folder beside them.
  fs::path prepare(bool in_source) {
    // adopt_directory checks out the commit the account branch is on, so a test that loops has to
    // put the branch back to before_ before it calls this again.
    if (in_source) {
      EXPECT_EQ(switch_text_of(repo::adopt_directory(repository_, research_, before_)), "ok");
      return source_;
    }
    const fs::path other = root_ / "elsewhere";
    write_file(other / "main.py", "v1\n");
    write_file(other / "old.py", "old\n");
    // The credential file and node_modules are not part of map_of's result, so the maps compared
    // in the tests are the same for both kinds of directory. Whether these files survive has to be
    // checked separately.
    write_file(other / ".env", "KEY=1\n");
    write_file(other / "node_modules" / "dep.js", "dep\n");
    return other;
  }

  // Leaves the journal that a switch from before_ to after_ would leave when cut off. The files,
  // the branch and active.json are not touched; each test puts them into the state it wants. The
  // directory is stored as text, and recovery refuses a journal that names another one.
  void write_journal(const fs::path& directory, const FileMap& before_files, const FileMap& after_files,
                     const std::optional<nlohmann::json>& next_active) {
    fs::create_directories(research_ / "state");
    Journal journal{directory.string(), before_, after_, before_files, after_files, next_active};
    ASSERT_TRUE(write_json_atomically(research_ / "state" / "git-activation.json", journal));
  }

  bool journal_exists() { return fs::exists(research_ / "state" / "git-activation.json"); }

  // A recovery that settles the switch: the directory holds `files`, the branch is at `branch`, the
  // journal is gone.
  void expect_settled(const fs::path& directory, const FileMap& files, const std::string& branch) {
    // An ASSERT in a helper ends only the helper: on failure the checks below are skipped, but the
    // calling test goes on.
    ASSERT_EQ(switch_text_of(repo::recover_switch(repository_, research_, directory)), "ok");
    EXPECT_EQ(map_of(directory), files);
    EXPECT_EQ(resolve("refs/heads/account"), branch);
    EXPECT_FALSE(journal_exists());
  }

  // The parent commit of after_, and the one a rolled-back switch must return the branch to.
  std::string before_;
  std::string after_;
  // The project's own work tree. Git switches this one by a reset, whereas another folder is
  // updated by copying files.
  fs::path source_;
};

// The start commit counts only while the repository has no account branch; once there is one, the
// branch decides what is checked out.
TEST_F(SwitchTest, AdoptionStartsTheBranchOrFollowsIt) {
  const fs::path fresh = root_ / "fresh";
  // A second, empty repository is needed because the fixture's own already has an account branch.
  auto other = repo::init_bare(kSystemGit, fresh / "repository.git");
  ASSERT_TRUE(other);
  auto start = [&] {
    const fs::path scratch = root_ / "start-files";
    write_file(scratch / "a.txt", "start\n");
    // The snapshot is stored under a test ref, so the commit exists while refs/heads/account does
    // not.
    return repo::commit_snapshot(*other, scratch, std::nullopt, "refs/test/start").value();
  }();
  ASSERT_TRUE(repo::adopt_directory(*other, fresh, start));
  EXPECT_EQ(trimmed(git(other->repository, "rev-parse refs/heads/account")), start);
  EXPECT_EQ(read_file(fresh / "source" / "a.txt"), "start\n");
  EXPECT_TRUE(repo::adopt_directory(*other, fresh, std::string(40, '0')));  // exists: only checked

  // An existing branch wins over the start commit.
  ASSERT_TRUE(repo::adopt_directory(repository_, research_, after_));
  // after_ was passed as the start, yet the branch stays at before_ and the files are v1.
  EXPECT_EQ(resolve("refs/heads/account"), before_);
  EXPECT_EQ(read_file(source_ / "main.py"), "v1\n");

  // A normal clone in `source` is refused and left alone.
  const fs::path clone_root = root_ / "clone";
  // A linked work tree has a .git file, while a normal clone has a .git folder; this folder is
  // what makes `source` look like somebody else's clone.
  write_file(clone_root / "source" / ".git" / "HEAD", "ref: refs/heads/main\n");
  write_file(clone_root / "source" / "mine.txt", "mine\n");
  EXPECT_EQ(repo::adopt_directory(repository_, clone_root, before_),
            std::unexpected(std::string("工程目录未经当前账号登记，已保留原文件；请选择空的资料目录")));
  // Compares the whole tree, so a file added by the refused call would show up as well as one
  // removed.
  EXPECT_EQ(tree(clone_root / "source"), (std::set<std::string>{".git", ".git/HEAD", "mine.txt"}));
}

// In the work tree a restore discards edits and matches the commit exactly. In another folder the
// map passed in limits what may be deleted: old.py is in the map but not in after_ and goes, while
// untracked.txt is in neither and stays.
TEST_F(SwitchTest, RestoreResetsTheWorkTreeOrRewritesOnlyMappedFiles) {
  prepare(true);
  write_file(source_ / "main.py", "edited\n");
  ASSERT_TRUE(repo::restore_directory(repository_, research_, source_, after_, map_of(source_)));
  EXPECT_EQ(map_of(source_), (FileMap{{"main.py", base::sha256_hex("v2\n")}, {"new.py", base::sha256_hex("new\n")}}));

  const fs::path other = prepare(false);
  write_file(other / "untracked.txt", "not in the map\n");
  FileMap current = map_of(other);
  // Taking the file out of the map is what marks it as unknown to the restore; left in, it would
  // be in the same position as old.py.
  current.erase("untracked.txt");
  write_file(other / "main.py", "edited\n");
  ASSERT_TRUE(repo::restore_directory(repository_, research_, other, after_, current));
  EXPECT_EQ(read_file(other / "main.py"), "v2\n");
  EXPECT_EQ(read_file(other / "new.py"), "new\n");
  EXPECT_FALSE(fs::exists(other / "old.py"));
  EXPECT_EQ(read_file(other / "untracked.txt"), "not in the map\n");
  EXPECT_EQ(read_file(other / ".env"), "KEY=1\n");
  EXPECT_EQ(read_file(other / "node_modules" / "dep.js"), "dep\n");
  // The files for another folder come from a temporary check-out named projection-…, whose
  // registration must be gone as well as its folder.
  EXPECT_EQ(git(repository_.repository, "worktree list --porcelain").find("projection-"), std::string::npos);
  // The state folder must exist and be empty: each leftover is reported by its path, and the
  // iterator throws if the folder is missing.
  for (const auto& entry : fs::directory_iterator(research_ / "state")) ADD_FAILURE() << entry.path();
}

// Three refusals that all come before the journal is written, so there is nothing to recover: the
// branch, the files and the state stay as they were.
TEST_F(SwitchTest, ActivationRefusesBeforeItsJournal) {
  const fs::path directory = prepare(false);
  const FileMap expected = map_of(directory);

  // The directory is not what the caller saw.
  FileMap stale = expected;
  // One wrong hash is enough; the caller's map must equal the directory's content at the time of
  // the call.
  stale["main.py"] = base::sha256_hex("other\n");
  EXPECT_EQ(repo::activate_candidate(repository_, research_, directory, stale, after_, std::nullopt),
            std::unexpected(std::string("公共工程已改变，候选保留，请重试")));

  // Something not a check-out stands where its check-out would go.
  const std::string id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  write_file(research_ / "state" / ("activation-" + id), "not a folder\n");
  // The last argument supplies the id used in the check-out's name, so the test can block
  // activation-<id> in advance.
  EXPECT_EQ(repo::activate_candidate(repository_, research_, directory, expected, after_, std::nullopt,
                                     [&] { return id; }),
            std::unexpected(std::string("已有未完成的源码切换检查")));
  // Removed so that the next refusal can't be caused by this leftover.
  fs::remove(research_ / "state" / ("activation-" + id));

  // The directory changes while the commit is checked out (on the removal of the check-out).
  fs::path editing = stand_in("edit-on-remove", "case \"$*\" in *\"worktree remove\"*) echo changed >> " +
                                                    (directory / "main.py").string() +
                                                    ";; esac\nexec /usr/bin/git \"$@\"\n");
  EXPECT_EQ(repo::activate_candidate(through(editing), research_, directory, expected, after_, std::nullopt),
            std::unexpected(std::string("切换前公共工程已改变")));

  EXPECT_FALSE(journal_exists());
  EXPECT_EQ(resolve("refs/heads/account"), before_);
  EXPECT_EQ(read_file(directory / "main.py"), "v1\nchanged\n");
}

// Another process moving the branch in the middle of a switch must not be overwritten.
TEST_F(SwitchTest, BranchMovedDuringTheSwitchFailsAndKeepsTheJournal) {
  const fs::path directory = prepare(true);
  const std::string elsewhere = commit_files({{"x", "x\n"}});
  // Just before the switch's own update-ref runs, the real git moves the branch to `elsewhere`.
  // The switch's command then fails because the branch no longer has the value it expects; an
  // unconditional update would have succeeded and lost the move.
  fs::path mover = stand_in("move-branch", "case \"$*\" in *\"update-ref refs/heads/account\"*) /usr/bin/git --git-dir=" +
                                               repository_.repository.string() + " update-ref refs/heads/account " +
                                               elsewhere + ";; esac\nexec /usr/bin/git \"$@\"\n");
  auto activated = repo::activate_candidate(through(mover), research_, directory, map_of(directory), after_,
                                            nlohmann::json{{"build", "abcd1234"}});
  ASSERT_FALSE(activated);
  EXPECT_TRUE(activated.error().starts_with("研究 Git 操作失败：")) << activated.error();
  EXPECT_TRUE(journal_exists());
  EXPECT_EQ(resolve("refs/heads/account"), elsewhere);
  // active.json is written only after the branch has moved, so its absence tells recovery that the
  // switch did not complete.
  EXPECT_FALSE(fs::exists(research_ / "state" / "active.json"));
}

TEST_F(SwitchTest, ActivationSwitchesFilesBranchAndActiveState) {
  for (const bool in_source : {true, false}) {
    // The first pass leaves the branch at after_, so it has to go back before the next directory
    // is prepared.
    set_branch(before_);
    const fs::path directory = prepare(in_source);
    const nlohmann::json next = {{"build", "abcd1234"}, {"commit", after_}};
    ASSERT_EQ(switch_text_of(repo::activate_candidate(repository_, research_, directory, map_of(directory), after_, next)),
              "ok");
    EXPECT_EQ(map_of(directory),
              (FileMap{{"main.py", base::sha256_hex("v2\n")}, {"new.py", base::sha256_hex("new\n")}}));
    EXPECT_EQ(resolve("refs/heads/account"), after_);
    EXPECT_TRUE(project_session::active_state_matches(research_, next));
    EXPECT_FALSE(journal_exists());
    EXPECT_EQ(git(repository_.repository, "worktree list --porcelain").find("activation-"), std::string::npos);
  }
}

// A killed switch can't remove its own check-outs, so the next activation clears those found in
// the state folder, whatever condition they are in.
TEST_F(SwitchTest, TheCheckOutsOfAKilledSwitchGoWithTheNextOne) {
  const fs::path directory = prepare(false);
  // One check-out whole, one that git was killed in (its registration still locked as git locks
  // it while it adds, its files partial), one folder made by nothing but its name.
  const fs::path whole = research_ / "state" / "activation-11111111-2222-4333-8444-555555555555";
  const fs::path cut = research_ / "state" / "projection-66666666-7777-4888-8999-aaaaaaaaaaaa";
  ASSERT_EQ(switch_text_of(repo::add_worktree(repository_, whole, after_)), "ok");
  ASSERT_EQ(switch_text_of(repo::add_worktree(repository_, cut, before_)), "ok");
  // Git keeps a work tree's lock as a file in its registration folder. Prune skips a locked entry
  // and a single --force doesn't remove it, so this leftover needs more than the ordinary removal.
  write_file(repository_.repository / "worktrees" / cut.filename() / "locked", "initializing");
  fs::remove(cut / "main.py");
  // This one has no registration in git, so asking git to remove it can't be enough; the folder
  // itself has to be deleted.
  fs::create_directories(research_ / "state" / "activation-bbbbbbbb-cccc-4ddd-8eee-ffffffffffff");

  ASSERT_EQ(switch_text_of(repo::activate_candidate(repository_, research_, directory, map_of(directory), after_,
                                                    std::nullopt)),
            "ok");
  EXPECT_EQ(read_file(directory / "main.py"), "v2\n");
  const std::string listing = git(repository_.repository, "worktree list --porcelain");
  EXPECT_EQ(listing.find("activation-"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("projection-"), std::string::npos) << listing;
  // No next active value was given, so no active.json is expected either, and anything left here
  // is a remnant.
  for (const auto& entry : fs::directory_iterator(research_ / "state")) ADD_FAILURE() << entry.path();
}

TEST_F(SwitchTest, ActivationSettlesAnEarlierSwitchFirst) {
  const fs::path directory = prepare(false);
  // Another directory's journal: refused, nothing moves.
  write_journal(root_ / "someone-else", {}, {}, std::nullopt);
  EXPECT_EQ(repo::activate_candidate(repository_, research_, directory, map_of(directory), after_, std::nullopt),
            std::unexpected(std::string("工程恢复目录与当前绑定不一致")));
  EXPECT_EQ(repo::recover_switch(repository_, research_, directory),
            std::unexpected(std::string("工程恢复目录与当前绑定不一致")));
  EXPECT_TRUE(journal_exists());

  // This directory's unfinished switch is rolled back, then the new one runs.
  write_journal(directory, map_of(directory), {}, std::nullopt);
  set_branch(after_);
  ASSERT_EQ(switch_text_of(repo::activate_candidate(repository_, research_, directory, map_of(directory), after_,
                                             std::nullopt)),
            "ok");
  EXPECT_EQ(resolve("refs/heads/account"), after_);
  EXPECT_EQ(read_file(directory / "new.py"), "new\n");
  EXPECT_FALSE(journal_exists());
}

// Each state of an unfinished switch, for the work tree and for another folder.
TEST_F(SwitchTest, RecoveryFollowsTheStateTable) {
  const nlohmann::json next = {{"build", "abcd1234"}};
  const FileMap after_files = {{"main.py", base::sha256_hex("v2\n")}, {"new.py", base::sha256_hex("new\n")}};
  for (const bool in_source : {true, false}) {
    SCOPED_TRACE(in_source ? "source" : "elsewhere");
    const fs::path directory = prepare(in_source);
    const FileMap before_files = map_of(directory);
    // Puts the after_ files in place without touching the branch or the active state, as a switch
    // stopped right after its file step would.
    auto switch_files = [&] { ASSERT_TRUE(repo::restore_directory(repository_, research_, directory, after_, before_files)); };
    const fs::path active = research_ / "state" / "active.json";

    // Recorded: the files are kept as they are, an uncommitted edit included.
    write_file(directory / "main.py", "v1 with an edit\n");
    // The edited map is recorded as the before state, so the edit counts as original content.
    // Resetting the files to before_ would lose it, which is why recovery moves only the branch.
    const FileMap edited = map_of(directory);
    write_journal(directory, edited, after_files, next);
    set_branch(after_);
    ASSERT_EQ(switch_text_of(repo::recover_switch(repository_, research_, directory)), "ok");
    EXPECT_EQ(read_file(directory / "main.py"), "v1 with an edit\n");
    EXPECT_EQ(resolve("refs/heads/account"), before_);
    EXPECT_FALSE(journal_exists());
    write_file(directory / "main.py", "v1\n");

    // Files switched, active state not written: rolled back.
    write_journal(directory, before_files, after_files, next);
    switch_files();
    set_branch(after_);
    expect_settled(directory, before_files, before_);

    // Files switched and the active state another value: rolled back.
    write_journal(directory, before_files, after_files, next);
    switch_files();
    // An active.json that exists proves nothing by itself; its value must equal the journal's next
    // value.
    write_file(active, R"({"build": "zzzz0000"})");
    ASSERT_EQ(switch_text_of(repo::recover_switch(repository_, research_, directory)), "ok");
    EXPECT_EQ(map_of(directory), before_files);
    EXPECT_FALSE(journal_exists());

    // Completed: the active state was written; the files stay, the branch follows.
    write_journal(directory, before_files, after_files, next);
    switch_files();
    // The odd spacing is deliberate: the active state is compared as a JSON value, not as text.
    write_file(active, R"({ "build" : "abcd1234" })");
    // The switch counts as completed even though the branch is still at before_; recovery brings
    // the branch forward to after_ instead of undoing the files.
    set_branch(before_);
    expect_settled(directory, after_files, after_);

    // No next active value: always rolled back, even with everything switched.
    write_journal(directory, before_files, after_files, std::nullopt);
    expect_settled(directory, before_files, before_);

    // Damaged: edited to match neither map, refused on every call, nothing changes.
    write_journal(directory, before_files, after_files, next);
    write_file(directory / "main.py", "edited again\n");
    // The second call shows that a refusal leaves the journal in place, since without it there
    // would be nothing left to refuse.
    for (int call = 0; call < 2; ++call) {
      auto refused = repo::recover_switch(repository_, research_, directory);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(refused.error().starts_with("未完成切换后工程又被修改，原文件与恢复记录均已保留。")) << refused.error();
    }
    EXPECT_TRUE(journal_exists());
    EXPECT_EQ(read_file(directory / "main.py"), "edited again\n");
    write_file(directory / "main.py", "v1\n");
    // With v1 back in main.py the files match the before map again, and the same journal can be
    // settled.
    ASSERT_TRUE(repo::recover_switch(repository_, research_, directory));
    // The next directory's first rollback case relies on there being no active state yet.
    fs::remove(active);
  }
}

// A switch killed while it wrote the files (git's reset in the work tree, the copy elsewhere)
// leaves some files as before and some as after, and the one it was at removed, empty or cut
// short: all the switch's own, rolled back. A file of other content is the user's: refused, named
// with what to do, and once the user moved it away the recovery goes through.
TEST_F(SwitchTest, AHalfWrittenSwitchIsRolledBackAndAUsersFileStops) {
  const nlohmann::json next = {{"build", "abcd1234"}};
  const FileMap after_files = {{"main.py", base::sha256_hex("v2\n")}, {"new.py", base::sha256_hex("new\n")}};
  struct Case {
    std::string name;
    // Lists only the files that differ from the before state; the others are already right because
    // each case ends with a rollback.
    std::map<std::string, std::optional<std::string>> files;  // none: removed
  };
  const std::vector<Case> cases = {
      {"some as after, some as before", {{"main.py", "v2\n"}}},
      {"the next one created, not written", {{"main.py", "v2\n"}, {"old.py", std::nullopt}, {"new.py", ""}}},
      {"the one at hand removed first", {{"main.py", std::nullopt}, {"new.py", "new\n"}}},
      {"the one at hand cut short", {{"main.py", "v2\n"}, {"new.py", "ne"}}},
      {"a rollback cut short", {{"main.py", "v"}, {"old.py", "old\n"}, {"new.py", "new\n"}}},
  };
  for (const bool in_source : {true, false}) {
    const fs::path directory = prepare(in_source);
    const FileMap before_files = map_of(directory);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (in_source ? " (source)" : " (elsewhere)"));
      write_journal(directory, before_files, after_files, next);
      set_branch(after_);
      for (const auto& [path, content] : c.files) {
        if (content) write_file(directory / path, *content);
        else fs::remove(directory / path);
      }
      expect_settled(directory, before_files, before_);
    }

    // The user's: an edit and a new file amid a half-written switch.
    write_journal(directory, before_files, after_files, next);
    // This text begins with "v2" but is longer than "v2\n", so it is not a cut-off copy and must
    // be the user's. new.py holds the full after content and is therefore not named in the
    // refusal, while mine.py is in neither map and is.
    write_file(directory / "main.py", "v2 with an edit\n");
    write_file(directory / "new.py", "new\n");
    write_file(directory / "mine.py", "mine\n");
    const std::string refusal = "未完成切换后工程又被修改，原文件与恢复记录均已保留。以下文件既不是切换前也不是切换后的内容：" +
                                (directory / "main.py").string() + "、" + (directory / "mine.py").string() +
                                "。请把这些文件移到工程目录之外保存，再重新打开我的研究室：研究室会完成或撤销这次切换，"
                                "之后可把你的改动放回工程目录。";
    EXPECT_EQ(repo::recover_switch(repository_, research_, directory), std::unexpected(refusal));
    EXPECT_TRUE(journal_exists());
    EXPECT_EQ(read_file(directory / "main.py"), "v2 with an edit\n");
    EXPECT_EQ(read_file(directory / "mine.py"), "mine\n");
    // A missing main.py counts as part of the unfinished switch, so moving the user's files away
    // is enough; the rollback writes v1 again.
    for (const char* moved : {"main.py", "mine.py"}) fs::remove(directory / moved);
    expect_settled(directory, before_files, before_);
  }
}

// An activation really killed at a git command: the next recovery brings everything back to the
// commit before the switch.
TEST_F(SwitchTest, KilledActivationsRecoverToBefore) {
  struct Case {
    bool in_source;
    // Goes between quotes in a shell case pattern. The last entry closes and reopens those quotes
    // around a *, so it matches a command line with both "worktree remove" and "projection-" in
    // it.
    std::string command;
    // False: the process dies before git does the work. True: the real git runs to its end first,
    // and its effect is already on disk.
    bool after_the_command;
  };
  const std::vector<Case> cases = {
      {true, "reset --hard", false},
      {true, "reset --hard", true},
      {true, "update-ref refs/heads/account", false},
      {true, "update-ref refs/heads/account", true},
      {false, "update-ref refs/heads/account", true},
      {false, "worktree remove\"*\"projection-", true},  // the removal of the projection after the copy
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.command + (c.after_the_command ? " (after)" : " (before)") + (c.in_source ? " source" : ""));
    set_branch(before_);
    const fs::path directory = prepare(c.in_source);
    const FileMap before_files = map_of(directory);
    const std::string kill = kKillTheProgram + "; exit 1";
    const std::string body = c.after_the_command
                                 ? "/usr/bin/git \"$@\"; code=$?\ncase \"$*\" in *\"" + c.command + "\"*) " + kill +
                                       ";; esac\nexit $code\n"
                                 : "case \"$*\" in *\"" + c.command + "\"*) " + kill + ";; esac\nexec /usr/bin/git \"$@\"\n";
    ProjectRepository killer = through(stand_in("killer" + std::to_string(i), body));
    const nlohmann::json next = {{"build", "abcd1234"}};
    // The kill must hit a process other than the test itself, so the activation runs in a child.
    // If it survives it exits with 0 or 3, and neither equals the -1 expected below.
    pid_t child = fork_child([&] {
      auto result = repo::activate_candidate(killer, research_, directory, before_files, after_, next);
      return result ? 0 : 3;
    });
    EXPECT_EQ(wait_child(child), -1);  // killed
    // The journal must already be on disk at each of these commands; a switch that changed files
    // or the branch first could not be undone.
    ASSERT_TRUE(journal_exists());

    ASSERT_EQ(switch_text_of(repo::recover_switch(repository_, research_, directory)), "ok");
    EXPECT_EQ(map_of(directory), before_files);
    EXPECT_EQ(resolve("refs/heads/account"), before_);
    EXPECT_FALSE(journal_exists());
    // In each case the kill comes before the active state is written, which is why recovery rolls
    // back even when files and branch had both been switched.
    EXPECT_FALSE(fs::exists(research_ / "state" / "active.json"));
    if (!c.in_source) {
      EXPECT_EQ(read_file(directory / ".env"), "KEY=1\n");
    }
    // Drops registrations of work trees whose folders are gone, so that one case's remains don't
    // reach the next.
    git(repository_.repository, "worktree prune");
  }
}

}  // namespace
}  // namespace kestrova::core::testing
