/*
 * Runs project_git against small shell scripts that stand in for git, and against the system git
 * where its real behaviour matters. The scripts record what the child process received or produce
 * chosen exit codes, output sizes and delays, and the tests compare that with what run,
 * run_capture and run_in return. These three differ in how they report: run gives the exit code
 * with the raw text, run_capture a success flag with the same text, and run_in the trimmed text or
 * an error message. Most tests end by checking that no temporary folder was left.
 */
#include "kestrova/core/storage/project_git.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/platform/process_snapshot.hpp"
#include "storage_git_testing.hpp"

namespace kestrova::core::testing {
namespace {

using project_git::GitOutput;
using project_git::GitSettings;

// A separator at the end adds no empty last piece, so "a\nb\n" gives two entries. The zero byte
// serves as separator for the environment as /proc shows it.
std::vector<std::string> lines_of(const std::string& text, char separator = '\n') {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line, separator);) lines.push_back(line);
  return lines;
}

class GitRunnerTest : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    work_ = root_ / "work";
    fs::create_directories(work_);
  }

  TextResult<GitOutput> run(const fs::path& git, const std::vector<std::string>& args,
                            std::optional<std::string_view> input = std::nullopt,
                            const std::optional<fs::path>& index = std::nullopt, const GitSettings& settings = {}) {
    return project_git::run(git, work_, args, input, index, settings);
  }

  // Puts work_ where a repository path belongs although no repository is there. That is enough for
  // run_in, which is told its folder separately.
  ProjectRepository handle(const fs::path& git) { return {git, work_, {}}; }

  fs::path work_;
};

// The stand-in records its arguments (one per line), its environment as exec gave it, the hooks
// folder's listing and its standard input; then answers "ok".
TEST_F(GitRunnerTest, ChildGetsTheForcedArgumentsAndOnlyTheForcedEnvironment) {
  const fs::path record = root_ / "record";
  // The hooks folder is cut out of the second argument, which has the form
  // `core.hooksPath=<folder>`, because its name differs from run to run. Programs are called by
  // absolute path since the child's environment carries no PATH.
  fs::path git = stand_in("record",
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (record / "args").string() + "\n" +
                              "/bin/cat /proc/$$/environ > " + (record / "env").string() + "\n" +
                              "/bin/cat > " + (record / "stdin").string() + "\n" +
                              "hooks=$(/usr/bin/printf '%s' \"$2\" | /usr/bin/cut -d= -f2-)\n" +
                              "/bin/ls -A \"$hooks\" > " + (record / "hooks").string() + "\n" +
                              "/bin/pwd > " + (record / "cwd").string() + "\necho ok\n");
  // The shell's redirections create files but not folders, so this has to exist before the run.
  fs::create_directories(record);
  auto output = run(git, {"status", "\\\\?\\C:\\x", "\\\\?\\UNC\\server\\share", "plain"}, "input bytes",
                    root_ / "index");
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->exit_code, 0);
  EXPECT_EQ(output->text, "ok\n");

  std::vector<std::string> args = lines_of(read_file(record / "args"));
  // 26 forced arguments come first, followed by the 4 given here.
  ASSERT_EQ(args.size(), 30u);
  ASSERT_TRUE(args[1].starts_with("core.hooksPath=" + temporary_.string() + "/.tmp")) << args[1];
  EXPECT_TRUE(args[1].ends_with("/hooks"));
  // `core.hooksPath=` is 15 characters long, so substr(15) leaves the folder this run really used.
  // The forced list is then built from it and compared as a whole, which also fixes the order.
  std::vector<std::string> forced = project_git::forced_arguments(args[1].substr(15), "research@kestrova.invalid");
  ASSERT_EQ(forced.size(), 26u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 26), forced);
  EXPECT_EQ(args[21], "user.email=research@kestrova.invalid");
  // The caller's arguments follow the forced ones with their Windows verbatim prefixes removed:
  // `\\?\C:\x` becomes `C:\x` and `\\?\UNC\server\share` becomes `\\server\share`.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 26, args.end()),
            (std::vector<std::string>{"status", "C:\\x", "\\\\server\\share", "plain"}));

  std::vector<std::string> env = lines_of(read_file(record / "env"), '\0');
  std::sort(env.begin(), env.end());
  // The whole environment is compared, so one inherited variable too many, such as HOME, would
  // fail here.
  EXPECT_EQ(env, (std::vector<std::string>{"GIT_ATTR_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                           "GIT_CONFIG_NOSYSTEM=1", "GIT_INDEX_FILE=" + (root_ / "index").string(),
                                           "GIT_TERMINAL_PROMPT=0", "TMPDIR=" + temporary_.string()}));
  EXPECT_EQ(read_file(record / "stdin"), "input bytes");
  // The folder exists but is empty, so git finds no hook to run in it.
  EXPECT_EQ(read_file(record / "hooks"), "");
  EXPECT_EQ(read_file(record / "cwd"), work_.string() + "\n");
  EXPECT_TRUE(no_temporary_left());

  // Without TMPDIR and without an index, neither reaches git.
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(run(git, {"status"}));
  env = lines_of(read_file(record / "env"), '\0');
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"GIT_ATTR_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                                           "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0"}));
}

