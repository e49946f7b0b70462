// "composer_skills" over real profiles: with the real engine, the skills of a
// new conversation and of threads, the project's own skills and the manual
// first; with the scripted fake engine, which failure the answer reports.
// No engine process outlives a call.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include "../../../../components/kestrova-runtime/tests/models/failing_shutdown_engine.hpp"
#include "command_modules_testing.hpp"
#include "commands/composer_skills_command.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"
#include "kestrova/test_support/fake_engine.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Engine processes (real or fake) below this process that still run.
int running_engines() {
  struct Entry {
    std::string name;
    char state = 0;
    long parent = 0;
  };
  // The process table is read in full before ancestors are followed, because a parent may be
  // listed after its child.
  std::map<long, Entry> entries;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes, and processes that ended meanwhile, have no
    // readable stat line and are skipped.
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    // The process name stands in parentheses and may itself contain a closing one, so the last one
    // in the line ends it.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skipping two characters passes the parenthesis and the space. For "42 (codex) S 7" the
    // closing parenthesis is at 9, the rest starts at 11, and the entry reads name codex, state S,
    // parent 7.
    std::istringstream rest(line.substr(close + 2));
    Entry read;
    read.name = line.substr(open + 1, close - open - 1);
    rest >> read.state >> read.parent;
    // Links such as "self" are not numbers and land under key 0, apart from the real process ids.
    entries[std::atol(entry.path().filename().c_str())] = read;
  }
  int running = 0;
  for (const auto& [pid, entry] : entries) {
    // A zombie has already exited and only waits to be reaped, so it does not count as running.
    // Linux cuts process names to 15 characters, which is why the fake engine is matched by the 15
    // characters "kestrova-fake-e".
    if (entry.state == 'Z' || (!entry.name.starts_with("codex") && !entry.name.starts_with("kestrova-fake-e"))) {
      continue;
    }
    // Climbs from parent to parent, so an engine started through an intermediate process counts as
    // well. The climb ends at this test process, at process 1 or below, or at a parent the
    // snapshot does not hold.
    for (long up = entry.parent; up > 1;) {
      if (up == ::getpid()) {
        ++running;
        break;
      }
      const auto found = entries.find(up);
      if (found == entries.end()) break;
      up = found->second.parent;
    }
  }
  return running;
}

void write_skill(const fs::path& folder, const std::string& name, const std::string& description) {
  // An output stream does not create folders, so they must exist before SKILL.md is opened.
  fs::create_directories(folder);
  std::ofstream(folder / "SKILL.md") << "---\nname: " << name << "\ndescription: " << description
                                      << "\n---\n\n# " << name << "\n";
}

class ComposerSkills : public CommandModuleTest {
 protected:
  static bool has_engine() { return fs::exists(fs::path(KESTROVA_SOURCE_DIR) / "runtime/codex/bin/codex"); }

  InvokeOutcome skills(const std::string& draft) { return call("composer_skills", {{"draft", draft}}, 120s); }

  // Keeps the order of the answer, which the tests rely on when they look at positions.
  static std::vector<std::string> names(const InvokeOutcome& answer) {
    std::vector<std::string> out;
    for (const json& entry : answer.value["skills"]) out.push_back(entry["name"]);
    return out;
  }

  fs::path data_root() const { return rt->config().profile_dir; }
  fs::path research() const { return core::storage_paths::research_dir(data_root()); }

  // The workspace the last listing with an active source recorded.
  std::string recorded_workspace() const {
    std::ifstream in(research() / "state" / "skills.json");
    std::stringstream text;
    text << in.rdbuf();
    // A missing file reads as empty text, on which parse throws and so fails the test. A catalog
    // without a cwd gives an empty string, which matches no folder.
    return json::parse(text.str())["catalog"].value("cwd", "");
  }

  // An active research source with one skill of its own.
  void activate_source() {
    fs::create_directories(research() / "state");
    // The source counts as active through this state file; its skill lies under the separate
    // source folder.
    std::ofstream(research() / "state" / "active.json") << "{}";
    write_skill(research() / "source" / ".agents" / "skills" / "factor-notes", "factor-notes", "记录因子研究");
  }
};

