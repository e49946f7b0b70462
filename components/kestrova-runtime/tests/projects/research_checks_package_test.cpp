// The checks of a research candidate with the real tools: the fixture
// research package, npm, tsc and Vite with the managed Node, uv and Python,
// offline, every package from the caches scripts/setup filled. One front-end
// build for the whole test; every later check reuses it.

#include <gtest/gtest.h>

#include <fstream>

#include "../profiles/profiles_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/runtime/projects/project_build.hpp"
#include "kestrova/runtime/projects/research_checks.hpp"
#include "kestrova/test_support/research_package.hpp"

namespace kestrova::runtime::research_checks {
namespace {

namespace fs = std::filesystem;
namespace package = test_support::research_package;
using namespace std::chrono_literals;
using profiles_testing::read_file;
using runtime_testing::Loop;

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::size_t directories_in(const fs::path& folder) {
  std::size_t n = 0;
  if (fs::is_directory(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_directory() ? 1 : 0;
  }
  return n;
}

void replace_in(const fs::path& file, std::string_view from, std::string_view to) {
  std::string text = read_file(file);
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

TEST(ResearchChecksPackage, ACandidateBuildsSyncsAndVerifiesInAThrowawayEnvironment) {
  profiles_testing::TempDir dir;
  const fs::path source = dir.path() / "candidate", cache = dir.path() / "cache", log = dir.path() / "checks.log";
  package::copy_source(source);
  package::seed_package_cache(cache, "npm");
  const fs::path uv_cache = package::seed_package_cache(cache, "uv");
  base::WorkerPool workers(4);
  Loop loop;
  research_build::BuildHost host;
  host.environment = platform::Environment::empty();
  host.environment.set("PATH", "/usr/bin:/bin");
  host.environment.set("HOME", (dir.path() / "home").string());
  host.environment.set("https_proxy", "http://127.0.0.1:9");
  host.workers = &workers;
  host.limit = 120s;
  const CheckTools tools{package::managed_node(), package::managed_uv(), package::managed_python(), cache, true};
  auto check = [&](CheckTools with = {}) {
    if (!with.node && !with.uv && !with.python) with = tools;
    return loop.run(run_checks(host, with, source, log));
  };
  using Kind = ResearchBuildError::Kind;

  // The first check builds the front end, syncs and verifies.
  auto first = check();
  ASSERT_TRUE(first.has_value()) << first.error().message << "\n" << read_file(log);
  EXPECT_TRUE(fs::is_regular_file(*first / "research.js"));
  EXPECT_TRUE(fs::is_regular_file(*first / "frontend-source.json"));
  EXPECT_EQ(directories_in(cache / "checks"), 0u);
  std::string text = read_file(log);
  for (std::string_view part : {"Research frontend build", "added ", "research.js", "Installed "}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }

  // Again: the front end is reused, both uv commands run again elsewhere.
  // Beside it, what a killed desktop's check left that the sweep at the
  // runtime's opening could not take (its uv still writing the environment
  // while the folder was removed): a folder without its record, which goes
  // before the new check takes its own.
  auto left = core::storage_paths::allocate_short_directory(cache / "checks", "left-by-a-kill");
  ASSERT_TRUE(left) << left.error();
  profiles_testing::put_file(*left / "environment" / "pyvenv.cfg", "home = /usr/bin\n");
  auto again = check();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_FALSE(fs::exists(*left));
  EXPECT_NE(*again, *first);
  text = read_file(log);
  EXPECT_EQ(occurrences(text, project_build::kReusedLine), 1u);
  EXPECT_EQ(occurrences(text, "added "), 1u);
  EXPECT_EQ(occurrences(text, "Installed "), 2u);

  // Two at once: two check directories, two build directories.
  auto one = base::spawn_task(loop.executor(), run_checks(host, tools, source, log));
  auto two = base::spawn_task(loop.executor(), run_checks(host, tools, source, log));
  auto both = loop.run([](auto one, auto two) -> boost::asio::awaitable<std::pair<BuildResult<fs::path>, BuildResult<fs::path>>> {
    auto a = co_await one.join();
    auto b = co_await two.join();
    co_return std::pair{std::move(*a), std::move(*b)};
  }(std::move(one), std::move(two)));
  ASSERT_TRUE(both.first.has_value()) << both.first.error().message;
  ASSERT_TRUE(both.second.has_value()) << both.second.error().message;
  EXPECT_NE(*both.first, *both.second);
  EXPECT_EQ(directories_in(cache / "builds"), 4u);
  EXPECT_EQ(directories_in(cache / "checks"), 0u);
  EXPECT_EQ(occurrences(read_file(log), "Installed "), 4u);

  // A back end that fails its verification.
  const fs::path service = source / "backend" / "kestrova_research" / "service.py";
  const std::string kept = read_file(service);
  std::ofstream(service, std::ios::app) << "\ndef broken(:\n";
  EXPECT_EQ(check(), BuildResult<fs::path>(std::unexpected(ResearchBuildError{
                         Kind::StepFailed, std::string(research_build::kStepFailedMessage)})));
  EXPECT_EQ(directories_in(cache / "checks"), 0u);
  std::ofstream(service, std::ios::binary | std::ios::trunc) << kept;

  // A lock file that no longer matches its project, and a uv cache without the packages.
  const fs::path pyproject = source / "backend" / "pyproject.toml";
  replace_in(pyproject, "version = \"1.0.0\"", "version = \"1.0.1\"");
  auto stale = check();
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, Kind::Other);
  replace_in(pyproject, "version = \"1.0.1\"", "version = \"1.0.0\"");
  fs::remove_all(uv_cache);
  fs::create_directories(uv_cache);
  auto unseeded = check();
  ASSERT_FALSE(unseeded.has_value());
  EXPECT_EQ(unseeded.error().kind, Kind::Other);
  EXPECT_EQ(directories_in(cache / "checks"), 0u);

  // Without uv or Python the build is still made first, and stays. A tool
  // counts by its file: a configured path whose file is missing is none (uv
  // is looked for first), and so is a folder there.
  const std::size_t builds = directories_in(cache / "builds");
  const fs::path absent_uv = dir.path() / "runtime" / "uv" / "bin" / "uv";
  const fs::path absent_python = dir.path() / "runtime" / "python" / "bin" / "python3";
  fs::create_directories(dir.path() / "python3-folder");
  struct Case {
    std::optional<fs::path> uv, python;
    std::string_view message;
  };
  const Case cases[] = {
      {std::nullopt, tools.python, kNoUvMessage},
      {absent_uv, tools.python, kNoUvMessage},
      {absent_uv, absent_python, kNoUvMessage},
      {tools.uv, std::nullopt, kNoPythonMessage},
      {tools.uv, absent_python, kNoPythonMessage},
      {tools.uv, dir.path() / "python3-folder", kNoPythonMessage},
  };
  for (const Case& c : cases) {
    auto missing = check({tools.node, c.uv, c.python, cache, true});
    ASSERT_FALSE(missing.has_value()) << c.uv.value_or("none") << " " << c.python.value_or("none");
    EXPECT_EQ(missing.error().kind, Kind::Other);
    EXPECT_EQ(missing.error().message, c.message) << c.uv.value_or("none") << " " << c.python.value_or("none");
  }
  EXPECT_EQ(directories_in(cache / "builds"), builds + std::size(cases));
  EXPECT_EQ(directories_in(cache / "checks"), 0u);
  EXPECT_EQ(occurrences(read_file(log), "added "), 1u);
}

}  // namespace
}  // namespace kestrova::runtime::research_checks
