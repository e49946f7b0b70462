// The research source in use, the research environment text, and the skill
// context of an engine with its catalog file, against real folders, the fake
// engine and the real one.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../models/models_testing.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/conversation/studio_context.hpp"
#include "kestrova/runtime/profiles/product_skills.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"
#include "kestrova/runtime/studio/studio_context.hpp"
#include "kestrova/runtime/turn/execute.hpp"
#include "kestrova/test_support/fake_engine.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/research_package.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Reads in binary so that comparisons are byte for byte. A file that can't be opened gives "" and
// no error, so a test that needs the file to exist has to check for that itself, as the golden
// test does.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search goes on after the inserted text, so a `to` that contains `from` is not replaced
// again: "a@a" with "a" to "aa" gives "aa@aa" and ends. `from` must not be empty, because an empty
// text is found at every position and the loop would not end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Holds a runtime whose engine program is chosen by the constructor: the fake engine by default,
// the real one in the derived fixture. A test that talks to an engine calls launch() itself; the
// others use the runtime and its folders alone.
class StudioContext : public ::testing::Test {
 protected:
  explicit StudioContext(fs::path engine = test_support::fake_engine_path())
      : fixture([engine](ProfileConfig& config) { config.engine_program = engine; }) {}
  fs::path research() const { return fixture.runtime->config().profile_dir / "research"; }

  // Launches the runtime's engine in a home of its own and initialises it.
  std::shared_ptr<codex::AgentEngine> launch(const std::vector<std::pair<std::string, std::string>>& variables = {}) {
    // The variables go into a copy, so whoever shares the old launch context doesn't see them
    // change. The copy is set on the runtime before the launch, which is handed just the runtime,
    // the program and the home, so this is the way the variables reach the engine. They stay set
    // for later launches too.
    auto context = std::make_shared<codex::LaunchContext>(*fixture.runtime->launch_context());
    for (const auto& [name, value] : variables) context->environment.set(name, value);
    fixture.runtime->set_launch_context(context);
    auto engine = fixture.run(runtime_engines::launch(
        *fixture.runtime, codex::EngineLaunch(fixture.runtime->config().engine_program, fixture.dir.path() / "home")));
    // Throws because the ASSERT macros need a function that returns void. GoogleTest reports the
    // exception as a failure of the test, with the engine's text in it.
    if (!engine) throw std::runtime_error(engine.error());
    auto started = fixture.run((*engine)->initialize());
    if (!started) throw std::runtime_error(started.error().display());
    return *engine;
  }

  models_testing::ModelRuntime fixture;
};

