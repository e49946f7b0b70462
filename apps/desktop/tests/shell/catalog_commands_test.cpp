// The model test, provider catalog, hosted model catalog and model list
// commands through the dispatcher, on a real store; the account service is
// the loopback fixture.

#include "command_modules_testing.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/test_support/account_service.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
using test_support::AccountOverride;
using test_support::FixtureAccountService;

// The draft always asks for authentication, so passing nullopt yields a null key and the refusal
// for a missing key, while a string gets past that check.
json model_test_draft(std::optional<std::string> key) {
  // A new configuration: no id or version yet.
  core::ModelConfig config;
  config.name = "测试模型";
  config.preset = "custom";
  config.base_url = "https://api.example.com/v1";
  config.model = "m";
  config.auth = true;
  return {{"config", base::json::to_value(config)},
          {"key", key ? json(*key) : json(nullptr)},
          {"headers", json::object()},
          {"test_id", nullptr}};
}

// Default options suffice here: signed in, with an account client that has no service address.
class ModelTestCommandsTest : public CommandModuleTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(ModelTestCommandsTest, AStartIsRefusedWhileATestOrARunIsActive) {
  EXPECT_EQ(call("test_model", {{"draft", model_test_draft(std::nullopt)}}).value, "请填写 API Key");
  EXPECT_FALSE(rt->model_test_record());

  // The run is in an engine turn of its own until finish() below. It has to end before the next
  // case, or that refusal would name the run and not the active test.
  const core::Run run = running();
  EXPECT_EQ(call("test_model", {{"draft", model_test_draft("sk-test-key-00042")}}).value, "请等待当前执行结束后测试模型");
  EXPECT_FALSE(rt->model_test_record()) << "a refused start made a test";
  finish(run, core::RunStatus::succeeded);

  // A test that is still running, as the probe keeps it.
  {
    // The record is shared with the command's threads, so it is touched only under its mutex. The
    // block releases the lock before the call that follows, which has to look at the same record.
    std::lock_guard lock(rt->model_test_mutex());
    runtime::ModelTestRecord record;
    // Only the id is set; the status a new record starts with already counts as a running test.
    record.status.id = base::new_uuid_v4();
    rt->model_test_record() = record;
  }
  EXPECT_EQ(call("test_model", {{"draft", model_test_draft("sk-test-key-00042")}}).value,
            "模型配置正在测试，请等待完成或取消测试后发送");
  {
    std::lock_guard lock(rt->model_test_mutex());
    // Clears the hand-made record, which would otherwise refuse the real start below.
    rt->model_test_record().reset();
  }

