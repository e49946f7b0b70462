// The official update's candidate checks on the fixture research package:
// releases packed from the package's own source over a studio set up with
// real git, merged with a user edit, then built with the real npm and Vite,
// synced with the real uv and verified with the package's own check, offline
// from the caches of scripts/setup. A queued candidate, a verification that
// fails in the research code and a lock file out of date.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "../shell/command_modules_testing.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/runtime/projects/research_build.hpp"
#include "kestrova/runtime/projects/research_checks.hpp"
#include "kestrova/runtime/research/research_queue.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "kestrova/test_support/research_package.hpp"
#include "shell/desktop_runtime.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_update.hpp"
#include "studio/studio_watch.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;
namespace package = test_support::research_package;
using nlohmann::json;
using test_support::release_packer::PackedRelease;
using test_support::release_packer::ReleasePacker;

// Runs the update in steps that share one context: SetUp prepares a studio from release 1.0.0,
// pack() makes a further release from a changed copy of the source, adopt() installs and selects
// it, and check() merges, builds and verifies it. The outcome is read from the review folder, the
// queue and the state files. The last two tests start the watch instead and follow it through the
// "studio-changed" events. A release must be adopted before it is checked, and a started watch is
// stopped before its test ends.
std::string checks_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The default fixture has all managed tools in place. Tests that need another set derive from it
// and override tools(), which start() reaches through the config callback.
class StudioUpdateChecks : public CommandModuleTest {
 protected:
  void SetUp() override {
    module_testing::Options options;
    options.private_git = "/usr/bin/git";
    options.config = [this](runtime::ProfileConfig& config) {
      config.managed_python = package::managed_python();
      config.managed_tool_path = package::managed_uv();
      config.managed_tool_companion_path = package::managed_node();
      // Called while SetUp runs, when the object is fully constructed, so a derived class's
      // override takes effect.
      tools(config);
    };
    start(options);
    // The layout and the caches under it must be ready before the first build, as the tools find
    // their packages there and not on the network.
    paths = runtime::studio_paths::research_layout(*rt);
    package::seed_package_cache(paths.cache, "npm");
    package::seed_package_cache(paths.cache, "uv");
    auto git = rt->managed_git();
    ASSERT_TRUE(git) << git.error();
    // An empty change: the first release is the package's source as it is, and it becomes the base
    // that later releases are merged against.
    first = pack("1.0.0", [](const fs::path&) {});
    // No development source is given here, so the studio follows releases. The development test
    // passes its folder in this place.
    auto prepared = studio::studio_activation::prepare(paths, std::nullopt, first.folder, *git);
    ASSERT_TRUE(prepared) << prepared.error();
    context = std::move(*prepared);
    // The user's own change, in a file no release touches.
    shell_write(context.source / "NOTES.md", "my notes\n");
  }

  // Changes the profile's managed tools last.
  virtual void tools(runtime::ProfileConfig&) {}