TEST_F(StudioContext, ASourceIsActiveOnlyWithItsMarkerFileAndItsFolder) {
  auto& runtime = *fixture.runtime;
  EXPECT_FALSE(studio_context::active_research_source(runtime));
  fs::create_directories(research() / "state" / "active.json");
  // The source folder exists from here until it is removed below, so the refusals in between can
  // come from the marker alone.
  fs::create_directories(research() / "source");
  EXPECT_FALSE(studio_context::active_research_source(runtime)) << "a folder is no marker";
  fs::remove(research() / "state" / "active.json");
  std::ofstream(research() / "state" / "elsewhere.json") << "{}";
  // The link leads to a regular file with the same content as the real marker, so a check that
  // followed links would accept it.
  fs::create_symlink(research() / "state" / "elsewhere.json", research() / "state" / "active.json");
  EXPECT_FALSE(studio_context::active_research_source(runtime)) << "a link is no marker";
  fs::remove(research() / "state" / "active.json");
  std::ofstream(research() / "state" / "active.json") << "{}";
  EXPECT_EQ(studio_context::active_research_source(runtime), research() / "source");
  // The other half of the condition: the marker is still in place and the folder is gone.
  fs::remove_all(research() / "source");
  EXPECT_FALSE(studio_context::active_research_source(runtime));
  EXPECT_EQ(studio_context::thread_worktree_context(runtime), "") << "no instruction text without a source";

  // Without an active source a run's studio section is empty; with one it
  // names the account's source, and the run's own copy once it has one.
  core::Run run = fixture.queue_run(std::nullopt);
  auto empty = studio_context::run_context(runtime, run);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
  // The marker written above is still there, so bringing the folder back is enough to make the
  // source active again.
  fs::create_directories(research() / "source");
  auto account = studio_context::run_context(runtime, run);
  ASSERT_TRUE(account) << account.error();
  EXPECT_NE(account->find("\"sourceKind\":\"account_source\""), std::string::npos) << *account;
  EXPECT_NE(account->find("\"source\":\"" + (research() / "source").string() + "\""), std::string::npos);

  auto worktree = continuation::research_worktree_dir(runtime, run);
  ASSERT_TRUE(worktree) << worktree.error();
  EXPECT_EQ(worktree->parent_path(), research() / "worktrees");
  // Asked twice for the same run, the folder is the same; a later turn depends on this to find the
  // copy again.
  EXPECT_EQ(*continuation::research_worktree_dir(runtime, run), *worktree);
  // The `source` folder inside the run's own folder is what turns the section from account_source
  // to thread_worktree. The account's source stays active meanwhile, so this also shows that the
  // run's copy wins over it.
  fs::create_directories(*worktree / "source");
  auto own = studio_context::run_context(runtime, run);
  ASSERT_TRUE(own) << own.error();
  EXPECT_NE(own->find("\"source\":\"" + (*worktree / "source").string() + "\",\"sourceKind\":\"thread_worktree\""),
            std::string::npos)
      << *own;
  // Only the thread id differs from the run that was accepted above, so the refusal comes from the
  // id not being a UUID.
  core::Run foreign = run;
  foreign.thread_id = "not-a-uuid";
  EXPECT_FALSE(continuation::research_worktree_dir(runtime, foreign));

  // The thread copy's context: the active source, results in the outputs.
  auto copy = studio_context::thread_worktree_context(runtime);
  ASSERT_TRUE(copy) << copy.error();
  // The outputs folder lies inside `worktrees`, beside the runs' own folders, and not inside the
  // active source.
  EXPECT_NE(copy->find("\"results\":\"" + (research() / "worktrees" / "outputs").string() + "\""), std::string::npos);
}

class StudioContextText : public ::testing::Test {
 protected:
  // Tools that exist, as the runtime's open checks.
  models_testing::ModelRuntime fixture{[](ProfileConfig& config) {
    // Runs while the fixture sets up its configuration. It dereferences `device_root`, so the
    // fixture must have filled that in before calling it.
    const fs::path tools = *config.device_root / "tools";
    fs::create_directories(tools);
    for (const char* name : {"python3", "git", "node", "uv"}) {
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before its mode changes. The owner's execute bit set next is what makes the stub count as
      // a program.
      std::ofstream(tools / name) << "#!/bin/sh\n";
      fs::permissions(tools / name, fs::perms::owner_all);
    }
    config.managed_python = tools / "python3";
    config.private_git_path = tools / "git";
    config.managed_tool_companion_path = tools / "node";
    config.managed_tool_path = tools / "uv";
  }};
};

TEST_F(StudioContextText, TheTextIsTheGoldenOneAndTheCapabilitiesFollowTheRuntime) {
  // Gives the runtime its research data; the bare runtime further down has none and reports
  // localDataRead as false.
  fixture.runtime->set_research_data(std::make_shared<runtime_testing::ReadyData>());
  const char* source_dir = std::getenv("KESTROVA_SOURCE_DIR");
  ASSERT_NE(source_dir, nullptr);
  std::string golden =
      file_text(fs::path(source_dir) / "components/kestrova-runtime/tests/studio/fixtures/studio-context.txt");
  // Catches a missing or unreadable golden file, which file_text returns as empty text.
  ASSERT_FALSE(golden.empty());
  if (golden.ends_with('\n')) golden.pop_back();
  // The tools lie under the fixture's temporary folder, so the golden file holds a placeholder
  // where their paths begin.
  golden = replaced(golden, "@ROOT@", fixture.dir.path().string());
  auto text = studio_context::build_context(*fixture.runtime, "/work/source", "/work/results", true);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, golden);

  // Without managed Python or research data; the project capabilities stay.
  auto bare = std::make_shared<models_testing::ModelRuntime>();
  // The two folders are just text here, and the test creates neither. The last argument chooses
  // the source kind: false gives the account_source expected below.
  auto plain = studio_context::build_context(*bare->runtime, "/work/source", "/work/results", false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE(plain->find("{\"capabilities\":{\"localDataRead\":false,\"nativeTerminal\":false,\"projectBuild\":true,"
                        "\"projectDatabase\":true},"),
            std::string::npos)
      << *plain;
  EXPECT_NE(plain->find("\"python\":null"), std::string::npos);
  EXPECT_NE(plain->find("\"sourceKind\":\"account_source\""), std::string::npos);
}

