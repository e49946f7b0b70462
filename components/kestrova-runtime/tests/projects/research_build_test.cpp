// The runner of research build children, with real sh, env and sleep.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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
#include "kestrova/test_support/package_index.hpp"
#include "kestrova/test_support/research_package.hpp"

namespace kestrova::runtime::research_build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using profiles_testing::read_file;
using profiles_testing::write_file;
using runtime_testing::Loop;

// Collects the lines into a set, so comparing two results ignores the order in which env prints
// its variables, and a line that occurs twice counts once.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Whether the process `pid` has ended, waiting up to two seconds for it.
bool ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and just asks whether the pid exists. A process that has exited
    // but has not been reaped still exists for kill, so true means it is reaped too. Any other
    // errno counts as still there.
    if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Reads whitespace-separated numbers until the end or the first thing that is no number. A file
// that is not there yet gives an empty list, which lets the abort test poll for it.
std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A host with a made-up environment, and a temporary folder, cache and loop for its children.
// Tests change host_ before a run to vary the limit or the variables; the constructor's values are
// the starting point for each test, as gtest builds a new fixture every time.
class ResearchBuildTest : public ::testing::Test {
 protected:
  ResearchBuildTest() {
    host_.environment = platform::Environment::empty();
    host_.environment.set("PATH", "/usr/bin:/bin");
    host_.environment.set("HOME", (dir_.path() / "home").string());
    // Three kinds of variables start here: the proxy and the KESTROVA_ setting must not reach a
    // child, NODE_OPTIONS must arrive with a different value, and the certificate variables must
    // pass through unchanged.
    host_.environment.set("https_proxy", "http://127.0.0.1:9");
    host_.environment.set("KESTROVA_SECRET_SETTING", "1");
    host_.environment.set("NODE_OPTIONS", "--require=/somewhere/hook.js");
    host_.environment.set("SSL_CERT_FILE", "/machine/bundle.pem");
    host_.environment.set("SSL_CERT_DIR", "/machine/certs");
    host_.environment.set("NODE_EXTRA_CA_CERTS", "/machine/extra.pem");
    // A temporary folder of the test's own, so that what a run creates or leaves there can be
    // checked without the machine's other files getting in the way.
    host_.environment.set("TMPDIR", temporary_.string());
    fs::create_directories(temporary_);
    host_.workers = &workers_;
    // Short enough that the timeout test ends soon. Tests that start real tools, or that must not
    // end by the limit, raise it to 60 seconds.
    host_.limit = 2s;
  }

  // The script runs with dir_ as its working folder, so relative names in it, such as pids or ran,
  // are found under dir_.path(). With no project environment and offline off, it counts as a plain
  // run, not a uv one.
  BuildChild shell(std::string script, std::string log = "build.log") {
    return BuildChild{"/bin/sh", dir_.path(), {"-c", std::move(script)}, dir_.path() / log, cache_, std::nullopt, false};
  }
  BuildResult<> run(BuildChild child) { return loop_.run(child_environment(host_, std::move(child))); }
  // Asks the allocator with the root and identity the runner is expected to use. The same pair
  // gives the same folder, so the test can compare paths without knowing how short names are
  // formed.
  fs::path short_dir(std::string_view identity) { return *core::storage_paths::allocate_short_directory(cache_ / "packages", identity); }