  // Each version gets its own copy of the source, so a change for one does not leak into another;
  // a version is packed once per test. The packed build is the prepared one whatever `change` did,
  // so the effect of a change shows only when the candidate is built.
  PackedRelease pack(const std::string& version, const std::function<void(const fs::path&)>& change) {
    const fs::path source = folder.root / ("source-" + version);
    package::copy_source(source);
    change(source);
    return packer.pack(version, source, package::prepared().build);
  }
  // Stores and selects the release and takes it into the context.
  void adopt(const PackedRelease& release) {
    auto manifest = studio::studio_download::read_release_manifest(release.folder);
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_TRUE(studio::studio_activation::install_release(paths, release.folder, *manifest));
    shell_write(paths.research / "state" / "selected-release.json", "\"" + release.id + "\"");
    auto refreshed = studio::studio_activation::refresh_selected_release(context);
    ASSERT_TRUE(refreshed) << refreshed.error();
  }
  // Starts the coroutine on the runtime's executor and blocks the test's thread until it is done,
  // so it must not be called from the executor itself. An exception in the coroutine is thrown
  // again by get().
  core::TextResult<> check() {
    auto checked = asio::co_spawn(desktop.runtime().executor(),
                                  studio::studio_update::check_update_candidate(desktop.runtime().workers(), context,
                                                                                rt, std::nullopt, log),
                                  asio::use_future);
    return checked.get();
  }
  // Expects exactly one pending review, so it is called once per adopted release, after check().
  fs::path review_folder() {
    auto listed = core::project_review::load_pending(paths.research);
    EXPECT_TRUE(listed && listed->size() == 1u);
    auto folder_of = core::project_review::pending_dir(listed->at(0), paths.research);
    return folder_of.value_or(fs::path());
  }
  // The whole path of a failing candidate: the returned error, the same error in the review's
  // failure.json, and an empty queue. `code_problem` tells a fault in the research code from one
  // in its surroundings.
  void expect_failure(const std::function<void(const fs::path&)>& change, const std::string& error, bool code_problem) {
    adopt(pack("1.1.0", change));
    auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), error);
    const fs::path review = review_folder();
    const std::string text = checks_read(review / "failure.json");
    auto listed = core::project_review::load_pending(paths.research);
    ASSERT_TRUE(listed);
    // Compared as text, so the layout counts as well: keys in alphabetical order, two spaces of
    // indentation and no line end after the last brace. The error and the log path are inserted
    // unescaped and must not contain quotes or backslashes.
    EXPECT_EQ(text, "{\n  \"code_problem\": " + std::string(code_problem ? "true" : "false") + ",\n  \"commit\": \"" +
                        listed->at(0).candidate.value_or("") + "\",\n  \"error\": \"" + error + "\",\n  \"log\": \"" +
                        log.string() + "\"\n}");
    // The result has two levels: the outer one says the queue could be read, the inner one whether
    // a candidate waits. A failed candidate must not wait.
    auto waiting = runtime::research_queue::next_waiting(*rt);
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_FALSE(*waiting);
  }

  core::ResearchPaths paths;
  PackedRelease first;
  studio::StudioWatchContext context;
  // Uses `folder` from the base class, which is constructed before the members here.
  ReleasePacker packer{folder.root / "packer", studio::studio_download::official_location().repository};
  // The same file is passed to the check and expected in the candidate and in failure.json.
  fs::path log = folder.root / "update.log";
};

TEST_F(StudioUpdateChecks, AMergedReleaseIsBuiltVerifiedAndQueuedForActivation) {
  const PackedRelease next = pack("1.1.0", [](const fs::path& source) {
    // A Python comment at the end of a file: the source and its digest change, the behaviour does
    // not, so the verification passes.
    std::ofstream(source / "backend" / "kestrova_research" / "faults.py", std::ios::app) << "\n# 1.1.0\n";
  });
  adopt(next);
  // Kept as a copy, so that "previous" is compared with the build from before the check.
  const core::Active before = context.active;
  auto checked = check();
  ASSERT_TRUE(checked) << checked.error() << "\n" << checks_read(log);

  auto waiting = runtime::research_queue::next_waiting(*rt);
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_TRUE(*waiting);
  const runtime::ResearchCandidate& candidate = (*waiting)->candidate;
  const fs::path review = review_folder();
  // What waits in the queue is the merged source inside the review folder, not the user's own
  // source folder.
  EXPECT_EQ(candidate.path, review / "source");
  // The note is in no release, so its presence here shows that the candidate is a merge and not
  // just the new release.
  EXPECT_EQ(checks_read(candidate.path / "NOTES.md"), "my notes\n");
  EXPECT_EQ(candidate.log, log);
  EXPECT_EQ(std::get<runtime::OfficialOrigin>(candidate.origin).review, review.string());
  // The record to be made active: "baseline" is the release merged in, "previous" the build in use
  // until then, and "source" the digest of the merged files.
  EXPECT_EQ(candidate.next["baseline"], next.id);
  EXPECT_EQ(candidate.next["previous"], before.build);
  EXPECT_EQ(candidate.next["source"], core::project_files::file_map_digest(candidate.files));
  // The build is already stored under its id at this point, though it is not yet active.
  EXPECT_TRUE(fs::is_regular_file(core::storage_paths::builds_dir(paths) / candidate.next["build"].get<std::string>() /
                                  "build.json"));
  EXPECT_TRUE(candidate.expected.contains("NOTES.md"));
  // The watch shows the same label as the revision of its statuses.
  EXPECT_EQ(studio::studio_update::candidate_label(candidate), "release:" + next.id);
  EXPECT_FALSE(fs::exists(review / "failure.json"));
  // The active build is not touched by the checks.
  EXPECT_EQ(checks_read(paths.research / "state" / "active.json").find(next.id), std::string::npos);
}

