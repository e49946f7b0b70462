// The hosted catalog on a real store: seeding the built-in model once, a
// refresh that finds nothing to change, and the catalog's refusals.

#include "kestrova/runtime/models/managed_models.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime {
namespace {

using namespace runtime_testing;
using profiles_testing::TempDir;
using nlohmann::json;

// Opens a new profile on a temporary folder for each test, so its store starts without any hosted
// model.
class ManagedModels : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ProfileRuntime::open(account_config(dir_.path()), provider_list(), doubles_.table(loop_));
    ASSERT_TRUE(opened) << opened.error();
    runtime_ = *opened;
  }
  // Lets go of the runtime while the loop, the doubles and the folder it was opened with still
  // exist.
  void TearDown() override { runtime_.reset(); }

  // Returns a copy that stays valid outside the store call. A failed listing is reported with
  // EXPECT, as ASSERT cannot be used in a function with a return value, and then yields an empty
  // list.
  std::vector<core::model_catalog::ModelHead> heads() {
    auto listed = runtime_->with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<core::model_catalog::ModelHead>{};
  }
  // The tests read this before and after a call: an unchanged number shows that nothing was
  // written.
  std::int64_t revision() {
    return runtime_->with_store([](core::Store& store) { return *store.metadata_revision(); });
  }
  // Parses first and returns a parse error without touching the store. Otherwise the result says
  // whether the refresh changed anything.
  std::expected<bool, std::string> refresh_text(const std::string& text) {
    auto configs = managed_models::parse_catalog(text);
    if (!configs) return std::unexpected(configs.error());
    return runtime_->with_store([&](core::Store& store) { return managed_models::refresh(store, *configs); });
  }

  TempDir dir_;
  Loop loop_;
  Doubles doubles_;
  std::shared_ptr<ProfileRuntime> runtime_;
};

// One model entry with the fields the tests need. Keys in extra are added or replace the defaults,
// so {"name", "  "} gives a blank name.
json managed(std::string id, json extra = json::object()) {
  json model = {{"id", id}, {"name", "托管 " + id}, {"caption", "说明"}};
  for (auto& [key, value] : extra.items()) model[key] = value;
  return model;
}

// Wraps models into catalog text; another schema number makes a catalog with a wrong version.
std::string directory(const json& models, int schema = 1) {
  return json{{"schema_version", schema}, {"models", models}}.dump();
}

TEST_F(ManagedModels, TheFirstModelListSeedsOnlyTheBuiltInModelAndASecondDoesNot) {
  // Pins the length of the built-in catalog, so an edit that changes it has to be repeated here.
  EXPECT_EQ(managed_models::kBuiltinCatalog.size(), 207u);
  ASSERT_TRUE(managed_models::apply_catalog(*runtime_));
  auto first = heads();
  ASSERT_EQ(first.size(), 1u);
  const auto& config = first[0].config;
  // A hosted id is the catalog's own id behind the prefix "kestrova:", while the model field keeps
  // it bare.
  EXPECT_EQ(config.id, "kestrova:kestrova-default");
  EXPECT_EQ(config.name, "DeepSeek v4.1 Flash");
  EXPECT_EQ(config.caption, "deepseek-flash");
  EXPECT_EQ(config.model, "kestrova-default");
  EXPECT_EQ(config.preset, "kestrova");
  EXPECT_EQ(config.adapter.catalog, "kestrova-managed");
  EXPECT_EQ(config.protocol, core::ModelProtocol::responses);
  EXPECT_TRUE(config.efforts.empty());
  EXPECT_FALSE(config.auth || config.image || config.fast);
  EXPECT_TRUE(core::equal_members(config.adapter.metadata, managed_models::default_hosted_metadata()));
  EXPECT_TRUE(base::is_uuid(config.version)) << config.version;  // saved under a fresh version

  const auto before = revision();
  ASSERT_TRUE(managed_models::apply_catalog(*runtime_));
  // The second call finds the model in place and does not save it again, which the equal revision
  // shows more strictly than the count of heads.
  EXPECT_EQ(revision(), before);
  EXPECT_EQ(heads().size(), 1u);

  // Once a refreshed catalog replaced it, seeding still stays away.
  ASSERT_EQ(refresh_text(directory(json::array({managed("other")}))), true);
  // The store no longer holds the default model but does hold another hosted one, and that is
  // enough to keep the built-in from coming back.
  ASSERT_TRUE(managed_models::apply_catalog(*runtime_));
  auto after = heads();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].config.id, "kestrova:other");
  // This list is wider than the store's heads: it has one entry more than the single head just
  // checked.
  auto list = models::list_model_configs(*runtime_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);  // the start-up entry and the hosted one
}