  // The order of these members matters. cache_ and temporary_ are computed from dir_, and host_
  // keeps a pointer to workers_. Members are destroyed in reverse, so the pool outlives loop_ and
  // host_, and the folder goes last.
  profiles_testing::TempDir dir_;
  fs::path cache_ = dir_.path() / "cache";
  fs::path temporary_ = dir_.path() / "tmp";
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
  // The bare case has to come last: it removes PATH from the shared host_, and nothing puts it
  // back for a later case.
  for (const Case& c : {Case{"npm", false, false, true}, Case{"uv", true, true, true}, Case{"bare", false, false, false}}) {
    SCOPED_TRACE(c.name);
    if (!c.path) host_.environment.remove("PATH");
    // Without arguments env prints its own environment, so the log becomes the exact list of
    // variables the child was given.
    BuildChild child{"/usr/bin/env", dir_.path(), {}, dir_.path() / (c.name + ".log"), cache_, std::nullopt, c.offline};
    // Having a project environment is what makes this a uv run: it brings the UV_ variables for
    // the environment and cache, the "uv" package folder and the private temporary folder.
    if (c.project_environment) child.project_environment = dir_.path() / "check" / "environment";
    ASSERT_TRUE(run(child).has_value());

    // A uv run has a temporary folder of its own, gone once it has ended.
    std::set<std::string> seen = lines_of(read_file(child.log));
    if (c.project_environment) {
      // The name of the private folder cannot be known beforehand, so this line is checked by its
      // shape and then taken out of the set. The rest can then be compared exactly.
      const auto own = std::find_if(seen.begin(), seen.end(), [](const std::string& line) {
        return line.starts_with("TMPDIR=");
      });
      ASSERT_NE(own, seen.end());
      // "TMPDIR=" has seven characters, so what follows position 7 is the path alone.
      const fs::path folder = own->substr(7);
      EXPECT_EQ(folder.parent_path(), temporary_);
      EXPECT_TRUE(folder.filename().string().starts_with("kestrova-uv-")) << folder;
      EXPECT_FALSE(fs::exists(folder));
      seen.erase(own);
    }

    const fs::path packages = short_dir(c.project_environment ? "uv" : "npm");
    // The complete list, not a minimum. The proxy and the KESTROVA_ setting are missing on
    // purpose, and NODE_OPTIONS holds the runner's value in place of the hook. NPM_CONFIG_CACHE
    // names the run's package folder even for uv, where UV_CACHE_DIR names the same one.
    std::set<std::string> expected = {"HOME=" + (dir_.path() / "home").string(),
                                      "SSL_CERT_FILE=/machine/bundle.pem",
                                      "SSL_CERT_DIR=/machine/certs",
                                      "NODE_EXTRA_CA_CERTS=/machine/extra.pem",
                                      "UV_SYSTEM_CERTS=1",
                                      "NODE_OPTIONS=--use-openssl-ca",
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
    if (!c.project_environment) expected.insert("TMPDIR=" + temporary_.string());
    if (c.offline) expected.insert({"NPM_CONFIG_OFFLINE=true", "UV_OFFLINE=true"});
    // Equality of the sets fails for a variable too many as well as for one missing, so a new
    // variable in the runner needs a line above.
    EXPECT_EQ(seen, expected);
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
  // An empty result stands for success. The first case writes to the error stream and still
  // succeeds, the second differs from it by the exit status alone, and the third alternates the
  // streams to show that the log keeps their order.
  const Case cases[] = {
      {"echo only-errors >&2", "only-errors\n", {}},
      {"echo only-errors >&2; exit 3", "only-errors\n", failed},
      {"echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 3", "out1\nerr1\nout2\nerr2\n", failed},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // A log for each case, so the comparison sees the output of one child.
    const std::string log = "case-" + std::to_string(index++) + ".log";
    EXPECT_EQ(run(shell(c.script, log)), c.result);
    EXPECT_EQ(read_file(dir_.path() / log), c.log);
  }
}

TEST_F(ResearchBuildTest, ABackgroundProcessEndsWithTheRunThatLeftIt) {
  // The shell exits with 0 at once while its sleep goes on, and $! is the pid of that sleep. The
  // run must report the shell's success instead of waiting for the sleep and hitting the limit.
  ASSERT_TRUE(run(shell("sleep 1000 & echo $! > pids; exit 0")).has_value());
  auto pids = pids_in(dir_.path() / "pids");
  ASSERT_EQ(pids.size(), 1u);
  // The sleep would last 1000 seconds by itself, far beyond the two seconds waited here, so its
  // end comes from the runner.
  EXPECT_TRUE(ended(pids[0]));
}

TEST_F(ResearchBuildTest, TheLimitEndsTheWholeTreeButAChildWithinItSucceeds) {
  EXPECT_TRUE(run(shell("sleep 1")).has_value());

  const auto began = std::chrono::steady_clock::now();
  // The file gets two pids, the background sleep's from $! and the shell's own from $$, so both a
  // parent and its child are checked after the limit.
  EXPECT_EQ(run(shell("sleep 30 & echo $! > pids; echo $$ >> pids; sleep 30")),
            BuildResult<>(std::unexpected(ResearchBuildError::other(std::string(kTimedOutMessage)))));
  // Ten seconds leaves room above the limit of 2 and stays well below the 30 seconds the sleeps
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  auto pids = pids_in(dir_.path() / "pids");
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_TRUE(ended(pid)) << pid;
}

TEST_F(ResearchBuildTest, AbortingTheAwaitingTaskEndsTheTreeAtOnce) {
  // Far above everything the test waits for, so the processes cannot have ended by the limit.
  host_.limit = 60s;
  auto task = base::spawn_task(loop_.executor(),
                               child_environment(host_, shell("sleep 30 & echo $! > pids; echo $$ >> pids; wait")));
  const fs::path file = dir_.path() / "pids";
  // Waits up to five seconds for both pids. Aborting sooner could hit the run before the shell had
  // started its child, and there would be no tree to check.
  for (int i = 0; i < 500 && pids_in(file).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto pids = pids_in(file);
  ASSERT_EQ(pids.size(), 2u);
  const auto began = std::chrono::steady_clock::now();
  task.abort();
  for (pid_t pid : pids) EXPECT_TRUE(ended(pid)) << pid;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  // The processes may be gone a moment before the task has finished its own clean-up on the loop,
  // so its end is polled for separately.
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
                              std::string(kStartFailedPrefix) + "系统找不到指定的文件或文件夹"))));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);

  // A folder where the log should be.
  fs::create_directories(dir_.path() / "folder.log");
  // Opening the folder here yields the error text the runner has to pass on unchanged, so the test
  // does not repeat the system's wording.
  auto refused = log_file::open(dir_.path() / "folder.log");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(run(shell("touch ran", "folder.log")),
            BuildResult<>(std::unexpected(ResearchBuildError::other(refused.error()))));

  // An npm package cache that belongs to somebody else.
  BuildChild elsewhere = shell("touch ran");
  elsewhere.cache_root = dir_.path() / "other-cache";
  // Creating the packages folder beforehand under the owner "npm" is what makes the runner refuse
  // it with the owner mismatch.
  auto foreign = core::storage_paths::ensure_cache_directory(elsewhere.cache_root / "packages", "npm", true);
  ASSERT_TRUE(foreign.has_value()) << foreign.error();
  EXPECT_EQ(run(elsewhere), BuildResult<>(std::unexpected(ResearchBuildError::other(
                                std::string(core::kCacheOwnerMismatchMessage)))));
  // Both refused scripts would have created this file, so its absence shows that neither child was
  // started.
  EXPECT_FALSE(fs::exists(dir_.path() / "ran"));
}