  // A real start: the probe's engine runs against an address nobody serves.
  if (fs::exists(fs::path(KESTROVA_SOURCE_DIR) / "runtime/codex/bin/codex")) {
    // Runs only where the engine binary is present in the source tree; elsewhere the refusals are
    // still tested.
    const InvokeOutcome started = call("test_model", {{"draft", model_test_draft("sk-test-key-00042")}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    EXPECT_EQ(started.value["status"], "testing");
    const std::string id = started.value["id"];
    // A UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    // Sent before the first test's status is read. If the first is still testing afterwards, it
    // was also testing when this start was judged, so the refusal is certain; otherwise either
    // answer is accepted.
    const InvokeOutcome second = call("test_model", {{"draft", model_test_draft("sk-test-key-00042")}});
    if (call("model_test_status", {{"id", id}}).value["status"] == "testing") {
      EXPECT_EQ(second.value, "模型配置正在测试，请等待完成或取消测试后发送");
    }
    // Should the first have ended already, the second is the current test.
    const std::string current = second.ok ? second.value["id"].get<std::string>() : id;
    // The state is polled after cancelling, so the record is dropped only once the test has left
    // "testing".
    call("cancel_model_test", {{"id", current}});
    EXPECT_TRUE(
        eventually([&] { return call("model_test_status", {{"id", current}}).value["status"] != "testing"; }));
    std::lock_guard lock(rt->model_test_mutex());
    // An empty record here gives the last check of this test its meaning: the provider refusals
    // made none.
    rt->model_test_record().reset();
  }

  // The catalog listing's revision is the one the test must name.
  const json providers = call("list_provider_catalog", {{"refresh", false}}).value["providers"];
  // Must be fatal, because indexing an empty const array is undefined.
  ASSERT_FALSE(providers.empty());
  const json& provider = providers[0];
  EXPECT_EQ(call("test_provider",
                 {{"provider", provider["id"]}, {"service", "api"}, {"revision", "an-older-listing"}, {"key", "k"}})
                .value,
            "模型目录已更新，请返回供应商列表后重新连接");
  EXPECT_EQ(call("test_provider", {{"provider", "no-such-provider"}, {"service", "api"}, {"revision", "r"}, {"key", "k"}})
                .value,
            "供应商目录不存在");
  EXPECT_FALSE(rt->model_test_record());
}

// A catalog of one hosted model, padded with spaces to `size` bytes when given.
std::string hosted_catalog(std::string id, std::size_t size = 0) {
  // The id goes into the display name too, so catalogs with different ids differ in both fields.
  std::string text =
      json{{"schema_version", 1}, {"models", json::array({{{"id", id}, {"name", "托管 " + id}, {"caption", "说明"}}})}}
          .dump();
  // Trailing spaces are valid JSON, so padding changes the byte count and not the content. A size
  // below the text's own length leaves it whole.
  if (size > text.size()) text += std::string(size - text.size(), ' ');
  return text;
}

// The catalog commands against the loopback service, whose recorded requests show whether a
// command really went out. Paths are compared exactly: the provider list asks "models/catalog",
// the hosted models "model/catalog".
class CatalogCommandsTest : public CommandModuleTest {
 protected:
  void SetUp() override {
    auto endpoint = runtime::account::service_endpoint(service.base_url(), std::nullopt);
    // A fatal failure in SetUp also keeps the test body from running, so no test goes on without a
    // runtime.
    ASSERT_TRUE(endpoint) << endpoint.error();
    // Signed in: the switch starts the revision listener that forwards
    // published revisions as "research-changed".
    module_testing::Options options;
    options.account = runtime::account::AccountClient("catalog-root", *endpoint);
    start(options);
  }
  std::size_t requests_of(std::string_view path) {
    std::size_t count = 0;
    for (const auto& request : service.requests()) count += request.path == path ? 1 : 0;
    return count;
  }
  std::int64_t store_revision() {
    return store([](core::Store& s) { return *s.metadata_revision(); });
  }
  // The hosted heads, by id and version.
  std::vector<std::pair<std::string, std::string>> hosted() {
    auto heads = store([](core::Store& s) { return core::model_catalog::list_model_heads(s); });
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& head : *heads) {
      // The preset filter leaves out the custom configuration that start() saves. The version is
      // kept so that a rewrite of the same id shows up in a comparison.
      if (head.config.preset == "kestrova") out.emplace_back(head.config.id, head.config.version);
    }
    return out;
  }

  FixtureAccountService service;
};

TEST_F(CatalogCommandsTest, TheProviderListRefreshesOnlyWhenAskedAndAnUnansweredServiceChangesNothing) {
  const InvokeOutcome listed = call("list_provider_catalog", {{"refresh", false}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_FALSE(listed.value["providers"].empty());
  EXPECT_EQ(requests_of("models/catalog"), 0u);

  AccountOverride silent;
  silent.silent = true;
  service.queue("GET", "models/catalog", silent);
  const auto begun = std::chrono::steady_clock::now();
  const InvokeOutcome refreshed = call("list_provider_catalog", {{"refresh", true}});
  const auto waited = std::chrono::steady_clock::now() - begun;
  EXPECT_TRUE(refreshed.ok);
  // With no reply the command falls back to the list it gave before, within the time limit checked
  // below.
  EXPECT_EQ(refreshed.value, listed.value);
  EXPECT_LT(waited, 4500ms);
  // One request proves that the service was asked and that the silence led to no retry.
  EXPECT_EQ(requests_of("models/catalog"), 1u);
}

TEST_F(CatalogCommandsTest, AHostedCatalogIsStoredOnceAndEveryFailureIsSilent) {
  const std::int64_t before = store_revision();
  const auto hosted_before = hosted();
  std::size_t changes_before = 0;
  // Signing in may already have published events, so later counts are compared with this one and
  // not with zero.
  for (const auto& event : desktop.shell().events()) changes_before += event.name == "research-changed" ? 1 : 0;

  struct Row {
    std::string name;
    AccountOverride reply;
  };
  AccountOverride missing;
  missing.status = 404;
  missing.body = R"({"code":"not_found","message":"无"})";
  AccountOverride oversized;
  // One byte over the largest accepted body; the valid reply further down has exactly 65,536. Both
  // are well-formed, so size alone decides.
  oversized.body = hosted_catalog("large", 65537);
  AccountOverride invalid;
  invalid.body = R"({"schema_version":2,"models":[]})";
  AccountOverride hanging;
  // The head comes after 6 s and the check allows 5.9 s, so the command must give up by itself.
  hanging.head_delay = 6000ms;
  hanging.body = hosted_catalog("late");
  const std::vector<Row> rows = {{"404", missing}, {"65,537 bytes", oversized}, {"invalid", invalid}, {"6 s", hanging}};
  for (const Row& row : rows) {
    service.queue("GET", "model/catalog", row.reply);
    const auto begun = std::chrono::steady_clock::now();
    const InvokeOutcome answered = call("refresh_managed_models");
    EXPECT_TRUE(answered.ok) << row.name;
    // A failure answers null just as a success does; only the store and the events tell them
    // apart.
    EXPECT_EQ(answered.value, nullptr) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5900ms) << row.name;
    EXPECT_EQ(store_revision(), before) << row.name;
    EXPECT_EQ(hosted(), hosted_before) << row.name;
  }

  const auto changes = [this] {
    std::size_t count = 0;
    for (const auto& event : desktop.shell().events()) count += event.name == "research-changed" ? 1 : 0;
    return count;
  };
  const std::size_t published = changes();
  EXPECT_EQ(published, changes_before);
  AccountOverride valid;
  valid.body = hosted_catalog("alpha", 65536);
  service.queue("GET", "model/catalog", valid);
  EXPECT_EQ(call("refresh_managed_models").value, nullptr);
  // The event arrives some time after the command's answer, hence the polling.
  EXPECT_TRUE(eventually([&] { return changes() == published + 1; }));
  const auto stored = hosted();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, "kestrova:alpha");
  const std::int64_t after = store_revision();
  EXPECT_GT(after, before);

  // The same model without the padding: the bytes differ from the stored reply's, yet neither
  // revision nor version may move.
  valid.body = hosted_catalog("alpha");
  service.queue("GET", "model/catalog", valid);
  EXPECT_EQ(call("refresh_managed_models").value, nullptr);
  EXPECT_EQ(store_revision(), after);
  EXPECT_EQ(hosted(), stored);
  // Polling cannot prove absence, so a stray event gets 300 ms to appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes(), published + 1);
  // Four failed replies and two valid ones, each fetched once.
  EXPECT_EQ(requests_of("model/catalog"), 6u);
}

TEST_F(CatalogCommandsTest, OverlappingHostedRefreshesRunOneAfterTheOther) {
  AccountOverride slow;
  slow.head_delay = 1500ms;
  slow.body = hosted_catalog("alpha");
  service.queue("GET", "model/catalog", slow);
  service.queue("GET", "model/catalog", slow);
  const auto begun = std::chrono::steady_clock::now();
  // Returns a future without waiting, so the second refresh is sent while the first is under way.
  auto first = invoke_in_process(desktop.shell(), "refresh_managed_models", CommandPayload::of(json::object()));
  auto second = invoke_in_process(desktop.shell(), "refresh_managed_models", CommandPayload::of(json::object()));
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  // Two delays of 1.5 s add up to 3 s only in sequence; side by side they would take about half.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 3000ms);
  EXPECT_EQ(first.get().value, nullptr);
  EXPECT_EQ(second.get().value, nullptr);
  EXPECT_EQ(hosted().size(), 1u);
}

TEST_F(CatalogCommandsTest, TheModelListHasNoStartupEntryInAProfilesRuntime) {
  const InvokeOutcome listed = call("list_models");
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_TRUE(listed.value.is_array());
  bool saved = false;
  for (const json& entry : listed.value) {
    // The base configuration does have a start-up model, but the signed-in profile must not list
    // it.
    EXPECT_NE(entry["id"], "environment");
    // start() saved this configuration, so the loop is known to have seen a real entry.
    saved = saved || entry["id"] == model_id;
    EXPECT_TRUE(entry.contains("has_key") && entry.contains("test")) << entry.dump();
  }
  EXPECT_TRUE(saved) << listed.value.dump();
}

// Without sign-in, start() stops before the profile switch, and the registered client has no
// service address.
class UnconfiguredCatalogTest : public CommandModuleTest {
 protected:
  void SetUp() override {
    module_testing::Options options;
    options.sign_in = false;
    start(options);
  }
};

TEST_F(UnconfiguredCatalogTest, WithoutAServiceTheRefreshesAnswerAsUsual) {
  const std::int64_t before = store([](core::Store& s) { return *s.metadata_revision(); });
  EXPECT_EQ(call("refresh_managed_models").value, nullptr);
  EXPECT_EQ(store([](core::Store& s) { return *s.metadata_revision(); }), before);
  // A refresh is asked for with no service to ask, and the provider list must still come back
  // filled.
  const InvokeOutcome listed = call("list_provider_catalog", {{"refresh", true}});
  EXPECT_TRUE(listed.ok);
  EXPECT_FALSE(listed.value["providers"].empty());
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