TEST_F(StudioUpdateChecks, AVerificationThatFailsInTheResearchCodeIsAProjectProblem) {
  expect_failure(
      [](const fs::path& source) {
        // A Python syntax error. It does not stop the packing; the step that fails is one that
        // runs the research code.
        std::ofstream(source / "backend" / "kestrova_research" / "service.py", std::ios::app) << "\ndef broken(:\n";
      },
      std::string(runtime::research_build::kStepFailedMessage), true);
}

// Has the same message as the syntax error above; only `code_problem` tells the two apart.
TEST_F(StudioUpdateChecks, ALockFileOutOfDateIsAnEnvironmentProblem) {
  expect_failure(
      [](const fs::path& source) {
        // A dependency the lock file does not list.
        const fs::path project = source / "backend" / "pyproject.toml";
        std::string text = checks_read(project);
        // Must match the line in the package's pyproject.toml exactly. If the pinned version there
        // changes, find() returns npos and replace() throws std::out_of_range, so this text has to
        // change with it.
        const std::string from = "dependencies = [\"pyarrow==26.0.1\"]";
        text.replace(text.find(from), from.size(), "dependencies = [\"pyarrow==26.0.1\", \"six\"]");
        std::ofstream(project, std::ios::binary | std::ios::trunc) << text;
      },
      std::string(runtime::research_build::kStepFailedMessage), false);
}

// The verification itself succeeds here; the candidate is held back because its files no longer
// match what was checked at the start.
TEST_F(StudioUpdateChecks, ACandidateThatChangesDuringItsVerificationIsNotQueued) {
  expect_failure(
      [](const fs::path& source) {
        // The release's own check writes into the folder it runs in.
        const fs::path service = source / "backend" / "kestrova_research" / "service.py";
        std::string text = checks_read(service);
        const std::string from = "    library.migrate(data)\n";
        // Inserted after the migrate call with the same four spaces, so it belongs to the same
        // block. The relative path puts verified.txt into the folder the check runs in. As above,
        // a changed original line would make replace() throw.
        text.replace(text.find(from), from.size(), from + "    Path(\"verified.txt\").write_text(\"x\")\n");
        std::ofstream(service, std::ios::binary | std::ios::trunc) << text;
      },
      std::string(studio::kCandidateChangedDuringCheck), false);
}

// The tools as the desktop configures them where only the Python is there:
// uv's and Node's paths beside it, their files missing.
class StudioUpdateChecksWithoutUv : public StudioUpdateChecks {
 protected:
  void tools(runtime::ProfileConfig& config) override {
    // Replaces only uv's path, set just before by the base fixture. The path is configured but
    // leads to no file, which is a different case from no path at all.
    config.managed_tool_path = folder.root / "runtime" / "uv" / "bin" / "uv";
  }
};

TEST_F(StudioUpdateChecksWithoutUv, AConfiguredUvWhoseFileIsMissingIsReportedAsMissing) {
  expect_failure(
      [](const fs::path& source) {
        // A harmless change, so the missing tool is the only possible cause of the failure.
        std::ofstream(source / "backend" / "kestrova_research" / "faults.py", std::ios::app) << "\n# 1.1.0\n";
      },
      std::string(runtime::research_checks::kNoUvMessage), false);
}

