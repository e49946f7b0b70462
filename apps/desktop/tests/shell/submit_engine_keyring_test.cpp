// The road of one message end to end through the desktop's `submit`: a
// model configuration on a scripted Chat Completions provider on 127.0.0.1
// with its key in the Secret Service of a private D-Bus session
// (tests/support/with-keyring), the real engine with the model gateway and
// the tool host, the answer stored, and nothing secret or running left.

#include <boost/asio/awaitable.hpp>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "kestrova/base/ids.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/memory_settings.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/platform/credentials.hpp"
#include "kestrova/runtime/gateway/provider_tools.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/runtime/services/memories.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/keyring_lock.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"
#include "studio/studio_idle.hpp"
#include "studio/studio_runtime.hpp"
#include "shell/commands.hpp"
#include "shell/profile_state.hpp"
#include "shell/startup.hpp"
#include "shell/startup_sequence.hpp"
#include "scripted_model_testing.hpp"
#include "road_testing.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;
using test_support::UpstreamStep;

// Searched for verbatim in process environments, command lines, files under the data root and the
// provider's recorded headers, so it must stay distinctive: a short or common text would match by
// chance.
constexpr std::string_view kProviderKey = "sk-e2e-keyring-7f3a9c41d2b85e60";
// Has to equal the two content deltas of e2e_chat_answer() joined in order, because the first test
// compares it with the stored message as a whole.
constexpr std::string_view kAnswer = "双均线策略近三年年化收益约 8%。";

class E2eNamespaceClient : public runtime::AccountClient {
 public:
  std::string account_namespace() const override { return "Kestrova/v3/test/e2e"; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<E2eNamespaceClient>(); }
};

class E2eAdmitted : public runtime::DataReadiness {
 public:
  core::TextResult<> check_ready() override { return {}; }
};

// A Chat Completions stream answering kAnswer after a pause, so the turn's
// processes can be looked at while it runs.
UpstreamScript e2e_chat_answer() {
  // Each entry is one stream event: the first half of the answer, the second half with its finish
  // reason, a usage record with no choices (12 + 6 = 18 tokens), then the end marker.
  UpstreamScript script = UpstreamScript::events({
      json{{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", "双均线策略"}}}}}}}.dump(),
      json{{"choices", {{{"index", 0}, {"delta", {{"content", "近三年年化收益约 8%。"}}}, {"finish_reason", "stop"}}}}}
          .dump(),
      json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 6}, {"total_tokens", 18}}}}
          .dump(),
      "[DONE]",
  });
  // The pause goes before the first event, so nothing of the answer arrives for 1.5 s. At one look
  // per 20 ms that gives the polling loop at most about 75 looks at the live processes; without it
  // a quick turn could end between two looks.
  script.body.insert(script.body.begin(), UpstreamStep::wait(std::chrono::milliseconds(1500)));
  return script;
}

class SubmitEngineKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but GoogleTest still calls TearDown, which therefore
    // has to cope with a fixture that was never started.
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    HeadlessShell& shell = desktop.make();
    const fs::path root = desktop.data() / "profiles";
    // The captures of a coroutine lambda live in the closure, not in the coroutine frame, so the
    // closure must outlive the run of the sequence. `root` is captured by value because the local
    // ends with SetUp.
    shell.manage(std::make_shared<StartupSequence>(StartupSequence{[root, this](AppHandle& app) -> asio::awaitable<bool> {
      runtime::ProfileConfig base;
      base.profile_dir = root;
      base.cache_dir = root / "cache";
      base.log_dir = root / "logs";
      base.temp_dir = root / "temp";
      // A fresh namespace for each fixture keeps the keys of one test apart from those of another,
      // or of an earlier run, in the same keyring.
      base.credential_namespace = "e2e-" + base::new_uuid_v4();
      base.engine_program = test_support::real_engine_binary();
      // The tool host is taken from a sibling of the desktop's build directory: with out/desktop
      // as the build directory, this gives out/tool-host/kestrova-tool-host.
      base.tool_host_program = fs::path(KESTROVA_DESKTOP_BUILD_DIR).parent_path() / "tool-host" / "kestrova-tool-host";
      auto made = runtime::RuntimeProfiles::create(base, runtime::ProviderCatalog{std::string("目录"), std::nullopt, false},
                                                   runtime_functions(desktop.runtime()));
      if (!made) co_return false;
      // Managed by the shell so that SetUp can fetch the same profiles object by type once the
      // start-up is over.
      app.manage(*made);
      // The switch stops and restarts the studio.
      app.manage(studio::Studio::create(root / "program", {}));
      app.manage(std::make_shared<studio::Views>());
      auto switched = co_await profile_state::switch_profile(app, std::make_shared<E2eNamespaceClient>(), "account-e2e");
      co_return switched.has_value();
    }}));
    ASSERT_TRUE(shell.start());
    // Everything below needs the profile that the start-up sequence switches to, so its end is
    // awaited before the first lease is taken.
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
    profiles = shell.state<runtime::RuntimeProfiles>();
    // `rt` below is a reference obtained through this lease, so the lease stays in scope for the
    // rest of SetUp.
    auto lease = profiles->lease();
    ASSERT_TRUE(lease);
    runtime::ProfileRuntime& rt = lease->runtime();
    rt.set_research_data(std::make_shared<E2eAdmitted>());
    // Nothing of this machine's proxies reaches the engine.
    keep_engines_local(rt);
    // No engine is kept after the turn: every process must be gone when it ends.
    ASSERT_TRUE(rt.with_store([](core::Store& store) { return core::memory_settings::set_enabled(store, false); }));
    // The settings are loaded, changed in one field and saved whole, so the other general settings
    // keep their values.
    auto general = runtime::general_settings::load(rt);
    ASSERT_TRUE(general) << general.error();
    general->predicted_messages = false;
    ASSERT_TRUE(runtime::general_settings::save(rt, *general));

    runtime::ModelDraft draft = scripted_chat_model(provider.base_url(), kProviderKey);
    auto saved = runtime::models::save_model(rt, std::move(draft));
    ASSERT_TRUE(saved) << saved.error();
    // The id and version are kept because request() must name the exact saved version, and the
    // locked-keyring test deletes by both.
    model = *saved;
  }

  void TearDown() override {
    // `profiles` is still null when SetUp skipped or failed before fetching it; there is then
    // nothing to delete.
    if (!profiles) return;
    if (auto lease = profiles->lease()) {
      // The list is read afresh instead of deleting `model`, since the locked-keyring test has
      // already deleted that one and saved another. The entry named "environment" is left alone,
      // and a failed deletion does not fail the test.
      auto list = runtime::models::list_model_configs(lease->runtime());
      if (list) {
        for (const auto& entry : *list) {
          if (entry.id != "environment") (void)runtime::models::delete_model(lease->runtime(), entry.id, entry.version);
        }
      }
    }
  }

  InvokeOutcome call(std::string name, json args, std::chrono::seconds limit = 20s) {
    return invoke_answer(desktop.shell(), std::move(name), std::move(args), limit);
  }
  // Builds the whole argument object of `submit`. Without a thread, `thread_id` is sent as JSON
  // null rather than left out. The same id and prompt give equal content, which the resubmission
  // check relies on.
  json request(std::string id, std::string prompt, std::optional<std::string> thread = std::nullopt) const {
    return {{"request",
             {{"client_request_id", std::move(id)},
              {"workspace_id", "workspace-default"},
              {"thread_id", thread ? json(*thread) : json(nullptr)},
              {"topic_id", nullptr},
              {"draft_id", nullptr},
              {"prompt", std::move(prompt)},
              {"retry_of", nullptr},
              {"selection", {{"config_id", model.id}, {"version", model.version}, {"effort", "low"}, {"fast", false}}},
              {"goal", false},
              {"attachments", json::array()}}}};
  }
  // Waits for the run to leave queued and running.
  core::Run finished_run(const std::string& id, std::chrono::seconds limit = 120s) {
    // The deadline does not raise a failure: after it the last state read is returned, possibly
    // still queued or running, so the caller has to check the status.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    core::Run run = stored_run(id);
    while ((run.status == core::RunStatus::queued || run.status == core::RunStatus::running) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      run = stored_run(id);
    }
    return run;
  }
  core::Run stored_run(const std::string& id) {
    // A new lease is taken for each read and released on return, so polling holds none between two
    // looks.
    auto lease = profiles->lease();
    return *lease->runtime().with_store([&](core::Store& store) { return core::load_run(store, id); });
  }

  // The order of the members matters: `desktop` is built from `folder`, and members are destroyed
  // in reverse, so the profiles pointer goes first, then the provider, the desktop and last the
  // folder.
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  ScriptedUpstream provider;
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
  runtime::ModelListEntry model;
};