TEST_F(StudioContextText, WithManagedPythonARunIsToldOfItsSessionEnvironmentThenOfTheStudio) {
  const fs::path research = fixture.runtime->config().profile_dir / "research";
  fs::create_directories(research / "state");
  fs::create_directories(research / "source");
  // Marker and folder together make the source active; without them the studio section would be
  // empty and the heading searched for below would be missing.
  std::ofstream(research / "state" / "active.json") << "{}";
  core::Run run = fixture.queue_run(std::nullopt);
  auto text = execute::developer_instructions(*fixture.runtime, run);
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->starts_with(std::string(execute::kSessionEnvironment))) << *text;
  // The searches that follow start at this position, so a match in the session environment text
  // before it doesn't count.
  const std::size_t studio = text->find("\n# 研究环境\n\n");
  ASSERT_NE(studio, std::string::npos) << *text;
  EXPECT_NE(text->find("\"nativeTerminal\":true", studio), std::string::npos);
  EXPECT_NE(text->find("\"python\":\"" + fixture.runtime->config().managed_python->string() + "\"", studio),
            std::string::npos);
  EXPECT_LT(studio, text->find("当前执行身份"));
}

TEST(StudioStateJson, TheWriteReplacesWholeAndRefusesLinksAndBadPlaces) {
  profiles_testing::TempDir dir;
  // The write refuses a path that goes through a link, so a temporary folder that is itself
  // reached through one would fail the first write. Resolving it first leaves the links made below
  // as the ones under test.
  const fs::path root = fs::canonical(dir.path());
  const fs::path target = root / "a" / "b" / "skills.json";
  // Neither `a` nor `b` exists yet, so the write has to create the parents. The keys are given as
  // b, a and d, c, and come out as a, b and c, d.
  ASSERT_TRUE(studio_context::write_state_json(target, json{{"b", 1}, {"a", {{"d", nullptr}, {"c", "x"}}}}));
  EXPECT_EQ(file_text(target), R"({"a":{"c":"x","d":null},"b":1})") << "compact, keys in byte order";
  // The second content is shorter, 2 bytes over 30, so a write in place that did not truncate
  // would leave the old tail behind.
  ASSERT_TRUE(studio_context::write_state_json(target, json::array()));
  EXPECT_EQ(file_text(target), "[]");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left";

  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "linked");
  fs::create_directories(root / "folder.json");
  std::ofstream(root / "file") << "x";
  struct Case {
    fs::path target;
    std::string_view error;
  };
  // One row for each kind of refusal, each with its own message: a link among the parent folders,
  // a relative path, a parent that is a regular file, and a target that is itself a folder.
  const Case cases[] = {
      {root / "linked" / "skills.json", core::kLinkRefusedMessage},
      {"skills.json", studio_context::kDataFolderInvalid},
      {root / "file" / "skills.json", studio_context::kDataFolderNotCreated},
      {root / "folder.json", studio_context::kVersionNotSwitched},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.target.string());
    auto written = studio_context::write_state_json(one.target, json::object());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), one.error);
  }
  // A refusal leaves things as they were: nothing went through the link into the real folder, and
  // the folder in the target's place is still there.
  EXPECT_TRUE(fs::is_empty(root / "real"));
  EXPECT_TRUE(fs::is_directory(root / "folder.json"));
}