TEST_F(ComposerSkills, TheRealEngineListsTheManualFirstAndTheProjectsSkillsInTheDataRootOrTheThreadsFolder) {
  if (!has_engine()) GTEST_SKIP() << "no installed engine";
  start();
  activate_source();

  const InvokeOutcome fresh = skills("new:workspace-default");
  ASSERT_TRUE(fresh.ok) << fresh.value.dump();
  // The raw text is checked because the parsed value no longer shows the order of keys or the
  // spacing. The next two checks reject line breaks and a space after a key's colon, so the answer
  // must be compact.
  EXPECT_TRUE(fresh.text.starts_with(R"({"skills":[{"name":"kestrova-manual",)")) << fresh.text;
  EXPECT_EQ(fresh.text.find('\n'), std::string::npos);
  EXPECT_EQ(fresh.text.find("\": "), std::string::npos);
  const std::vector<std::string> listed = names(fresh);
  // An assertion rather than an expectation, since the code below reads index 1 and starts a loop
  // at index 2.
  ASSERT_GE(listed.size(), 3u) << fresh.text;
  EXPECT_EQ(listed[1], "skill-creator");
  EXPECT_NE(std::find(listed.begin(), listed.end(), "factor-notes"), listed.end()) << fresh.text;
  for (const json& entry : fresh.value["skills"]) {
    EXPECT_TRUE(entry.contains("icon"));
    if (entry["name"] == "skill-creator") {
      EXPECT_EQ(entry["description"], "创建或修改技能");
    }
    // This label is checked only if the engine lists the skill; its absence is no failure.
    if (entry["name"] == "review-agent") {
      EXPECT_EQ(entry["label"], "代码审查");
    }
  }
  EXPECT_TRUE(fresh.value["errors"].is_array());
  // Past the first two, label order.
  std::vector<std::string> labels;
  for (std::size_t i = 2; i < fresh.value["skills"].size(); ++i) labels.push_back(fresh.value["skills"][i]["label"]);
  // The comparison is by the bytes of the strings, not by the collation of a language.
  EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
  // The recorded folder shows which directory the listing ran in, something the answer itself does
  // not tell.
  EXPECT_EQ(recorded_workspace(), fs::canonical(data_root()).string());
  EXPECT_EQ(running_engines(), 0);

  // A thread whose folder is gone lists the data root; one whose folder
  // exists lists that folder.
  const core::Run run = running();
  // The finished run leaves behind a thread with a folder of its own, which is then removed and
  // recreated to steer the next two listings.
  finish(run, core::RunStatus::succeeded);
  auto folder = runtime::thread_forks::thread_directories(*rt, run.thread_id);
  ASSERT_TRUE(folder) << folder.error();
  fs::remove_all(*folder);
  const InvokeOutcome gone = skills(run.thread_id);
  ASSERT_TRUE(gone.ok) << gone.value.dump();
  EXPECT_EQ(names(gone), listed);
  EXPECT_EQ(recorded_workspace(), fs::canonical(data_root()).string());

  // The same path comes back empty, so the folder's existence is all that differs from the call
  // before.
  fs::create_directories(*folder);
  const InvokeOutcome own = skills(run.thread_id);
  ASSERT_TRUE(own.ok) << own.value.dump();
  EXPECT_EQ(recorded_workspace(), fs::canonical(*folder).string());
  EXPECT_EQ(running_engines(), 0);
}

TEST_F(ComposerSkills, AnUnknownDraftOrThreadEndsBeforeAnyEngineStarts) {
  module_testing::Options options;
  options.engine_program = folder.root / "no-engine-here";  // a launch would fail with its own text
  start(options);
  // With a program that cannot start, these texts can only appear if the draft is checked before
  // the launch.
  const InvokeOutcome unknown = skills("thread-that-does-not-exist");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, "会话不存在");
  const InvokeOutcome missing = skills("new:workspace-missing");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "工作区不存在或已归档");
  // A valid draft reaches the launch, whose failure is the answer.
  const InvokeOutcome launch = skills("new:workspace-default");
  EXPECT_FALSE(launch.ok);
  EXPECT_EQ(launch.value, "failed to start agent engine: No such file or directory (os error 2)");
  EXPECT_EQ(running_engines(), 0);
}

using runtime::engine_double::FailingShutdown;