// The real uv and npm, started as the builds start them, fetch from an index
// of ours over HTTPS whose authority only the application's environment
// names, in each of the ways the machine names its own store; with none
// named they refuse its certificate. The application's proxy settings never
// reach them: a proxy there would have taken a connection.
TEST_F(ResearchBuildTest, RealUvAndNpmTrustTheAuthoritiesTheApplicationNamesAndNoProxy) {
  namespace package = test_support::research_package;
  test_support::FixturePackageIndex index;
  test_support::ConnectionTrap proxy;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "ALL_PROXY", "npm_config_proxy",
                           "npm_config_https_proxy"}) {
    host_.environment.set(name, proxy.url());
  }
  // The fixture's made-up certificate paths have to go first; otherwise the unnamed cases would
  // still name something.
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"}) host_.environment.remove(name);
  host_.limit = 60s;
  // The authority as a bundle file, and as a folder of hashed names.
  const fs::path bundle = dir_.path() / "bundle.pem";
  fs::copy_file(index.ca_file(), bundle);
  const fs::path folder = dir_.path() / "certs";
  fs::create_directories(folder);
  fs::copy_file(index.ca_file(), folder / "test-ca.pem");
  // OpenSSL looks up an authority in a folder by a file name made from the hash of its subject.
  // The rehash adds those names; the copied file alone would not be found.
  ASSERT_EQ(std::system(("openssl rehash '" + folder.string() + "' >/dev/null 2>&1").c_str()), 0);
  write_file(dir_.path() / "requirements.in", std::string(test_support::FixturePackageIndex::kPackage) + "\n");
  const fs::path npm = package::managed_node().parent_path().parent_path() / "lib/node_modules/npm/bin/npm-cli.js";
  // The managed Node in a folder of its own, as the application ships it: the
  // global npm configuration of this machine's Node (its own authority file)
  // does not take part.
  const fs::path node = dir_.path() / "managed-node" / "bin" / "node";
  fs::create_directories(node.parent_path());
  std::error_code linked;
  fs::create_hard_link(fs::canonical(package::managed_node()), node, linked);
  // A hard link cannot cross file systems, so a failed link falls back to a full copy.
  if (linked) fs::copy_file(fs::canonical(package::managed_node()), node);

  struct Case {
    std::string name;
    bool uv;
    std::string variable;  // naming the authority; none when empty
    fs::path value;
  };
  // The unnamed cases show that the certificate is not trusted anyway, without which the others
  // would prove nothing. npm-file relies on the --use-openssl-ca the runner puts into
  // NODE_OPTIONS, since Node does not read SSL_CERT_FILE without it.
  const Case cases[] = {
      {"uv-unnamed", true, "", {}},
      {"uv-file", true, "SSL_CERT_FILE", bundle},
      {"uv-folder", true, "SSL_CERT_DIR", folder},
      {"npm-unnamed", false, "", {}},
      {"npm-extra", false, "NODE_EXTRA_CA_CERTS", bundle},
      {"npm-file", false, "SSL_CERT_FILE", bundle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that the variable set for one case does not carry over into the next.
    BuildHost host = host_;
    if (!c.variable.empty()) host.environment.set(c.variable, c.value.string());
    const fs::path output = dir_.path() / (c.name + ".txt");
    // Each case with a cache of its own, so that none answers from an earlier one's.
    BuildChild child{node, dir_.path(), {}, dir_.path() / (c.name + ".log"),
                     dir_.path() / ("cache-" + c.name), std::nullopt, false};
    if (c.uv) {
      child.program = package::managed_uv();
      child.project_environment = dir_.path() / "environment";
      child.arguments = {"pip", "compile", "requirements.in", "--index-url", index.url() + "/simple/", "--python",
                         package::managed_python().string(), "--no-header", "-o", output.string()};
    } else {
      // The program stays node and npm's script is its first argument. With no retries a refused
      // certificate fails at once rather than after npm's pauses between attempts.
      child.arguments = {npm.string(), "view", std::string(test_support::FixturePackageIndex::kPackage), "version",
                         "--registry=" + index.url() + "/", "--fetch-retries=0"};
    }
    const BuildResult<> result = loop_.run(child_environment(host, child));
    const std::string log = read_file(child.log);
    if (c.variable.empty()) {
      // StepFailed, not Other: the tool did start and ended with a failing status of its own.
      EXPECT_EQ(result.error().kind, ResearchBuildError::Kind::StepFailed) << log;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << log;
    if (c.uv) {
      // uv writes the resolved version to its output file, while npm view prints it, so for npm it
      // is looked for in the log.
      EXPECT_NE(read_file(output).find(std::string(test_support::FixturePackageIndex::kPackage) + "==1.0.0"),
                std::string::npos);
    } else {
      EXPECT_NE(log.find("1.0.0"), std::string::npos) << log;
    }
  }
  // The paths asked of the index, one in uv's form and one in npm's, show that both answers came
  // from it.
  const std::vector<std::string> targets = index.targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/simple/kestrova-tiny/"), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/kestrova-tiny"), targets.end());
  EXPECT_EQ(proxy.connections(), 0u);
}

// uv puts a lock file for each project it works on into its temporary
// folder: each uv run has one of its own, and once the run has ended none of
// it is left in the application's.
TEST_F(ResearchBuildTest, AUvRunLeavesNothingInTheApplicationsTemporaryFolder) {
  namespace package = test_support::research_package;
  host_.limit = 60s;
  const fs::path project = dir_.path() / "project";
  fs::create_directories(project);
  // With no dependencies the sync has nothing to fetch, so it can run offline against an empty
  // cache.
  write_file(project / "pyproject.toml",
             "[project]\nname = \"tiny\"\nversion = \"0\"\nrequires-python = \">=3.11\"\ndependencies = []\n");
  BuildChild sync{package::managed_uv(), project, {"sync", "--python", package::managed_python().string()},
                  dir_.path() / "uv.log", cache_, dir_.path() / "environment", true};
  ASSERT_TRUE(run(sync).has_value()) << read_file(sync.log);
  // The environment lies where project_environment says, outside the project folder.
  EXPECT_TRUE(fs::exists(dir_.path() / "environment" / "bin" / "python"));
  EXPECT_TRUE(fs::is_empty(temporary_));
}

}  // namespace
}  // namespace kestrova::runtime::research_build
