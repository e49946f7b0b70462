// The studio watch where its steps meet a changing world, driven through the
// watch's hooks instead of timing: a development source edited on every tick,
// one edited while its build runs, and a watch stopped while its activation
// job runs, followed by the next start; a source back at the active build
// after a failed build; and the announcements of the library database. Real git, a real runtime and page
// server; the development builds reuse an earlier verified build of the same
// front end, so no Node runs.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "kestrova/base/json_value.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/runtime/profiles/profiles_async.hpp"
#include "kestrova/runtime/projects/project_build.hpp"
#include "kestrova/runtime/research/research_queue.hpp"
#include "studio/studio_watch.hpp"
#include "studio_desktop_testing.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::release_packer::PackedRelease;
using test_support::release_packer::ReleasePacker;
using testing::file_text;
using testing::LifeDesktop;

void races_write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string races_digest(const fs::path& folder) {
  auto files = core::project_files::snapshot_directory_all(folder);
  EXPECT_TRUE(files) << files.error();
  return files ? core::project_files::file_map_digest(*files) : std::string();
}

// What the hooks saw, in the loop's order: each digest taken, and "built"
// for each front end built. A change handed to `at_next` is made by the
// next hook that records a step, inside the loop, so that no snapshot sees
// it half written.
class RacesTrace {
 public:
  void add(std::string step) {
    std::function<void()> change;
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
      change = std::exchange(change_, nullptr);
      if (change) changed_at_ = steps_.size() - 1;
    }
    if (change) change();
  }
  void at_next(std::function<void()> change) {
    std::lock_guard lock(mutex_);
    change_ = std::move(change);
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // The step after which the last change was made.
  std::size_t changed_at() const {
    std::lock_guard lock(mutex_);
    return changed_at_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> steps_;
  std::function<void()> change_;
  std::size_t changed_at_ = 0;
};

// A hook that holds the step it is called in until the test opens it; the
// gate opens by itself when the test ends.
class RacesGate {
 public:
  std::function<void()> hook() {
    return [state = state_] {
      if (!state->entered_once.exchange(true)) state->entered.set_value();
      state->opened.wait();
    };
  }
  bool await_entered() { return entered_.wait_for(60s) == std::future_status::ready; }
  void open() {
    if (!std::exchange(open_, true)) state_->open.set_value();
  }
  ~RacesGate() { open(); }

 private:
  struct State {
    std::promise<void> entered;
    std::atomic<bool> entered_once{false};
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<void> entered_ = state_->entered.get_future();
  bool open_ = false;
};

class StudioWatchRaces : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // A studio bound to a development source copied from the minimal
  // project, with an earlier verified build of its front end in the cache.
  void develop() {
    source = folder.root / "development";
    for (const auto& [path, content] : ReleasePacker::minimal_source()) races_write(source / path, content);
    desktop.emplace(folder.root / "one", first.folder, testing::LifeOptions{.development = source});
    open_studio();
    auto fingerprint = runtime::project_build::frontend_fingerprint(source);
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    auto earlier = core::storage_paths::ensure_cache_directory(core::storage_paths::builds_dir(paths), "earlier", false);
    ASSERT_TRUE(earlier) << earlier.error();
    testing::write_build(earlier->path(), testing::script_of(200), "body{}");
    races_write(earlier->path() / "frontend-source.json", json(*fingerprint).dump());
  }
  // A studio on the packed 1.0.0.
  void official() {
    desktop.emplace(folder.root / "one", first.folder);
    open_studio();
  }
  void open_studio() {
    paths = desktop->paths();
    auto git = desktop->active()->managed_git();
    ASSERT_TRUE(git) << git.error();
    std::optional<fs::path> development;
    if (!source.empty()) development = source;
    auto prepared = studio_activation::prepare(paths, development, first.folder, *git);
    ASSERT_TRUE(prepared) << prepared.error();
    context = std::move(*prepared);
    desktop->studio().status()->change([&](StudioBuildStatus& status) {
      status.mode = source.empty() ? "account" : "source";
      status.results = paths.library.string();
      status.build = context.active.build;
      status.phase = "ready";
    });
  }

  void start(WatchHooks hooks) {
    WatchSettings settings{50ms, 250ms, std::move(hooks)};
    shell::DesktopRuntime& runtime = desktop->desktop_runtime();
    watch.emplace(studio_watch::watch_studio(runtime.executor(), runtime.workers(), desktop->app(),
                                             desktop->shared_studio(), context, pages, std::move(settings)));
  }
  void stop() {
    if (!watch) return;
    desktop->run(watch->stop());
    watch.reset();
  }

  std::vector<json> statuses() {
    std::vector<json> found;
    for (const auto& event : desktop->app().events()) {
      if (event.name == "studio-changed") found.push_back(base::json::expand_written(event.payload));
    }
    return found;
  }
  // Waits for a status published after the first `from` that satisfies
  // `match`; answers all statuses published so far.
  std::vector<json> await_status(std::size_t from, const std::function<bool(const json&)>& match) {
    const bool seen = desktop->app().wait_events(
        [&](const auto& events) {
          std::size_t index = 0;
          for (const auto& event : events) {
            if (event.name != "studio-changed") continue;
            if (index++ >= from && match(base::json::expand_written(event.payload))) return true;
          }
          return false;
        },
        60s);
    EXPECT_TRUE(seen) << "statuses: " << json(statuses()).dump();
    return statuses();
  }
  // The phase and revision of every "building", "error" and "ready" status
  // from `from` on, repeats left out.
  std::vector<std::string> road(std::size_t from = 0) {
    std::vector<std::string> steps;
    const auto all = statuses();
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string phase = all[i]["phase"];
      if (phase != "building" && phase != "error" && phase != "ready") continue;
      std::string step = phase + " " + all[i]["revision"].get<std::string>();
      if (steps.empty() || steps.back() != step) steps.push_back(std::move(step));
    }
    return steps;
  }

  shell::testing::HostFolder folder;
  ReleasePacker packer{folder.root / "packer", studio_download::official_location().repository};
  PackedRelease first = packer.pack("1.0.0", ReleasePacker::minimal_source(), ReleasePacker::minimal_build());
  // Before the desktop: a hook may still run on its workers until they end.
  RacesTrace trace;
  fs::path source;
  std::optional<LifeDesktop> desktop;
  core::ResearchPaths paths;
  StudioWatchContext context;
  std::shared_ptr<PageTable> pages = std::make_shared<PageTable>();
  std::optional<StudioWatchHandle> watch;
};

