// The runner of research build children, with real sh, env and sleep.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../profiles/profiles_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/runtime/profiles/log_file.hpp"
#include "kestrova/runtime/projects/research_build.hpp"

namespace kestrova::runtime::research_build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using profiles_testing::read_file;
using runtime_testing::Loop;

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Whether the process `pid` has ended, waiting up to two seconds for it.
bool ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

class ResearchBuildTest : public ::testing::Test {
 protected:
  ResearchBuildTest() {
    host_.environment = platform::Environment::empty();
    host_.environment.set("PATH", "/usr/bin:/bin");
    host_.environment.set("HOME", (dir_.path() / "home").string());
    host_.environment.set("https_proxy", "http://127.0.0.1:9");
    host_.environment.set("KESTROVA_SECRET_SETTING", "1");
    host_.workers = &workers_;
    host_.limit = 2s;
  }

  BuildChild shell(std::string script, std::string log = "build.log") {
    return BuildChild{"/bin/sh", dir_.path(), {"-c", std::move(script)}, dir_.path() / log, cache_, std::nullopt, false};
  }
  BuildResult<> run(BuildChild child) { return loop_.run(child_environment(host_, std::move(child))); }
  fs::path short_dir(std::string_view identity) { return *core::storage_paths::allocate_short_directory(cache_ / "packages", identity); }

  profiles_testing::TempDir dir_;
  fs::path cache_ = dir_.path() / "cache";
  base::WorkerPool workers_{2};
  Loop loop_;
  BuildHost host_;
};

TEST_F(ResearchBuildTest, TheChildSeesOnlyTheWhitelistAndThePinnedToolVariables) {
  struct Case {
    std::string name;
    bool project_environment;
    bool offline;
    bool path;
  };
  for (const Case& c : {Case{"npm", false, false, true}, Case{"uv", true, true, true}, Case{"bare", false, false, false}}) {
    SCOPED_TRACE(c.name);
    if (!c.path) host_.environment.remove("PATH");
    BuildChild child{"/usr/bin/env", dir_.path(), {}, dir_.path() / (c.name + ".log"), cache_, std::nullopt, c.offline};
    if (c.project_environment) child.project_environment = dir_.path() / "check" / "environment";
    ASSERT_TRUE(run(child).has_value());

    const fs::path packages = short_dir(c.project_environment ? "uv" : "npm");
    std::set<std::string> expected = {"HOME=" + (dir_.path() / "home").string(),
                                      "NPM_CONFIG_CACHE=" + packages.string(),
                                      "NPM_CONFIG_USERCONFIG=" + (cache_ / "npmrc").string(),
                                      "CI=1",
                                      "UV_NO_CONFIG=1",
                                      "UV_NO_ENV_FILE=1",
                                      "PYTHONUTF8=1",
                                      "PYTHONNOUSERSITE=1"};
    if (c.path) expected.insert("PATH=/usr/bin:/bin");
    if (c.project_environment) {
      expected.insert({"UV_PROJECT_ENVIRONMENT=" + (dir_.path() / "check" / "environment").string(),
                       "UV_CACHE_DIR=" + packages.string(), "UV_PYTHON_DOWNLOADS=never"});
    }
    if (c.offline) expected.insert({"NPM_CONFIG_OFFLINE=true", "UV_OFFLINE=true"});
    EXPECT_EQ(lines_of(read_file(child.log)), expected);
    EXPECT_TRUE(fs::is_directory(packages));
  }
}

TEST_F(ResearchBuildTest, TheExitStatusAloneDecidesAndTheLogHoldsBothStreamsAsWritten) {
  struct Case {
    std::string script;
    std::string log;
    BuildResult<> result;
  };
  const BuildResult<> failed =
      std::unexpected(ResearchBuildError{ResearchBuildError::Kind::StepFailed, std::string(kStepFailedMessage)});
  const Case cases[] = {
      {"echo only-errors >&2", "only-errors\n", {}},
      {"echo only-errors >&2; exit 3", "only-errors\n", failed},
      {"echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 3", "out1\nerr1\nout2\nerr2\n", failed},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string log = "case-" + std::to_string(index++) + ".log";
    EXPECT_EQ(run(shell(c.script, log)), c.result);
    EXPECT_EQ(read_file(dir_.path() / log), c.log);
  }
}

TEST_F(ResearchBuildTest, ABackgroundProcessEndsWithTheRunThatLeftIt) {
  ASSERT_TRUE(run(shell("sleep 1000 & echo $! > pids; exit 0")).has_value());
  auto pids = pids_in(dir_.path() / "pids");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(ended(pids[0]));
}

TEST_F(ResearchBuildTest, TheLimitEndsTheWholeTreeButAChildWithinItSucceeds) {
  EXPECT_TRUE(run(shell("sleep 1")).has_value());

  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run(shell("sleep 30 & echo $! > pids; echo $$ >> pids; sleep 30")),
            BuildResult<>(std::unexpected(ResearchBuildError::other(std::string(kTimedOutMessage)))));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  auto pids = pids_in(dir_.path() / "pids");
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_TRUE(ended(pid)) << pid;
}

TEST_F(ResearchBuildTest, AbortingTheAwaitingTaskEndsTheTreeAtOnce) {
  host_.limit = 60s;
  auto task = base::spawn_task(loop_.executor(),
                               child_environment(host_, shell("sleep 30 & echo $! > pids; echo $$ >> pids; wait")));
  const fs::path file = dir_.path() / "pids";
  for (int i = 0; i < 500 && pids_in(file).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto pids = pids_in(file);
  ASSERT_EQ(pids.size(), 2u);
  const auto began = std::chrono::steady_clock::now();
  task.abort();
  for (pid_t pid : pids) EXPECT_TRUE(ended(pid)) << pid;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  for (int i = 0; i < 200 && !task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(task.is_finished());
}

TEST_F(ResearchBuildTest, WhatKeepsTheChildFromRunningIsOtherWithItsText) {
  // A missing program fails at once, long before the limit.
  host_.limit = 60s;
  const auto began = std::chrono::steady_clock::now();
  BuildChild missing = shell("");
  missing.program = dir_.path() / "no-such-program";
  EXPECT_EQ(run(missing), BuildResult<>(std::unexpected(ResearchBuildError::other(
                              std::string(kStartFailedPrefix) + "No such file or directory"))));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);

  // A folder where the log should be.
  fs::create_directories(dir_.path() / "folder.log");
  auto refused = log_file::open(dir_.path() / "folder.log");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(run(shell("touch ran", "folder.log")),
            BuildResult<>(std::unexpected(ResearchBuildError::other(refused.error()))));

  // An npm package cache that belongs to somebody else.
  BuildChild elsewhere = shell("touch ran");
  elsewhere.cache_root = dir_.path() / "other-cache";
  auto foreign = core::storage_paths::ensure_cache_directory(elsewhere.cache_root / "packages", "npm", true);
  ASSERT_TRUE(foreign.has_value()) << foreign.error();
  EXPECT_EQ(run(elsewhere), BuildResult<>(std::unexpected(ResearchBuildError::other(
                                std::string(core::kCacheOwnerMismatchMessage)))));
  EXPECT_FALSE(fs::exists(dir_.path() / "ran"));
}

}  // namespace
}  // namespace kestrova::runtime::research_build
