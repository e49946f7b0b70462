// The studio watch running (ticks of 50 ms) on a signed-in desktop over a
// studio set up from a packed 1.0.0, real git and the desktop's real
// commands: a conflicting official release kept until "studio_retry_update"
// asks again, an invalid selection and an invalid retry request refused on
// every tick, and a queued candidate that waits for a terminal's command
// and not for a shell at its prompt.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <fstream>

#include "../shell/shell_testing.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "kestrova/runtime/research/research_queue.hpp"
#include "kestrova/runtime/services/terminals.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/test_support/release_packer.hpp"
#include "shell/commands.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup.hpp"
#include "studio/studio_activation.hpp"
#include "studio/studio_download.hpp"
#include "studio/studio_retry.hpp"
#include "studio/studio_update.hpp"
#include "studio/studio_watch.hpp"
#include "studio_testing.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::release_packer::PackedRelease;
using test_support::release_packer::ReleasePacker;
using testing::file_text;

// The account the fixture signs in with. Its account namespace is a constant and it holds no
// state, so clone() can hand out a new instance that answers the same.
class WatchTestClient : public runtime::AccountClient {
 public:
  std::string account_namespace() const override { return "Kestrova/v3/test/watch"; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<WatchTestClient>(); }
};

// SetUp signs in, keeps the profile runtime and prepares a studio from release 1.0.0, but leaves
// the watch stopped. Each test can therefore arrange files, queue and status before it calls
// start(), and some never start it and call single functions of the watch instead. The tests note
// statuses().size() before they act and then judge only what was published from that index on.
class StudioWatchRunning : public ::testing::Test {
 protected:
  void SetUp() override {
    // Terminals run through the engine.
    const char* engine = std::getenv("KESTROVA_CODEX_BIN");
    // An unset and an empty variable both fall back to the binary under the source directory.
    folder.variables["KESTROVA_CODEX_BIN"] =
        engine != nullptr && *engine != '\0' ? std::string(engine)
                                               : (fs::path(KESTROVA_SOURCE_DIR) / "runtime" / "codex" / "bin" / "codex").string();
    kestrova::testing::HeadlessShell& shell = desktop.make();
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell::testing::shell_answer(shell.invoke("startup_wait")).ok);
    profiles = shell.state<runtime::RuntimeProfiles>();
    studio = shell.state<Studio>();
    ASSERT_TRUE(studio);
    // The switch runs as a coroutine on the desktop's executor. get() blocks the test thread until
    // it has ended, so the lease below is asked for only after the sign-in.
    auto switched = asio::co_spawn(
        desktop.runtime().executor(),
        shell::profile_state::switch_profile(shell, std::make_shared<WatchTestClient>(), "w-1"), asio::use_future);
    ASSERT_TRUE(switched.get());
    // The lease serves only to reach the runtime and ends with SetUp. The fixture keeps the shared
    // pointer, which a test that deactivates the profile has to let go of itself.
    auto lease = profiles->lease();
    ASSERT_TRUE(lease);
    runtime = lease->shared_runtime();
    paths = runtime::studio_paths::research_layout(*runtime);
    auto git = runtime->managed_git();
    ASSERT_TRUE(git) << git.error();
    const PackedRelease first = pack("1.0.0", "VERSION = '1.0.0'\n");
    auto prepared = studio_activation::prepare(paths, std::nullopt, first.folder, *git);
    ASSERT_TRUE(prepared) << prepared.error();
    context = std::move(*prepared);
    // Puts the status by hand at "ready" on the build that prepare() made active, so that a later
    // "building" or "error" stands out as the work of the step under test.
    studio->status()->change([&](StudioBuildStatus& status) {
      status.mode = "account";
      status.results = paths.library.string();
      status.build = context.active.build;
      status.phase = "ready";
    });
  }
  // Also runs when SetUp or a test body ended early at a failed ASSERT, so stop() has to cope with
  // a watch that was never started. Stopping here ends the watch while the fixture's members still
  // exist.
  void TearDown() override { stop(); }

  // Releases made here differ only in their version and in the text of backend/version.py. That
  // one file is where the tests provoke a merge conflict.
  PackedRelease pack(const std::string& version, const std::string& version_file) {
    auto source = ReleasePacker::minimal_source();
    source["backend/version.py"] = version_file;
    return packer.pack(version, source, ReleasePacker::minimal_build());
  }
  // Installs the release before naming it, so the selection never points at a release that is not
  // there yet. The state file holds the id as a JSON string, hence the added quotes.
  void select(const PackedRelease& release) {
    auto manifest = studio_download::read_release_manifest(release.folder);
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_TRUE(studio_activation::install_release(paths, release.folder, *manifest));
    write_state("selected-release.json", "\"" + release.id + "\"");
  }
  // Writes the text exactly as given, replacing the old content. Callers bring their own JSON
  // quotes, which also lets them write broken records. The stream is a temporary, so the file is
  // closed when the function returns.
  void write_state(std::string_view name, std::string_view text) {
    std::ofstream(paths.research / "state" / name, std::ios::binary | std::ios::trunc) << text;
  }

  // The two durations are the tick and the interval of the queue checks, so about five ticks pass
  // for each look at the queue.
  void start() {
    watch.emplace(studio_watch::watch_studio(desktop.runtime().executor(), desktop.runtime().workers(),
                                             desktop.shell(), studio, context, pages, {50ms, 250ms}));
  }
  // Waits for the watch to finish stopping before the handle is destroyed. A second call finds no
  // handle and returns at once, so a test may stop the watch itself and leave TearDown to call
  // this again.
  void stop() {
    if (!watch) return;
    auto stopped = asio::co_spawn(desktop.runtime().executor(), watch->stop(), asio::use_future);
    stopped.get();
    watch.reset();
  }

  // Lists the status payloads in the order of the shell's events. An index taken from an earlier
  // size therefore still marks the same place later.
  std::vector<json> statuses() {
    std::vector<json> found;
    for (const auto& event : desktop.shell().events()) {
      if (event.name == "studio-changed") found.push_back(base::json::expand_written(event.payload));
    }
    return found;
  }
  // Waits until `count` statuses published after the first `from` satisfy
  // `match`; answers all statuses published so far.
  std::vector<json> await_status(std::size_t from, const std::function<bool(const json&)>& match,
                                 std::size_t count = 1) {
    // The condition counts over the whole event list each time it is evaluated. The index advances
    // for status events only, so it agrees with positions in statuses(): with from = 3 and count =
    // 2, the statuses 0 to 2 are passed over and two later ones must match. A timeout is recorded
    // as a failure together with all statuses, and the test goes on.
    const bool seen = desktop.shell().wait_events(
        [&](const auto& events) {
          std::size_t index = 0;
          std::size_t matched = 0;
          for (const auto& event : events) {
            if (event.name != "studio-changed") continue;
            if (index++ >= from && match(base::json::expand_written(event.payload))) ++matched;
          }
          return matched >= count;
        },
        60s);
    EXPECT_TRUE(seen) << "statuses: " << json(statuses()).dump();
    return statuses();
  }
  // Waits for two more ticks of the loop: each announces a rewritten
  // library database.
  void await_ticks() {
    // The first change may be picked up by a pass that was already under way. The second is
    // written only after the first was announced, so its own announcement takes a further look at
    // the database.
    for (int round = 0; round < 2; ++round) {
      const std::size_t before = research_changes();
      std::ofstream(paths.library / "library.sqlite", std::ios::trunc) << "round " << round << base::new_uuid_v4();
      // Gives every rewrite a new modification time, however fast the rounds follow each other.
      // ticks_ grows across calls: the first call sets the file 1 and 12 seconds ahead, the next
      // one 21 and 32 seconds.
      fs::last_write_time(paths.library / "library.sqlite",
                          fs::file_time_type::clock::now() + std::chrono::seconds(round + 1 + ticks_++ * 10));
      ASSERT_TRUE(desktop.shell().wait_events([&](const auto& events) { return research_changes(events) > before; }, 60s));
    }
  }
  // A template so that the same count works on the list handed to a wait_events condition and on
  // the one events() returns. Only announcements with the payload 0 are counted.
  template <class Events>
  static std::size_t research_changes(const Events& events) {
    std::size_t count = 0;
    for (const auto& event : events) count += event.name == "research-changed" && event.payload == 0;
    return count;
  }
  std::size_t research_changes() { return research_changes(desktop.shell().events()); }
  // Runs a command as the shell would and waits for its outcome. For a refused command the value
  // carries the error text. After a timeout the failure is already recorded and the caller gets a
  // default outcome.
  shell::InvokeOutcome call(std::string name, json args = json::object()) {
    auto future = shell::invoke_in_process(desktop.shell(), std::move(name), shell::CommandPayload::of(std::move(args)));
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer in time";
      return {};
    }
    return future.get();
  }
  // A store that cannot be read is recorded as a failure and then answered as an empty list, so
  // the caller can still compare counts.
  std::vector<core::Review> pending() {
    auto listed = core::project_review::load_pending(paths.research);
    EXPECT_TRUE(listed) << listed.error();
    return listed.value_or(std::vector<core::Review>{});
  }

  // Declared ahead of the desktop and the packer, which are both built from it. Members are
  // destroyed in reverse order, so the folder outlives them.
  shell::testing::HostFolder folder;
  shell::testing::DesktopOnHeadlessShell desktop{folder};
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
  std::shared_ptr<Studio> studio;
  std::shared_ptr<runtime::ProfileRuntime> runtime;
  core::ResearchPaths paths;
  StudioWatchContext context;
  std::shared_ptr<PageTable> pages = std::make_shared<PageTable>();
  ReleasePacker packer{folder.root / "packer", studio_download::official_location().repository};
  std::optional<StudioWatchHandle> watch;
  int ticks_ = 0;
};

