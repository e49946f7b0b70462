/*
 * Exercises the bare repository of an account and the work trees, bundles, snapshots and commits
 * kept with it, all with the system git on real folders. SetUp creates the repository through
 * init_bare, and the other calls take the handle it returns. Results are checked by asking git
 * directly, so that the code under test does not vouch for itself. Several tests rebuild by hand
 * the state that a killed git leaves behind, then expect the next call to recover without touching
 * whole work trees or stored objects.
 */
#include "kestrova/core/storage/project_repository.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "storage_git_testing.hpp"

namespace kestrova::core::testing {
namespace {

namespace repo = project_repository;

// Every test starts with a freshly created repository that has no commits yet.
class ProjectRepositoryTest : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    auto opened = repo::init_bare(kSystemGit, root_ / "research" / "repository.git");
    ASSERT_TRUE(opened) << opened.error();
    repository_ = *opened;
  }

  // A commit of one file in the account repository, made with the system git.
  std::string make_commit(const std::string& content, const std::string& parent = "") {
    // echo adds a newline, so make_commit("hello") stores a file that reads "hello\n".
    const std::string blob = trimmed(sh(repository_.repository, "echo '" + content + "' | git hash-object -w --stdin"));
    // mktree reads entries of the form mode, type, id, tab, name. The doubled backslashes leave
    // `\t` and `\n` for the shell's printf to turn into the real characters.
    const std::string tree =
        trimmed(sh(repository_.repository, "printf '100644 blob " + blob + "\\tfile.txt\\n' | git mktree"));
    // commit-tree writes the commit object but moves no ref, so a test that needs the account
    // branch to point at it must run update-ref itself.
    return trimmed(git(repository_.repository,
                       "commit-tree " + tree + (parent.empty() ? "" : " -p " + parent) + " -m m"));
  }

  // Turns a ref into its commit id through the system git, independently of rev_parse_verify.
  std::string resolve(const std::string& ref) {
    return trimmed(git(repository_.repository, "rev-parse --verify --quiet " + ref));
  }

  ProjectRepository repository_;
};

TEST_F(ProjectRepositoryTest, NewRepositoryHasTheAccountBranchAndAnOfficialRemoteThatCannotPush) {
  // HEAD names the branch before any commit exists on it.
  EXPECT_EQ(read_file(repository_.repository / "HEAD"), "ref: refs/heads/account\n");
  // The full local configuration is compared, so an additional setting fails the test as well. git
  // pushes to pushurl when one is set, and it has no transport called `disabled`, so a push to
  // this remote cannot go out.
  EXPECT_EQ(git(repository_.repository, "config --list --local"),
            "core.repositoryformatversion=0\n"
            "core.filemode=true\n"
            "core.bare=true\n"
            "remote.official.url=https://github.com/kestrova/kestrova-research.git\n"
            "remote.official.pushurl=disabled://official\n");
  EXPECT_TRUE(no_temporary_left());
}

TEST_F(ProjectRepositoryTest, OpeningAnExistingRepositoryRunsNoGit) {
  const fs::path log = root_ / "git.log";
  fs::path logging = stand_in("logging", "echo \"${27}\" >> " + log.string() + "\nexec /usr/bin/git \"$@\"\n");
  auto again = repo::init_bare(logging, repository_.repository);
  ASSERT_TRUE(again) << again.error();
  // The handle carries the git passed in, even though opening did not need to run it.
  EXPECT_EQ(again->git, logging);
  EXPECT_FALSE(fs::exists(log));

  // A new one runs the three set-up commands through the stand-in.
  ASSERT_TRUE(repo::init_bare(logging, root_ / "other.git"));
  // One init and two config calls; the latter set the url and the pushurl of the remote.
  EXPECT_EQ(read_file(log), "init\nconfig\nconfig\n");

  // The link is above the folder to be created. The refusal has to come before anything is made,
  // as the look through the real path below confirms.
  fs::create_directory_symlink(root_ / "research", root_ / "linked");
  EXPECT_EQ(repo::init_bare(logging, root_ / "linked" / "new.git"),
            std::unexpected(std::string("研究路径不能包含链接或重解析点")));
  EXPECT_FALSE(fs::exists(root_ / "research" / "new.git"));
}

