// The research front-end build with the managed Node and real npm, on a
// small source whose "typescript" and "vite" are local tarballs of ours: their
// programs record their arguments and folder, and write the bundle or fail
// as control files say.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../profiles/profiles_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/runtime/projects/project_build.hpp"
#include "kestrova/test_support/research_package.hpp"

namespace kestrova::runtime::project_build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using profiles_testing::read_file;
using runtime_testing::Loop;

// Builds a throwaway research project through build_research_frontend and checks the returned
// directory, the cache and the log. SetUp writes the project and a real lock file; a test then
// edits the source, drops a control file or damages the cache, builds again and compares.
// calls.jsonl and the log grow through a whole test, so calls(), installs() and count() give
// running totals, not figures for the last build: a full build adds two calls, tsc then vite, and
// a reuse adds none. frontend_dir() follows the source as it stands, so its answer changes after a
// front-end edit.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A non-zero exit becomes an exception, so a broken tar or npm step stops SetUp there and does not
// surface later as a puzzling build failure.
void run_or_throw(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Single quotes keep spaces and dollar signs literal for the shell std::system starts. The path
// itself must hold no single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A tool's program: records {tool, argv, cwd} in calls.jsonl beside the
// control files, then does `body`.
std::string tool_program(const fs::path& tools, std::string_view tool, std::string_view body) {
  // The folder goes through json::dump() to become an escaped JavaScript string literal. slice(2)
  // drops the Node binary and the script path, leaving the arguments the build passed. `body` can
  // use both `fs` and `tools`, which are declared ahead of it.
  return "const fs = require('fs');\nconst tools = " + json(tools.string()).dump() + ";\n" +
         "fs.appendFileSync(tools + '/calls.jsonl', JSON.stringify({tool: '" + std::string(tool) +
         "', argv: process.argv.slice(2), cwd: process.cwd()}) + '\\n');\n" + std::string(body);
}

// Writes the package `name` with its one program at `bin` as
// frontend/vendor/<name>.tgz.
void pack(const fs::path& scratch, const fs::path& vendor, std::string_view name, std::string_view bin,
          const std::string& program) {
  const fs::path root = scratch / name;
  // The inner double braces make "bin" an object, for example {"typescript": "bin/tsc"}, not a
  // list.
  write(root / "package" / "package.json",
        json{{"name", name}, {"version", "1.0.0"}, {"bin", {{name, bin}}}}.dump());
  write(root / "package" / bin, program);
  fs::create_directories(vendor);
  // -C makes the archive's entries start at package/, the top folder npm packs use, with none of
  // the scratch path in them.
  run_or_throw("tar -czf " + quoted(vendor / (std::string(name) + ".tgz")) + " -C " + quoted(root) + " package");
}

class ProjectBuildTest : public ::testing::Test {
 protected:
  // The order matters: npm resolves the file: dependencies while it writes the lock, so both
  // tarballs and package.json must exist before it runs.
  void SetUp() override {
    const fs::path frontend = source_ / "frontend";
    pack(dir_.path() / "packing", frontend / "vendor", "typescript", "bin/tsc",
         tool_program(tools_, "tsc",
                      "if (fs.existsSync(tools + '/fail-tsc')) {\n"
                      "  console.error('src/main.ts(1,1): error TS2322: not assignable'); process.exit(1);\n"
                      "}\nconsole.log('checked');\n"));
    pack(dir_.path() / "packing", frontend / "vendor", "vite", "bin/vite.js",
         tool_program(tools_, "vite",
                      "if (fs.existsSync(tools + '/fail-vite')) { console.error('bundle failed'); process.exit(1); }\n"
                      "const out = process.argv[process.argv.indexOf('--outDir') + 1];\n"
                      "fs.mkdirSync(out, {recursive: true});\n"
                      "if (fs.existsSync(tools + '/big-js')) fs.writeFileSync(out + '/research.js', "
                      "Buffer.alloc(33554433, 97));\n"
                      "else fs.writeFileSync(out + '/research.js', fs.readFileSync('src/main.ts'));\n"
                      "fs.writeFileSync(out + '/research.css', 'body{}');\nconsole.log('bundled');\n"));
    write(source_ / "project.json", R"({"host_protocol": 2, "bundle_schema": 1, "name": "small"})");
    write(frontend / "package.json",
          json{{"name", "small"},
               {"private", true},
               {"devDependencies", {{"typescript", "file:vendor/typescript.tgz"}, {"vite", "file:vendor/vite.tgz"}}}}
              .dump(2));
    write(frontend / "vite.desktop.config.ts", "export default {};\n");
    write(frontend / "src" / "main.ts", "export const answer = 42;\n");
    write(source_ / "backend" / "pyproject.toml", "[project]\nname = \"small\"\n");
    write(source_ / "backend" / "uv.lock", "version = 1\n");
    write(source_ / "backend" / "kestrova_research" / "service.py", "print('hi')\n");
    // appendFileSync creates a missing file but not a missing folder, so the first recorded call
    // needs this one to exist.
    fs::create_directories(tools_);
    const fs::path node = test_support::research_package::managed_node();
    // env -i together with HOME, cache and user config inside the temporary folder keeps the
    // developer's own npm settings out of the lock. --package-lock-only writes package-lock.json
    // without making node_modules in the source, and --offline suffices because both dependencies
    // are local files. npm is found from Node's place: <root>/bin/node leads to
    // <root>/lib/node_modules/npm.
    run_or_throw("cd " + quoted(frontend) + " && env -i PATH=/usr/bin:/bin CI=1 NPM_CONFIG_UPDATE_NOTIFIER=false HOME=" +
                 quoted(dir_.path()) +
                 " NPM_CONFIG_CACHE=" + quoted(dir_.path() / "npm-cache") + " NPM_CONFIG_USERCONFIG=" +
                 quoted(dir_.path() / "npmrc") + " " + quoted(node) + " " +
                 quoted(node.parent_path().parent_path() / "lib/node_modules/npm/bin/npm-cli.js") +
                 " install --package-lock-only --ignore-scripts --no-audit --no-fund --offline --loglevel=error");
    host_.environment = platform::Environment::empty();
    host_.environment.set("PATH", "/usr/bin:/bin");
    host_.environment.set("HOME", dir_.path().string());
    host_.workers = &workers_;
    host_.limit = 60s;
  }

  // Passing std::nullopt asks for a build with no Node at all, which can succeed when an earlier
  // build is reused.
  FrontendBuild request(std::optional<fs::path> node = test_support::research_package::managed_node()) {
    return FrontendBuild{source_, cache_, log_, std::move(node), true};
  }
  BuildResult<fs::path> build(FrontendBuild how) { return loop_.run(build_research_frontend(host_, std::move(how))); }
  BuildResult<fs::path> build() { return build(request()); }

  // Before any tool has run the file is missing, the stream fails to open and the answer is an
  // empty list, which the tests of early refusals rely on.
  std::vector<json> calls() const {
    std::vector<json> recorded;
    std::ifstream in(tools_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) recorded.push_back(json::parse(line));
    return recorded;
  }
  std::size_t count(std::string_view text) const {
    const std::string log = read_file(log_);
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // npm ci says how many packages it added, once per install.
  std::size_t installs() const { return count("added 2 packages"); }
  // The short directory is looked up from the fingerprint of the current source. Take the path
  // before an edit if the old area is still needed afterwards.
  fs::path frontend_dir() const {
    auto fingerprint = frontend_fingerprint(source_);
    return *core::storage_paths::allocate_short_directory(cache_ / "frontends", *fingerprint);
  }
  // Failed and incomplete build directories count too. The first build may not have made the
  // parent yet, and directory_iterator would throw on it, hence the early return. The order of the
  // result is unspecified.
  std::vector<fs::path> builds() const {
    std::vector<fs::path> found;
    if (!fs::is_directory(cache_ / "builds")) return found;
    for (const auto& entry : fs::directory_iterator(cache_ / "builds")) {
      if (entry.is_directory()) found.push_back(entry.path());
    }
    return found;
  }
  // Makes a whole expected result, so one EXPECT_EQ checks that the build failed, its kind and its
  // message together.
  static BuildResult<fs::path> failure(ResearchBuildError::Kind kind, std::string_view message) {
    return std::unexpected(ResearchBuildError{kind, std::string(message)});
  }

  // Keep dir_ first: members are initialised in declaration order, and the four paths below are
  // derived from it. workers_ likewise stands before host_, which keeps a pointer to it, and so
  // outlives it.
  profiles_testing::TempDir dir_;
  fs::path source_ = dir_.path() / "source";
  fs::path tools_ = dir_.path() / "tools";
  fs::path cache_ = dir_.path() / "cache";
  fs::path log_ = dir_.path() / "logs" / "build.log";
  base::WorkerPool workers_{2};
  Loop loop_;
  research_build::BuildHost host_;
};

TEST_F(ProjectBuildTest, AFirstBuildInstallsChecksBundlesAndRecordsTheBuild) {
  auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error().message << read_file(log_);
  // The tools run in the cached copy of the source, not in the user's own folder, so node_modules
  // appears in the copy.
  const fs::path work = frontend_dir() / "source" / "frontend";
  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], (json{{"tool", "tsc"}, {"argv", {"--noEmit"}}, {"cwd", work.string()}}));
  EXPECT_EQ(recorded[1], (json{{"tool", "vite"},
                               {"argv", {"build", "--config", "vite.desktop.config.ts", "--outDir",
                                         (*built / "output").string(), "--emptyOutDir"}},
                               {"cwd", work.string()}}));
  EXPECT_EQ(installs(), 1u);
  EXPECT_TRUE(read_file(log_).starts_with("Research frontend build\n"));

  const std::string js = read_file(*built / "research.js"), css = read_file(*built / "research.css");
  EXPECT_EQ(js, "export const answer = 42;\n");
  // build.json maps each bundle file to the SHA-256 of its bytes, with sorted keys, an indent of
  // two and no line end. A later build checks the files against it before reusing them.
  EXPECT_EQ(read_file(*built / "build.json"), "{\n  \"research.css\": \"" + base::sha256_hex(css) +
                                                  "\",\n  \"research.js\": \"" + base::sha256_hex(js) + "\"\n}");
  const std::string fingerprint = *frontend_fingerprint(source_);
  EXPECT_EQ(read_file(*built / "frontend-source.json"), "\"" + fingerprint + "\"");
  // 66 bytes is the size of a 64-digit hex hash in two quotes, with no line end after it.
  EXPECT_EQ(read_file(frontend_dir() / "source-ready.json").size(), 66u);
  EXPECT_FALSE(fs::exists(*built / "output"));
  // The install stamp hashes package.json followed directly by package-lock.json. Swapping the two
  // or putting a separator between them would give another hash.
  const std::string lock = read_file(source_ / "frontend" / "package.json") +
                           read_file(source_ / "frontend" / "package-lock.json");
  EXPECT_EQ(read_file(work / "node_modules" / ".kestrova-research-lock"), base::sha256_hex(lock));
}