// One scenario for every engine of the test (the desktop's engines start
// from its environment as it was at start-up): an engine whose home lies in
// a folder "listing-ok" lists every time; any other lists once (the skill
// context's listing) and then fails.
json listing_scenario() {
  const json catalog = {{"data", json::array({{{"cwd", ""}, {"skills", json::array()}, {"errors", json::array()}}})}};
  // The reply takes its cwd from the first folder of the request, so the catalog names the folder
  // that was asked for.
  const json listed = json::array({{{"reply", catalog}, {"params_into", {{"/data/0/cwd", "/cwds/0"}}}}});
  json rules = json::array();
  rules.push_back({{"method", "skills/extraRoots/set"}, {"steps", json::array({{{"reply", json::object()}}})}});
  rules.push_back({{"method", "skills/list"}, {"home", "/listing-ok/"}, {"steps", listed}});
  // The order of the rules matters: the home rule stands before this one-time rule, and the error
  // follows once the one time is used up.
  rules.push_back({{"method", "skills/list"}, {"times", 1}, {"steps", listed}});
  rules.push_back({{"method", "skills/list"},
                   {"steps", json::array({{{"error", {{"code", -32000}, {"message", "skills unavailable"}}}}})}});
  return json{{"rules", rules}};
}

TEST_F(ComposerSkills, AListingFailureWinsOverAFailingShutdownWhichOtherwiseIsTheAnswer) {
  struct Case {
    std::string what;
    bool listing_fails;
    bool shutdown_fails;
  };
  // The first case decides precedence, since both errors are available there; the other two show
  // that each error is reported when it stands alone.
  const std::vector<Case> cases = {
      {"the listing fails, then the shutdown", true, true},
      {"only the shutdown fails", false, true},
      {"only the listing fails", true, false},
  };
  module_testing::Options options;
  options.engine_program = test_support::fake_engine_path();
  test_support::FakeEngineScenario scenario(listing_scenario());
  // The variables must be set before start, because the desktop hands its engines the environment
  // it had at start-up.
  for (const auto& [name, value] : scenario.environment()) ::setenv(name.c_str(), value.c_str(), 1);
  start(options);
  const auto context = rt->launch_context();
  ASSERT_TRUE(context);

  // Through the command: the listing's own display text.
  std::string listing_text;
  {
    // The command's engine has no "listing-ok" in its home: its first listing succeeds and the
    // next one fails. The text is kept as the expected error for the direct runs below.
    const InvokeOutcome failed = skills("new:workspace-default");
    ASSERT_FALSE(failed.ok);
    listing_text = failed.value.get<std::string>();
    EXPECT_NE(listing_text.find("skills unavailable"), std::string::npos) << listing_text;
    EXPECT_EQ(running_engines(), 0);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda copies the case and get() waits for the result, so each engine is finished with
    // before the next case starts.
    auto outcome = asio::co_spawn(
                       context->executor,
                       [this, c]() -> asio::awaitable<core::TextResult<std::string>> {
                         // The home folder selects the behaviour: the usual agent folder runs into
                         // the listing error, while a path through "listing-ok" matches the rule
                         // that lists every time.
                         codex::EngineLaunch launch(rt->config().engine_program,
                                                    c.listing_fails ? core::storage_paths::agent_dir(data_root())
                                                                    : data_root() / "listing-ok" / "agent");
                         launch.concurrent = true;
                         auto engine = co_await runtime::runtime_engines::launch(*rt, std::move(launch));
                         // The prefix keeps a failed launch from passing for one of the expected
                         // errors.
                         if (!engine) co_return std::unexpected("launch: " + engine.error());
                         if (!c.shutdown_fails) {
                           co_return co_await desktop::commands::composer_skills::on_engine(rt, **engine,
                                                                                            data_root());
                         }
                         // The wrapper refers to the launched engine and lives in this coroutine
                         // until the listing is done, so both outlast the awaited call.
                         FailingShutdown failing(**engine);
                         co_return co_await desktop::commands::composer_skills::on_engine(rt, failing, data_root());
                       },
                       asio::use_future)
                       .get();
    ASSERT_FALSE(outcome);
    // Only the second case expects the shutdown's error. The first expects the listing text
    // although its shutdown fails too.
    EXPECT_EQ(outcome.error(), c.listing_fails ? listing_text : FailingShutdown::error().display());
    // Even a shutdown that reports failure must leave no engine process behind.
    EXPECT_EQ(running_engines(), 0);
  }
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
