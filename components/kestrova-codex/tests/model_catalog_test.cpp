// The engine's model catalog: the default entry, the preparation, and the
// pinned catalog read from the engine program.

#include <gtest/gtest.h>

#include "engine_setup_fixture.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/codex/model_catalog.hpp"

namespace kestrova::codex {
namespace {

using nlohmann::json;

// The check is on serialized text rather than on a parsed value, so a missing key, an extra key or
// a null turned into an absent field fails it. nlohmann::json keeps object keys sorted, which
// makes the text stable: "apply_patch_tool_type" comes first and "visibility" last.
TEST(ModelCatalog, DefaultEntryIsByteExact) {
  EXPECT_EQ(base::json::to_string(default_catalog_entry("m1")),
            R"({"apply_patch_tool_type":null,"availability_nux":null,"base_instructions":"","context_window":272000,)"
            R"("default_reasoning_level":null,"default_reasoning_summary":"auto","default_verbosity":null,)"
            R"("description":null,"display_name":"m1","effective_context_window_percent":95,)"
            R"("experimental_supported_tools":[],"input_modalities":["text"],"priority":0,)"
            R"("shell_type":"shell_command","slug":"m1","support_verbosity":false,"supported_in_api":true,)"
            R"("supported_reasoning_levels":[],"truncation_policy":{"limit":10000,"mode":"tokens"},"upgrade":null,)"
            R"("visibility":"list"})");
  // A slug outside ASCII goes unchanged into both the slug and the display name.
  const json wide = default_catalog_entry("深度求索-v3");
  EXPECT_EQ(wide["slug"], "深度求索-v3");
  EXPECT_EQ(wide["display_name"], "深度求索-v3");
}

TEST(ModelCatalog, Preparation) {
  // The first model starts with one flag set to false and the second has neither. Both must end
  // with both flags true, so preparation overwrites a value as well as filling a gap. "extra"
  // shows that other top-level keys survive.
  json catalog = {{"models", {{{"slug", "a"}, {"include_apps_usage_instructions", false}}, {{"slug", "b"}}}},
                  {"extra", 1}};
  // The catalog is edited in place; the return value only tells success from refusal.
  ASSERT_TRUE(prepare_model_catalog(catalog));
  EXPECT_EQ(base::json::to_string(catalog),
            R"({"extra":1,"models":[{"include_apps_usage_instructions":true,"include_skills_usage_instructions":true,)"
            R"("slug":"a"},{"include_apps_usage_instructions":true,"include_skills_usage_instructions":true,)"
            R"("slug":"b"}]})");

  // A catalog without models is valid: there is no entry to touch, and none is added.
  json empty = {{"models", json::array()}};
  ASSERT_TRUE(prepare_model_catalog(empty));
  EXPECT_EQ(base::json::to_string(empty), R"({"models":[]})");

  // "models" must be present and must be an array; null, an object or another key in its place
  // gets the same refusal. The loop variable is a copy because the elements of an initializer list
  // are const and preparation needs a json it can change.
  for (json refused : {json(nullptr), json::array(), json{{"models", nullptr}}, json{{"models", json::object()}},
                       json{{"other", json::array()}}}) {
    auto prepared = prepare_model_catalog(refused);
    ASSERT_FALSE(prepared) << refused.dump();
    EXPECT_EQ(prepared.error().display(), "agent protocol response was invalid: missing model catalog");
  }
}

TEST(ModelCatalog, FindBySlug) {
  // The search has to step over a bare number and over a slug that is the number 5, since only the
  // string "5" matches. Two entries carry that string, and the first one, with n 1, wins.
  const json entries = {json(5), {{"slug", 5}}, {{"slug", "5"}, {"n", 1}}, {{"slug", "5"}, {"n", 2}}, {{"name", "x"}}};
  const json* found = catalog::find_by_slug(entries, "5");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["n"], 1);
  // "x" occurs only as a name, which is not searched.
  EXPECT_EQ(catalog::find_by_slug(entries, "x"), nullptr);
  // A container that is not an array gives a null pointer, the same answer as a slug that is not
  // found.
  EXPECT_EQ(catalog::find_by_slug(json::object(), "5"), nullptr);
}

// Each test adjusts `request` and scripts the engine through `scenario`, then runs the
// coroutine-like call to its end with `run`. `request` is built from the base class's temporary
// folder, so its state lives below that folder.
class PinnedCatalog : public testing::EngineSetupTest {
 protected:
  PinnedCatalog() : request(test_support::fake_engine_path(), temp_.path() / "state") {
    // The engine program is started with the state root as its working directory, so the folder
    // has to exist before the first run.
    std::filesystem::create_directories(request.state_root);
    request.model = ModelSetup{"m1", "B1", "", "key", std::nullopt, false, std::nullopt};
  }