TEST_F(StudioWatchRaces, ADevelopmentSourceEditedOnEveryTickIsBuiltOnlyOnceItStaysUnchangedForATick) {
  develop();
  auto edits = std::make_shared<std::atomic<int>>(6);
  auto edited = std::make_shared<std::promise<void>>();
  WatchHooks hooks;
  hooks.digest_taken = [this, edits, edited](const std::string& digest) {
    trace.add(digest);
    // Every tick finds the folder changed since the tick before.
    const int left = edits->load();
    if (left <= 0) return;
    races_write(source / "backend" / "edit.py", "EDIT = " + std::to_string(left) + "\n");
    if (edits->fetch_sub(1) == 1) edited->set_value();
  };
  hooks.frontend_built = [this] { trace.add("built"); };
  auto done = edited->get_future();
  start(std::move(hooks));
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  const std::string last = races_digest(source);
  const auto seen = await_status(0, [&](const json& s) { return s["phase"] == "ready" && s["revision"] == last; });

  EXPECT_EQ(road(), (std::vector<std::string>{"building " + last, "ready " + last}));
  const auto steps = trace.steps();
  ASSERT_GE(steps.size(), 9u);
  for (std::size_t i = 1; i < 6; ++i) EXPECT_NE(steps[i], steps[i - 1]) << i;
  EXPECT_EQ(std::vector<std::string>(steps.begin() + 6, steps.begin() + 9),
            (std::vector<std::string>{last, last, "built"}));
  const std::string built = seen.back()["build"];
  EXPECT_NE(built, context.active.build);
  EXPECT_TRUE(pages->find(built));
  const json active = json::parse(file_text(paths.research / "state" / "active.json"));
  EXPECT_EQ(active["build"], built);
  EXPECT_EQ(active["source"], last);
}

