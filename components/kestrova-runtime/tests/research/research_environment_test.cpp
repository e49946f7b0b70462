// The research environment with the real managed Python and uv (as
// scripts/setup installs them) on a copy of the fixture research package,
// uv taking every package from a seeded cache; the logged run with real
// shells.

#include "kestrova/runtime/research/research_environment.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/locks.hpp"
#include "kestrova/platform/process_snapshot.hpp"
#include "kestrova/runtime/profiles/log_file.hpp"
#include "kestrova/test_support/research_package.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
namespace package = test_support::research_package;
using namespace runtime_testing;
using profiles_testing::read_file;
using profiles_testing::write_file;

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

platform::SpawnOptions shell(const std::string& script) {
  platform::SpawnOptions options = research_environment::child_command("/bin/sh");
  options.args = {"-c", script};
  return options;
}

bool process_alive(pid_t pid) {
  auto stat = platform::read_process_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

TEST(ResearchChildCommand, ARealPythonSeesOnlyTheWhitelistAndTheFixedSettings) {
  ::setenv("KESTROVA_X", "1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("MODEL_API_KEY", "sk-secret", 1);
  ::setenv("TMPDIR", fs::temp_directory_path().c_str(), 1);
  ::setenv("SSL_CERT_FILE", "/machine/bundle.pem", 1);
  ::setenv("NODE_OPTIONS", "--require=/somewhere/hook.js", 1);
  profiles_testing::TempDir dir;
  platform::SpawnOptions command = research_environment::child_command(package::managed_python());
  // The environment as the program was started with it (Python may add to
  // os.environ), and what its standard input is.
  command.args = {"-c", "import json, os; env = open('/proc/self/environ', 'rb').read().split(b'\\0');"
                        "print(json.dumps({'env': sorted(e.decode() for e in env if e),"
                        " 'stdin': os.readlink('/proc/self/fd/0')}))"};
  command.stdout_file = dir.path() / "out";
  auto spawned = platform::spawn_process(command);
  ASSERT_TRUE(spawned) << spawned.error().message();
  ASSERT_TRUE(spawned->process.wait()->success());
  const auto seen = nlohmann::json::parse(read_file(dir.path() / "out"));

  std::set<std::string> expected = {"PYTHONUTF8=1",      "PYTHONNOUSERSITE=1", "UV_NO_CONFIG=1",
                                    "UV_NO_ENV_FILE=1",  "UV_PYTHON_DOWNLOADS=never",
                                    "UV_SYSTEM_CERTS=1", "NODE_OPTIONS=--use-openssl-ca"};
  for (const char* name : {"PATH", "SYSTEMROOT", "WINDIR", "TEMP", "TMP", "TMPDIR", "USERPROFILE", "HOME",
                           "LOCALAPPDATA", "APPDATA", "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"}) {
    if (const char* value = std::getenv(name)) expected.insert(std::string(name) + "=" + value);
  }
  EXPECT_EQ(seen["env"].get<std::set<std::string>>(), expected);
  EXPECT_EQ(seen["stdin"], "/dev/null");
  ::unsetenv("KESTROVA_X");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("MODEL_API_KEY");
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("NODE_OPTIONS");
}

class RunLogged : public ::testing::Test {
 protected:
  TextResult<> run(const std::string& script, research_environment::RunLimits limits = {}) {
    return research_environment::run_logged(shell(script), log, cancel, limits);
  }
  std::string quoted(const fs::path& path) const { return "'" + path.string() + "'"; }

  profiles_testing::TempDir dir;
  fs::path log = dir.path() / "logs" / "python.log";
  std::atomic<bool> cancel{false};
};

TEST_F(RunLogged, AFailureNamesTheLogWhichKeepsBothStreamsAfterEarlierContent) {
  ASSERT_TRUE(log_file::append(log, "earlier\n"));
  EXPECT_EQ(run("echo out; echo err >&2; exit 3"),
            TextResult<>(std::unexpected(std::string(research_environment::kFailedPrefix) + log.string())));
  EXPECT_EQ(read_file(log), "earlier\nout\nerr\n");
  EXPECT_TRUE(run("echo again"));
  EXPECT_EQ(read_file(log), "earlier\nout\nerr\nagain\n");

  auto missing = research_environment::run_logged(research_environment::child_command(dir.path() / "absent"), log,
                                                  cancel);
  EXPECT_EQ(missing, TextResult<>(std::unexpected(std::string("系统找不到指定的文件或文件夹"))));
}

TEST_F(RunLogged, NothingTheChildStartedOutlivesTheRun) {
  const fs::path pid_file = dir.path() / "grandchild";
  ASSERT_TRUE(run("sleep 1000 & echo $! > " + quoted(pid_file) + "; exit 0"));
  const pid_t grandchild = std::stoi(read_file(pid_file));
  for (int i = 0; i < 400 && process_alive(grandchild); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(process_alive(grandchild));
}

TEST_F(RunLogged, TheTimeLimitEndsTheChild) {
  const research_environment::RunLimits limits{50ms, 1000ms};
  EXPECT_TRUE(run("sleep 0.9", limits));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run("sleep 5", limits),
            TextResult<>(std::unexpected(std::string(research_environment::kTimedOutPrefix) + log.string())));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
}

TEST_F(RunLogged, CancellingEndsTheRunAtTheNextPollOrStartsNothing) {
  std::atomic<std::chrono::steady_clock::time_point> set_at{};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    set_at = std::chrono::steady_clock::now();
    cancel = true;
  });
  EXPECT_EQ(run("sleep 30"), TextResult<>(std::unexpected(std::string(research_environment::kCancelled))));
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_LT(ended - set_at.load(), 1s);

  const fs::path marker = dir.path() / "started";
  EXPECT_EQ(run("touch " + quoted(marker)), TextResult<>(std::unexpected(std::string(research_environment::kCancelled))));
  EXPECT_FALSE(fs::exists(marker));
}