  // The pinned catalog of a fake engine whose "debug models --bundled" prints
  // `output` and exits with `exit_code`.
  EngineResult<json> pinned(const std::string& output, int exit_code = 0) {
    // The scenario is kept in a member so that a test can still read its log after this method
    // returns. Each call replaces it, so the log then covers the latest call only.
    scenario = std::make_unique<test_support::FakeEngineScenario>(
        json{{"commands", {{"debug models --bundled", {{"stdout", output}, {"exit", exit_code}}}}}});
    auto launch_context = context(scenario->environment());
    return run(catalog::pinned_catalog(request, launch_context.environment, std::chrono::seconds(10)));
  }

  EngineLaunch request;
  std::unique_ptr<test_support::FakeEngineScenario> scenario;
};

TEST_F(PinnedCatalog, TakesTheFirstEntryOfTheSlug) {
  // Of three entries one is kept: m0 has another slug, and the second m1 loses to the first. The
  // top-level key "other" is dropped too, so the pinned catalog holds nothing but `models` with
  // that single entry.
  auto catalog = pinned(R"({"models":[{"slug":"m0"},{"slug":"m1","n":1},{"slug":"m1","n":2}],"other":true})");
  ASSERT_TRUE(catalog) << catalog.error().display();
  EXPECT_EQ(*catalog, (json{{"models", {{{"slug", "m1"}, {"n", 1}}}}}));

  // The first log record describes how the program was started: the exact arguments, the state
  // root as working directory, and CODEX_HOME pointing at the home that belongs to this request.
  const auto start = scenario->log().front();
  EXPECT_EQ(start["argv"], (json{"debug", "models", "--bundled"}));
  EXPECT_EQ(start["cwd"], request.state_root.string());
  EXPECT_EQ(start["env"]["CODEX_HOME"], request.codex_home().string());
}

TEST_F(PinnedCatalog, AnUnknownSlugGetsTheDefaultEntry) {
  // A bundled catalog that does not know the model is no failure; the result is then built from
  // the default entry for m1. Compare the refusals below, where the catalog itself cannot be read.
  auto catalog = pinned(R"({"models":[{"slug":"other"}]})");
  ASSERT_TRUE(catalog) << catalog.error().display();
  EXPECT_EQ(*catalog, (json{{"models", json::array({default_catalog_entry("m1")})}}));
}

TEST_F(PinnedCatalog, Refusals) {
  // The error text tells the stages apart: running the program, parsing its output, then finding
  // the `models` array.
  struct Case {
    std::string output;
    int exit_code;
    std::string error;
  };
  // The first case prints a well-formed catalog, so only its exit code of 1 can cause the refusal.
  // The other three exit with 0 and fail on their output; `models` as an object counts as missing.
  for (const Case& c : std::vector<Case>{
           {R"({"models":[]})", 1, "agent protocol response was invalid: cannot read pinned bundled model catalog"},
           {"not json", 0, "agent protocol response was invalid: invalid bundled model catalog"},
           {R"({"data":[]})", 0, "agent protocol response was invalid: missing bundled models"},
           {R"({"models":{}})", 0, "agent protocol response was invalid: missing bundled models"},
       }) {
    SCOPED_TRACE(c.output);
    auto catalog = pinned(c.output, c.exit_code);
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().display(), c.error);
  }
}

TEST_F(PinnedCatalog, AHangingRunTimesOut) {
  // With `exec` the sleep takes the place of the script's shell, so the started process itself is
  // the one that hangs.
  request.engine_program = testing::write_script(temp_.path() / "slow-engine", "exec sleep 30");
  const auto started = std::chrono::steady_clock::now();
  // The script finds `sleep` through PATH, so it gets the inherited environment.
  auto catalog = run(catalog::pinned_catalog(request, platform::Environment::inherit(), std::chrono::milliseconds(300)));
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().display(), "agent request binary/bundled-models timed out");
  // The limit is 300 ms and the program would sleep for 30 s. Staying under 5 s proves that the
  // call did not wait for the program to end, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// What a saved configuration grants lies on the model's entry whichever