TEST_F(StudioUpdateChecks, TheWatchCarriesASelectedReleaseToTheServedBuildOnceTheRuntimeIsIdle) {
  const PackedRelease next = pack("1.1.0", [](const fs::path& source) {
    std::ofstream(source / "backend" / "kestrova_research" / "faults.py", std::ios::app) << "\n# 1.1.0\n";
  });
  adopt(next);
  // The watch starts from the release in use before the selection.
  context.release = *studio::studio_activation::read_active(paths);
  // adopt() has already taken the selection into the context. It is cleared so that the watch has
  // to find it by itself.
  context.selected.reset();
  auto studio = studio::Studio::create(folder.program, {});
  // The watch's first status would otherwise have no build to compare with; the studio starts as
  // ready on the active build.
  studio->status()->change([&](studio::StudioBuildStatus& status) {
    status.mode = "account";
    status.results = paths.library.string();
    status.build = context.active.build;
    status.phase = "ready";
  });
  auto pages = std::make_shared<studio::PageTable>();
  auto watch = studio::studio_watch::watch_studio(desktop.runtime().executor(), desktop.runtime().workers(),
                                                  desktop.shell(), studio, context, pages, {50ms, 250ms});
  std::string served;
  // Waits for a ready status with another build, as ready alone could still mean the old one. The
  // long limit covers real npm, uv and Vite runs.
  const bool done = desktop.shell().wait_events(
      [&](const std::vector<HeadlessShell::Event>& events) {
        for (const auto& event : events) {
          if (event.name != "studio-changed") continue;
          const json status = base::json::expand_written(event.payload);
          if (status["phase"] == "ready" && status["build"] != context.active.build) served = status["build"];
        }
        return !served.empty();
      },
      300s);
  // Stopped before the assertion, so a timeout does not leave the test with a running watch.
  asio::co_spawn(desktop.runtime().executor(), watch.stop(), asio::use_future).get();
  ASSERT_TRUE(done) << checks_read(log);

  // building (the release, its log) -> waiting (queued) -> waiting (found) ->
  // building (activated) -> ready, in this order.
  std::vector<std::string> road;
  // Repeated statuses are folded: "waiting" when queued and "waiting" when found become one step.
  for (const auto& event : desktop.shell().events()) {
    if (event.name != "studio-changed") continue;
    const json status = base::json::expand_written(event.payload);
    const std::string step = status["phase"].get<std::string>() + " " + status["revision"].get<std::string>();
    if (road.empty() || road.back() != step) road.push_back(step);
  }
  const std::string release = "release:" + next.id;
  const std::vector<std::string> expected{"building " + release, "waiting " + release, "building " + release,
                                          "ready " + release};
  // Looks for the expected steps as a subsequence: `at` moves on only at a match, so other steps
  // in between are allowed, but a missing or swapped one leaves it below 4.
  std::size_t at = 0;
  for (const std::string& step : road) {
    if (at < expected.size() && step == expected[at]) ++at;
  }
  EXPECT_EQ(at, expected.size()) << json(road).dump();
  const json active = json::parse(checks_read(paths.research / "state" / "active.json"));
  EXPECT_EQ(active["baseline"], next.id);
  EXPECT_EQ(active["build"], served);

  // The page server serves the new build.
  auto server = studio::studio_server::start(desktop.runtime().executor(), pages);
  ASSERT_TRUE(server) << server.error();
  const fs::path out = folder.root / "page.html";
  platform::SpawnOptions command;
  command.program = "/usr/bin/curl";
  // The page goes to page.html and the status code, through -w, to standard output and so to
  // code.txt. Proxy settings of the environment are bypassed for the local address.
  command.args = {"-s", "--noproxy", "*", "-o", out.string(), "-w", "%{http_code}",
                       server->url() + "/" + served + "/" + base::new_uuid_v4() + "?parent=kestrova://app"};
  command.stdout_file = folder.root / "code.txt";
  auto spawned = platform::spawn_process(command);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->process.wait()->success());
  // Without -f curl also exits with success on an HTTP error, so the code is checked separately.
  EXPECT_EQ(checks_read(folder.root / "code.txt"), "200");
  const std::string script = checks_read(core::storage_paths::builds_dir(paths) / served / "research.js");
  // The page holds the start of the built script itself; 200 characters are enough to recognise
  // it.
  EXPECT_NE(checks_read(out).find(script.substr(0, 200)), std::string::npos);
  asio::co_spawn(desktop.runtime().executor(), server->stop(), asio::use_future).get();
}