TEST_F(ProjectBuildTest, AnUnchangedFrontEndIsReusedIntoANewDirectoryAndAFrontEndEditBuildsAgain) {
  auto first = build();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto again = build(request(std::nullopt));  // reuse needs no Node
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_NE(*again, *first);
  for (std::string_view file : {"research.js", "research.css", "build.json", "frontend-source.json"}) {
    EXPECT_EQ(read_file(*again / file), read_file(*first / file)) << file;
  }
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(count(kReusedLine), 1u);

  // The backend is outside the front-end fingerprint, so this edit still reuses the bundle: calls
  // stay at 2 while the reuse line is logged a second time.
  write(source_ / "backend" / "kestrova_research" / "service.py", "print('changed')\n");
  ASSERT_TRUE(build().has_value());
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(count(kReusedLine), 2u);

  const fs::path before = frontend_dir();
  write(source_ / "frontend" / "src" / "main.ts", "export const answer = 43;\n");
  auto edited = build();
  ASSERT_TRUE(edited.has_value()) << edited.error().message;
  EXPECT_NE(frontend_dir(), before);
  EXPECT_EQ(read_file(*edited / "research.js"), "export const answer = 43;\n");
  EXPECT_EQ(calls().size(), 4u);
  // The new fingerprint gets its own source copy and therefore its own install, although
  // package.json and the lock did not change.
  EXPECT_EQ(installs(), 2u);
  // Every successful build answered a directory of its own: the first, the two reuses and the
  // edited one make four.
  EXPECT_EQ(builds().size(), 4u);
}