TEST_F(GitRunnerTest, UserConfigurationAndRepositoryHooksTakeNoPart) {
  // An alias and a credential helper in the user's configuration, where git would look.
  const fs::path home = root_ / "home";
  write_file(home / ".gitconfig", "[alias]\n\tsay = version\n[credential]\n\thelper = store\n");
  write_file(home / ".config/git/config", "[alias]\n\tsay = version\n");
  const char* old_home = std::getenv("HOME");
  // The text is copied at once because setenv may change or free what getenv pointed to.
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);

  auto alias = run(kSystemGit, {"say"});
  ASSERT_TRUE(alias) << alias.error();
  // Had either configuration file been read, `say` would have stood for `version` and ended with
  // 0.
  EXPECT_NE(alias->exit_code, 0);
  EXPECT_NE(alias->text.find("'say' is not a git command"), std::string::npos) << alias->text;
  // `--get-all` lists every value found, so a helper taken from the user's file would show up as
  // `store`.
  auto helpers = project_git::run_in(handle(kSystemGit), work_, {"config", "--get-all", "credential.helper"});
  ASSERT_TRUE(helpers) << helpers.error();
  EXPECT_EQ(*helpers, "");  // only the forced empty helper list

  // A reference-transaction hook in the repository's own hooks folder.
  auto repository = project_repository::init_bare(kSystemGit, root_ / "repository.git");
  ASSERT_TRUE(repository) << repository.error();
  const fs::path marker = root_ / "hook-ran";
  write_file(repository->repository / "hooks/reference-transaction", "#!/bin/sh\n/usr/bin/touch " + marker.string() + "\n");
  ::chmod((repository->repository / "hooks/reference-transaction").c_str(), 0755);
  // mktree gets no entries and so makes an empty tree, which is all the commit needs for a branch
  // to point at it.
  auto tree = project_git::run_in_repository(*repository, {"mktree"});
  ASSERT_TRUE(tree) << tree.error();
  auto commit = project_repository::commit_tree(*repository, *tree, {});
  ASSERT_TRUE(commit) << commit.error();
  // Moving a ref is a reference transaction, the very event the hook is installed for. The marker
  // file would appear if git looked in the repository's own hooks folder.
  ASSERT_TRUE(project_git::run_in_repository(*repository, {"update-ref", "refs/heads/account", *commit}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(no_temporary_left());

  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(GitRunnerTest, ExitCodesAndTextsOfRunIn) {
  // `code` and `text` are what run reports, and run_capture has to agree with them; `in` is the
  // outcome of run_in for the same script.
  struct Case {
    std::string body;
    std::vector<std::string> args;
    std::int32_t code;
    std::string text;  // of run
    TextResult<std::string> in;
  };
  // A failed run has its errors appended to its output, so `out` and `err` give "outerr"; a
  // successful run drops them. run_in names the first argument, or `unknown` without one, when the
  // text is blank: two spaces and a newline count as no diagnosis. A child killed by signal 9 is
  // reported as 128 + 9 = 137.
  const std::vector<Case> cases = {
      {"exit 1\n", {"status"}, 1, "", std::unexpected("研究 Git 操作未完成（status），未返回诊断信息")},
      {"exit 1\n", {}, 1, "", std::unexpected("研究 Git 操作未完成（unknown），未返回诊断信息")},
      {"echo '  ' ; exit 3\n", {"x"}, 3, "  \n", std::unexpected("研究 Git 操作未完成（x），未返回诊断信息")},
      {"echo 'bad thing' >&2; exit 2\n", {"fetch"}, 2, "bad thing\n", std::unexpected("研究 Git 操作失败：bad thing\n")},
      {"printf out; echo err >&2; exit 1\n", {"fetch"}, 1, "outerr\n", std::unexpected("研究 Git 操作失败：outerr\n")},
      {"printf '  abc\\n'\n", {"rev-parse"}, 0, "  abc\n", "abc"},
      {"echo yes; echo ignored >&2\n", {"log"}, 0, "yes\n", "yes"},
      {"kill -9 $$\n", {"log"}, 137, "", std::unexpected("研究 Git 操作未完成（log），未返回诊断信息")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    fs::path git = stand_in("case" + std::to_string(i), c.body);
    auto output = run(git, c.args);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, c.code) << c.body;
    EXPECT_EQ(output->text, c.text) << c.body;
    // A non-zero exit is not an error for run_capture: the result still has a value, and the flag
    // tells success from failure.
    auto captured = project_git::run_capture(git, work_, c.args);
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->first, c.code == 0);
    EXPECT_EQ(captured->second, c.text);
    EXPECT_EQ(project_git::run_in(handle(git), work_, c.args), c.in) << c.body;
  }
  EXPECT_TRUE(no_temporary_left());
}

TEST_F(GitRunnerTest, OutputLimitsAndInvalidText) {
  // Builds a shell line that prints `count` letters: head takes that many zero bytes and tr turns
  // each into `a`. The text is valid UTF-8, so the size alone decides the outcome. The redirection
  // applies to tr, the last program of the pipe.
  auto bytes = [](std::uint64_t count, const std::string& redirect = "") {
    return "/usr/bin/head -c " + std::to_string(count) + " /dev/zero | /usr/bin/tr '\\0' a" + redirect + "\n";
  };
  struct Case {
    std::string body;
    TextResult<std::size_t> size;
  };
  // The limit is 4 MiB, or 4,194,304 bytes, for both streams of a failed run together. 3 MiB of
  // output with 2 MiB of errors is refused though each alone would fit, while 2 MiB of each lands
  // exactly on the limit and passes. The byte 377 octal cannot occur in UTF-8 and is refused in
  // either stream.
  const std::vector<Case> cases = {
      {bytes(4'194'304), 4'194'304},
      {bytes(4'194'305), std::unexpected("Git 返回数据过大")},
      {bytes(5'000'000, " >&2"), 0},  // the errors of a success are not read
      {bytes(3'145'728) + bytes(2'097'152, " >&2") + "exit 1\n", std::unexpected("Git 返回数据过大")},
      {bytes(2'097'152) + bytes(2'097'152, " >&2") + "exit 1\n", 4'194'304},
      {"printf 'ok\\377'\n", std::unexpected("stream did not contain valid UTF-8")},
      {"printf '\\377' >&2; exit 1\n", std::unexpected("stream did not contain valid UTF-8")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fs::path git = stand_in("size" + std::to_string(i), cases[i].body);
    auto output = run(git, {"cat-file"});
    if (cases[i].size) {
      ASSERT_TRUE(output) << output.error();
      EXPECT_EQ(output->text.size(), *cases[i].size) << i;
    } else {
      ASSERT_FALSE(output) << i;
      EXPECT_EQ(output.error(), cases[i].size.error()) << i;
    }
  }
  EXPECT_TRUE(no_temporary_left());
}

TEST_F(GitRunnerTest, TimeLimitEndsTheWholeJob) {
  const fs::path pid_file = root_ / "grandchild";
  // The shell waits for a background sleep, so the job has two processes. Ending just the shell
  // would leave the sleep running, and its number is written down to detect that.
  fs::path git = stand_in("slow", "/bin/sleep 30 &\necho $! > " + pid_file.string() + "\nwait\n");
  GitSettings settings;
  settings.time_limit = std::chrono::milliseconds(1000);
  const auto started = std::chrono::steady_clock::now();
  auto output = run(git, {"fetch"}, std::nullopt, std::nullopt, settings);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "研究 Git 操作超时，原状态已保留");
  // Ten seconds leave room for a slow machine but stay well below the 30 of the sleep, so the run
  // cannot have simply waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  const pid_t grandchild = std::stoi(read_file(pid_file));
  // A killed process can remain as a zombie until its parent collects it. The states Z and X
  // therefore count as ended.
  auto alive = [&] {
    auto stat = platform::read_process_stat(grandchild);
    return stat && stat->state != 'Z' && stat->state != 'X';
  };
  // The process may need a moment to disappear after run has returned, so it is polled, 4000 times
  // at 5 ms or about 20 seconds, before the test gives up.
  for (int i = 0; i < 4000 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(alive());
  EXPECT_TRUE(no_temporary_left());
}

// A run killed with its program leaves its folder; the next process's first run removes it, and
// another program's temporary folder of the same form stays.
TEST_F(GitRunnerTest, TheFoldersOfKilledRunsGoWithTheNextRunAndNothingElse) {
  write_file(temporary_ / ".tmpKi11ed" / ".kestrova-held", "");
  write_file(temporary_ / ".tmpKi11ed" / "input", "");
  fs::create_directories(temporary_ / ".tmpKi11ed" / "hooks");
  fs::create_directories(temporary_ / "kestrova-making-Ki11ed");  // killed before its lock file
  // The name has the same `.tmp` form as the leftover above, but there is no `.kestrova-held`
  // inside. The name alone must not be enough to delete a folder.
  write_file(temporary_ / ".tmpNotOur" / "notes", "somebody else's");
  fs::path git = stand_in("ok", "echo ok\n");
  auto output = run(git, {"status"});
  ASSERT_TRUE(output) << output.error();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(temporary_)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{".tmpNotOur"});
}

TEST_F(GitRunnerTest, LinkedWorkingFolderIsRefusedBeforeAnythingStarts) {
  const fs::path marker = root_ / "started";
  fs::path git = stand_in("marker", "/usr/bin/touch " + marker.string() + "\n");
  fs::create_directory_symlink(work_, root_ / "linked");
  // The link is the parent, and `inner` does not exist behind it. The expected message is about
  // the link, so that check comes ahead of any complaint about a missing folder.
  auto output = project_git::run(git, root_ / "linked" / "inner", {"status"});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), "研究路径不能包含链接或重解析点");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(no_temporary_left());

  auto missing = project_git::run(root_ / "bin" / "absent", work_, {"status"});
  ASSERT_FALSE(missing);
  // A program that cannot be started is an error of run itself, with the system's reason after the
  // prefix, unlike a program that starts and then fails.
  EXPECT_EQ(missing.error(), "无法启动研究 Git：系统找不到指定的文件或文件夹");
  EXPECT_TRUE(no_temporary_left());
}