bool phase_is(const json& status, std::string_view phase) { return status["phase"] == phase; }

TEST_F(StudioWatchRunning, AConflictingReleaseWaitsForTheRetryCommandWhichMergesAgain) {
  // Makes the conflict: the release in use says '1.0.0', the user's source now says 'mine' and the
  // next release says '1.1.0', so both sides changed the same line.
  shell::testing::shell_write(context.source / "backend" / "version.py", "VERSION = 'mine'\n");
  const PackedRelease next = pack("1.1.0", "VERSION = '1.1.0'\n");
  select(next);
  // The account switch of the set-up published the studio's own restart.
  const std::size_t earlier = statuses().size();
  start();
  const std::string conflict = std::string(core::project_repository::kMergeConflictPrefix);
  auto seen = await_status(earlier, [&](const json& s) {
    // The error is null in a status without a failure, and reading null as a string would throw,
    // so the type is tested first.
    return phase_is(s, "error") && s["error"].is_string() && s["error"].get<std::string>().starts_with(conflict);
  });
  // "building" for the release with its update log, then the conflict.
  std::vector<json> road;
  // Keeps only the two phases of interest, so that other statuses published in between do not
  // shift road[0] and road[1].
  for (std::size_t i = earlier; i < seen.size(); ++i) {
    const json& s = seen[i];
    if (phase_is(s, "building") || phase_is(s, "error")) road.push_back(s);
  }
  ASSERT_GE(road.size(), 2u);
  EXPECT_EQ(road[0]["phase"], "building");
  EXPECT_EQ(road[0]["revision"], "release:" + next.id);
  const fs::path log = road[0]["log"].get<std::string>();
  EXPECT_EQ(log.parent_path(), paths.logs);
  EXPECT_TRUE(log.filename().string().starts_with("update-"));
  EXPECT_EQ(road[1]["code_problem"], false);
  EXPECT_EQ(road[1]["revision"], "release:" + next.id);
  // The update log holds nothing but the published error, set between line breaks.
  EXPECT_EQ(file_text(log), "\n" + road[1]["error"].get<std::string>() + "\n");
  auto records = pending();
  ASSERT_EQ(records.size(), 1u);
  const std::string id = records[0].id;

  // Later ticks attempt nothing.
  const std::size_t published = statuses().size();
  // The selection still names the conflicting release during these passes. Without a memory of the
  // failed attempt they would build it again and might file a second review.
  await_ticks();
  for (std::size_t i = published; i < statuses().size(); ++i) EXPECT_NE(statuses()[i]["phase"], "building");
  EXPECT_EQ(pending().size(), 1u);

  // A fresh id belongs to no pending review, so the command has to refuse it and leave the
  // existing record as it is.
  auto unknown = call("studio_retry_update", {{"id", base::new_uuid_v4()}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, kRetryUnknownUpdate);
  // Taken before the command is sent, because the running watch may publish "building" before the
  // answer arrives.
  const std::size_t before = statuses().size();
  auto retried = call("studio_retry_update", {{"id", id}});
  ASSERT_TRUE(retried.ok) << retried.value;
  auto again = await_status(before, [&](const json& s) {
    return phase_is(s, "error") && s["error"].is_string() && s["error"].get<std::string>().starts_with(conflict);
  });
  bool rebuilt = false;
  for (std::size_t i = before; i < again.size(); ++i) rebuilt = rebuilt || phase_is(again[i], "building");
  EXPECT_TRUE(rebuilt);
  // The request is used up by the attempt, so it cannot start another one on the next tick. The
  // repeated conflict still leaves one open review and not two.
  EXPECT_FALSE(fs::exists(paths.research / "state" / kRetryRequestFile));
  EXPECT_EQ(pending().size(), 1u);
}

TEST_F(StudioWatchRunning, AnUpdateWhoseLeaseIsRefusedIsTriedAgainOnALaterTick) {
  shell::testing::shell_write(context.source / "backend" / "version.py", "VERSION = 'mine'\n");
  const PackedRelease next = pack("1.1.0", "VERSION = '1.1.0'\n");
  select(next);
  // A research update holds the profiles: every lease is refused.
  auto began = asio::co_spawn(desktop.runtime().executor(), runtime::ProfilesAsync::begin_update(profiles),
                              asio::use_future);
  auto guard = began.get();
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_TRUE(*guard);
  start();
  // "building" is published before the lease is refused. Seeing it twice therefore shows a first
  // attempt and another one on a later tick, while the empty review list below shows that no merge
  // got as far as a conflict.
  auto seen = await_status(0, [](const json& s) { return phase_is(s, "building"); }, 2);
  await_ticks();
  EXPECT_TRUE(pending().empty());
  // Resets the guard inside the result, which ends the update. From here on a lease can be had,
  // and the next attempt reaches the conflict.
  guard->reset();
  const std::string conflict = std::string(core::project_repository::kMergeConflictPrefix);
  await_status(seen.size(), [&](const json& s) {
    return phase_is(s, "error") && s["error"].is_string() && s["error"].get<std::string>().starts_with(conflict);
  });
  EXPECT_EQ(pending().size(), 1u);
}

// The ordered exit and an account switch let go of the runtime before they
// stop the studio: the watch's queue checks meanwhile meet a switch, which
// is no failure of the studio (it was published and written to
// state/status.json as its error). From the close request on nothing ticks.
TEST_F(StudioWatchRunning, ASwitchUnderWayIsNoErrorAndAClosingApplicationTicksNoMore) {
  // (What the desktop's own studio wrote at the sign-in goes first.)
  const fs::path written = paths.research / "state" / "status.json";
  fs::remove(written);
  start();
  await_ticks();
  const std::size_t published = statuses().size();
  auto deactivated = asio::co_spawn(desktop.runtime().executor(), runtime::ProfilesAsync::deactivate(profiles),
                                    asio::use_future);
  deactivated.get();
  // Drops the fixture's own hold on the runtime, which would otherwise keep it alive after the
  // deactivation.
  runtime.reset();
  // Past two queue checks (every 250 ms here).
  for (const auto until = std::chrono::steady_clock::now() + 600ms; std::chrono::steady_clock::now() < until;) {
    // Besides passing the time, this shows that the loop keeps announcing library changes while no
    // profile is active.
    await_ticks();
  }
  const std::vector<json> seen = statuses();
  for (std::size_t i = published; i < seen.size(); ++i) EXPECT_NE(seen[i]["phase"], "error") << seen[i].dump();
  // No file is a good result too: it was removed at the start, so whatever is there now was
  // written since.
  if (fs::exists(written)) {
    EXPECT_NE(json::parse(file_text(written))["phase"], "error") << file_text(written);
  }

  desktop.shell().state<shell::Startup>()->set_phase(shell::StartupPhase::closing);
  const std::size_t before = research_changes();
  std::ofstream(paths.library / "library.sqlite", std::ios::trunc) << "after the close";
  // The same kind of change that await_ticks() relies on, with a time far beyond the earlier ones.
  // If it goes unannounced, that is not for want of a new modification time.
  fs::last_write_time(paths.library / "library.sqlite", fs::file_time_type::clock::now() + 1h);
  std::this_thread::sleep_for(500ms);  // ten ticks
  EXPECT_EQ(research_changes(), before);
}

// The move of the market data holds the exclusive update guard while it
// works: the queue checks meanwhile meet a refused lease, which is no failure
// of the studio. A refusal of this kind that was recorded (by an earlier
// version) goes at the next pass, and with the retry request.
TEST_F(StudioWatchRunning, ALeaseRefusedWhileAnotherOperationHoldsTheRuntimeIsNoError) {
  const fs::path written = paths.research / "state" / "status.json";
  fs::remove(written);
  start();
  await_ticks();
  const std::size_t published = statuses().size();
  auto began = asio::co_spawn(desktop.runtime().executor(), runtime::ProfilesAsync::begin_update(profiles),
                              asio::use_future);
  auto guard = began.get();
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_TRUE(*guard);
  // Past two queue checks (every 250 ms here).
  for (const auto until = std::chrono::steady_clock::now() + 600ms; std::chrono::steady_clock::now() < until;) {
    await_ticks();
  }
  const std::vector<json> seen = statuses();
  for (std::size_t i = published; i < seen.size(); ++i) EXPECT_NE(seen[i]["phase"], "error") << seen[i].dump();
  if (fs::exists(written)) {
    EXPECT_NE(json::parse(file_text(written))["phase"], "error") << file_text(written);
  }
  guard->reset();

  // The same recorded refusal is cleared in two ways: by an ordinary pass, and with a retry
  // request lying in the state folder. In both the published status and the one on disk must
  // return to "ready".
  for (const bool retried : {false, true}) {
    SCOPED_TRACE(retried ? "retry request" : "next pass");
    const std::size_t before = statuses().size();
    studio->status()->change([](StudioBuildStatus& status) {
      status.phase = "error";
      // Uses the very text of a refused lease, since it is this kind of error that a pass is
      // expected to clear.
      status.error = std::string(runtime::kLeaseUpdating);
    });
    if (retried) write_state(kRetryRequestFile, "\"" + base::new_uuid_v4() + "\"");
    await_status(before, [](const json& s) { return phase_is(s, "ready") && s["error"].is_null(); });
    EXPECT_EQ(json::parse(file_text(written))["phase"], "ready") << file_text(written);
  }
}

TEST_F(StudioWatchRunning, AnInvalidSelectionOrRetryRequestGoesAsideAndThePassesGoOn) {
  start();
  // Set aside by the next pass; the studio stays on its release, no
  // failure shown.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"selected-release.json", "\"not a release\""},
           {std::string(kRetryRequestFile), "\"0C6F3A52-5B5E-4D7C-9A0E-3F1D2B4C6E8A\""}}) {
    SCOPED_TRACE(name);
    const std::size_t before = statuses().size();
    write_state(name, text);
    await_ticks();
    const std::vector<json> seen = statuses();
    for (std::size_t i = before; i < seen.size(); ++i) EXPECT_NE(seen[i]["phase"], "error") << seen[i].dump();
    EXPECT_FALSE(fs::exists(paths.research / "state" / name));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(paths.research / "state")) {
      if (entry.path().filename().string().starts_with(name + ".invalid-")) aside.push_back(entry.path());
    }
    // Exactly one file, although several ticks have passed: once renamed, the bad file is no
    // longer found under its old name. Its text is kept unchanged.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(file_text(aside.front()), text);
  }
}