TEST_F(ProjectBuildTest, FailedStepsKeepTheInstallAndLeaveNothingReusable) {
  // A type error: before any build directory, and the install stays.
  write(tools_ / "fail-tsc", "");
  EXPECT_EQ(build(), failure(ResearchBuildError::Kind::StepFailed, research_build::kStepFailedMessage));
  EXPECT_TRUE(builds().empty());
  EXPECT_NE(read_file(log_).find("error TS2322"), std::string::npos);
  // The same type error again, now over an existing install: the stamp matches, so the install
  // count stays at 1.
  EXPECT_EQ(build(), failure(ResearchBuildError::Kind::StepFailed, research_build::kStepFailedMessage));
  EXPECT_EQ(installs(), 1u);

  // A stamp that ends with a line end never matches.
  const fs::path stamp = frontend_dir() / "source" / "frontend" / "node_modules" / ".kestrova-research-lock";
  // Each round spoils the stamp and so costs one more install: the total is 2 after the first
  // round and 3 after the second. The type check still fails, but the install comes before it.
  for (std::size_t round = 2; round <= 3; ++round) {
    write(stamp, read_file(stamp) + "\n");
    EXPECT_FALSE(build().has_value());
    EXPECT_EQ(installs(), round);
  }
  fs::remove(tools_ / "fail-tsc");

  // A failed bundle leaves an incomplete directory that is never reused.
  write(tools_ / "fail-vite", "");
  EXPECT_EQ(build(), failure(ResearchBuildError::Kind::StepFailed, research_build::kStepFailedMessage));
  ASSERT_EQ(builds().size(), 1u);
  // The one directory is kept by path so that the next success can be shown to use another. It has
  // no frontend-source.json, the file whose absence keeps a build from being reused.
  const fs::path failed = builds()[0];
  EXPECT_FALSE(fs::exists(failed / "frontend-source.json"));
  fs::remove(tools_ / "fail-vite");
  auto built = build();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_NE(*built, failed);
  EXPECT_EQ(count(kReusedLine), 0u);
  // Still 3: neither the failed bundle nor the good build after it had to install again.
  EXPECT_EQ(installs(), 3u);

  // A bundle over 32 MiB.
  write(source_ / "frontend" / "src" / "main.ts", "export const answer = 44;\n");
  write(tools_ / "big-js", "");
  EXPECT_EQ(build(), failure(ResearchBuildError::Kind::Other, core::project_files::kFileTooLargeMessage));
}

