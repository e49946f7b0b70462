// The hosted model end to end: a signed-in desktop (its token in the Secret
// Service of a private D-Bus session, tests/support/with-keyring) submits a
// message on the seeded hosted model; the real engine and the thread's title
// reach the fixture account service's model path through the gateway with
// the stored token, and the relayed answer ends the turn. A token deleted
// behind the desktop's back ends the turn with the sign-in text at once.

#include <algorithm>
#include <fstream>

#include "kestrova/base/ids.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/core/memory_settings.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/conversation/thread_titles.hpp"
#include "kestrova/runtime/models/managed_models.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"
#include "kestrova/test_support/account_service.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"
#include "shell/commands.hpp"
#include "road_testing.hpp"
#include "shell_testing.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
using test_support::FixtureAccountService;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;

// Returns the empty result, which is the success value, so turns run under this fixture are not
// turned away for missing market data, which it never downloads.
class HostedAdmitted : public runtime::DataReadiness {
 public:
  core::TextResult<> check_ready() override { return {}; }
};

// SetUp builds the chain from the outside in: scripted upstream, account service in front of it,
// stored token, then the desktop that finds both. Tests drive the desktop through call(), wait on
// the store with finished_run(), and read what left the machine from the records of the service
// and the provider.
class HostedModelKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before anything is created or written to the keyring. They return from SetUp
    // with `client` still empty, which is the case TearDown checks for.
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
    if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
    // The service is given the provider's address here, so the provider has to be running already;
    // that is why it is built with the fixture while the service waits for SetUp.
    service = std::make_unique<FixtureAccountService>(FixtureAccountService::Options{.certificate = nullptr, .model_upstream = provider->base_url(), .announce = {}});
    folder.variables["KESTROVA_SERVER_URL"] = service->base_url();
    folder.variables["KESTROVA_CODEX_BIN"] = test_support::real_engine_binary().string();
    // A symbolic link can be made to a target that does not exist, so a tool host that was never
    // built does not fail on this line but only when something tries to run it.
    fs::create_symlink(fs::path(KESTROVA_DESKTOP_BUILD_DIR).parent_path() / "tool-host" / "kestrova-tool-host",
                       folder.program / "kestrova-tool-host");
    // Built from the same instance id and server address as the desktop's own variables, so that
    // credential_target() names the keyring entry the desktop will look up. A difference in either
    // would leave the desktop a guest.
    client.emplace(runtime::account::load_service_config(folder.variables["KESTROVA_INSTANCE_ID"], std::nullopt,
                                                         service->base_url(), std::nullopt, {}));
    token = service->sign_in("13800000000");
    // The token has to be stored before the desktop starts: no sign-in command is ever called
    // here, and the scope check after start-up is what proves that the stored token was picked up.
    ASSERT_TRUE(runtime::credential_store::write(client->credential_target(), token));

    HeadlessShell& shell = desktop.make();
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
    profiles = shell.state<runtime::RuntimeProfiles>();
    ASSERT_NE(profiles->scope(), "guest");
    auto lease = profiles->lease();
    runtime::ProfileRuntime& rt = lease->runtime();
    // Set on the running runtime and not saved anywhere, so a new desktop on the same data needs
    // it again; restart() repeats it together with keep_engines_local().
    rt.set_research_data(std::make_shared<HostedAdmitted>());
    keep_engines_local(rt);
    // The tests count model requests and queue a fixed number of scripted answers, so memory and
    // predicted messages are switched off. Both settings are saved under the data root, which is
    // why restart() does not set them again.
    ASSERT_TRUE(rt.with_store([](core::Store& store) { return core::memory_settings::set_enabled(store, false); }));
    auto general = runtime::general_settings::load(rt);
    ASSERT_TRUE(general) << general.error();
    general->predicted_messages = false;
    ASSERT_TRUE(runtime::general_settings::save(rt, *general));
    auto seeded = runtime::managed_models::apply_catalog(rt);
    ASSERT_TRUE(seeded) << seeded.error();
    auto listed = runtime::models::list_model_configs(rt);
    ASSERT_TRUE(listed) << listed.error();
    for (const auto& entry : *listed) {
      // Keeps the first entry with this preset and ignores later ones. The copied id and version
      // are what request() puts into its selection, so a listing without such an entry has to stop
      // the test here.
      if (entry.preset == "kestrova" && !hosted) hosted = entry;
    }
    ASSERT_TRUE(hosted);
  }
  void TearDown() override {
    // Keyring entries lie outside the fixture's folder and would stay for the next test. The
    // results are ignored because a test may have deleted the token itself, and the profile entry
    // need not exist.
    if (client) (void)runtime::credential_store::remove(client->credential_target());
    if (client) (void)runtime::credential_store::remove(client->credential_target() + "/profile");
  }

  // Asks for the shell on every call instead of keeping a reference, because restart() replaces
  // the one made in SetUp.
  InvokeOutcome call(std::string name, json args) {
    return invoke_answer(desktop.shell(), std::move(name), std::move(args));
  }
  // Reads `hosted` without a check, so it may only be used once SetUp has passed. Each test passes
  // its own request id.
  json request(std::string id, const std::string& thread, std::string prompt) const {
    return {{"request",
             {{"client_request_id", std::move(id)},
              {"workspace_id", "workspace-default"},
              {"thread_id", thread},
              {"topic_id", nullptr},
              {"draft_id", nullptr},
              {"prompt", std::move(prompt)},
              {"retry_of", nullptr},
              {"selection", {{"config_id", hosted->id}, {"version", hosted->version}, {"effort", nullptr}, {"fast", false}}},
              {"goal", false},
              {"attachments", json::array()}}}};
  }
  // Polls the store every 20 ms until the run is neither queued nor running. On a timeout it
  // returns the run as it stands, still active, without failing, so callers must check the status
  // themselves.
  core::Run finished_run(const std::string& id, std::chrono::seconds limit = 60s) {
    auto lease = profiles->lease();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      core::Run run = *lease->runtime().with_store([&](core::Store& store) { return core::load_run(store, id); });
      const bool active = run.status == core::RunStatus::queued || run.status == core::RunStatus::running;
      if (!active || std::chrono::steady_clock::now() > deadline) return run;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Returns copies of the requests recorded so far. The engine's turns and the thread title use
  // this same path, so callers must tell them apart by the body or allow for both in their counts.
  std::vector<test_support::AccountServiceRequest> model_requests() const {
    std::vector<test_support::AccountServiceRequest> found;
    for (auto& recorded : service->requests()) {
      if (recorded.path == "model/v1/responses") found.push_back(recorded);
    }
    return found;
  }

  // The window closes, the desktop ends and starts again on the same data root.
  void restart() {
    // The old desktop must have exited and its runtime stopped before make() opens the same data
    // root again. An ASSERT here only leaves this helper, so call it inside
    // ASSERT_NO_FATAL_FAILURE. `hosted` and `token` remain usable afterwards because the models
    // and the sign-in are stored.
    desktop.shell().close_window("main");
    ASSERT_EQ(desktop.shell().wait_exit(60s), 0);
    desktop.runtime().stop();
    HeadlessShell& shell = desktop.make();
    ASSERT_TRUE(shell.start());
    ASSERT_TRUE(shell_answer(shell.invoke("startup_wait")).ok);
    profiles = shell.state<runtime::RuntimeProfiles>();
    ASSERT_NE(profiles->scope(), "guest");
    auto lease = profiles->lease();
    lease->runtime().set_research_data(std::make_shared<HostedAdmitted>());
    keep_engines_local(lease->runtime());
  }
  // Whether any request that left for the account service or its model
  // upstream carries `text`.
  bool sent_upstream(const std::string& text) const {
    // Looks for the exact bytes in bodies and in request targets, not in headers. Text that was
    // escaped or split on its way would not be found, so a negative answer means little unless a
    // known text is found the same way.
    for (const auto& recorded : service->requests()) {
      if (recorded.body.find(text) != std::string::npos || recorded.target.find(text) != std::string::npos) return true;
    }
    for (const auto& recorded : provider->requests()) {
      if (recorded.body.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Declared before the service and the desktop, so it is destroyed after both of them. It is
  // optional so that a test can take the upstream away with reset(); after that sent_upstream()
  // must not be called, since it dereferences this member.
  std::optional<ScriptedUpstream> provider{std::in_place};
  std::unique_ptr<FixtureAccountService> service;
  HostFolder folder;
  DesktopOnHeadlessShell desktop{folder};
  std::optional<runtime::account::AccountClient> client;
  std::string token;
  std::shared_ptr<runtime::RuntimeProfiles> profiles;
  std::optional<runtime::ModelListEntry> hosted;
};

TEST_F(HostedModelKeyring, ASubmitOnTheHostedModelReachesTheServiceWithTheStoredToken) {
  provider->push(UpstreamScript::responses_text("托管模型的回答。"));
  const InvokeOutcome created = call("create", {{"kind", "thread"}, {"name", ""}, {"workspaceId", "workspace-default"}});
  ASSERT_TRUE(created.ok) << created.value;
  const std::string thread = created.value;

  const InvokeOutcome submitted = call("submit", request("hosted-req-1", thread, "用托管模型回测"));
  ASSERT_TRUE(submitted.ok) << submitted.value;
  const core::Run ended = finished_run(submitted.value["id"]);
  ASSERT_EQ(ended.status, core::RunStatus::succeeded) << ended.error.value_or("");
  // The title asks the same service (its answer here is the turn's stream,
  // so no title comes of it); the engine's requests stream.
  const auto is_title = [](const test_support::AccountServiceRequest& recorded) {
    // The object check comes first because value() throws on JSON of any other kind.
    const json body = recorded.json();
    return body.is_object() && body.value("instructions", "") == runtime::thread_titles::kTitleInstruction;
  };
  // The title is requested independently of the turn and may arrive after the run has ended. If it
  // never comes, the loop gives up after 10 s and the count below fails with 0 instead of 1.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::ranges::none_of(model_requests(), is_title) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // One snapshot serves the count and the loop, so a request arriving in between cannot make them
  // disagree.
  const auto requests = model_requests();
  EXPECT_EQ(std::ranges::count_if(requests, is_title), 1);
  for (const auto& recorded : requests) {
    EXPECT_EQ(recorded.bearer(), token);
    auto key = recorded.headers.find("idempotency-key");
    ASSERT_NE(key, recorded.headers.end());
    // The key has the form of a version 4 UUID: groups of 8, 4, 4, 4 and 12 characters with 4
    // hyphens make 36. The first two groups and their hyphens fill positions 0 to 13, so position
    // 14 is the version digit.
    EXPECT_EQ(key->second.size(), 36U);
    EXPECT_EQ(key->second[14], '4') << key->second;
  }
  // At least one title and one engine request; the engine may send more. The provider's own record
  // then shows that the service relayed the call and did not answer by itself.
  EXPECT_GE(requests.size(), 2U);
  EXPECT_FALSE(provider->requests().empty());
}

TEST_F(HostedModelKeyring, AStoredKeyGoesFromAHostedMessageItsEditAndFeedbackWhileOrdinaryTextStays) {
  // A custom model saved through the command with its key and a plain
  // header "X-Api-Version: 2"; a key too short to be one is refused by the
  // save and by the test. Two models stored before keys had a floor: one
  // with the key "momentum", one with the key "Q" and the same header.
  const std::string key = "sk-custom-saved-key-5813";
  const auto draft = [](std::string typed) {
    return json{{"config",
                 {{"id", ""}, {"version", ""}, {"name", "自定义模型"}, {"preset", "custom"}, {"protocol", "responses"},
                  {"base_url", "https://api.example.com/v1"}, {"model", "m-1"}, {"auth", true}, {"allow_http", false},
                  {"efforts", json::array()}, {"default_effort", nullptr}, {"image", false}, {"fast", false}}},
                {"key", std::move(typed)},
                {"headers", {{"X-Api-Version", "2"}}},
                {"test_id", nullptr}};
  };
  const InvokeOutcome saved = call("save_model", {{"draft", draft(key)}});
  ASSERT_TRUE(saved.ok) << saved.value;
  const std::string too_short = "API Key 过短（至少 16 个字符），请填写服务商提供的完整密钥";
  // The floor is 16 characters: these have 1 and 8, while the key saved above has 24. Both
  // commands must give the same text, so the test command cannot be used with a key that the save
  // refuses.
  for (const std::string typed : {"Q", "momentum"}) {
    for (const char* command : {"save_model", "test_model"}) {
      const InvokeOutcome refused = call(command, {{"draft", draft(typed)}});
      EXPECT_FALSE(refused.ok) << command << " " << typed;
      EXPECT_EQ(refused.value, too_short) << command << " " << typed;
    }
  }
  std::vector<std::string> old_refs;
  {
    // The old models are written straight into the store and the keyring, since the save command
    // refuses such keys. The block ends the lease before restart() shuts this desktop down.
    auto lease = profiles->lease();
    // The two forms a stored secret can take: the bare key, and a prefixed JSON record that
    // carries the key together with its headers.
    const std::vector<std::pair<std::string, std::string>> stored = {
        {"momentum", "momentum"}, {"Q", R"(kestrova-credentials-v1:{"key":"Q","headers":{"X-Api-Version":"2"}})"}};
    for (const auto& [name, secret] : stored) {
      core::ModelConfig config;
      config.id = base::new_uuid_v4();
      config.version = base::new_uuid_v4();
      config.name = "旧模型 " + name;
      config.preset = "custom";
      config.base_url = "https://api.example.com/v1";
      config.model = "old-" + name;
      config.auth = true;
      // The catalog entry and the keyring entry are joined only by this name, so the same string
      // must go to both. It contains the version, so a new version of a model gets a secret of its
      // own.
      const std::string ref = "Kestrova/v3/test/" + config.id + "/model/" + config.version;
      const core::model_catalog::ModelEntry entry{config, std::nullopt};
      ASSERT_TRUE(lease->runtime().with_store([&](core::Store& store) {
        return core::model_catalog::save_model_version_entry(store, std::span(&entry, 1), ref);
      }));
      ASSERT_TRUE(runtime::credential_store::write(ref, secret));
      old_refs.push_back(ref);
    }
  }
  ASSERT_NO_FATAL_FAILURE(restart());

  provider->push(UpstreamScript::responses_text("托管模型的回答。"));
  provider->push(UpstreamScript::responses_text("改后的回答。"));
  // Every stored short value occurs here inside ordinary words: the header value "2" in "2027",
  // "第2季度" and "20", the key "Q" in "Q1" and "Quant", and the key "momentum" as a whole word.
  // Redacting any of them would change this text and break the comparisons below.
  const std::string ordinary = "2027年第2季度的回测，参数 20；Q1 季度的 Quant 因子；动量 momentum 策略的回测";
  const InvokeOutcome created = call("create", {{"kind", "thread"}, {"name", ""}, {"workspaceId", "workspace-default"}});
  ASSERT_TRUE(created.ok) << created.value;
  const InvokeOutcome submitted = call("submit", request("hosted-key-1", created.value, ordinary + "；我的密钥 " + key + " 能用吗"));
  ASSERT_TRUE(submitted.ok) << submitted.value;
  const core::Run ended = finished_run(submitted.value["id"]);
  ASSERT_EQ(ended.status, core::RunStatus::succeeded) << ended.error.value_or("");
  EXPECT_EQ(ended.prompt, ordinary + "；我的密钥 [REDACTED] 能用吗");
  // Gives the id and content of a run's message, or two empty strings when the query fails or
  // finds no row. It reads the messages table, so the redaction is checked there as well as on the
  // run's own prompt.
  const auto stored_message = [&](const std::string& run, const std::string& role) {
    auto lease = profiles->lease();
    return lease->runtime()
        .with_store([&](core::Store& store) {
          return store.connection().query_row("SELECT id, content FROM messages WHERE run_id=?1 AND role=?2",
                                               [](const core::Row& row) -> core::StoreResult<std::pair<std::string, std::string>> {
                                                 auto id = row.text(0);
                                                 auto content = row.text(1);
                                                 if (!id || !content) return std::unexpected(core::StoreError::no_rows());
                                                 return std::pair(std::move(*id), std::move(*content));
                                               },
                                               run, role);
        })
        .value_or(std::pair<std::string, std::string>());
  };
  EXPECT_EQ(stored_message(ended.id, "user").second, ordinary + "；我的密钥 [REDACTED] 能用吗");

  // The edit yields a run with an id of its own, so the later lookups use `again` and not `ended`.
  // The key now stands near the start of the prompt, where the first message had it near the end.
  const InvokeOutcome edited = call("edit_last", {{"request",
                                                   {{"client_request_id", "hosted-key-2"},
                                                    {"thread_id", created.value},
                                                    {"run_id", ended.id},
                                                    {"prompt", "换成 " + key + " 再问：" + ordinary}}}});
  ASSERT_TRUE(edited.ok) << edited.value;
  const core::Run again = finished_run(edited.value["id"]);
  ASSERT_EQ(again.status, core::RunStatus::succeeded) << again.error.value_or("");
  EXPECT_EQ(again.prompt, "换成 [REDACTED] 再问：" + ordinary);
  EXPECT_GE(model_requests().size(), 2U);
  // Finding the ordinary text shows that the search sees prompts as they were sent; without that,
  // the missing key on the next line would prove nothing.
  EXPECT_TRUE(sent_upstream(ordinary));
  EXPECT_FALSE(sent_upstream(key));

  // Feedback on the answer: its details leave for the account service.
  const std::string reply = stored_message(again.id, "assistant").first;
  // An empty id is the fallback of stored_message(), meaning that no assistant message was stored
  // for the edited run.
  ASSERT_FALSE(reply.empty());
  const InvokeOutcome prepared = call("feedback_prepare", {{"thread", created.value}, {"reply", reply}});
  ASSERT_TRUE(prepared.ok) << prepared.value;
  // The prepared value is handed back unchanged as the submission. Only the details are typed
  // text, and they must pass through the same redaction as a prompt.
  const InvokeOutcome rated = call("feedback_submit", {{"submission", prepared.value},
                                                       {"rating", "negative"},
                                                       {"reason", nullptr},
                                                       {"details", ordinary + "，密钥 " + key}});
  ASSERT_TRUE(rated.ok) << rated.value;
  const auto feedback = service->with_state([](auto& state) { return state.feedback; });
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0]["details"], ordinary + "，密钥 [REDACTED]");
  // TearDown removes only the account's entries, so the secrets written by hand are dropped here.
  for (const auto& ref : old_refs) (void)runtime::credential_store::remove(ref);
}

TEST_F(HostedModelKeyring, ATokenDeletedBehindTheDesktopsBackEndsTheTurnWithTheSignInText) {
  // A usable answer is left waiting on purpose: if a request slipped through without the token,
  // the turn would succeed and the checks below would fail.
  provider->push(UpstreamScript::responses_text("不应到达。"));
  const InvokeOutcome created = call("create", {{"kind", "thread"}, {"name", ""}, {"workspaceId", "workspace-default"}});
  ASSERT_TRUE(created.ok) << created.value;
  // Deleted after start-up, so the desktop still counts as signed in and accepts the message. The
  // missing token shows only in the run's outcome, not in the answer to the submit.
  ASSERT_TRUE(runtime::credential_store::remove(client->credential_target()));

  const InvokeOutcome submitted = call("submit", request("hosted-req-2", created.value, "没有登录凭据"));
  ASSERT_TRUE(submitted.ok) << submitted.value;
  // The engine retries the gateway's 502 on its own; the continuation then
  // ends the turn instead of waiting 30 s for a retry that cannot help.
  const core::Run ended = finished_run(submitted.value["id"], 90s);
  EXPECT_EQ(ended.status, core::RunStatus::failed);
  EXPECT_EQ(ended.error, "使用 Kestrova 模型需要先登录。");
  EXPECT_TRUE(model_requests().empty());
  EXPECT_TRUE(provider->requests().empty());
  auto lease = profiles->lease();
  // The list is read under its mutex. The lock is declared after the lease, so it is released
  // first, while the runtime is still held. An empty list means that no later retry of this turn
  // is pending.
  std::lock_guard lock(lease->runtime().recovery_mutex());
  EXPECT_TRUE(lease->runtime().recoveries().empty());
}

TEST_F(HostedModelKeyring, WithTheModelUpstreamGoneTheRunShowsTheGatewaysSentenceAndNothingIsCharged) {
  // Destroys the upstream while the service keeps its address, so the service still receives and
  // records model calls but has nothing to relay them to.
  provider.reset();
  // Flattens the balances into one vector: two figures for each account, then the number of charge
  // records, so one account gives three numbers. Comparing whole vectors catches a changed balance
  // as well as a charge that was added.
  const auto wallet = [&] {
    return service->with_state([](test_support::AccountServiceState& state) {
      std::vector<std::int64_t> figures;
      for (const auto& [id, account] : state.accounts) {
        figures.push_back(account.available_micro_cny);
        figures.push_back(account.charged_micro_cny);
      }
      figures.push_back(static_cast<std::int64_t>(state.charges.size()));
      return figures;
    });
  };
  const auto before = wallet();
  const InvokeOutcome created = call("create", {{"kind", "thread"}, {"name", ""}, {"workspaceId", "workspace-default"}});
  ASSERT_TRUE(created.ok) << created.value;
  const InvokeOutcome submitted = call("submit", request("hosted-req-3", created.value, "上游已经不在"));
  ASSERT_TRUE(submitted.ok) << submitted.value;
  // The service's 502 is retried by the engine with the same body, so under
  // the same key, which the service has recorded: its 409 ends the turn.
  const core::Run ended = finished_run(submitted.value["id"], 90s);
  const std::string sentence = "模型请求已记录，请在账户页检查用量；本次未重复调用。";
  EXPECT_EQ(ended.status, core::RunStatus::failed);
  EXPECT_EQ(ended.error, sentence);
  const InvokeOutcome conversation = call("conversation", {{"threadId", created.value}});
  ASSERT_TRUE(conversation.ok) << conversation.value;
  // Comparing with a list of one element also proves that the run appears exactly once. Both sides
  // are dumped as JSON, so a run without an error gives null and cannot pass for the sentence.
  std::vector<std::string> errors;
  for (const auto& run : conversation.value["runs"]) {
    if (run["id"] == submitted.value["id"]) errors.push_back(run.value("error", json()).dump());
  }
  EXPECT_EQ(errors, std::vector<std::string>{json(sentence).dump()}) << conversation.value.dump();
  // The first call and at least one retry reached the service, so the unchanged wallet below
  // covers a repeated request too.
  EXPECT_GE(model_requests().size(), 2U);
  EXPECT_EQ(wallet(), before) << "a request the upstream never answered costs nothing";
}

TEST_F(HostedModelKeyring, AnAccountWithoutCreditEndsTheTurnWithTheQuotaRecordTheBalanceNoticeReads) {
  // The title's request goes to the same path and can use up one of these overrides, so a single
  // one might never reach the engine. No answer is scripted at the provider in this test.
  for (int i = 0; i < 4; ++i) {
    service->queue("POST", "model/v1/responses",
                   test_support::AccountOverride{.status = 402, .body = R"({"error":"insufficient_balance"})",
                                                 .cut_after = std::nullopt, .steps = {}});
  }
  const InvokeOutcome created = call("create", {{"kind", "thread"}, {"name", ""}, {"workspaceId", "workspace-default"}});
  ASSERT_TRUE(created.ok) << created.value;
  const InvokeOutcome submitted = call("submit", request("hosted-req-4", created.value, "余额不足"));
  ASSERT_TRUE(submitted.ok) << submitted.value;
  const core::Run ended = finished_run(submitted.value["id"], 90s);
  EXPECT_EQ(ended.status, core::RunStatus::failed);
  // The number in brackets is the status of the queued override, so the text shows that the
  // service's refusal reached the run and was not replaced by a general gateway error.
  EXPECT_EQ(ended.error, "账户模型额度不足，请补充额度或切换其他模型。（HTTP 402）");
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