TEST_F(StudioWatchRaces, ADevelopmentSourceChangedDuringItsBuildIsRefusedAndBuiltAfterItStaysUnchangedForATick) {
  develop();
  const std::string before = races_digest(source);
  auto changed = std::make_shared<std::atomic<bool>>(false);
  WatchHooks hooks;
  hooks.digest_taken = [this](const std::string& digest) { trace.add(digest); };
  hooks.frontend_built = [this, changed] {
    trace.add("built");
    if (!changed->exchange(true)) races_write(source / "backend" / "edit.py", "DURING = 1\n");
  };
  start(std::move(hooks));
  auto seen = await_status(0, [](const json& s) { return s["phase"] == "error"; });
  const json refused = seen.back();
  EXPECT_EQ(refused["error"], kSourceChangedDuringBuild);
  EXPECT_EQ(refused["revision"], before);
  EXPECT_EQ(refused["code_problem"], false);
  EXPECT_EQ(refused["build"], context.active.build);
  EXPECT_EQ(file_text(refused["log"].get<std::string>()).ends_with("\n" + std::string(kSourceChangedDuringBuild) + "\n"),
            true);
  const std::string after = races_digest(source);
  ASSERT_NE(after, before);
  seen = await_status(seen.size(), [&](const json& s) { return s["phase"] == "ready" && s["revision"] == after; });

  EXPECT_EQ(road(), (std::vector<std::string>{"building " + before, "error " + before, "building " + after,
                                              "ready " + after}));
  const auto steps = trace.steps();
  ASSERT_GE(steps.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 6),
            (std::vector<std::string>{before, before, "built", after, after, "built"}));
  const json active = json::parse(file_text(paths.research / "state" / "active.json"));
  EXPECT_EQ(active["source"], after);
  EXPECT_EQ(active["build"], seen.back()["build"]);
  EXPECT_EQ(json::parse(file_text(core::storage_paths::builds_dir(paths) / active["build"].get<std::string>() /
                                  "source.json"))
                .contains("backend/edit.py"),
            true);
}

TEST_F(StudioWatchRaces, ADevelopmentSourceBackAtTheActiveBuildAfterAFailedBuildIsReadyAtOnceAndBuiltAgainATickLater) {
  develop();
  WatchHooks hooks;
  hooks.digest_taken = [this](const std::string& digest) { trace.add(digest); };
  hooks.frontend_built = [this] { trace.add("built"); };
  start(std::move(hooks));
  const std::string active = races_digest(source);
  auto seen = await_status(0, [&](const json& s) { return s["phase"] == "ready" && s["revision"] == active; });

  // A front end no earlier build has: it needs the Node this studio lacks.
  const fs::path script = source / "frontend" / "src" / "main.ts";
  trace.at_next([script] { races_write(script, "export const broken = 1;\n"); });
  seen = await_status(seen.size(), [](const json& s) { return s["phase"] == "error"; });
  const std::string failed = races_digest(source);
  EXPECT_EQ(seen.back()["revision"], failed);
  EXPECT_EQ(seen.back()["error"], runtime::project_build::kNoNodeMessage);
  EXPECT_EQ(seen.back()["code_problem"], false);

  const std::size_t from = seen.size();
  trace.at_next([folder = source / "frontend" / "src"] { fs::remove_all(folder); });
  seen = await_status(from, [&](const json& s) { return s["phase"] == "ready" && s["revision"] == active; });
  // Ready at once, the failed digest still named; then built again.
  EXPECT_EQ(road(from), (std::vector<std::string>{"ready " + failed, "building " + active, "ready " + active}));
  const auto steps = trace.steps();
  const auto reverted = static_cast<std::ptrdiff_t>(trace.changed_at());
  ASSERT_GE(steps.size(), static_cast<std::size_t>(reverted) + 4);
  EXPECT_EQ(std::vector<std::string>(steps.begin() + reverted + 1, steps.begin() + reverted + 4),
            (std::vector<std::string>{active, active, "built"}));
  EXPECT_EQ(seen.back()["error"], nullptr);
}