// catalog it comes from; the entry's other keys, and other models, stay.
TEST_F(PinnedCatalog, TheModelsGrantsLieOnItsEntryFromEitherCatalog) {
  // Two of these keys also exist in the default entry, with other values: input_modalities is
  // ["text"] there and default_reasoning_level is null. The grants must replace them, not merge
  // with them.
  const json grants = {{"input_modalities", {"text", "image"}},
                       {"supported_reasoning_levels", {{{"description", "high"}, {"effort", "high"}}}},
                       {"default_reasoning_level", "high"}};
  request.model->catalog_grants = grants;
  struct Case {
    std::string name;
    std::string bundled;                // what the engine's own catalog prints
    std::optional<json> given;          // the launch's catalog, if any
    json expected;                      // the settled `models`
  };
  // The expected entry is layered as settling should leave it: the defaults, the grants over them,
  // then the two instruction flags that preparation sets.
  json unknown = default_catalog_entry("m1");
  unknown.update(grants);
  unknown.update(json{{"include_apps_usage_instructions", true}, {"include_skills_usage_instructions", true}});
  // In the first case context_window 9000 stays while "low" becomes "high". In the last, the model
  // "other" gets the two flags but none of the grants, because those belong to the requested slug
  // m1 alone.
  const std::vector<Case> cases = {
      {"an entry of the engine's catalog",
       R"({"models":[{"slug":"m1","context_window":9000,"input_modalities":["text"],"default_reasoning_level":"low"}]})",
       std::nullopt,
       {{{"slug", "m1"}, {"context_window", 9000}, {"input_modalities", {"text", "image"}},
         {"supported_reasoning_levels", {{{"description", "high"}, {"effort", "high"}}}},
         {"default_reasoning_level", "high"}, {"include_apps_usage_instructions", true},
         {"include_skills_usage_instructions", true}}}},
      {"the default entry", R"({"models":[{"slug":"other"}]})", std::nullopt, json::array({unknown})},
      {"a given catalog", "", json{{"models", {{{"slug", "other"}}, {{"slug", "m1"}, {"input_modalities", {"text"}}}}}},
       {{{"slug", "other"}, {"include_apps_usage_instructions", true}, {"include_skills_usage_instructions", true}},
        {{"slug", "m1"}, {"input_modalities", {"text", "image"}},
         {"supported_reasoning_levels", {{{"description", "high"}, {"effort", "high"}}}},
         {"default_reasoning_level", "high"}, {"include_apps_usage_instructions", true},
         {"include_skills_usage_instructions", true}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario = std::make_unique<test_support::FakeEngineScenario>(
        json{{"commands", {{"debug models --bundled", {{"stdout", c.bundled}, {"exit", 0}}}}}});
    auto launch_context = context(scenario->environment());
    // Settling writes its result back into this field, so it has to be set again for every case.
    // Otherwise the second case would start from the first one's result as if that were a given
    // catalog.
    request.model->catalog = c.given;
    ASSERT_TRUE(run(settle_model_catalog(request, launch_context.environment, std::chrono::seconds(10))));
    EXPECT_EQ((*request.model->catalog)["models"], c.expected);
  }
}

TEST_F(PinnedCatalog, AGivenCatalogIsNeverComparedWithTheEngines) {
  scenario = std::make_unique<test_support::FakeEngineScenario>(json::object());
  auto launch_context = context(scenario->environment());
  // A given catalog of the wrong shape is refused; there is no falling back to the engine's own.
  request.model->catalog = json("not an object");
  auto settled = run(settle_model_catalog(request, launch_context.environment, std::chrono::seconds(10)));
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().display(), "agent protocol response was invalid: missing model catalog");
  EXPECT_TRUE(scenario->log().empty());  // the engine program never ran

  // The request asks for m1, which this catalog does not list, yet it is accepted and its entry is
  // still prepared.
  request.model->catalog = json{{"models", {{{"slug", "mine"}}}}};
  ASSERT_TRUE(run(settle_model_catalog(request, launch_context.environment, std::chrono::seconds(10))));
  EXPECT_EQ((*request.model->catalog)["models"][0]["include_skills_usage_instructions"], true);
  EXPECT_TRUE(scenario->log().empty());
}

}  // namespace
}  // namespace kestrova::codex
