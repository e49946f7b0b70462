#pragma once

// What the git tests share: the system git, stand-ins written by the test (shell scripts that call
// only absolute paths, since the runner gives git no PATH), and a private temporary folder for the
// runner's own folders, so a test can see that none is left behind.

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "storage_testing.hpp"

namespace kestrova::core::testing {

inline const fs::path kSystemGit = "/usr/bin/git";

// The value of a result that must not fail; a failure is reported and gives the fallback.
template <class T>
T value_or_fail(const std::expected<T, std::string>& result, T fallback = T()) {
  EXPECT_TRUE(result.has_value()) << (result ? std::string() : result.error());
  return result ? *result : fallback;
}

// `text` without its trailing line ends.
inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class GitTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    temporary_ = root_ / "tmp";
    fs::create_directories(temporary_);
    ::setenv("TMPDIR", temporary_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    StorageTest::TearDown();
  }

  // An executable script root/bin/<name>: "#!/bin/sh" and `body`.
  fs::path stand_in(const std::string& name, const std::string& body) {
    fs::path path = root_ / "bin" / name;
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Runs the system git directly (not through the runner), for setting up and inspecting.
  std::string git(const fs::path& cwd, const std::string& args) {
    return sh(cwd, kSystemGit.string() + " -c user.name=t -c user.email=t@t.invalid " + args);
  }

  // Runs a shell command in `cwd`; its standard output and error.
  std::string sh(const fs::path& cwd, const std::string& script) {
    std::string command = "cd '" + cwd.string() + "' && { " + script + "\n} 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
      ::pclose(pipe);
    }
    return out;
  }

  // Whether the runner left nothing in the temporary folder.
  bool no_temporary_left() const { return fs::is_empty(temporary_); }

  fs::path temporary_;
  std::optional<std::string> old_tmpdir_;
};

// A project root research_ with its account repository, and commits made from file lists.
class ProjectTest : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    research_ = root_ / "research";
    auto opened = project_repository::init_bare(kSystemGit, research_ / "repository.git");
    ASSERT_TRUE(opened) << opened.error();
    repository_ = *opened;
  }

  // A commit holding exactly `files` (path -> content), on `parent` when given.
  std::string commit_files(const std::map<std::string, std::string>& files,
                           const std::optional<std::string>& parent = std::nullopt) {
    const int n = counter_++;
    const fs::path scratch = root_ / ("scratch" + std::to_string(n));
    for (const auto& [path, content] : files) write_file(scratch / path, content);
    auto commit = project_repository::commit_snapshot(repository_, scratch, parent, "refs/test/" + std::to_string(n));
    EXPECT_TRUE(commit) << commit.error();
    fs::remove_all(scratch);
    return commit.value_or("");
  }

  // The commit `ref` names, or "" when it does not exist.
  std::string resolve(const std::string& ref) {
    return trimmed(git(repository_.repository, "rev-parse --verify --quiet '" + ref + "'"));
  }

  void set_branch(const std::string& commit) {
    git(repository_.repository, "update-ref refs/heads/account " + commit);
  }

  project_files::FileMap map_of(const fs::path& folder) {
    auto files = project_files::snapshot_directory(folder);
    EXPECT_TRUE(files) << files.error();
    return files.value_or(project_files::FileMap{});
  }

  // The same repository run through another git (a stand-in).
  ProjectRepository through(const fs::path& git) {
    ProjectRepository other = repository_;
    other.git = git;
    return other;
  }

  fs::path research_;
  ProjectRepository repository_;
  int counter_ = 0;
};

}  // namespace kestrova::core::testing
