// The research source in use, the studio section of a run's prompt and the
// skill context of an engine, against real folders and the fake engine.

#include <gtest/gtest.h>

#include <fstream>

#include "../models/models_testing.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/conversation/studio_context.hpp"
#include "kestrova/runtime/profiles/product_skills.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"
#include "kestrova/runtime/studio/studio_context.hpp"
#include "kestrova/test_support/fake_engine.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class StudioContext : public ::testing::Test {
 protected:
  StudioContext()
      : fixture([](ProfileConfig& config) { config.engine_program = test_support::fake_engine_path(); }) {}
  fs::path research() const { return fixture.runtime->config().profile_dir / "research"; }

  models_testing::ModelRuntime fixture;
};

TEST_F(StudioContext, ASourceIsActiveOnlyWithItsMarkerFileAndItsFolder) {
  auto& runtime = *fixture.runtime;
  EXPECT_FALSE(studio_context::active_research_source(runtime));
  fs::create_directories(research() / "state" / "active.json");
  fs::create_directories(research() / "source");
  EXPECT_FALSE(studio_context::active_research_source(runtime)) << "a folder is no marker";
  fs::remove(research() / "state" / "active.json");
  std::ofstream(research() / "state" / "elsewhere.json") << "{}";
  fs::create_symlink(research() / "state" / "elsewhere.json", research() / "state" / "active.json");
  EXPECT_FALSE(studio_context::active_research_source(runtime)) << "a link is no marker";
  fs::remove(research() / "state" / "active.json");
  std::ofstream(research() / "state" / "active.json") << "{}";
  EXPECT_EQ(studio_context::active_research_source(runtime), research() / "source");
  fs::remove_all(research() / "source");
  EXPECT_FALSE(studio_context::active_research_source(runtime));

  // Without an active source a run's studio section is empty; with one it
  // needs the research studio, which says so.
  core::Run run = fixture.queue_run(std::nullopt);
  auto empty = studio_context::run_context(runtime, run);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
  fs::create_directories(research() / "source");
  EXPECT_EQ(studio_context::run_context(runtime, run).error(), studio_context::kBuildContextNotReady);

  auto worktree = continuation::research_worktree_dir(runtime, run);
  ASSERT_TRUE(worktree) << worktree.error();
  EXPECT_EQ(worktree->parent_path(), research() / "worktrees");
  EXPECT_EQ(*continuation::research_worktree_dir(runtime, run), *worktree);
  core::Run foreign = run;
  foreign.thread_id = "not-a-uuid";
  EXPECT_FALSE(continuation::research_worktree_dir(runtime, foreign));
}

TEST_F(StudioContext, SystemSkillsOutsideTheAllowListAreSwitchedOffAndNothingIsWritten) {
  const fs::path cwd = fs::canonical(fixture.dir.path()) / "work";
  fs::create_directories(cwd);
  // Real skill files: the engine client checks a switched skill against them.
  const fs::path home = fs::canonical(fixture.dir.path());
  auto skill = [&](std::string name, std::string scope, bool enabled, std::string relative) {
    const fs::path file = home / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "---\nname: " << name << "\n---\n";
    return json{{"name", std::move(name)}, {"description", "d"},     {"path", file.string()},
                {"scope", std::move(scope)}, {"enabled", enabled}, {"interface", nullptr}};
  };
  const json skills = json::array({
      skill("review-agent", "system", true, "h/.system/review-agent/SKILL.md"),
      skill("skill-installer", "system", true, "h/.system/skill-installer/SKILL.md"),
      skill("Skill-Installer", "system", true, "h/other/Skill-Installer/SKILL.md"),
      skill("imagegen", "user", true, "h/.system/imagegen/SKILL.md"),
      skill("already-off", "system", false, "h/.system/already-off/SKILL.md"),
      skill("mine", "user", true, "h/skills/mine/SKILL.md"),
  });
  const json scenario = {
      {"rules",
       {{{"method", "skills/extraRoots/set"}, {"steps", {{{"reply", json::object()}}}}},
        {{"method", "skills/list"},
         {"steps", {{{"reply", {{"data", {{{"cwd", cwd.string()}, {"skills", skills}, {"errors", json::array()}}}}}}}}}},
        {{"method", "skills/config/write"}, {"steps", {{{"reply", json::object()}}}}}}}};
  test_support::FakeEngineScenario fake(scenario);
  auto context = std::make_shared<codex::LaunchContext>(*fixture.runtime->launch_context());
  for (const auto& [name, value] : fake.environment()) context->environment.set(name, value);
  fixture.runtime->set_launch_context(context);
  auto engine = fixture.run(runtime_engines::launch(
      *fixture.runtime, codex::EngineLaunch(fixture.runtime->config().engine_program, fixture.dir.path() / "home")));
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE(fixture.run((*engine)->initialize()));

  auto loaded = fixture.run(studio_context::load_skill_context(fixture.runtime, **engine, cwd, std::nullopt));
  ASSERT_TRUE(loaded) << loaded.error();
  std::vector<std::string> switched_off;
  std::string roots;
  for (const auto& line : fake.received_lines()) {
    auto message = json::parse(line);
    if (message.value("method", "") == "skills/config/write") {
      switched_off.push_back(message["params"].dump());
      EXPECT_NE(line.find("\"enabled\":false"), std::string::npos) << line;
    }
    if (message.value("method", "") == "skills/extraRoots/set") roots = line;
  }
  ASSERT_EQ(switched_off.size(), 2u);
  EXPECT_NE(switched_off[0].find("Skill-Installer"), std::string::npos);
  EXPECT_NE(switched_off[1].find("imagegen"), std::string::npos);
  const fs::path manual =
      product_skills::skills_directory(fixture.runtime->config().device_root, fixture.runtime->config().profile_dir);
  EXPECT_NE(roots.find(fs::canonical(manual).string()), std::string::npos) << roots;
  EXPECT_FALSE(fs::exists(research() / "state" / "skills.json"));

  // A research source's own skills come with the research studio.
  EXPECT_EQ(fixture.run(studio_context::load_skill_context(fixture.runtime, **engine, cwd, cwd)).error(),
            studio_context::kSourceSkillsNotReady);
  EXPECT_TRUE(fixture.run((*engine)->shutdown()));
}

}  // namespace
}  // namespace kestrova::runtime
