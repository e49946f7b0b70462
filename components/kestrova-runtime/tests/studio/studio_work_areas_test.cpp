// Thread work areas over real git: the first preparation, later ones that
// keep their base, the difference check, a changed binding, the refusals
// before anything is written, and the locks a preparation holds.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"
#include "studio_project_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace std::chrono_literals;
using studio_testing::json;
using profiles_testing::read_file;
namespace fs = std::filesystem;

class StudioWorkAreas : public studio_testing::StudioProject {
 protected:
  json work_record(std::string_view thread) {
    return json::parse(read_file(area_of(thread) / "work.json"));
  }

  // Commits a change of the account's source: refs/heads/account moves on.
  std::string move_account() {
    auto repository = runtime->managed_git();
    const fs::path copy = dir.path() / ("moved-" + base::new_uuid_v4());
    fs::copy(project.source, copy, fs::copy_options::recursive);
    fs::remove(copy / ".git");
    studio_testing::put_file(copy / "NEWS.md", "新的版本\n");
    auto moved = core::project_repository::commit_snapshot(*repository, copy, project.commit,
                                                           core::project_repository::kAccountBranch);
    EXPECT_TRUE(moved) << moved.error();
    return moved.value_or("");
  }
};

TEST_F(StudioWorkAreas, TheFirstPreparationMakesTheAreaAndALaterRunKeepsItsBase) {
  const core::Run first = queue_run();
  take_git_commands();
  const std::uint64_t before = studio_work::now_ms();
  auto answer = studio_work::load_work_for_run(*runtime, first.id);
  ASSERT_TRUE(answer) << answer.error();
  const fs::path area = area_of(first.thread_id);
  EXPECT_NE(area.filename(), first.thread_id) << "folders use the short names";
  const fs::path results = *studio_work::run_results_dir(runtime->config().profile_dir, first.id);
  EXPECT_EQ(answer->dump(), "{\"base_commit\":\"" + project.commit + "\",\"project\":\"" +
                                (area / "source").string() + "\",\"results\":\"" + results.string() + "\"}");
  EXPECT_TRUE(fs::is_directory(results));

  // The record in its field order, handed to the run; the base ref under the
  // full thread id; the repository's identity; the work tree at the base.
  auto record = nlohmann::ordered_json::parse(read_file(area / "work.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "base_commit", "run_id", "last_activity_ms"}));
  EXPECT_EQ(record["source"], project.source.string());
  EXPECT_EQ(record["base_commit"], project.commit);
  EXPECT_EQ(record["run_id"], first.id);
  EXPECT_GE(record["last_activity_ms"].get<std::uint64_t>(), before);
  EXPECT_EQ(git({"rev-parse", "refs/work/" + first.thread_id + "/base"}), project.commit);
  EXPECT_EQ(git({"config", "user.email"}), core::project_git::kDefaultCommitterEmail);
  EXPECT_EQ(git({"config", "user.name"}), "Kestrova");
  EXPECT_EQ(core::project_files::snapshot_directory(area / "source"),
            core::project_files::snapshot_directory(project.source));
  const auto commands = take_git_commands();
  const auto ran = [&](std::string_view start) {
    return std::ranges::any_of(commands, [&](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_TRUE(ran("update-ref refs/work/" + first.thread_id + "/base"));
  EXPECT_TRUE(ran("worktree add --detach"));
  EXPECT_TRUE(ran("diff --exit-code " + project.commit));
  auto session = session_of(first.thread_id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->active_run, first.id);

  // The account moves on; a later run of the thread keeps the area and its
  // base, and runs no git but the owner check.
  const std::string moved = move_account();
  set_status(first, "succeeded");
  const core::Run second = queue_run(first.thread_id);
  const std::uint64_t earlier = record["last_activity_ms"].get<std::uint64_t>();
  take_git_commands();
  auto again = studio_work::load_work_for_run(*runtime, second.id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["base_commit"], project.commit);
  EXPECT_NE(moved, project.commit);
  EXPECT_EQ((*again)["project"], (area / "source").string());
  EXPECT_EQ(take_git_commands(), std::vector<std::string>{"rev-parse --path-format=absolute --git-common-dir"});
  const json later = work_record(first.thread_id);
  EXPECT_EQ(later["run_id"], second.id);
  EXPECT_GE(later["last_activity_ms"].get<std::uint64_t>(), earlier);
  EXPECT_EQ(later["base_commit"], project.commit);
}

TEST_F(StudioWorkAreas, TheDifferenceCheckRunsUntilTheAreaIsHandedOver) {
  const core::Run run = queue_run();
  ASSERT_TRUE(studio_work::load_work_for_run(*runtime, run.id));
  const fs::path area = area_of(run.thread_id);

  // work.json deleted: the tree stays, a new record at the current head.
  // With the account unchanged the check passes.
  fs::remove(area / "work.json");
  auto same = studio_work::load_work_for_run(*runtime, run.id);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ((*same)["base_commit"], project.commit);

  // Deleted again after the account moved: the new base is the new head, the
  // old tree differs from it, and every preparation fails with git's text
  // while the record stays at 0.
  const std::string moved = move_account();
  fs::remove(area / "work.json");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = studio_work::load_work_for_run(*runtime, run.id);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(core::project_git::kFailedPrefix)) << refused.error();
    EXPECT_NE(refused.error().find("NEWS.md"), std::string::npos) << refused.error();
    const json record = work_record(run.thread_id);
    EXPECT_EQ(record["base_commit"], moved);
    EXPECT_EQ(record["last_activity_ms"], 0);
    EXPECT_EQ(git({"rev-parse", "refs/work/" + run.thread_id + "/base"}), moved);
  }
  EXPECT_FALSE(fs::exists(area / "source" / "NEWS.md")) << "the tree is left as it was";

  // A record whose base is no commit id never reaches git as an option.
  const fs::path planted = dir.path() / "planted.txt";
  json record = work_record(run.thread_id);
  record["base_commit"] = "--output=" + planted.string();
  studio_testing::put_file(area / "work.json", record.dump());
  EXPECT_EQ(studio_work::load_work_for_run(*runtime, run.id).error(), core::project_git::kInvalidCommitIdMessage);
  EXPECT_FALSE(fs::exists(planted));
}

TEST_F(StudioWorkAreas, AnAreaBoundToAnotherSourceIsLeftUntouched) {
  const core::Run run = queue_run();
  ASSERT_TRUE(studio_work::load_work_for_run(*runtime, run.id));
  const fs::path area = area_of(run.thread_id);
  const auto kept = tree_bytes(area);

  // The development source is switched on: the old area is refused as it
  // is, a new thread gets an area bound to the new source.
  const fs::path development = dir.path() / "development";
  fs::copy(project.source, development, fs::copy_options::recursive);
  fs::remove(development / ".git");
  open([&](ProfileConfig& config) { config.research_source_path = development; });
  // Opening ends the runs the last runtime left queued: later runs of the
  // same threads.
  auto refused = studio_work::load_work_for_run(*runtime, queue_run(run.thread_id).id);
  EXPECT_EQ(refused.error(), studio_work::kBindingChanged);
  EXPECT_EQ(tree_bytes(area), kept);

  const core::Run other = queue_run();
  auto fresh = studio_work::load_work_for_run(*runtime, other.id);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(work_record(other.thread_id)["source"], development.string());

  // Off again: the first area is the account's once more; the second one is
  // now bound elsewhere.
  open();
  EXPECT_TRUE(studio_work::load_work_for_run(*runtime, queue_run(run.thread_id).id));
  EXPECT_EQ(studio_work::load_work_for_run(*runtime, queue_run(other.thread_id).id).error(),
            studio_work::kBindingChanged);
}

TEST_F(StudioWorkAreas, ARefusedPreparationWritesNothing) {
  const struct {
    std::string_view name;
    std::function<std::string(StudioWorkAreas&, const core::Run&)> arrange;  // answers the run id to prepare
    std::string_view text;
  } cases[] = {
      {"succeeded", [](auto& t, const core::Run& r) { t.set_status(r, "succeeded"); return r.id; },
       studio_work::kRunEnded},
      {"failed", [](auto& t, const core::Run& r) { t.set_status(r, "failed"); return r.id; }, studio_work::kRunEnded},
      {"cancelled", [](auto& t, const core::Run& r) { t.set_status(r, "cancelled"); return r.id; },
       studio_work::kRunEnded},
      {"cancelling", [](auto& t, const core::Run& r) { t.set_status(r, "cancelling"); return r.id; },
       studio_work::kRunEnded},
      {"interrupted", [](auto& t, const core::Run& r) { t.set_status(r, "interrupted"); return r.id; },
       studio_work::kRunEnded},
      {"closing", [](auto& t, const core::Run& r) { t.runtime->set_closing(); return r.id; }, studio_work::kRunEnded},
      {"unknown run", [](auto&, const core::Run&) { return base::new_uuid_v4(); }, "执行记录不存在"},
      {"no active source",
       [](auto& t, const core::Run& r) {
         fs::remove(t.research() / "state" / "active.json");
         return r.id;
       },
       studio_work::kProjectNotInitialised},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    studio_testing::put_file(research() / "state" / "active.json", "{}");
    const core::Run run = queue_run();
    const std::string id = c.arrange(*this, run);
    const auto state_before = tree_bytes(research() / "state");
    take_git_commands();
    auto refused = studio_work::load_work_for_run(*runtime, id);
    EXPECT_EQ(refused.error(), c.text);
    EXPECT_FALSE(fs::exists(area_of(run.thread_id)));
    EXPECT_EQ(tree_bytes(research() / "state"), state_before);
    EXPECT_EQ(take_git_commands(), std::vector<std::string>{});
  }

  // A clean-up of the thread's area still pending: refused by the session.
  open();
  studio_testing::put_file(research() / "state" / "active.json", "{}");
  const core::Run run = queue_run();
  studio_testing::put_file(research() / "state" / "cleanup" / (run.thread_id + ".json"), "{}");
  EXPECT_EQ(studio_work::load_work_for_run(*runtime, run.id).error(), core::project_session::kCleanupPendingMessage);
  EXPECT_FALSE(fs::exists(area_of(run.thread_id) / "work.json"));

  // A holder that left the work lock by an exception damaged it: the next
  // preparation answers at once instead of waiting.
  const core::Run later = queue_run();
  try {
    auto guard = studio_work::lock_work(*runtime);
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(studio_work::load_work_for_run(*runtime, later.id).error(), kPoisonedGate);
}

// The preparation holds the work lock and the store through its git
// commands: a store read elsewhere waits for it and then goes ahead, and
// nothing the preparation calls asks for the store again (which would hang
// or, in debug builds, abort on the lock order).
TEST_F(StudioWorkAreas, AStoreReadWaitsForAPreparationAndThenSucceeds) {
  const core::Run run = queue_run();
  studio_testing::put_file(git_hold(), "");
  auto preparing = std::async(std::launch::async, [&] { return studio_work::load_work_for_run(*runtime, run.id); });
  ASSERT_TRUE(runtime_testing::eventually([&] { return fs::exists(dir.path() / "git.hold.entered"); }));
  auto reading = std::async(std::launch::async, [&] {
    return runtime->with_store([&](core::Store& store) { return core::load_run(store, run.id); });
  });
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout) << "the store is the preparation's";
  fs::remove(git_hold());
  auto prepared = preparing.get();
  ASSERT_TRUE(prepared) << prepared.error();
  auto read = reading.get();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->id, run.id);
}

TEST_F(StudioWorkAreas, TouchingASessionClearsOnlyItsOwnActiveRun) {
  const core::Run run = queue_run();
  // No session yet: nothing to do, nothing written.
  ASSERT_TRUE(studio_work::touch_session(*runtime, run));
  EXPECT_FALSE(fs::exists(research() / "state" / "sessions"));

  ASSERT_TRUE(studio_work::load_work_for_run(*runtime, run.id));
  const fs::path file = research() / "state" / "sessions" / (run.thread_id + ".json");
  const std::string bytes = read_file(file);
  const auto written = fs::last_write_time(file);
  core::Run stranger = run;
  stranger.id = base::new_uuid_v4();
  ASSERT_TRUE(studio_work::touch_session(*runtime, stranger));
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(fs::last_write_time(file), written);

  const std::uint64_t before = session_of(run.thread_id)->last_activity_ms;
  ASSERT_TRUE(studio_work::touch_session(*runtime, run));
  auto session = session_of(run.thread_id);
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->active_run);
  EXPECT_GE(session->last_activity_ms, before);
}

}  // namespace
}  // namespace kestrova::runtime
