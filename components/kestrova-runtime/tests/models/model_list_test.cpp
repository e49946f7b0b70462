/*
 * Opens a runtime in a temporary directory, saves one configuration through its store and checks
 * that the list holds the start-up model first and the saved one after it.
 */
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace runtime_testing;
using profiles_testing::TempDir;

TEST(ModelList, TheStartUpEntryComesFirstThenTheSavedConfigurations) {
  // Locals are destroyed in reverse order, so the directory, the loop and the doubles outlive the
  // handles to the runtime.
  TempDir dir;
  Loop loop;
  Doubles doubles;
  auto opened = ProfileRuntime::open(account_config(dir.path()), provider_list(), doubles.table(loop));
  ASSERT_TRUE(opened) << opened.error();
  auto runtime = *opened;

  core::ModelConfig config;
  config.id = "3b6f1e2a-8c4d-4e5f-9a0b-1c2d3e4f5a6b";
  config.version = "v1";
  config.name = "本地模型";
  config.preset = "vllm";
  config.base_url = "http://127.0.0.1:8000/v1";
  config.model = "qwen";
  core::model_catalog::ModelEntry entry{config, std::nullopt};
  ASSERT_TRUE(runtime->with_store(
      [&](core::Store& store) { return core::model_catalog::save_model_version_entry(store, std::span(&entry, 1), std::nullopt); }));

  auto list = models::list_model_configs(*runtime);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  const auto& startup = list->front();
  EXPECT_EQ(startup.id, "environment");
  // The start-up entry has no saved version; it carries the start-up model's key in that member
  // instead.
  EXPECT_EQ(startup.version, runtime->startup_model()->key);
  EXPECT_EQ(startup.name, "启动配置（只读）");
  EXPECT_EQ(startup.model, "model-1");
  EXPECT_EQ(startup.efforts, std::vector<std::string>{"high"});
  EXPECT_TRUE(startup.has_key);
  // The saved entry keeps its own id. It was stored with nothing beside the configuration, so it
  // shows neither a key nor a test result.
  EXPECT_EQ(list->back().id, config.id);
  EXPECT_FALSE(list->back().has_key);
  EXPECT_FALSE(list->back().test);
  runtime.reset();
}

}  // namespace
}  // namespace kestrova::runtime