// A creation killed midway: an init cut short before git made the objects
// folder (HEAD there, which every later git refused: "need a repository"),
// with the beside folder of the creation left too; and an init that ended
// before the official remote was set. Both are whole after the next opening,
// and an object stored in the second stays.
TEST_F(ProjectRepositoryTest, ARepositoryWhoseCreationWasKilledIsWholeAfterTheNextOpening) {
  const fs::path cut = root_ / "cut" / "repository.git";
  fs::create_directories(cut);
  git(cut, "init --bare --initial-branch=account .");
  // Without its objects folder git no longer takes this for a repository, although HEAD and the
  // configuration are there.
  fs::remove_all(cut / "objects");
  // The folder in which a creation is prepared lies beside its target and is named after it, with
  // a dot in front and `.making` behind. A leftover one must not block the next attempt.
  fs::create_directories(root_ / "cut" / ".repository.git.making" / "hooks");
  const fs::path unset = root_ / "unset" / "repository.git";
  fs::create_directories(unset);
  git(unset, "init --bare --initial-branch=account .");
  // The object is stored before the reopening. It shows that the second repository is completed in
  // place: deleting it and starting over would lose the object.
  const std::string kept = trimmed(sh(unset, "echo kept | git hash-object -w --stdin"));

  for (const fs::path& directory : {cut, unset}) {
    SCOPED_TRACE(directory.string());
    auto opened = repo::init_bare(kSystemGit, directory);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(git(directory, "config --get remote.official.url"), "https://github.com/kestrova/kestrova-research.git\n");
    EXPECT_EQ(git(directory, "config --get remote.official.pushurl"), "disabled://official\n");
    EXPECT_EQ(git(directory, "symbolic-ref HEAD"), "refs/heads/account\n");
    // The preparation folder must be gone in both cases, whether it was left over or made by this
    // opening.
    EXPECT_FALSE(fs::exists(directory.parent_path() / ".repository.git.making"));
  }
  EXPECT_EQ(git(unset, "cat-file -t " + kept), "blob\n");

  // Threads that open a new account's repository at once all get it whole.
  const fs::path fresh = root_ / "fresh" / "repository.git";
  std::vector<std::thread> threads;
  // The counter is atomic because the threads add to it at the same time, each adding 1 for an
  // opening that succeeded and 0 for one that failed.
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { opened += repo::init_bare(kSystemGit, fresh).has_value(); });
  }
  for (auto& thread : threads) thread.join();
  // A thread that loses the race must still report success and not an error about a folder that
  // already exists.
  EXPECT_EQ(opened.load(), 4);
  EXPECT_EQ(git(fresh, "config --get remote.official.pushurl"), "disabled://official\n");
}

TEST_F(ProjectRepositoryTest, BundleIsPinnedOnlyWhenItsHeadIsTheExpectedCommit) {
  const fs::path upstream = root_ / "upstream";
  fs::create_directories(upstream);
  // The bundle lists both HEAD and main, so it can state which commit is its head.
  git(upstream, "init -q -b main . && echo one > a.txt && git add a.txt && git -c user.name=t -c user.email=t@t "
                "commit -q -m one && git bundle create -q ../release.bundle HEAD main");
  const std::string head = trimmed(git(upstream, "rev-parse HEAD"));
  // The 40 characters confirm that this git names commits by SHA-1, the length validate_commit_id
  // asks for.
  ASSERT_EQ(head.size(), 40u);
  const fs::path bundle = root_ / "release.bundle";

  std::string upper = head;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both ids are well formed, so they pass the check of the form and fail the comparison. The
  // upper-case one names the same commit, but the letters have to match exactly.
  for (const std::string& wrong : {std::string(40, 'a'), upper}) {
    EXPECT_EQ(repo::import_bundle(repository_, bundle, wrong), std::unexpected(std::string("官方 bundle 与发布提交不一致")));
  }
  // A refused import must leave no ref behind under refs/official.
  EXPECT_EQ(git(repository_.repository, "for-each-ref refs/official"), "");
  EXPECT_EQ(repo::import_bundle(repository_, bundle, "not an id"), std::unexpected(std::string("工程提交身份无效")));

  ASSERT_TRUE(repo::import_bundle(repository_, bundle, head));
  // The ref carries the commit id in its own name, so each imported release gets a separate ref.
  EXPECT_EQ(resolve("refs/official/" + head), head);
  EXPECT_EQ(project_git::rev_parse_verify(repository_, "refs/official/" + head), head);
  EXPECT_TRUE(no_temporary_left());
}