TEST(GitHelpersTest, CommitIdsBinaryAndVerbatimPrefix) {
  const std::string digits = "0123456789ABCDEFabcdef0123456789ABCDEFab";
  EXPECT_EQ(project_git::validate_commit_id(digits), digits);  // never lower-cased
  // In turn these have 39 digits, 41 digits, 40 characters with a `g` among them, and none at all.
  for (const std::string& bad : {digits.substr(1), digits + "0", digits.substr(1) + "g", std::string()}) {
    EXPECT_EQ(project_git::validate_commit_id(bad), std::unexpected(std::string("工程提交身份无效"))) << bad;
  }
  EXPECT_EQ(project_git::git_binary("/usr/bin/git"), fs::path("/usr/bin/git"));
  // A relative path, a folder and a missing file all get the same message.
  for (const fs::path& bad : {fs::path("git"), fs::path("usr/bin/git"), fs::path("/usr/bin"), fs::path("/absent/git")}) {
    EXPECT_EQ(project_git::git_binary(bad), std::unexpected(std::string("缺少应用私有 Git，请修复安装"))) << bad;
  }
  EXPECT_EQ(project_git::strip_verbatim_prefix("\\\\?\\C:\\work"), "C:\\work");
  EXPECT_EQ(project_git::strip_verbatim_prefix("\\\\?\\UNC\\host\\share"), "\\\\host\\share");
  // The prefix is removed only at the start of the text; further in it is left alone.
  EXPECT_EQ(project_git::strip_verbatim_prefix("/plain/\\\\?\\"), "/plain/\\\\?\\");
}

}  // namespace
}  // namespace kestrova::core::testing