// A runtime whose managed uv is a wrapper that notes each run (working
// folder, arguments and the three variables of the sync) and then runs the
// real uv, on a copy of the fixture package with a seeded package cache.
class ResearchEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package::copy_source(source);
    const fs::path wrapper = uv_wrapper();
    fs::create_directories(wrapper.parent_path());
    write_file(wrapper, "#!/bin/sh\necho \"$PWD|$*|$UV_OFFLINE|$UV_CACHE_DIR|$UV_PROJECT_ENVIRONMENT\" >> '" +
                            uv_runs.string() + "'\nexec '" + package::managed_uv().string() + "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    runtime = open_runtime([&](ProfileConfig& config) {
      config.managed_python = package::managed_python();
      config.managed_tool_path = wrapper;
    });
    ASSERT_TRUE(runtime);
    seeded = package::seed_package_cache(paths().cache, "uv");
  }

  std::shared_ptr<ProfileRuntime> open_runtime(const std::function<void(ProfileConfig&)>& adjust,
                                               std::string_view name = "profile") {
    ProfileConfig config = account_config(dir.path(), name);
    adjust(config);
    auto opened = ProfileRuntime::open(config, provider_list(), doubles.table(loop));
    EXPECT_TRUE(opened) << opened.error();
    return opened ? *opened : nullptr;
  }

  core::ResearchPaths paths() const {
    const ProfileConfig& config = runtime->config();
    return core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
  }
  fs::path uv_wrapper() const { return dir.path() / "bin" / "uv"; }

  // The identity of the source's environment, from its six byte strings.
  std::string identity() const {
    const fs::path python = package::managed_python();
    return base::sha256_hex(source.string() + python.string() + "x86_64" + "windows" + read_file(python) +
                            read_file(source / "backend" / "uv.lock"));
  }

  void change_lock(const std::string& comment) {
    std::ofstream(source / "backend" / "uv.lock", std::ios::app) << "# " << comment << "\n";
  }

  profiles_testing::TempDir dir;
  Loop loop;
  Doubles doubles;
  fs::path source = dir.path() / "source";
  fs::path uv_runs = dir.path() / "uv-runs.log";
  fs::path seeded;
  std::shared_ptr<ProfileRuntime> runtime;
};