TEST_F(StudioWatchRunning, AQueuedCandidateWaitsWhileATerminalRunsACommand) {
  // A candidate on a baseline the account branch has left: its activation
  // is refused, which shows when it was attempted.
  const runtime::ResearchCandidate candidate = testing::stale_official_candidate(context.source, paths);
  ASSERT_TRUE(runtime::research_queue::enqueue_candidate(*runtime, "official-r-2-q", candidate));

  auto started = asio::co_spawn(desktop.runtime().executor(),
                                runtime::terminals::start(runtime, {"sleep", "1000"}, folder.root, 80, 24),
                                asio::use_future);
  auto terminal = started.get();
  ASSERT_TRUE(terminal) << terminal.error();
  start();
  // Republished on every queue check while the terminal runs.
  auto seen = await_status(0, [](const json& s) { return phase_is(s, "waiting") && s["revision"] == "release:r-2"; }, 2);
  EXPECT_EQ(seen.back()["log"], candidate.log.string());
  for (const json& s : seen) EXPECT_NE(s["phase"], "building");

  auto closed = asio::co_spawn(desktop.runtime().executor(),
                               runtime::terminals::close(runtime->terminals(), *terminal), asio::use_future);
  ASSERT_TRUE(closed.get());
  // Searches only after the statuses seen so far. None of those was "building", so the one found
  // below belongs to the attempt made after the terminal was closed.
  seen = await_status(seen.size(), [](const json& s) {
    return phase_is(s, "error") && s["error"] == runtime::research_queue::kBaselineMoved;
  });
  bool building = false;
  for (const json& s : seen) building = building || phase_is(s, "building");
  EXPECT_TRUE(building);
  // The guard went with the job: an update may begin again.
  stop();
  // The watch has been stopped by now, so a refusal here would point to a guard that the finished
  // job left behind.
  auto guard = asio::co_spawn(desktop.runtime().executor(), runtime::ProfilesAsync::begin_update(profiles),
                              asio::use_future);
  auto taken = guard.get();
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_TRUE(*taken);
}