TEST_F(StudioContext, SystemSkillsAreSwitchedOffAndTheCatalogIsRecordedOnlyForASource) {
  const fs::path home = fs::canonical(fixture.dir.path());
  const fs::path cwd = home / "work";
  fs::create_directories(cwd);
  const fs::path source = home / "project";
  fs::create_directories(source / ".agents" / "skills");
  // Real skill files: the engine client checks a switched skill against them.
  auto skill = [&](std::string name, std::string scope, bool enabled, std::string relative) {
    const fs::path file = home / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "---\nname: " << name << "\n---\n";
    // `name` is moved from only here, after the file above was written with it.
    return json{{"name", std::move(name)}, {"description", "d"},     {"path", file.string()},
                {"scope", std::move(scope)}, {"enabled", enabled}, {"interface", nullptr}};
  };
  // Skill-Installer goes off because its case differs from the allowed name. imagegen goes off
  // although its scope is "user": it lies under .system, while mine, of the same scope, lies
  // elsewhere and stays on. already-off needs no request, which leaves two switch-offs per load.
  const json skills = json::array({
      skill("review-agent", "system", true, "h/.system/review-agent/SKILL.md"),
      skill("skill-installer", "system", true, "h/.system/skill-installer/SKILL.md"),
      skill("Skill-Installer", "system", true, "h/other/Skill-Installer/SKILL.md"),
      skill("imagegen", "user", true, "h/.system/imagegen/SKILL.md"),
      skill("already-off", "system", false, "h/.system/already-off/SKILL.md"),
      skill("mine", "user", true, "h/skills/mine/SKILL.md"),
  });
  const json reply = {{"reply", {{"data", {{{"cwd", cwd.string()}, {"skills", skills}, {"errors", json::array()}}}}}}};
  // Two loads switch two skills off each; the third load's first switch-off
  // is refused.
  const json scenario = {
      {"rules",
       {{{"method", "skills/extraRoots/set"}, {"steps", {{{"reply", json::object()}}}}},
        {{"method", "skills/list"}, {"steps", {reply}}},
        {{"method", "skills/config/write"}, {"times", 4}, {"steps", {{{"reply", json::object()}}}}},
        {{"method", "skills/config/write"},
         {"steps", {{{"error", {{"code", -32600}, {"message", "skill config refused"}}}}}}}}}};
  test_support::FakeEngineScenario fake(scenario);
  auto engine = launch(fake.environment());
  auto received = [&](std::string_view method) {
    // Collects from the start of the engine, not from the last load, so the counts below hold only
    // because they are taken before the second load.
    std::vector<json> params;
    for (const auto& line : fake.received_lines()) {
      auto message = json::parse(line);
      if (message.value("method", "") == method) params.push_back(message["params"]);
    }
    return params;
  };
  const fs::path skills_file = research() / "state" / "skills.json";

  // Without a source: the manual skill alone, and no file.
  auto loaded = fixture.run(studio_context::load_skill_context(fixture.runtime, *engine, cwd, std::nullopt));
  ASSERT_TRUE(loaded) << loaded.error();
  const auto switched = received("skills/config/write");
  ASSERT_EQ(switched.size(), 2u);
  // The requests follow the order of the listing: the third skill, then the fourth.
  EXPECT_NE(switched[0].dump().find("Skill-Installer"), std::string::npos);
  EXPECT_NE(switched[1].dump().find("imagegen"), std::string::npos);
  EXPECT_EQ(switched[0].dump().find("true"), std::string::npos) << switched[0];
  const fs::path manual = fs::canonical(
      product_skills::skills_directory(fixture.runtime->config().device_root, fixture.runtime->config().profile_dir));
  ASSERT_EQ(received("skills/extraRoots/set").size(), 1u);
  EXPECT_EQ(received("skills/extraRoots/set")[0].dump().find(source.string()), std::string::npos);
  EXPECT_NE(received("skills/extraRoots/set")[0].dump().find(manual.string()), std::string::npos);
  EXPECT_FALSE(fs::exists(skills_file));

  // With a source: its skills come first, and the catalog is recorded as
  // the engine then holds it.
  loaded = fixture.run(studio_context::load_skill_context(fixture.runtime, *engine, cwd, source));
  ASSERT_TRUE(loaded) << loaded.error();
  const std::string recorded = file_text(skills_file);
  EXPECT_TRUE(recorded.starts_with("{\"catalog\":{\"cwd\":")) << recorded;
  const json file = json::parse(recorded);
  EXPECT_EQ(file["schema"], 1);
  EXPECT_EQ(file["engine"], "codex-cli 0.164.0");
  EXPECT_EQ(file["source"], source.string());
  EXPECT_EQ(file["roots"], json::array({(source / ".agents" / "skills").string(), manual.string()}));
  const json& listed = file["catalog"]["skills"];
  ASSERT_EQ(listed.size(), 6u);
  std::vector<bool> enabled;
  for (const json& one : listed) enabled.push_back(one["enabled"].get<bool>());
  // The fake engine answers skills/list with the same flags each time, so it still reports
  // Skill-Installer and imagegen as on. Their false here comes from the load carrying its own
  // switch-offs into the catalog it records.
  EXPECT_EQ(enabled, (std::vector<bool>{true, true, false, false, false, true}));
  EXPECT_TRUE(listed[0]["interface"].is_null());
  EXPECT_NE(recorded.find("{\"description\":\"d\",\"enabled\":true,\"interface\":null,\"name\":\"review-agent\""),
            std::string::npos)
      << "every level in byte order";
  EXPECT_EQ(file["catalog"]["errors"], json::array());

  // A refused switch-off ends the load with the engine's text and leaves
  // the file as it was.
  auto refused = fixture.run(studio_context::load_skill_context(fixture.runtime, *engine, cwd, source));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("skill config refused"), std::string::npos) << refused.error();
  // The first two loads used up the four accepted writes, so the third load's first request is
  // refused. Comparing the whole text shows that the load stops before it touches the file.
  EXPECT_EQ(file_text(skills_file), recorded);
  EXPECT_TRUE(fixture.run(engine->shutdown()));
}