TEST_F(ResearchEnvironmentTest, SyncsOnceReusesAndNeverChangesAnEnvironment) {
  // The first preparation syncs from the seeded cache, uv's lock files in a
  // temporary folder of the run's own.
  const fs::path temporary = dir.path() / "tmp";
  fs::create_directories(temporary);
  const char* outer_temporary = std::getenv("TMPDIR");
  const std::string restore = outer_temporary ? outer_temporary : "";
  ::setenv("TMPDIR", temporary.c_str(), 1);
  auto first = research_environment::prepare_environment(*runtime, source);
  if (restore.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", restore.c_str(), 1);
  }
  ASSERT_TRUE(first) << first.error() << read_file(paths().logs / "python.log");
  EXPECT_TRUE(fs::is_empty(temporary));
  const fs::path folder = first->directory.path();
  EXPECT_EQ(folder.parent_path(), paths().cache / "environments");
  EXPECT_EQ(first->interpreter, folder / "environment" / "bin" / "python");
  EXPECT_EQ(read_file(folder / ".ready"), identity());
  const std::string python = package::managed_python().string();
  EXPECT_EQ(lines_of(uv_runs), (std::vector<std::string>{(source / "backend").string() +
                                                          "|sync --locked --no-dev --python " + python + "|false|" +
                                                          seeded.string() + "|" + (folder / "environment").string()}));
  EXPECT_FALSE(read_file(paths().logs / "python.log").empty());
  platform::SpawnOptions imports = research_environment::child_command(first->interpreter);
  imports.args = {"-c", "import kestrova_research.service, pyarrow"};
  auto checked = platform::spawn_process(imports);
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->process.wait()->success());
  first->directory.release();

  // Ready: reused without uv, held by the runtime under the interpreter.
  fs::rename(uv_wrapper(), dir.path() / "uv-away");
  auto reused = research_environment::ensure_environment(*runtime, source);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(*reused, first->interpreter);
  EXPECT_EQ(lines_of(uv_runs).size(), 1u);
  {
    std::lock_guard lock(runtime->slots().held_cache_mutex);
    EXPECT_EQ(runtime->slots().held_cache_directories.count(*reused), 1u);
  }
  fs::rename(dir.path() / "uv-away", uv_wrapper());

  // Another lock file: another environment; the first stays as it was.
  const auto ready_written = fs::last_write_time(folder / ".ready");
  change_lock("one");
  auto second = research_environment::prepare_environment(*runtime, source);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(second->directory.path(), folder);
  EXPECT_EQ(read_file(second->directory.path() / ".ready"), identity());
  EXPECT_EQ(lines_of(uv_runs).size(), 2u);
  EXPECT_EQ(fs::last_write_time(folder / ".ready"), ready_written);
  EXPECT_TRUE(fs::exists(first->interpreter));

  // The marker alone, without its interpreter, is not ready; nor what a sync
  // cut short left (a killed uv's temporary file among the packages), which
  // is made anew.
  fs::remove(second->interpreter);
  const fs::path left = second->directory.path() / "environment" / "lib" / "python3.11" / "site-packages" / ".tmpZnvqHk";
  write_file(left, "");
  auto resynced = research_environment::prepare_environment(*runtime, source);
  ASSERT_TRUE(resynced) << resynced.error();
  EXPECT_EQ(resynced->directory.path(), second->directory.path());
  EXPECT_TRUE(fs::exists(resynced->interpreter));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(lines_of(uv_runs).size(), 3u);

  // During the studio's activation uv works offline, and the seeded cache
  // has all it needs.
  runtime->studio_activation() = true;
  change_lock("two");
  auto offline = research_environment::prepare_environment(*runtime, source);
  ASSERT_TRUE(offline) << offline.error() << read_file(paths().logs / "python.log");
  EXPECT_TRUE(lines_of(uv_runs).back().find("|true|") != std::string::npos) << lines_of(uv_runs).back();

  // A closing runtime starts no uv.
  runtime->set_closing();
  change_lock("three");
  EXPECT_EQ(research_environment::prepare_environment(*runtime, source).error(), research_environment::kCancelled);
  EXPECT_EQ(lines_of(uv_runs).size(), 4u);
}