TEST_F(StudioWatchRunning, AQueuedCandidateGoesOnAtTheFirstQueueCheckWhileAShellWaitsAtItsPrompt) {
  const runtime::ResearchCandidate candidate = testing::stale_official_candidate(context.source, paths);
  ASSERT_TRUE(runtime::research_queue::enqueue_candidate(*runtime, "official-r-2-q", candidate));
  // The login shell as the terminal starts it, after a command, at its prompt.
  const std::string terminal =
      shell::testing::shell_terminal_at_prompt(desktop.runtime().executor(), runtime, folder.root / "terminal");
  ASSERT_FALSE(terminal.empty());
  const std::size_t before = statuses().size();
  start();
  // Found, then activated at that same check: no second wait.
  auto seen = await_status(before, [](const json& s) { return !phase_is(s, "waiting"); });
  // Finds the first status that is no longer "waiting" and keeps everything up to and including
  // it. Two entries mean one "waiting" and then "building"; a second wait would make it three.
  auto ended = std::find_if(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(),
                            [](const json& s) { return !phase_is(s, "waiting"); });
  const std::vector<json> watched(seen.begin() + static_cast<std::ptrdiff_t>(before), ended + 1);
  ASSERT_EQ(watched.size(), 2u) << json(watched).dump();
  EXPECT_EQ(watched.front()["revision"], "release:r-2");
  EXPECT_EQ(watched.back()["phase"], "building");
  await_status(seen.size(), [](const json& s) {
    return phase_is(s, "error") && s["error"] == runtime::research_queue::kBaselineMoved;
  });
  auto closed = asio::co_spawn(desktop.runtime().executor(), runtime::terminals::close(runtime->terminals(), terminal),
                               asio::use_future);
  ASSERT_TRUE(closed.get());
}