TEST_F(ManagedModels, TheSameHostedTextTwiceWritesNothingAndAChangeReplacesTheHeads) {
  const std::string text = directory(json::array({managed("alpha"), managed("beta", {{"request_model", "b-1"}})}));
  auto parsed_once = managed_models::parse_catalog(text);
  auto parsed_twice = managed_models::parse_catalog(text);
  ASSERT_TRUE(parsed_once && parsed_twice);
  // Parsing the same text gives equal configs, a precondition for a refresh that finds nothing to
  // change.
  EXPECT_EQ(*parsed_once, *parsed_twice);
  EXPECT_EQ((*parsed_once)[0].caption, "说明");
  // Both models carry the same caption in the text, but a request_model takes its place: beta
  // shows b-1, while alpha keeps the caption it was given.
  EXPECT_EQ((*parsed_once)[1].caption, "b-1");

  // Comparing an expected with true checks two things at once, since an error does not equal any
  // value.
  ASSERT_EQ(refresh_text(text), true);
  const auto before = revision();
  EXPECT_EQ(refresh_text(text), false);
  EXPECT_EQ(revision(), before);

  // Dropping one model marks its head deleted; changing one gives a new version.
  const std::string changed = directory(json::array({managed("alpha", {{"image", true}})}));
  ASSERT_EQ(refresh_text(changed), true);
  auto after = heads();
  // Beta's deleted head is not listed, so one head remains.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].config.id, "kestrova:alpha");
  EXPECT_TRUE(after[0].config.image);
  EXPECT_NE(after[0].config.version, (*parsed_once)[0].version);
}

TEST_F(ManagedModels, ARefusedCatalogLeavesTheHostedHeadsAsTheyWere) {
  // Seeds the one head that must still be there after all the refusals.
  ASSERT_TRUE(managed_models::apply_catalog(*runtime_));
  json seventeen = json::array();
  // Seventeen models are too many, just as none at all is too few; both get the same error as a
  // wrong schema version.
  for (int i = 0; i < 17; ++i) seventeen.push_back(managed("m" + std::to_string(i)));
  const json chat_without_metadata = managed("chat", {{"protocol", "chat_completions"}});
  // Holds an unknown key, note. Inside an option this is tolerated, while an unknown key on the
  // model itself is a format error.
  const json option_with_extra = {{"id", "high"}, {"label", "高"}, {"parameters", {{"reasoning_effort", "high"}}}, {"note", 1}};
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Ids may start with a digit but not with a capital, a dash or an underscore, and may not
  // repeat. The default effort must be among the model's options: "high" alone is refused, and the
  // last case, which also lists an option with that id, is accepted. Text after the closing brace
  // spoils the format.
  const std::vector<Case> cases = {
      {directory(seventeen), std::string(managed_models::kBadVersionOrCount)},
      {directory(json::array({managed("a")}), 2), std::string(managed_models::kBadVersionOrCount)},
      {directory(json::array()), std::string(managed_models::kBadVersionOrCount)},
      {directory(json::array({managed("a", {{"upstream_model", "x"}})})), std::string(managed_models::kBadFormat)},
      {directory(json::array({managed("a", {{"surprise", true}})})), std::string(managed_models::kBadFormat)},
      {"{\"schema_version\":1,\"models\":[]} x", std::string(managed_models::kBadFormat)},
      // The catalog and its models are objects, never arrays of their fields.
      {R"([1,[["alpha","Name","Caption"]]])", std::string(managed_models::kBadFormat)},
      {R"({"schema_version":1,"models":[["alpha","Name","Caption"]]})", std::string(managed_models::kBadFormat)},
      {directory(json::array({managed("Upper")})), std::string(managed_models::kBadContent)},
      {directory(json::array({managed("-lead")})), std::string(managed_models::kBadContent)},
      {directory(json::array({managed("_lead")})), std::string(managed_models::kBadContent)},
      {directory(json::array({managed("a"), managed("a")})), std::string(managed_models::kBadContent)},
      {directory(json::array({managed("a", {{"name", "  "}})})), std::string(managed_models::kBadContent)},
      {directory(json::array({managed("a", {{"default_effort", "high"}})})), std::string(managed_models::kBadEffort)},
      {directory(json::array({managed("9_digit_first")})), ""},
      {directory(json::array({managed("opt", {{"options", json::array({option_with_extra})}, {"default_effort", "high"}})})), ""},
  };
  for (const auto& c : cases) {
    auto parsed = managed_models::parse_catalog(c.text);
    if (c.error.empty()) {
      // The streamed error is evaluated only if the check fails, which matters because error() may
      // not be called on a successful result.
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
  // The metadata check refuses the default hosted metadata for Chat Completions.
  auto chat = managed_models::parse_catalog(directory(json::array({chat_without_metadata})));
  ASSERT_FALSE(chat);
  // Only rules out the format error: the text is well formed and the refusal comes from a later
  // check, whose wording is not fixed here.
  EXPECT_NE(chat.error(), managed_models::kBadFormat);
  // The refused texts went no further than parse_catalog, which is given no store, so the seeded
  // head is unchanged.
  auto still = heads();
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].config.id, "kestrova:kestrova-default");
}

}  // namespace
}  // namespace kestrova::runtime