// What killed uv runs left in the package cache (uv never clears it) goes
// before the next uv run, but only while no uv holds the cache: a run still
// under way may be writing those very files.
TEST_F(ResearchEnvironmentTest, WhatKilledUvRunsLeftInThePackageCacheGoesWhileNoUvUsesIt) {
  // A bucket's entry, a built revision's file, a build folder with its file;
  // and a file of that kind of name in an unpacked archive, which is the
  // package's own.
  const fs::path entry = seeded / "sdists-v10" / "editable" / "712ae0a8d60f23b6";
  const fs::path build = seeded / "builds-v0" / ".tmpF2ygec";
  const std::vector<fs::path> left = {entry / ".tmp4FrSXj", entry / "FCnZqkgU" / ".tmpWheel1", build};
  fs::path archive;
  for (const auto& unpacked : fs::directory_iterator(seeded / "archive-v0")) {
    if (unpacked.is_directory()) archive = unpacked.path();
  }
  ASSERT_FALSE(archive.empty());
  const fs::path packaged = archive / "pkg" / ".tmpKeepMe";
  for (const fs::path& path : {left[0], left[1], build / ".tmpBK7k8B", packaged}) profiles_testing::put_file(path, "");

  // A uv at work holds the cache's lock shared: nothing goes, and the sync
  // beside it still succeeds.
  {
    auto lock = platform::File::open_existing(seeded / ".lock");
    ASSERT_TRUE(lock);
    ASSERT_TRUE(platform::flock_file(*lock, platform::LockKind::shared, platform::LockWait::fail_now));
    auto beside = research_environment::prepare_environment(*runtime, source);
    ASSERT_TRUE(beside) << beside.error() << read_file(paths().logs / "python.log");
    for (const fs::path& path : left) EXPECT_TRUE(fs::exists(path)) << path;
  }

  // With nobody in the cache, the next run clears them before it starts; the
  // package's own file stays.
  change_lock("another environment");
  auto next = research_environment::prepare_environment(*runtime, source);
  ASSERT_TRUE(next) << next.error() << read_file(paths().logs / "python.log");
  for (const fs::path& path : left) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(packaged));
  EXPECT_TRUE(fs::exists(seeded / ".lock"));
}

TEST_F(ResearchEnvironmentTest, MissingManagedTools) {
  auto no_python = open_runtime([](ProfileConfig& config) { config.managed_python.reset(); }, "no-python");
  EXPECT_EQ(research_environment::prepare_environment(*no_python, source).error(), research_environment::kNoPython);
  auto no_uv = open_runtime(
      [](ProfileConfig& config) {
        config.managed_python = package::managed_python();
        config.managed_tool_path.reset();
      },
      "no-uv");
  EXPECT_EQ(research_environment::prepare_environment(*no_uv, source).error(), research_environment::kNoUv);
  EXPECT_FALSE(fs::exists(uv_runs));
}

// The caches a tool has already written into take a seeding again: what the
// tool wrote stays, what was missing comes back, and an index file of npm's
// that both have keeps npm's entries and gains the seeded ones.
TEST(SeedPackageCache, SeedsIntoACacheTheToolHasWrittenInto) {
  profiles_testing::TempDir dir;
  const fs::path cache = package::seed_package_cache(dir.path(), "npm");
  fs::path bucket;
  for (const auto& entry : fs::recursive_directory_iterator(cache / "_cacache" / "index-v5")) {
    if (entry.is_regular_file()) {
      bucket = entry.path();
      break;
    }
  }
  ASSERT_FALSE(bucket.empty());
  const std::string seeded_entries = read_file(bucket);
  // npm appends to an index file where it lies: the seeded cache's own copy,
  // never the shared one every other cache is seeded from.
  const fs::path shared = package::package_cache("npm") / bucket.lexically_relative(cache);
  ASSERT_EQ(read_file(shared), seeded_entries);
  {
    std::ofstream(bucket, std::ios::app) << "\nnpm-appended\t{}";
  }
  EXPECT_EQ(read_file(shared), seeded_entries);
  // npm's own entry in a file of its own; a file of its own; a seeded file gone.
  fs::remove(bucket);
  write_file(bucket, "\nnpm-own\t{}");
  write_file(cache / "_cacache" / "own-file", "npm");
  fs::path gone;
  for (const auto& entry : fs::recursive_directory_iterator(cache / "_cacache" / "content-v2")) {
    if (entry.is_regular_file()) gone = entry.path();
  }
  fs::remove(gone);

  EXPECT_EQ(package::seed_package_cache(dir.path(), "npm"), cache);
  EXPECT_EQ(package::seed_package_cache(dir.path(), "npm"), cache);
  EXPECT_EQ(read_file(bucket), "\nnpm-own\t{}" + seeded_entries);
  EXPECT_EQ(read_file(cache / "_cacache" / "own-file"), "npm");
  EXPECT_TRUE(fs::exists(gone));
}

}  // namespace
}  // namespace kestrova::runtime