TEST_F(StudioWatchRaces, TheLibraryDatabaseIsAnnouncedOnceForEveryTickThatFindsItChanged) {
  develop();
  WatchHooks hooks;
  hooks.digest_taken = [this](const std::string& digest) { trace.add(digest); };
  const fs::path library = paths.library / "library.sqlite";
  auto announced = [&] {
    std::size_t count = 0;
    for (const auto& event : desktop->app().events()) count += event.name == "research-changed" && event.payload == 0;
    return count;
  };
  // Makes `change` after one tick's steps and answers once the next tick has
  // taken all of its own.
  auto over_a_tick = [&](std::function<void()> change) {
    auto reached = std::make_shared<std::promise<void>>();
    auto next = reached->get_future();
    trace.at_next([this, change, reached] {
      change();
      trace.at_next([reached] { reached->set_value(); });
    });
    return next.wait_for(60s) == std::future_status::ready;
  };
  // The file written with a modification time `seconds` ahead.
  const auto written = [library](std::initializer_list<int> seconds) {
    return [library, times = std::vector<int>(seconds)] {
      for (int ahead : times) {
        races_write(library, "rows " + std::to_string(ahead));
        fs::last_write_time(library, fs::file_time_type::clock::now() + std::chrono::seconds(ahead));
      }
    };
  };
  start(std::move(hooks));

  struct Case {
    std::string label;
    std::function<void()> change;
    std::size_t events;  // announced by the tick after it
  };
  const Case cases[] = {
      {"nothing there, nothing changed", [] {}, 0},
      {"created", written({10}), 1},
      {"written twice within the tick", written({20, 30}), 1},
      {"left as it is", [] {}, 0},
      {"deleted", [library] { fs::remove(library); }, 1},
      {"still gone", [] {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = announced();
    ASSERT_TRUE(over_a_tick(c.change));
    EXPECT_EQ(announced() - before, c.events);
  }
}

TEST_F(StudioWatchRaces, AWatchStoppedDuringItsActivationJobLeavesTheJobToEndAndTheNextStartServesTheActiveBuild) {
  official();
  // A candidate on a baseline the account branch has left: the job marks
  // it and changes no build.
  const runtime::ResearchCandidate candidate = testing::stale_official_candidate(context.source, paths);
  ASSERT_TRUE(runtime::research_queue::enqueue_candidate(*desktop->active(), "official-r-2-q", candidate));
  const std::string active_before = file_text(paths.research / "state" / "active.json");

  // The job waits in its hook until the test lets it go (on every way out
  // of the test, too).
  RacesGate gate;
  WatchHooks hooks;
  hooks.activation_job = gate.hook();
  start(std::move(hooks));
  ASSERT_TRUE(gate.await_entered());
  auto seen = statuses();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["phase"], "building");
  EXPECT_EQ(seen.back()["revision"], "release:r-2");

  // The stop ends the watch at once; the job still holds the update guard.
  auto stopped = desktop->spawn(watch->stop());
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  watch.reset();
  const std::size_t published = statuses().size();
  auto refused = desktop->run(runtime::ProfilesAsync::begin_update(desktop->shared_profiles()));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_FALSE(*refused);
  auto waiting = runtime::research_queue::next_waiting(*desktop->active());
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_TRUE(*waiting);

  // Let go, the job ends and gives the guard back by itself.
  gate.open();
  auto gone = desktop->spawn(runtime::ProfilesAsync::wait_released(desktop->shared_profiles()));
  ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
  waiting = runtime::research_queue::next_waiting(*desktop->active());
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_FALSE(*waiting);
  EXPECT_FALSE(desktop->active()->studio_activation().load());
  EXPECT_EQ(file_text(paths.research / "state" / "active.json"), active_before);
  EXPECT_EQ(statuses().size(), published) << "a stopped watch publishes nothing";

  // The next start has the runtime to itself and serves the active build.
  const StudioBuildStatus started = desktop->restart();
  EXPECT_EQ(started.phase, "ready") << started.error.value_or("");
  EXPECT_FALSE(started.error);
  EXPECT_EQ(started.build, context.active.build);
  EXPECT_EQ(testing::life_get(started.url, started.build), 200);
}

}  // namespace
}  // namespace kestrova::desktop::studio