TEST_F(ProjectRepositoryTest, WorkTreesAreAddedFreshAndRemovedByTheirKey) {
  const std::string commit = make_commit("hello");
  const fs::path empty = root_ / "research" / "worktrees" / "occupied";
  fs::create_directories(empty);
  // An empty folder counts as occupied too, and it is still there and still empty after the
  // refusal.
  EXPECT_EQ(repo::add_worktree(repository_, empty, commit), std::unexpected(std::string("工程工作区已存在，不能覆盖")));
  EXPECT_TRUE(fs::is_empty(empty));
  // git itself would understand HEAD, but only a full commit id is accepted here.
  EXPECT_EQ(repo::add_worktree(repository_, root_ / "x", "HEAD"), std::unexpected(std::string("工程提交身份无效")));

  // The parent folder `new` does not exist yet; adding the work tree has to create it.
  const fs::path worktree = root_ / "research" / "worktrees" / "new" / "wt";
  ASSERT_TRUE(repo::add_worktree(repository_, worktree, commit));
  EXPECT_EQ(read_file(worktree / "file.txt"), "hello\n");
  EXPECT_TRUE(repo::verify_worktree_owner(repository_, worktree));

  // A work tree of another repository.
  auto other = repo::init_bare(kSystemGit, root_ / "other.git");
  ASSERT_TRUE(other);
  // make_commit works on repository_ alone, so the same steps are repeated here for the other
  // repository.
  const std::string foreign_commit = [&] {
    const std::string blob = trimmed(sh(other->repository, "echo x | git hash-object -w --stdin"));
    const std::string tree = trimmed(sh(other->repository, "printf '100644 blob " + blob + "\\tf\\n' | git mktree"));
    return trimmed(git(other->repository, "commit-tree " + tree + " -m m"));
  }();
  ASSERT_TRUE(repo::add_worktree(*other, root_ / "foreign", foreign_commit));
  // The foreign work tree is whole and valid. It is refused because it is registered with a
  // different repository.
  EXPECT_EQ(repo::verify_worktree_owner(repository_, root_ / "foreign"),
            std::unexpected(std::string("工作区不属于当前账号工程仓库")));

  // Not registered: nothing happens. Written another way: removed.
  EXPECT_TRUE(repo::remove_worktree(repository_, root_ / "research" / "worktrees" / "elsewhere"));
  EXPECT_TRUE(fs::exists(worktree));
  // The path contains a `.` step, so comparing it as plain text with git's registration would find
  // nothing. Both spellings have to lead to the same work tree.
  ASSERT_TRUE(repo::remove_worktree(repository_, root_ / "research" / "worktrees" / "new" / "." / "wt"));
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_EQ(git(repository_.repository, "worktree list --porcelain").find(worktree.string()), std::string::npos);

  // Names that differ in letter case only are two work trees: each removal
  // takes its own, and the other keeps its unsaved file.
  const fs::path upper = root_ / "research" / "worktrees" / "Twin";
  const fs::path lower = root_ / "research" / "worktrees" / "twin";
  ASSERT_TRUE(repo::add_worktree(repository_, upper, commit));
  ASSERT_TRUE(repo::add_worktree(repository_, lower, commit));
  write_file(upper / "unsaved.txt", "upper's");
  write_file(lower / "unsaved.txt", "lower's");
  ASSERT_TRUE(repo::remove_worktree(repository_, lower));
  EXPECT_FALSE(fs::exists(lower));
  EXPECT_EQ(read_file(upper / "unsaved.txt"), "upper's");
  const std::string listed = git(repository_.repository, "worktree list --porcelain");
  // The newline is part of the searched text, so a longer path that merely begins with this one
  // does not match.
  EXPECT_NE(listed.find("worktree " + upper.string() + "\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("worktree " + lower.string() + "\n"), std::string::npos) << listed;
  ASSERT_TRUE(repo::remove_worktree(repository_, upper));
  EXPECT_FALSE(fs::exists(upper));
  EXPECT_TRUE(no_temporary_left());
}

TEST_F(ProjectRepositoryTest, AWorkTreeWhoseAddWasKilledIsAddedAnewAndAWholeOneStays) {
  const std::string commit = make_commit("hello");
  const fs::path worktree = root_ / "research" / "pending" / "wt";
  ASSERT_TRUE(repo::add_worktree(repository_, worktree, commit));
  // What git leaves when it is killed during the check-out: the registration still locked as
  // it locks it while it adds, and only part of the files.
  std::ofstream(repository_.repository / "worktrees" / "wt" / "locked") << "initializing";
  // The locked registration and the missing file together make up the unfinished state. Unlike the
  // occupied folder in the test above, this one may be replaced.
  fs::remove(worktree / "file.txt");
  ASSERT_TRUE(repo::add_worktree(repository_, worktree, commit));
  EXPECT_EQ(read_file(worktree / "file.txt"), "hello\n");
  const std::string listing = git(repository_.repository, "worktree list --porcelain");
  // A registration that kept its lock would be listed with a `locked` line.
  EXPECT_EQ(listing.find("locked"), std::string::npos) << listing;
  // The first and the last occurrence are the same, so the path is registered once and the old
  // entry was not left beside the new one.
  EXPECT_EQ(listing.find(worktree.string()), listing.rfind(worktree.string())) << listing;

  // A whole work tree is nobody's to take away.
  EXPECT_EQ(repo::add_worktree(repository_, worktree, commit), std::unexpected(std::string("工程工作区已存在，不能覆盖")));
  // Nothing is unfinished here, so the call succeeds and leaves the files as they are.
  ASSERT_TRUE(repo::clear_unfinished_worktree(repository_, worktree));
  EXPECT_EQ(read_file(worktree / "file.txt"), "hello\n");
  EXPECT_TRUE(no_temporary_left());
}

TEST_F(ProjectRepositoryTest, TheLocksOfAKilledGitGoAndTheRefsMoveAgain) {
  const std::string first = make_commit("one");
  // The second commit has the first as its parent, and their files differ, so the content of
  // file.txt shows which of the two is checked out.
  const std::string second = make_commit("two", first);
  git(repository_.repository, "update-ref refs/heads/account " + first);
  const fs::path worktree = root_ / "research" / "pending" / "wt";
  ASSERT_TRUE(repo::add_worktree(repository_, worktree, first));
  // What a git killed while it changed the branch, the packed refs, a pseudo-ref, a work tree's
  // index, HEAD and ORIG_HEAD (a reset) or one of its own refs, or the object store's lists leaves.
  const fs::path registration = repository_.repository / "worktrees" / "wt";
  // The list covers the places where git puts lock files: next to the refs, at the top of the
  // repository, in the registration of a work tree and in the object store. git takes a lock by
  // creating such a file and gives up if it exists, whatever it contains.
  const std::vector<fs::path> locks = {repository_.repository / "refs" / "heads" / "account.lock",
                                       repository_.repository / "packed-refs.lock",
                                       repository_.repository / "ORIG_HEAD.lock",
                                       registration / "index.lock",
                                       registration / "HEAD.lock",
                                       registration / "ORIG_HEAD.lock",
                                       registration / "refs" / "bisect" / "bad.lock",
                                       repository_.repository / "objects" / "info" / "packs.lock"};
  for (const fs::path& lock : locks) write_file(lock, first + "\n");
  // A successful update-ref prints nothing, so the output would be just "0\n". This confirms that
  // the lock really blocks git before the clearing is tested.
  EXPECT_NE(sh(repository_.repository, "git update-ref refs/heads/account " + second + " 2>&1; echo $?"), "0\n");
  EXPECT_NE(sh(worktree, "git reset --hard 2>&1; echo $?"), "0\n");
  ASSERT_TRUE(repo::clear_stale_locks(repository_));
  git(repository_.repository, "update-ref refs/heads/account " + second);
  EXPECT_EQ(resolve("refs/heads/account"), second);
  // The reset writes the index and HEAD of the work tree, so it needs the locks in the
  // registration to be gone as well as those of the repository.
  git(worktree, "reset --hard " + second);
  EXPECT_EQ(read_file(worktree / "file.txt"), "two\n");
  for (const fs::path& lock : locks) EXPECT_FALSE(fs::exists(lock)) << lock;
  git(worktree, "reset --hard " + first);
  // The work tree itself, its registration and its check-out stay.
  EXPECT_EQ(read_file(worktree / "file.txt"), "one\n");
  // `gitdir` records where the work tree lies; without it the registration would be broken, so the
  // clearing must take lock files and nothing else.
  EXPECT_TRUE(fs::exists(repository_.repository / "worktrees" / "wt" / "gitdir"));
}

// A `git worktree remove` killed midway leaves the registration with what it had not deleted yet,
// ".git" perhaps among the deleted; one killed after the folder leaves the registration alone.
// git refuses to remove the first and to add the second's path again; the next removal, or the
// clearing at a start, takes both, and the path can be added again.
TEST_F(ProjectRepositoryTest, AWorkTreeWhoseRemovalWasKilledGoesAndItsPathCanBeAddedAgain) {
  const std::string commit = make_commit("hello");
  const fs::path research = root_ / "research";
  // `half` will keep its folder without `.git`, and `gone` will lose its folder while staying
  // registered. They lie in different subfolders of research, so the clearing has to look at the
  // whole of it.
  const fs::path half = research / "state" / "half";
  const fs::path gone = research / "pending" / "gone";
  for (const fs::path& path : {half, gone}) ASSERT_TRUE(repo::add_worktree(repository_, path, commit));
  // An additional file in a subfolder stands for what the interrupted removal had not reached, so
  // the folder is not empty when it is taken away.
  write_file(half / "sub" / "left.txt", "left\n");
  fs::remove(half / ".git");
  fs::remove_all(gone);
  // Asks git whether a path is registered, which says nothing about whether its folder exists.
  const auto listed = [&](const fs::path& path) {
    return git(repository_.repository, "worktree list --porcelain").find("worktree " + path.string() + "\n") !=
           std::string::npos;
  };
  // Even a doubled --force does not help, because git checks the `.git` file of the work tree
  // first. The state therefore needs handling beyond a plain call of git.
  EXPECT_NE(sh(repository_.repository, "git worktree remove --force --force " + half.string() + " 2>&1; echo $?"),
            "0\n");

  // The single removal deals with the half-deleted work tree, both folder and registration. The
  // other one is left for the clearing that follows.
  ASSERT_TRUE(repo::remove_worktree(repository_, half));
  EXPECT_FALSE(fs::exists(half));
  EXPECT_FALSE(listed(half));
  ASSERT_TRUE(repo::clear_broken_worktrees(repository_, research));
  EXPECT_FALSE(listed(gone));
  for (const fs::path& path : {half, gone}) {
    // Adding is the strictest check: it refuses a folder that still exists, and git refuses a path
    // that is still registered.
    ASSERT_TRUE(repo::add_worktree(repository_, path, commit)) << path;
    EXPECT_EQ(read_file(path / "file.txt"), "hello\n");
  }
  // A whole work tree and a folder outside the research folder are not touched.
  const fs::path outside = root_ / "outside";
  ASSERT_TRUE(repo::add_worktree(repository_, outside, commit));
  // This registration is now broken in the same way as `gone` was. It must survive because its
  // path lies outside the folder given to the clearing.
  fs::remove_all(outside);
  ASSERT_TRUE(repo::clear_broken_worktrees(repository_, research));
  // The two re-added work trees are whole and stay, and the broken one outside stays listed.
  EXPECT_TRUE(listed(half) && listed(gone) && listed(outside));
}

TEST_F(ProjectRepositoryTest, SnapshotStoresTheFileMapByteForByteAsPlainFiles) {
  const fs::path source = root_ / "source";
  // The source gathers the cases that git could alter or misread: a name outside ASCII, CRLF line
  // ends, an executable file and a quote in a name. The credential files and build folders are
  // there to be left out.
  write_file(source / "研究" / "笔记.md", "中文内容\n");
  write_file(source / "crlf.txt", "a\r\nb\r\n");
  write_file(source / "run.sh", "#!/bin/sh\n");
  ::chmod((source / "run.sh").c_str(), 0755);
  write_file(source / "quote\"name.txt", "odd name\n");
  write_file(source / ".env", "SECRET=1\n");
  write_file(source / ".env.local", "SECRET=2\n");
  write_file(source / "node_modules" / "x.js", "dependency\n");
  write_file(source / "sub" / "dist" / "bundle.js", "output\n");

  EXPECT_EQ(repo::commit_snapshot(repository_, root_ / "absent", std::nullopt, "refs/work/a"),
            std::unexpected(std::string("系统找不到指定的文件或文件夹")));
  // The folder is not empty on disk, but everything in it is skipped, so it counts as having no
  // source.
  fs::create_directories(root_ / "empty" / "node_modules");
  write_file(root_ / "empty" / ".env", "x");
  EXPECT_EQ(repo::commit_snapshot(repository_, root_ / "empty", std::nullopt, "refs/work/a"),
            std::unexpected(std::string("工程源码为空")));

  auto first = repo::commit_snapshot(repository_, source, std::nullopt, "refs/work/a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(resolve("refs/work/a"), *first);
  // The ids come from git's own hash-object on the source files, so equal ids mean equal bytes.
  // run.sh is executable on disk and still stored with mode 100644. Turning quotepath off keeps
  // the Chinese name readable, while the name with a quote is still printed in escaped form. No
  // entry exists for the credential files, node_modules or dist.
  EXPECT_EQ(git(repository_.repository, "-c core.quotepath=false ls-tree -r " + *first),
            "100644 blob " + trimmed(git(source, "hash-object crlf.txt")) + "\tcrlf.txt\n" +
                "100644 blob " + trimmed(git(source, "hash-object 'quote\"name.txt'")) +
                "\t\"quote\\\"name.txt\"\n" + "100644 blob " +
                trimmed(git(source, "hash-object run.sh")) + "\trun.sh\n" + "100644 blob " +
                trimmed(git(source, "hash-object 研究/笔记.md")) + "\t研究/笔记.md\n");
  // CRLF comes back unchanged, so no line-end conversion took place on the way in.
  EXPECT_EQ(git(repository_.repository, "cat-file blob " + *first + ":crlf.txt"), "a\r\nb\r\n");
  // Nothing stands between the committer and the bar because a first commit has no parent.
  EXPECT_EQ(git(repository_.repository, "log -1 --format='%an <%ae> %cn %P|%s' " + *first),
            "Kestrova <research@kestrova.invalid> Kestrova |Kestrova managed source version\n");
  // The repository's own index and the source were not touched.
  EXPECT_FALSE(fs::exists(repository_.repository / "index"));
  EXPECT_FALSE(fs::exists(source / ".git"));

  // Unchanged, with the first result as parent: the parent itself, no new commit.
  const std::string objects_before = git(repository_.repository, "count-objects");
  auto same = repo::commit_snapshot(repository_, source, *first, "refs/work/b");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(*same, *first);
  // The ref is set even though no commit was made: it points at the parent.
  EXPECT_EQ(resolve("refs/work/b"), *first);
  EXPECT_EQ(git(repository_.repository, "count-objects"), objects_before);

  // Changed: a child of the parent.
  write_file(source / "crlf.txt", "changed\n");
  auto second = repo::commit_snapshot(repository_, source, *first, "refs/work/a");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *first);
  // The first result is the one and only parent of the new commit.
  EXPECT_EQ(trimmed(git(repository_.repository, "log -1 --format=%P " + *second)), *first);
  EXPECT_EQ(resolve("refs/work/a"), *second);
  EXPECT_TRUE(no_temporary_left());
  // The repository folder is searched as well, since leftovers there would lie outside the
  // temporary folder.
  for (const auto& entry : fs::directory_iterator(repository_.repository)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(ProjectRepositoryTest, SourceChangedWhileStoredLeavesTheRef) {
  const fs::path source = root_ / "source";
  write_file(source / "main.py", "print(1)\n");
  auto first = repo::commit_snapshot(repository_, source, std::nullopt, "refs/work/a");
  ASSERT_TRUE(first) << first.error();

  fs::path editing = stand_in("editing", "for a in \"$@\"; do\n  if [ \"$a\" = write-tree ]; then echo edit >> " +
                                             (source / "main.py").string() + "; fi\ndone\nexec /usr/bin/git \"$@\"\n");
  // The copy differs in its git program alone and works on the same repository, so the ref can be
  // checked through the original handle.
  ProjectRepository edited = repository_;
  edited.git = editing;
  write_file(source / "main.py", "print(2)\n");
  EXPECT_EQ(repo::commit_snapshot(edited, source, *first, "refs/work/a"),
            std::unexpected(std::string("保存期间工程源码改变")));
  // The ref keeps its earlier commit: it may move only after the source has been found unchanged.
  EXPECT_EQ(resolve("refs/work/a"), *first);
}

TEST_F(ProjectRepositoryTest, AncestryOfTheAccountBranch) {
  const std::string base = make_commit("one");
  const std::string tip = make_commit("two", base);
  const std::string elsewhere = make_commit("three");
  // The account branch has no commit yet, so the question cannot be answered. That has to be an
  // error and not `false`, which would claim that the commit is unrelated.
  auto missing = repo::is_account_ancestor(repository_, base);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("研究 Git 操作失败：")) << missing.error();

  git(repository_.repository, "update-ref refs/heads/account " + tip);
  EXPECT_EQ(repo::is_account_ancestor(repository_, base), true);
  // A commit counts as its own ancestor, so the tip of the branch gives `true`.
  EXPECT_EQ(repo::is_account_ancestor(repository_, tip), true);
  // `elsewhere` was made without a parent and shares no history with the branch. The answer is a
  // plain `false` and not an error, although git reports it with a non-zero exit.
  EXPECT_EQ(repo::is_account_ancestor(repository_, elsewhere), false);
  EXPECT_EQ(repo::is_account_ancestor(repository_, "HEAD"), std::unexpected(std::string("工程提交身份无效")));

  // `^{tree}` turns the commit into the id of its tree, so the merge has the content of the tip.
  // The parents are recorded in the order given, which the log line below confirms.
  auto merged = repo::commit_tree(repository_, trimmed(git(repository_.repository, "rev-parse " + tip + "^{tree}")),
                                  {tip, elsewhere});
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(git(repository_.repository, "log -1 --format=%P " + *merged), tip + " " + elsewhere + "\n");
  // The tree id has to pass the same check of its form as a commit id, so a plain word is refused
  // with that message.
  EXPECT_EQ(repo::commit_tree(repository_, "tree", {}), std::unexpected(std::string("工程提交身份无效")));
}

}  // namespace
}  // namespace kestrova::core::testing