class StudioContextRealEngine : public StudioContext {
 protected:
  // Building the fixture doesn't need the binary to exist, but launch() does, so a test has to
  // skip before it calls launch().
  StudioContextRealEngine() : StudioContext(test_support::real_engine_binary()) {}
};

TEST_F(StudioContextRealEngine, TheSourcesOwnSkillIsListedAndRecorded) {
  if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
  const fs::path home = fs::canonical(fixture.dir.path());
  const fs::path cwd = home / "work";
  fs::create_directories(cwd);
  fs::create_directories(home / "home");
  // This is the home that launch() gives the engine, so the configuration has to be written before
  // the launch. It points the engine at an address on this machine.
  std::ofstream(home / "home" / "config.toml") << test_support::offline_engine_config("http://127.0.0.1:9/v1");
  const fs::path source = home / "project";
  test_support::research_package::copy_source(source);
  // Checks the copied package first, so that a missing skills folder is not mistaken for an engine
  // that failed to list the skill.
  ASSERT_TRUE(fs::is_directory(source / ".agents" / "skills"));
  auto engine = launch();

  auto loaded = fixture.run(studio_context::load_skill_context(fixture.runtime, *engine, cwd, source));
  ASSERT_TRUE(loaded) << loaded.error();
  const json file = json::parse(file_text(research() / "state" / "skills.json"));
  EXPECT_EQ(file["schema"], 1);
  EXPECT_EQ(file["engine"], "codex-cli 0.164.0");
  ASSERT_EQ(file["roots"].size(), 2u);
  EXPECT_EQ(file["roots"][0], (source / ".agents" / "skills").string());
  bool listed = false;
  for (const json& skill : file["catalog"]["skills"]) {
    if (skill["name"] == "fixture-research") {
      listed = true;
      EXPECT_TRUE(skill["enabled"].get<bool>());
    }
    // Whatever system skill the engine brings, only the allowed ones stay on.
    if (skill["scope"] == "system" && skill["name"] != "review-agent" && skill["name"] != "skill-creator" &&
        skill["name"] != "skill-installer") {
      EXPECT_FALSE(skill["enabled"].get<bool>()) << skill.dump();
    }
  }
  EXPECT_TRUE(listed) << file.dump();
  EXPECT_TRUE(fixture.run(engine->shutdown()));
}

}  // namespace
}  // namespace kestrova::runtime
