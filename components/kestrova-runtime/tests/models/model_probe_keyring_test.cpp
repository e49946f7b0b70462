// A probe of a saved configuration whose key is in the Secret Service
// (tests/support/with-keyring runs this program): a pass is stored with the
// tested version and carried over by saving the draft with the test's id; a
// changed key or field stores nothing.

#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrova/runtime/models/models.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "probe_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace probe_testing;
using test_support::ScriptedUpstream;

class ProbeKeyring : public ProbeRuntime {
 protected:
  void SetUp() override {
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    open_with(test_support::real_engine_binary());
  }

  ModelTestStatus probe(ModelDraft draft) {
    provider.push(probe_call("kestrova-probe"));
    provider.push(probe_text("KESTROVA_OK"));
    auto started = model_probe::test_model(runtime, std::move(draft), options());
    EXPECT_TRUE(started) << started.error();
    return started ? finished(started->id) : ModelTestStatus{};
  }
  std::optional<ModelListEntry> entry(const std::string& id) {
    auto listed = models::list_model_configs(*runtime);
    EXPECT_TRUE(listed);
    for (auto& one : *listed) {
      if (one.id == id) return one;
    }
    return std::nullopt;
  }
  // The saved configuration as a draft without a typed key.
  static ModelDraft saved_draft(const ModelListEntry& saved) {
    ModelDraft draft = probe_draft(saved.base_url, "");
    draft.config.id = saved.id;
    draft.config.version = saved.version;
    draft.key.reset();
    return draft;
  }
  std::int64_t stored_results() {
    return runtime->with_store([](core::Store& store) {
      return store.connection()
          .query_optional("SELECT COUNT(*) FROM model_tests", [](const core::Row& row) { return row.integer(0); })
          .value()
          .value_or(-1);
    });
  }

  ScriptedUpstream provider;
};

TEST_F(ProbeKeyring, APassIsStoredWithTheTestedVersionAndCarriedByTheSave) {
  auto saved = models::save_model(*runtime, probe_draft(provider.base_url(), "sk-stored-key-0042"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->test);

  // The saved configuration as it is, its key taken from the Secret Service.
  auto passed = probe(saved_draft(*saved));
  ASSERT_TRUE(passed.result);
  ASSERT_TRUE(passed.result->passed) << passed.result->message;
  EXPECT_EQ(provider.requests().back().headers.find("authorization")->second, "Bearer sk-stored-key-0042");
  auto tested = entry(saved->id);
  ASSERT_TRUE(tested && tested->test);
  EXPECT_EQ(tested->version, saved->version);
  EXPECT_EQ(tested->test->message, model_probe::kPassed);

  // Saving the draft with the test's id: the new version starts with that result.
  ModelDraft resave = saved_draft(*saved);
  resave.test_id = passed.id;
  auto carried = models::save_model(*runtime, std::move(resave));
  ASSERT_TRUE(carried) << carried.error();
  EXPECT_NE(carried->version, saved->version);
  ASSERT_TRUE(carried->test);
  EXPECT_EQ(carried->test->checked_at, passed.result->checked_at);
  const auto results = stored_results();

  // Another key, or another field, tests something else: nothing is stored.
  ModelDraft other_key = saved_draft(*carried);
  other_key.key = "sk-other-key-0042";
  auto with_other_key = probe(std::move(other_key));
  ASSERT_TRUE(with_other_key.result && with_other_key.result->passed) << with_other_key.result->message;
  ModelDraft other_field = saved_draft(*carried);
  other_field.config.caption = "改过的说明";
  auto with_other_field = probe(std::move(other_field));
  ASSERT_TRUE(with_other_field.result && with_other_field.result->passed);
  EXPECT_EQ(stored_results(), results);

  // A draft naming a test of something else takes nothing over.
  ModelDraft stale = saved_draft(*carried);
  stale.test_id = with_other_key.id;
  auto not_carried = models::save_model(*runtime, std::move(stale));
  ASSERT_TRUE(not_carried) << not_carried.error();
  EXPECT_FALSE(not_carried->test);
}

}  // namespace
}  // namespace kestrova::runtime
