/*
 * Checks the text that hands file paths to git, one quoted path per line. The first tests compare
 * exact bytes and refusals; the last one creates real files and lets git hash them twice, once
 * with paths as arguments and once with the serialized list on standard input. Equal hashes show
 * that git undoes the quoting to the same names. That test needs a git program, taken from
 * KESTROVA_GIT_BIN or else found as git.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrova/core/records/path_lines.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::core {
namespace {

namespace fs = std::filesystem;

// Folds a refusal into the returned text. The prefix cannot match an expected value below, since
// those are empty or start with a double quote.
std::string lines_of(std::vector<std::string_view> paths) {
  const auto text = serialize_path_list(paths);
  return text ? *text : "error: " + text.error();
}

// Only backslash and double quote are escaped; tabs, carriage returns and Chinese text pass
// through as they are. No paths give empty text, while one empty path still gives a line holding
// two quotes.
TEST(Records1PathLines, Bytes) {
  struct Case {
    const char* name;
    std::vector<std::string_view> paths;
    std::string expected;
  };
  const Case cases[] = {
      {"no paths", {}, ""},
      {"two plain paths", {"a.py", "b/c.txt"}, "\"a.py\"\n\"b/c.txt\"\n"},
      {"empty path", {""}, "\"\"\n"},
      {"backslash", {"a\\b"}, "\"a\\\\b\"\n"},
      {"double quote", {"x\"y"}, "\"x\\\"y\"\n"},
      {"ends with a backslash", {"d\\"}, "\"d\\\\\"\n"},
      {"backslash then double quote", {"\\\""}, "\"\\\\\\\"\"\n"},
      {"Chinese", {"研究/说明.md"}, "\"研究/说明.md\"\n"},
      {"tab and carriage return unchanged", {"a\tb\rc"}, "\"a\tb\rc\"\n"},
      {"repeats and order kept", {"b", "a", "b"}, "\"b\"\n\"a\"\n\"b\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_of(c.paths), c.expected) << c.name;
  }
  // Each path costs its bytes plus two quotes and a newline: (4 + 3) + (7 + 3) = 17. The Chinese
  // path below has 16 UTF-8 bytes, hence 19.
  EXPECT_EQ(lines_of({"a.py", "b/c.txt"}).size(), 17u);
  EXPECT_EQ(lines_of({"研究/说明.md"}).size(), 19u);
  EXPECT_EQ(quote_path_line("x\"y").value(), "\"x\\\"y\"\n");
}

TEST(Records1PathLines, RefusesWhatGitCannotReadAsOneLine) {
  // The length is passed explicitly; without it the string would end at the zero byte and hold
  // only "a".
  const std::string with_nul("a\0b", 3);
  for (const std::string_view path : {std::string_view("a\nb"), std::string_view(with_nul), std::string_view("\n")}) {
    const auto line = quote_path_line(path);
    ASSERT_FALSE(line);
    EXPECT_TRUE(line.error().starts_with("路径含有换行符或空字符，无法交给 git 逐行读取："));
  }
  // The message shows the newline as a backslash and n, so the error itself stays on one line.
  EXPECT_EQ(quote_path_line("a\nb").error(), "路径含有换行符或空字符，无法交给 git 逐行读取：\"a\\nb\"");
  // One bad path refuses the whole list, even though the first entry is fine.
  const std::vector<std::string_view> list{"ok", "bad\n"};
  EXPECT_FALSE(serialize_path_list(list));
}

// Runs git in `dir` with `input` on its standard input; answers its output.
std::string run_git(const fs::path& dir, std::vector<std::string> args, std::string_view input) {
  const char* git = std::getenv("KESTROVA_GIT_BIN");
  platform::SpawnOptions options{.program = git ? git : "git", .args = std::move(args), .working_directory = dir};
  auto child = platform::spawn_process(options);
  if (!child) return "spawn failed: " + child.error().message();
  // A write to a pipe may take only part of the data, so the loop continues from the first unsent
  // byte.
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(child->pipes.stdin_fd.get(), input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Closing the pipe tells git that its input has ended. With --stdin-paths git would otherwise
  // keep waiting for lines, and the read loop below would never finish.
  child->pipes.stdin_fd.reset();
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->pipes.stdout_fd.get(), buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  // Waits only after the output has been read to its end; a child blocked on a full output pipe
  // would not exit.
  const auto status = child->process.wait();
  if (!status || !status->success()) return "git failed: " + output;
  return output;
}

TEST(Records1PathLines, GitHashesTheQuotedPathsAsThePathsThemselves) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path repo = fs::temp_directory_path() / ("records1-path-lines-" + std::to_string(::getpid()));
  fs::remove_all(repo);
  fs::create_directories(repo / "研究");
  ASSERT_EQ(run_git(repo, {"init", "-q"}, ""), "");

  const std::vector<std::string> paths = {
      "a.py", "研究/说明.md", "say \"hi\".txt", "back\\slash.txt", "ends\\", "mixed \\\" 引号\t.csv", " lead",
  };
  // Each file gets different content, so a swapped or misread path changes the hashes.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::ofstream(repo / paths[i], std::ios::binary) << "content " << i << " of " << paths[i];
  }
  std::string expected;
  for (const auto& path : paths) expected += run_git(repo, {"hash-object", "--", path}, "");
  // A hash line is 40 hex digits and a newline, so seven paths give 287 bytes. This also catches a
  // failure text mixed into the expected output.
  ASSERT_EQ(expected.size(), paths.size() * 41);

  const std::vector<std::string_view> views(paths.begin(), paths.end());
  const auto lines = serialize_path_list(views);
  ASSERT_TRUE(lines);
  EXPECT_EQ(run_git(repo, {"hash-object", "--stdin-paths"}, *lines), expected);
  fs::remove_all(repo);
}

}  // namespace
}  // namespace kestrova::core