TEST_F(StudioWatchRunning, TheActiveBuildIsFollowedWhenItsBuildSourceOrBaselineChange) {
  const fs::path active = paths.research / "state" / "active.json";
  const std::string kept = file_text(active);
  // Answers how many statuses a single call publishes. The watch is not started in this test, so
  // no pass in the background adds to the count.
  auto follow = [&](const std::string& text) {
    write_state("active.json", text);
    const std::size_t before = statuses().size();
    studio_watch::follow_active_build(desktop.shell(), *studio, context, *pages);
    return statuses().size() - before;
  };
  auto record = [&](const std::string& build, const std::string& baseline, const std::string& previous) {
    return json{{"build", build}, {"source", context.active.source}, {"baseline", baseline}, {"previous", previous}}
        .dump();
  };
  const std::string build = context.active.build;
  const std::string baseline = context.active.baseline;

  EXPECT_EQ(follow("{not json"), 0u);
  // A record that differs only in "previous" is no change to follow. Nothing is loaded, which is
  // why the page table still lacks the build.
  EXPECT_EQ(follow(record(build, baseline, "elsewhere")), 0u);
  EXPECT_FALSE(pages->find(build));
  // Only the baseline changed: the same build is loaded again and served.
  EXPECT_EQ(follow(record(build, std::string(64, 'c'), "elsewhere")), 1u);
  EXPECT_TRUE(pages->find(build));
  EXPECT_EQ(statuses().back()["phase"], "ready");
  EXPECT_EQ(statuses().back()["build"], build);
  // A build that cannot be loaded: the error, the last good page stays.
  EXPECT_EQ(follow(record("missing-build", baseline, build)), 1u);
  EXPECT_EQ(statuses().back()["phase"], "error");
  EXPECT_EQ(statuses().back()["build"], build);
  EXPECT_TRUE(pages->find(build));
  // The context moves on to the record that failed, while the published status and the page table
  // stay with the last good build.
  EXPECT_EQ(context.active.build, "missing-build");
  write_state("active.json", kept);

  struct Case {
    std::string phase;
    std::string revision;
    bool recoverable;
  };
  // Recoverable takes the phase "error" together with either the source-unavailable revision or 64
  // hexadecimal digits, capitals included. 63 digits are too few, and 63 digits with a "g" have
  // the right length but are not hexadecimal.
  const Case cases[] = {
      {"error", "source-unavailable", true},   {"error", std::string(64, 'A'), true},
      {"error", std::string(63, 'a'), false},  {"error", std::string(63, 'a') + "g", false},
      {"ready", "source-unavailable", false},  {"error", "official-selection", false},
  };
  for (const Case& c : cases) {
    studio->status()->change([&](StudioBuildStatus& status) {
      status.phase = c.phase;
      status.revision = c.revision;
    });
    EXPECT_EQ(studio_watch::is_recoverable_error(*studio->status()), c.recoverable) << c.phase << " " << c.revision;
  }
}