TEST_F(ProjectBuildTest, AMissingReadyMarkReusesACompleteBuildElseCopiesAndInstallsAgain) {
  auto first = build();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const fs::path area = frontend_dir();
  fs::remove(area / "source-ready.json");
  // The marker shows whether the source copy was kept or replaced: it survives a reuse and
  // disappears when the copy is made again.
  write(area / "source" / "marker", "left from before");
  ASSERT_TRUE(build().has_value());
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_TRUE(fs::exists(area / "source" / "marker"));

  // Without a complete build the copy, node_modules and its links included, is made again.
  for (const fs::path& made : builds()) fs::remove(made / "frontend-source.json");
  ASSERT_TRUE(build().has_value());
  EXPECT_FALSE(fs::exists(area / "source" / "marker"));
  EXPECT_TRUE(fs::exists(area / "source-ready.json"));
  EXPECT_EQ(installs(), 2u);
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(ProjectBuildTest, AnEarlierBuildThatNoLongerVerifiesFailsEveryBuildOfItsFingerprintUntilItGoes) {
  auto first = build();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The bytes no longer match the hash in build.json. The build reports this instead of quietly
  // building over it, and does so without Node too, so the check comes before Node is needed.
  write(*first / "research.js", "tampered");
  const auto refused = failure(ResearchBuildError::Kind::Other, core::project_files::kChangedWhileCopyingMessage);
  EXPECT_EQ(build(), refused);
  EXPECT_EQ(build(request(std::nullopt)), refused);
  // No tool ran again and no directory was added.
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(builds().size(), 1u);
  // Once that build is gone, the next one builds afresh.
  fs::remove_all(*first);
  auto again = build();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(read_file(*again / "research.js"), "export const answer = 42;\n");
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(ProjectBuildTest, ToolsAndProjectsThatCannotBuildAnswerTheirTexts) {
  EXPECT_EQ(build(request(std::nullopt)), failure(ResearchBuildError::Kind::Other, kNoNodeMessage));
  // A bare name is refused as invalid, while an absolute path to a missing file counts as having
  // no Node.
  EXPECT_EQ(build(request("node")), failure(ResearchBuildError::Kind::Other, kInvalidNodeMessage));
  // A configured Node whose file is missing.
  EXPECT_EQ(build(request(dir_.path() / "runtime" / "node" / "bin" / "node")),
            failure(ResearchBuildError::Kind::Other, kNoNodeMessage));
  // Node is valid in this build, so the refusal comes from the project: host_protocol is 1 where
  // the fixture's accepted project has 2.
  write(source_ / "project.json", R"({"host_protocol": 1, "bundle_schema": 1})");
  EXPECT_EQ(build(), failure(ResearchBuildError::Kind::Other, core::project_files::kIncompatibleProjectMessage));
  EXPECT_TRUE(calls().empty());
}

TEST_F(ProjectBuildTest, TwoBuildsOfANewFingerprintAtOnceInstallOnceAndAnswerTwoDirectories) {
  // Both tasks are spawned before the loop runs, so neither has finished when the other starts.
  // One does the install and both tool runs; the other ends up with a directory of its own from
  // the same bundle.
  auto one = base::spawn_task(loop_.executor(), build_research_frontend(host_, request()));
  auto two = base::spawn_task(loop_.executor(), build_research_frontend(host_, request()));
  // The tasks are passed as parameters, not captured: a coroutine keeps its parameters in its own
  // frame, while captures would live in the temporary lambda.
  auto both = loop_.run([](auto one, auto two) -> boost::asio::awaitable<std::pair<BuildResult<fs::path>, BuildResult<fs::path>>> {
    auto first = co_await one.join();
    auto second = co_await two.join();
    co_return std::pair{std::move(*first), std::move(*second)};
  }(std::move(one), std::move(two)));
  ASSERT_TRUE(both.first.has_value()) << both.first.error().message;
  ASSERT_TRUE(both.second.has_value()) << both.second.error().message << "\n" << read_file(log_);
  EXPECT_NE(*both.first, *both.second);
  EXPECT_EQ(installs(), 1u);
  EXPECT_EQ(calls().size(), 2u);
}

}  // namespace
}  // namespace kestrova::runtime::project_build
