// A stored selection refreshed against the live heads of a real store.

#include "kestrova/runtime/models/model_refresh.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/core/model_catalog.hpp"

namespace kestrova::runtime {
namespace {

using namespace runtime_testing;
using profiles_testing::TempDir;
using core::ModelSelection;

// The store tests write versions of model configurations into a store in a temporary directory and
// check where refresh_selection moves a ModelSelection. refresh_config builds a configuration, the
// fixture's save hands one batch of them to the store, and refresh asks for the selection's
// present form. The order of the saves matters: an entry that follows an earlier version names
// that version, and the newest one becomes the head a selection moves to. Expected results are
// full selections, so configuration, version, effort and the fast flag are compared together.
core::ModelConfig refresh_config(std::string id, std::string version, std::vector<std::string> efforts,
                                 std::optional<std::string> default_effort, bool fast) {
  core::ModelConfig config;
  config.id = std::move(id);
  config.version = std::move(version);
  config.name = "配置";
  config.preset = "custom";
  config.base_url = "https://models.example/v1";
  // Built from config.id because id has been moved from by now; the id "mine" gives "m-mine", the
  // name the twin below copies.
  config.model = "m-" + config.id;
  config.efforts = std::move(efforts);
  config.default_effort = std::move(default_effort);
  config.fast = fast;
  return config;
}

class SelectionRefresh : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the helpers may dereference runtime_
  // without a check.
  void SetUp() override {
    auto opened = ProfileRuntime::open(account_config(dir_.path()), provider_list(), doubles_.table(loop_));
    ASSERT_TRUE(opened) << opened.error();
    runtime_ = *opened;
  }
  void TearDown() override { runtime_.reset(); }

  // The nullopt is the credential reference, which these entries do without. The second member of
  // an entry is the version it follows, or nullopt for a new configuration.
  void save(std::vector<core::model_catalog::ModelEntry> entries) {
    auto saved = runtime_->with_store([&](core::Store& store) {
      return core::model_catalog::save_model_version_entry(store, entries, std::nullopt);
    });
    ASSERT_TRUE(saved) << saved.error().display();
  }
  std::expected<ModelSelection, std::string> refresh(ModelSelection selection) {
    return model_refresh::refresh_selection(*runtime_, selection);
  }

  // Members are destroyed in reverse order, so the directory outlives the loop, the doubles and
  // the runtime opened on its path.
  TempDir dir_;
  Loop loop_;
  Doubles doubles_;
  std::shared_ptr<ProfileRuntime> runtime_;
};

TEST_F(SelectionRefresh, AnOldVersionMovesToTheCurrentOneWithItsEffortAndFastRules) {
  save({{refresh_config("c", "v1", {"low", "high"}, "low", true), std::nullopt}});
  save({{refresh_config("c", "v2", {"low"}, "low", true), "v1"}});
  // The head for c offers high and max and has no fast mode. A selection of v1 with low therefore
  // ends at max, and one of v2 with fast set loses the flag.
  save({{refresh_config("c", "v3", {"high", "max"}, "max", false), "v2"}});
  save({{refresh_config("f", "f1", {}, std::nullopt, false), std::nullopt}});
  // Without efforts only the flag is at stake: a selection of f1 that asks for fast keeps it,
  // since f2 allows it, although f1 did not.
  save({{refresh_config("f", "f2", {}, std::nullopt, true), "f1"}});
  save({{refresh_config("n", "n1", {"low"}, "low", false), std::nullopt}});
  save({{refresh_config("n", "n2", {"high"}, std::nullopt, false), "n1"}});

  struct Case {
    ModelSelection given;
    ModelSelection expected;
  };
  const std::vector<Case> cases = {
      {{"c", "v1", "high", false}, {"c", "v3", "high", false}},  // the effort is still offered
      {{"c", "v1", "low", false}, {"c", "v3", "max", false}},    // falls back to the default
      {{"c", "v2", "low", true}, {"c", "v3", "max", false}},     // fast needs both
      {{"f", "f1", std::nullopt, true}, {"f", "f2", std::nullopt, true}},
      {{"f", "f1", std::nullopt, false}, {"f", "f2", std::nullopt, false}},
      {{"n", "n1", "low", false}, {"n", "n2", std::nullopt, false}},  // no default: none
      {{"c", "v3", "max", false}, {"c", "v3", "max", false}},
  };
  for (const auto& c : cases) {
    auto refreshed = refresh(c.given);
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(*refreshed, c.expected) << c.given.config_id << "/" << c.given.version;
  }
  // A version that was never saved is an error, even though c has a current head to move to.
  auto missing = refresh({"c", "v9", std::nullopt, false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "模型配置不存在");
}

TEST_F(SelectionRefresh, ADeletedCatalogModelMovesToTheFirstHeadThatReplacesIt) {
  auto catalog_config = [](std::string id, std::string model, std::vector<std::string> replaces) {
    auto config = refresh_config(std::move(id), "1", {"high"}, "high", false);
    config.model = std::move(model);
    config.preset = "deepseek";
    config.adapter.catalog = "deepseek";
    config.adapter.replaces = std::move(replaces);
    return config;
  };
  save({{catalog_config("old", "m-old", {}), std::nullopt}});
  // One batch of the catalog: the old head is marked deleted, two heads stand in.
  auto other_address = catalog_config("moved", "m-next", {"m-old"});
  // This head comes first in the batch and replaces m-old too, but its address differs from the
  // old one's, so it is passed over. Of the two at the same address, "next" precedes "later" and
  // wins.
  other_address.base_url = "https://elsewhere.example/v1";
  save({{other_address, std::nullopt},
        {catalog_config("next", "m-next", {"m-old"}), std::nullopt},
        {catalog_config("later", "m-later", {"m-old"}), std::nullopt}});
  auto refreshed = refresh({"old", "1", "high", false});
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(*refreshed, (ModelSelection{"next", "1", "high", false}));

  // A user configuration (no catalog) is never replaced.
  save({{refresh_config("mine", "1", {}, std::nullopt, false), std::nullopt}});
  ASSERT_TRUE(runtime_->with_store([](core::Store& store) { return core::model_catalog::delete_model(store, "mine", "1"); }));
  auto twin = refresh_config("twin", "1", {}, std::nullopt, false);
  // The twin now shares model name, address and preset with the deleted configuration, and still
  // must not be taken for it.
  twin.model = "m-mine";
  save({{twin, std::nullopt}});
  // The flag is set although the configuration has no fast mode: it comes back set only if the
  // selection is returned untouched.
  const ModelSelection mine{"mine", "1", std::nullopt, true};
  EXPECT_EQ(refresh(mine), mine);
}

TEST_F(SelectionRefresh, TheStartUpConfigurationComesBackOnAnEmptyStore) {
  // No row carries this id, yet the call succeeds and hands back version, effort and flag as
  // given.
  const ModelSelection environment{"environment", "whatever", "high", true};
  EXPECT_EQ(refresh(environment), environment);
}

}  // namespace
}  // namespace kestrova::runtime