TEST_F(StudioWatchRunning, TheRetryCommandAsksOnlyForAnOpenOfficialUpdateOfTheFailedRelease) {
  auto git = runtime->managed_git();
  ASSERT_TRUE(git) << git.error();
  const fs::path scratch = folder.root / "scratch";
  // Two commits on a common base, as a review needs. All cases share them, so only the record's
  // kind, release and resolved flag and the studio's status decide the answer.
  const std::string base = testing::commit_readme(*git, scratch, "base\n", std::nullopt, "refs/test/base");
  const std::string ours = testing::commit_readme(*git, scratch, "ours\n", base, "refs/test/ours");
  const std::string theirs = testing::commit_readme(*git, scratch, "theirs\n", base, "refs/test/theirs");
  struct Case {
    std::string kind;
    std::optional<std::string> release;  // of the pending record
    bool resolved;
    std::string phase;     // of the studio
    std::string revision;  // of the studio
    std::string error;     // empty: the request is written
  };
  // The release of the record must match the failed revision: a record without one fits the bare
  // "release:" but not "release:r-1". Resolved records and those of another kind count as unknown,
  // and a studio that is no longer in "error" is refused even when the release matches.
  const Case cases[] = {
      {"official", "r-1", false, "error", "release:r-1", ""},
      {"official", std::nullopt, false, "error", "release:", ""},
      {"official", std::nullopt, false, "error", "release:r-1", std::string(kRetryTargetChanged)},
      {"official", "r-2", false, "error", "release:r-1", std::string(kRetryTargetChanged)},
      {"official", "r-1", true, "error", "release:r-1", std::string(kRetryUnknownUpdate)},
      {"work", "r-1", false, "error", "release:r-1", std::string(kRetryUnknownUpdate)},
      {"official", "r-1", false, "building", "release:r-1", std::string(kRetryStatusChanged)},
  };
  const fs::path request = paths.research / "state" / kRetryRequestFile;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.release.value_or("-") + (c.resolved ? " resolved " : " ") + c.phase + " " +
                 c.revision);
    // Records of earlier cases are not removed, so each call passes the id of the record made
    // here.
    core::Review record = core::project_review::new_review(c.kind, ours, theirs, 1);
    record.release = c.release;
    record.resolved = c.resolved;
    ASSERT_TRUE(core::project_review::store_review_refs(record, *git, paths.research));
    studio->status()->change([&](StudioBuildStatus& status) {
      status.phase = c.phase;
      status.revision = c.revision;
    });
    auto answer = call("studio_retry_update", {{"id", record.id}});
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(json::parse(file_text(request)), record.id);
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, c.error);
      EXPECT_FALSE(fs::exists(request));
    }
    // An accepted case leaves its request behind, since no watch runs to take it, and the next
    // refused case would then find a file. Removing a file that does not exist is no error.
    fs::remove(request);
  }
}