namespace kestrova::runtime {
namespace {

TEST_F(ManagedModels, ARefreshComparesAllButTheVersionAndSavesEveryEntryAnewOtherwise) {
  auto configs = managed_models::parse_catalog(directory(json::array({managed("alpha"), managed("beta")})));
  ASSERT_TRUE(configs);
  // A head of another catalog, which no refresh compares or changes.
  core::ModelConfig user = (*configs)[0];
  user.id = "user-model";
  user.preset = "custom";
  user.adapter.catalog = "custom";
  const core::model_catalog::ModelEntry user_entry{user, std::nullopt};
  // Saved before the first refresh, so it is present through each one that follows.
  ASSERT_TRUE(runtime_->with_store([&](core::Store& store) {
    return core::model_catalog::save_model_version_entry(store, std::span(&user_entry, 1), std::nullopt);
  }));
  auto refresh_configs = [&](const std::vector<core::ModelConfig>& given) {
    return runtime_->with_store([&](core::Store& store) { return managed_models::refresh(store, given); });
  };
  // Collects id and version of the hosted heads only; the user's head would otherwise distort the
  // counts below.
  auto hosted_versions = [&] {
    std::map<std::string, std::string> versions;
    for (const auto& head : heads()) {
      if (head.config.adapter.catalog == "kestrova-managed") versions[head.config.id] = head.config.version;
    }
    return versions;
  };
  ASSERT_EQ(refresh_configs(*configs), true);
  const auto first = hosted_versions();
  ASSERT_EQ(first.size(), 2u);

  // Entries that differ only in their version are unchanged.
  auto other_versions = *configs;
  // The stored versions differ from these anyway, so if versions were compared, each refresh would
  // count as a change.
  for (auto& config : other_versions) config.version = "elsewhere";
  const auto before = revision();
  EXPECT_EQ(refresh_configs(other_versions), false);
  EXPECT_EQ(revision(), before);
  // The versions in the store stay as they were; "elsewhere" is not taken over.
  EXPECT_EQ(hosted_versions(), first);

  // One entry more: all of them saved anew, each under a new version.
  auto more = managed_models::parse_catalog(
      directory(json::array({managed("alpha"), managed("beta"), managed("gamma")})));
  ASSERT_TRUE(more);
  EXPECT_EQ(refresh_configs(*more), true);
  const auto second = hosted_versions();
  ASSERT_EQ(second.size(), 3u);
  // Alpha and beta themselves did not change, yet both get a new version because gamma was added.
  // A refresh thus replaces the hosted set as a whole or leaves it alone.
  for (const auto& [id, version] : first) {
    EXPECT_NE(second.at(id), version) << id;
    EXPECT_TRUE(base::is_uuid(second.at(id)));
  }
  // Kept in a variable because the iterator found below points into it.
  const auto all = heads();
  auto found = std::ranges::find_if(all, [](const auto& head) { return head.config.id == "user-model"; });
  ASSERT_NE(found, all.end());
  // Compares the whole config, version included, so the refreshes neither deleted the user's model
  // nor saved it anew.
  EXPECT_EQ(found->config, user);
}

}  // namespace
}  // namespace kestrova::runtime