TEST_F(SubmitEngineKeyring, ASubmittedMessageIsAnsweredThroughTheEngineAndLeavesNoSecretAndNoProcess) {
  // The script is queued before the submission, as the engine may ask the provider at any moment
  // after it.
  provider.push(e2e_chat_answer());
  const json sent = request("e2e-req-1", "请回测双均线策略");
  const InvokeOutcome first = call("submit", sent);
  ASSERT_TRUE(first.ok) << first.value;
  const std::string run_id = first.value["id"];
  // The same request again is the same run; other content under its id cannot be rejected any more.
  const InvokeOutcome again = call("submit", sent);
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["id"], run_id);
  // The kind is "unconfirmed" and not "rejected", because a run already exists under this id;
  // compare the locked-keyring test, where no run was made.
  EXPECT_EQ(call("submit", request("e2e-req-1", "另一个问题")).value,
            (json{{"kind", "unconfirmed"}, {"message", "同一请求标识不能用于不同的内容、附件或模型参数"}}));
  {
    auto lease = profiles->lease();
    auto gate = lease->runtime().execution_gate().lock();
    // One task after three submissions: neither the repeated nor the conflicting one started a
    // second turn. The scripted pause keeps the first one running meanwhile. The gate's lock and
    // the lease end with this block, before the polling begins.
    EXPECT_EQ(gate.tasks().size(), 1U);
  }

  // While the turn runs: the engine and the tool host, neither with the key.
  std::optional<std::string> token, capability;
  std::set<std::uint16_t> ports;
  bool saw_engine = false, saw_tool_host = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  core::RunStatus status = core::RunStatus::queued;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& [pid, command] : road_descendants()) {
      // On Linux this file shows the environment the process was started with, which is where a
      // key handed down by its parent would appear.
      const std::string environ = road_read("/proc/" + std::to_string(pid) + "/environ");
      EXPECT_EQ(environ.find(kProviderKey), std::string::npos) << command;
      EXPECT_EQ(command.find(kProviderKey), std::string::npos) << command;
      // The comma makes both assignments depend on the `if`. The engine is recognised by having
      // this variable, though its value must not contain the provider's key, as checked above. The
      // value is kept to be searched for on disk later.
      if (auto value = road_variable(environ, "KESTROVA_PROVIDER_API_KEY")) token = value, saw_engine = true;
      if (auto value = road_variable(environ, "KESTROVA_TOOL_CAPABILITY")) capability = value, saw_tool_host = true;
      const std::regex address(R"(127\.0\.0\.1:(\d+))");
      for (const std::string& text : {command, environ}) {
        for (std::sregex_iterator it(text.begin(), text.end(), address), end; it != end; ++it) {
          const int port = std::stoi((*it)[1]);
          // Collects each loopback port named in a command line or environment, to check
          // afterwards that it is closed. The provider's own port is left out because it goes on
          // listening in this process.
          if (port != provider.port()) ports.insert(static_cast<std::uint16_t>(port));
        }
      }
    }
    // The status is read after the look at the processes, so they are examined at least once even
    // when the run ends early.
    status = stored_run(run_id).status;
    if (status != core::RunStatus::queued && status != core::RunStatus::running) break;
    std::this_thread::sleep_for(20ms);
  }
  // Read again because the loop may also have ended at its deadline; a run still queued or running
  // then fails here.
  const core::Run ended = stored_run(run_id);
  ASSERT_EQ(ended.status, core::RunStatus::succeeded) << ended.error.value_or("");
  EXPECT_TRUE(saw_engine);
  EXPECT_TRUE(saw_tool_host);
  {
    auto lease = profiles->lease();
    auto messages = lease->runtime().with_store([&](core::Store& store) {
      return store.connection().query_all(
          "SELECT content FROM conversation_items WHERE run_id=?1 AND kind='message' AND status='completed'",
          [](const core::Row& row) -> core::StoreResult<std::string> { return *row.text(0); }, run_id);
    });
    ASSERT_TRUE(messages);
    // Comparing the whole list demands exactly one completed message: a partial answer, a doubled
    // one or an extra row fails.
    EXPECT_EQ(*messages, std::vector<std::string>{std::string(kAnswer)});
  }
  // The provider got the key; the model requests carried the prompt.
  bool keyed = false;
  for (const auto& recorded : provider.requests()) {
    for (const auto& [name, value] : recorded.headers) {
      // One matching request is enough. Together with the checks above, it shows that the key
      // reached the provider although no examined child process had it in its environment or
      // command line.
      if (name == "authorization" && value == "Bearer " + std::string(kProviderKey)) keyed = true;
    }
  }
  EXPECT_TRUE(keyed);


  // Nothing secret under the data root, the store included; nothing left running or listening.
  std::vector<std::string> secrets{std::string(kProviderKey)};
  // A value never seen is left out of the search; its absence has already failed through
  // `saw_engine` or `saw_tool_host`.
  if (token) secrets.push_back(*token);
  if (capability) secrets.push_back(*capability);
  for (const auto& secret : secrets) EXPECT_EQ(road_files_with(folder.root, secret), std::vector<fs::path>{}) << secret;
  std::map<int, std::string> left;
  // The run's status can change before its processes are gone, so they get up to 100 × 50 ms,
  // about 5 s, to end. Only commands naming the engine or the tool host count; other descendants
  // are dropped from the map.
  for (int i = 0; i < 100; ++i) {
    left = road_descendants();
    std::erase_if(left, [](const auto& entry) {
      return entry.second.find("codex") == std::string::npos && entry.second.find("kestrova-tool-host") == std::string::npos;
    });
    if (left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  // The streamed text is evaluated only when the expectation fails, so begin() is not dereferenced
  // on an empty map.
  EXPECT_TRUE(left.empty()) << left.begin()->second;
  // Nor anything ended and never waited for, below the engine and the tool host as below this process.
  std::map<int, std::string> unwaited;
  for (int i = 0; i < 100; ++i) {
    // Unlike the loop above, this one does not filter by name: whatever is listed here counts.
    unwaited = road_descendants(true);
    if (unwaited.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(unwaited.empty()) << unwaited.begin()->second;
  // Without this, an empty set would let the port check below pass without checking anything.
  EXPECT_FALSE(ports.empty());
  // The check sees a listener of this process: the provider's.
  EXPECT_TRUE(road_listens(static_cast<std::uint16_t>(provider.port())));
  for (std::uint16_t port : ports) EXPECT_FALSE(road_listens(port)) << port;
}

// A locked keyring that cannot be unlocked: the message is refused saying so,
// not as a missing key; the deletion goes through and says that its key stays,
// until a later clean-up after the unlock.
TEST_F(SubmitEngineKeyring, OverALockedKeyringTheMessageIsRefusedSayingSoAndTheDeletionNamesTheKeptKey) {
  // The key's reference is read while the configuration still exists, since the deletion below
  // takes away the entry it would be looked up by.
  const std::optional<std::string> stored_at = [&] {
    auto lease = profiles->lease();
    auto version = lease->runtime().with_store(
        [&](core::Store& store) { return core::model_catalog::load_model_version(store, model.id, model.version); });
    return version ? version->secret_ref : std::nullopt;
  }();
  ASSERT_TRUE(stored_at);
  auto listed = [&] {
    // The full reference serves as the prefix, so keys stored under other references do not show.
    // A failed lookup gives "?", which matches neither the list with the kept key nor the empty
    // one, so an error cannot pass for either.
    auto targets = platform::credentials::secret_service()->targets_with_prefix(*stored_at);
    return targets ? *targets : std::vector<std::string>{"?"};
  };
  ASSERT_EQ(test_support::keyring_lock::lock_default(), "");

  // The submission is refused before any run or request.
  const InvokeOutcome submitted = call("submit", request("locked-req-1", "请回测双均线策略"));
  EXPECT_EQ(submitted.value, (json{{"kind", "rejected"}, {"message", runtime::credential_store::kLockedMessage}}));
  EXPECT_TRUE(provider.requests().empty());

  const InvokeOutcome deleted = call("delete_model", {{"id", model.id}, {"version", model.version}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_EQ(deleted.value, (json{{"notice", runtime::models::kDeletedKeyLockedNotice}}));
  const InvokeOutcome models = call("list_models", json::object());
  ASSERT_TRUE(models.ok) << models.value;
  for (const auto& entry : models.value) EXPECT_NE(entry.value("id", std::string()), model.id);
  // Checked while the keyring is still locked: the configuration has left the list, but its key
  // remains.
  EXPECT_EQ(listed(), std::vector<std::string>{*stored_at});

  // Unlocked, the next save's clean-up removes it.
  ASSERT_EQ(test_support::keyring_lock::unlock_default(), "");
  {
    auto lease = profiles->lease();
    // This save has its own key under another reference, so the empty list expected below speaks
    // only of the deleted model's key.
    auto saved = runtime::models::save_model(lease->runtime(), scripted_chat_model(provider.base_url(), "sk-other-key-0042"));
    ASSERT_TRUE(saved) << saved.error();
  }
  EXPECT_EQ(listed(), std::vector<std::string>{});
}

// The model calls a tool under the name the engine offered it; the call goes
// through the tool host to the run's endpoint and its result back upstream.
TEST_F(SubmitEngineKeyring, AToolCallReachesTheEndpointThroughTheToolHostAndItsResultGoesUpstream) {
  // Upstream the tool goes by this namespaced name, while the store records the bare "get_goal";
  // both forms are checked below.
  const std::string tool = runtime::provider_tools::namespaced_name("mcp__kestrova", "get_goal");
  // Two scripts are queued in order: the first request is answered with a call without arguments,
  // finished as "tool_calls", and the request that follows with the ordinary answer.
  provider.push(UpstreamScript::events({
      json{{"choices",
            {{{"index", 0},
              {"delta",
               {{"role", "assistant"},
                {"tool_calls",
                 {{{"index", 0}, {"id", "call_goal_1"}, {"type", "function"},
                   {"function", {{"name", tool}, {"arguments", "{}"}}}}}}}}}}}}
          .dump(),
      json{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}.dump(),
      "[DONE]",
  }));
  provider.push(e2e_chat_answer());
  // A thread named by hand asks the provider for no title: every request is the engine's.
  const InvokeOutcome created = call("create", {{"kind", "thread"}, {"name", ""}, {"workspaceId", "workspace-default"}});
  ASSERT_TRUE(created.ok) << created.value;
  ASSERT_TRUE(call("rename", {{"kind", "thread"}, {"id", created.value}, {"name", "目标检查"}}).ok);
  const InvokeOutcome submitted = call("submit", request("e2e-req-goal", "先读一下当前目标", created.value));
  ASSERT_TRUE(submitted.ok) << submitted.value;
  const std::string run_id = submitted.value["id"];
  const core::Run ended = finished_run(run_id);
  ASSERT_EQ(ended.status, core::RunStatus::succeeded) << ended.error.value_or("");

  const auto requests = provider.requests();
  // At least two requests are needed: one answered by the tool call, and one that brings the
  // result back.
  ASSERT_GE(requests.size(), 2U);
  // The first engine request offered the tool under that name.
  bool offered = false;
  std::optional<std::size_t> answered;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // With exceptions turned off, a body that is not JSON yields a discarded value, which is not
    // an object and is passed over.
    const json body = json::parse(requests[i].body, nullptr, false);
    if (!body.is_object()) continue;
    for (const auto& offered_tool : body.value("tools", json::array())) {
      if (offered_tool["function"].value("name", std::string()) == tool) offered = true;
    }
    for (const auto& message : body.value("messages", json::array())) {
      // The id is the one given in the scripted call, which ties this message to it.
      if (message.value("role", std::string()) == "tool" && message.value("tool_call_id", std::string()) == "call_goal_1") {
        answered = i;
        // Looks for words rather than exact JSON, because dump() escapes quotes inside a string: a
        // result carried as text would read {\"goal\":null}.
        EXPECT_NE(message.dump().find("goal"), std::string::npos) << message.dump();
        EXPECT_NE(message.dump().find("null"), std::string::npos) << message.dump();
      }
    }
  }
  EXPECT_TRUE(offered);
  EXPECT_TRUE(answered);

  auto lease = profiles->lease();
  auto calls = lease->runtime().with_store([&](core::Store& store) {
    return store.connection().query_all(
        "SELECT name, status, result FROM tool_calls WHERE run_id=?1",
        [](const core::Row& row) -> core::StoreResult<std::vector<std::string>> {
          return std::vector<std::string>{*row.text(0), *row.text(1), *row.text(2)};
        },
        run_id);
  });
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1U);
  EXPECT_EQ((*calls)[0][0], "get_goal");
  EXPECT_EQ((*calls)[0][1], "completed");
  const json result = json::parse((*calls)[0][2], nullptr, false);
  ASSERT_TRUE(result.is_object()) << (*calls)[0][2];
  // A missing field falls back to a bare JSON null, which differs from an object whose `goal` is
  // null, so absence is not mistaken for "no goal".
  EXPECT_EQ(result.value("structuredContent", json()), (json{{"goal", nullptr}})) << (*calls)[0][2];
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