TEST_F(StudioWatchRunning, APassingSelectionCheckMendsOnlyItsOwnFailure) {
  struct Case {
    std::string revision;  // before the check
    bool mended;           // "ready" with the active source, published
  };
  // Only a failure that the selection check itself reported may be cleared by it. A failed release
  // or a missing source has other causes, which a valid selection does not cure.
  const Case cases[] = {
      {std::string(kSelectionRevision), true},
      {"release:r-1", false},
      {std::string(kSourceUnavailableRevision), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    // Sets every field that mending has to reset, so that none can pass by having been empty
    // before.
    studio->status()->change([&](StudioBuildStatus& status) {
      status.phase = "error";
      status.revision = c.revision;
      status.error = "earlier";
      status.code_problem = true;
    });
    const StudioBuildStatus before = studio->status()->read();
    const std::size_t published = statuses().size();
    // The check answers true in all three cases: the answer is about the selection and not about
    // the error being shown.
    EXPECT_TRUE(studio_watch::check_selection(desktop.shell(), *studio, context));
    const StudioBuildStatus after = studio->status()->read();
    if (!c.mended) {
      // Compares the whole status, and the unchanged event count shows that it was not published
      // again either.
      EXPECT_EQ(after, before);
      EXPECT_EQ(statuses().size(), published);
      continue;
    }
    EXPECT_EQ(after.phase, "ready");
    EXPECT_EQ(after.revision, context.active.source);
    EXPECT_FALSE(after.error);
    EXPECT_FALSE(after.code_problem);
    ASSERT_EQ(statuses().size(), published + 1);
    EXPECT_EQ(statuses().back()["phase"], "ready");
  }
}

TEST_F(StudioWatchRunning, ARetryRequestForTheReleaseInUseIsTakenAndNothingElseHappens) {
  // (What the desktop's own studio wrote at the sign-in goes first.)
  const fs::path written = paths.research / "state" / "status.json";
  fs::remove(written);
  start();
  await_ticks();
  const std::size_t published = statuses().size();
  // The id is well formed, but no other release was selected in this test, so there is nothing to
  // merge. The request must still disappear, or it would be met again on every tick.
  write_state(kRetryRequestFile, "\"" + base::new_uuid_v4() + "\"");
  await_ticks();
  EXPECT_FALSE(fs::exists(paths.research / "state" / kRetryRequestFile));
  for (std::size_t i = published; i < statuses().size(); ++i) EXPECT_NE(statuses()[i]["phase"], "building");
  EXPECT_TRUE(pending().empty());
}

}  // namespace
}  // namespace kestrova::desktop::studio