TEST_F(StudioUpdateChecks, ADevelopmentSourceIsBuiltOnceStableAndItsFailuresAreShownUntilMended) {
  const fs::path source = folder.root / "development";
  package::copy_source(source);
  auto git = rt->managed_git();
  ASSERT_TRUE(git) << git.error();
  // With a source folder the studio follows that folder; the release is still handed over beside
  // it.
  auto prepared = studio::studio_activation::prepare(paths, source, first.folder, *git);
  ASSERT_TRUE(prepared) << prepared.error();
  // Stands in for the environment: only this one variable has a value, so the real environment
  // does not influence the build.
  auto studio = studio::Studio::create(folder.program, [](std::string_view name) -> std::optional<std::string> {
    if (name == "KESTROVA_NODE_BIN") return package::managed_node().string();
    return std::nullopt;
  });
  studio->status()->change([&](studio::StudioBuildStatus& status) {
    status.mode = "source";
    status.results = paths.library.string();
    status.build = prepared->active.build;
    status.phase = "ready";
  });
  auto pages = std::make_shared<studio::PageTable>();
  // Collects all statuses since the start of the test, anew at each call.
  auto statuses = [&] {
    std::vector<json> found;
    for (const auto& event : desktop.shell().events()) {
      if (event.name == "studio-changed") found.push_back(base::json::expand_written(event.payload));
    }
    return found;
  };
  // `from` is the number of statuses already seen, so an older match does not count: with three
  // seen, indexes 0 to 2 are skipped. The full list is returned, so its size is the next `from`.
  // It is read after the wait and may hold statuses that came after the match.
  auto await_status = [&](std::size_t from, const std::function<bool(const json&)>& match) {
    const bool seen = desktop.shell().wait_events(
        [&](const std::vector<HeadlessShell::Event>& events) {
          std::size_t index = 0;
          for (const auto& event : events) {
            if (event.name != "studio-changed") continue;
            if (index++ >= from && match(base::json::expand_written(event.payload))) return true;
          }
          return false;
        },
        180s);
    EXPECT_TRUE(seen) << json(statuses()).dump();
    return statuses();
  };
  // The source's digest as the test left it, taken before the watch (and
  // its build, which runs tools in the source's folders) starts.
  auto snapshot = core::project_files::snapshot_directory_all(source);
  ASSERT_TRUE(snapshot) << snapshot.error();
  const std::string digest = core::project_files::file_map_digest(*snapshot);
  auto watch = studio::studio_watch::watch_studio(desktop.runtime().executor(), desktop.runtime().workers(),
                                                  desktop.shell(), studio, *prepared, pages, {50ms, 250ms});

  // Built once, after it stayed unchanged for a tick.
  auto seen = await_status(0, [&](const json& s) { return s["phase"] == "ready" && s["revision"] == digest; });
  // Every build announces itself with a "building" status, so a second build of the same content
  // would be counted here.
  std::size_t builds = 0;
  for (const json& s : seen) builds += s["phase"] == "building" ? 1 : 0;
  EXPECT_EQ(builds, 1u);
  const std::string built = seen.back()["build"];
  EXPECT_NE(built, prepared->active.build);
  EXPECT_TRUE(pages->find(built));
  EXPECT_TRUE(fs::is_regular_file(core::storage_paths::builds_dir(paths) / built / "source.json"));
  EXPECT_EQ(json::parse(checks_read(paths.research / "state" / "active.json"))["source"], digest);

  // A type error is the research code's: a page failure opens.
  const fs::path main = source / "frontend" / "src" / "main.ts";
  // Kept to restore the file byte for byte later, which brings back the digest of the active
  // build.
  const std::string kept = checks_read(main);
  std::ofstream(main, std::ios::app) << "\nconst broken: number = \"text\";\n";
  seen = await_status(seen.size(), [](const json& s) { return s["phase"] == "error"; });
  EXPECT_EQ(seen.back()["code_problem"], true);
  // The failed attempt does not take the place of the working build.
  EXPECT_EQ(seen.back()["build"], built);
  auto failure = runtime::studio_repair::read_page_failure(*rt);
  ASSERT_TRUE(failure) << failure.error();
  EXPECT_TRUE(*failure);

  // A source that cannot be read, then back at the active build's content.
  const fs::path away = folder.root / "development-away";
  // Moving the whole folder makes the source unreadable at once, instead of file by file.
  fs::rename(source, away);
  seen = await_status(seen.size(), [](const json& s) { return s["revision"] == "source-unavailable"; });
  EXPECT_EQ(seen.back()["phase"], "error");
  // Mended while it is away, so the watch does not see the repair as a change of its own: when the
  // folder returns, its content is already that of the active build.
  std::ofstream(away / "frontend" / "src" / "main.ts", std::ios::binary | std::ios::trunc) << kept;
  fs::rename(away, source);
  seen = await_status(seen.size(), [](const json& s) { return s["phase"] == "ready"; });
  // The ready status also clears the flag that the type error had set.
  EXPECT_EQ(seen.back()["code_problem"], false);
  asio::co_spawn(desktop.runtime().executor(), watch.stop(), asio::use_future).get();
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
