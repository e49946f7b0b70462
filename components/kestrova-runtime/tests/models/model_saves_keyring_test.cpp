// Saved model configurations with their credentials in a real Secret Service
// (tests/support/with-keyring runs this program), and a saved
// configuration's turn through the real engine and its gateway.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "kestrova/base/async/timeout.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/platform/credentials.hpp"
#include "kestrova/runtime/gateway/provider_connections.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/keyring_lock.hpp"
#include "kestrova/test_support/model_provider.hpp"
#include "kestrova/test_support/real_engine.hpp"
#include "models_testing.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using models_testing::custom_draft;
using models_testing::ModelRuntime;
using platform::credentials::Backend;
using platform::credentials::FailureCode;

// The Secret Service, with every write and removal noted and writes failing
// on demand.
class NotingSecretService final : public Backend {
 public:
  // The log lives apart from the backend because the credential store is given a factory that
  // makes a new backend per call. Sharing it keeps the notes across those backends and lets the
  // test read them.
  struct Log {
    std::mutex mutex;
    std::vector<std::string> written, removed;
    std::optional<FailureCode> write_failure;
  };
  explicit NotingSecretService(std::shared_ptr<Log> log)
      : log_(std::move(log)), service_(platform::credentials::secret_service()) {}
  std::expected<std::optional<base::SecretText>, FailureCode> read(std::string_view target) override {
    return service_->read(target);
  }
  std::expected<void, FailureCode> write(std::string_view target, std::string_view secret) override {
    std::lock_guard lock(log_->mutex);
    // Checked before the note is taken, so a refused write appears nowhere in written and never
    // reaches the service.
    if (log_->write_failure) return std::unexpected(*log_->write_failure);
    log_->written.emplace_back(target);
    return service_->write(target, secret);
  }
  // Not subject to write_failure, and noted before the service answers, so removed lists attempts.
  std::expected<void, FailureCode> remove(std::string_view target) override {
    std::lock_guard lock(log_->mutex);
    log_->removed.emplace_back(target);
    return service_->remove(target);
  }

 private:
  std::shared_ptr<Log> log_;
  std::unique_ptr<Backend> service_;
};

// A failed read and an absent item both give nullopt, so this cannot tell a locked keyring from a
// removed credential. The tests call it only while the keyring is unlocked.
std::optional<std::string> stored_secret(std::string_view target) {
  auto read = credential_store::read(target);
  if (!read || !*read) return std::nullopt;
  return std::string((*read)->view());
}

// Also works for superseded and deleted versions, whose rows stay loadable. A nullopt without a
// reported failure means that the row holds no reference.
std::optional<std::string> secret_ref_of(ProfileRuntime& runtime, const std::string& id, const std::string& version) {
  auto stored = runtime.with_store(
      [&](core::Store& store) { return core::model_catalog::load_model_version(store, id, version); });
  EXPECT_TRUE(stored) << stored.error().display();
  return stored ? stored->secret_ref : std::nullopt;
}

class ModelSavesKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before the fixture is built, so without the private keyring no runtime is
    // opened and nothing is written to the user's own.
    if (std::getenv("KESTROVA_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "runs under tests/support/with-keyring";
    fixture.emplace();
  }
  ProfileRuntime& runtime() { return *fixture->runtime; }
  // Rebuilds the name under which a save files its credential. Each version has its own target, so
  // an edit writes a new item instead of overwriting the old one.
  std::string target(const ModelListEntry& entry) {
    return models::credential_target(models_testing::kNamespace, "scope", entry.id, entry.version);
  }

  // Optional so that a skipped test builds nothing, and so that a test can replace it with a
  // runtime of another configuration.
  std::optional<ModelRuntime> fixture;
};

TEST_F(ModelSavesKeyring, AnEditWithoutRetypingMovesTheCredentialToTheNewVersion) {
  ModelDraft draft = custom_draft("https://api.example.com/v1///");
  draft.headers = std::map<std::string, std::string>{{"X-Team", "team-secret"}};
  auto first = models::save_model(runtime(), draft);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->has_key);
  EXPECT_EQ(first->base_url, "https://api.example.com/v1");
  EXPECT_EQ(first->adapter.headers, std::vector<std::string>{"X-Team"});
  const std::string first_target = target(*first);
  // The prefix depends on the namespace alone; profile, id and version follow after it.
  EXPECT_TRUE(first_target.starts_with("Kestrova/v3/" + base::sha256_hex(models_testing::kNamespace) + "/model/"));
  EXPECT_EQ(secret_ref_of(runtime(), first->id, first->version), first_target);
  // Key and secret headers share one item, as JSON behind a format tag.
  EXPECT_EQ(stored_secret(first_target),
            R"(kestrova-credentials-v1:{"key":"sk-stored-key-0042","headers":{"X-Team":"team-secret"}})");

  // A queued run that selects the first version keeps its credential.
  core::Run run = fixture->queue_run(models_testing::select(*first));
  // nullopt stands for a key that was not retyped, which makes the save fetch the stored one.
  ModelDraft edit = custom_draft("https://api.example.com/v1", std::nullopt);
  edit.config.id = first->id;
  edit.config.version = first->version;
  edit.config.name = "改名后";
  // An empty header value likewise means unchanged: the new credential must again hold
  // "team-secret", as the comparison of both items shows.
  edit.headers = std::map<std::string, std::string>{{"X-Team", ""}};
  auto second = models::save_model(runtime(), edit);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->id, first->id);
  EXPECT_NE(second->version, first->version);
  const std::string second_target = target(*second);
  EXPECT_EQ(stored_secret(second_target), stored_secret(first_target));
  // Needed beside the comparison above, which two missing items would pass as well.
  EXPECT_TRUE(stored_secret(first_target));

  // Once the run has ended, the next purge removes it.
  fixture->end_run(run);
  models::purge_orphan_credentials(runtime());
  EXPECT_FALSE(stored_secret(first_target));
  // The purge clears the reference in the row together with the item, while the row itself still
  // loads.
  EXPECT_FALSE(secret_ref_of(runtime(), first->id, first->version));
  EXPECT_TRUE(stored_secret(second_target));

  // Deleting the configuration purges the last credential.
  ASSERT_TRUE(models::delete_model(runtime(), second->id, second->version));
  EXPECT_FALSE(stored_secret(second_target));
}

TEST_F(ModelSavesKeyring, ASavedKeyIsKnownAtOnceAndALockedKeyringKeepsADeletedOnesReferenceAndSaysSo) {
  ModelDraft draft = custom_draft("https://api.example.com/v1");
  // Only the token's value may count as a secret. Were "2" one too, the text below would lose the
  // 2 in "v2" and in "第2季度".
  draft.headers = std::map<std::string, std::string>{{"X-Team-Token", "team-secret-token-9"}, {"X-Api-Version", "2"}};
  auto saved = models::save_model(runtime(), draft);
  ASSERT_TRUE(saved) << saved.error();
  // No turn has used it yet. The plain header's value is no secret.
  EXPECT_EQ(models::redact_secrets(runtime(), "sk-stored-key-0042 / team-secret-token-9 / v2 第2季度"),
            "[REDACTED] / [REDACTED] / v2 第2季度");
  // A provider's connection under a credential of its own.
  const std::string provider_target = provider_connections::credential_target(models_testing::kNamespace, "scope", "alpha");
  ASSERT_TRUE(credential_store::write(provider_target, "sk-provider-key"));
  // save_model refuses a draft bound to a catalog, so this row goes straight to the store, with
  // its id and version made here.
  core::ModelConfig connected = custom_draft("https://alpha.example.com/v1").config;
  connected.id = base::new_uuid_v4();
  connected.version = base::new_uuid_v4();
  connected.adapter.catalog = "alpha";
  const core::model_catalog::ModelEntry entry{connected, std::nullopt};
  ASSERT_TRUE(runtime().with_store([&](core::Store& store) {
    // The last argument is the credential reference of the entries in the batch, here the
    // provider's own target rather than one per version.
    return core::model_catalog::save_model_version_entry(store, std::span(&entry, 1), provider_target);
  }));

  // The deletion and the disconnection go through, but cannot remove the
  // credentials while the keyring stays locked: each says so, the references
  // stay for a later purge, and the items are listed.
  const std::string stored_at = target(*saved);
  // The lock helpers return an error text, so an empty string means success.
  ASSERT_EQ(test_support::keyring_lock::lock_default(), "");
  auto deleted = models::delete_model(runtime(), saved->id, saved->version);
  ASSERT_TRUE(deleted) << deleted.error();
  // A notice is the value of a successful deletion, not an error: the configuration is gone from
  // the list although its key is not.
  EXPECT_EQ(*deleted, std::string(models::kDeletedKeyLockedNotice));
  auto disconnected = provider_connections::disconnect_provider(fixture->runtime, "alpha");
  ASSERT_TRUE(disconnected) << disconnected.error();
  EXPECT_EQ(*disconnected, std::string(provider_connections::kDisconnectedKeyLockedNotice));
  auto live = models::list_model_configs(runtime());
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 1u) << "the start-up entry only";
  EXPECT_EQ(secret_ref_of(runtime(), saved->id, saved->version), stored_at);
  for (const std::string& kept : {stored_at, provider_target}) {
    // Listing by prefix needs no secret to be read, so it works on the locked keyring. With a
    // whole target as the prefix, only that item may match.
    auto listed = platform::credentials::secret_service()->targets_with_prefix(kept);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, std::vector<std::string>{kept});
  }
  // The key is still removed from texts.
  EXPECT_EQ(models::redact_secrets(runtime(), "sk-stored-key-0042"), "[REDACTED]");

  ASSERT_EQ(test_support::keyring_lock::unlock_default(), "");
  // One purge settles both leftovers, the deleted configuration's item and the disconnected
  // provider's.
  EXPECT_EQ(models::purge_orphan_credentials(runtime()), credential_store::Removal::removed);
  EXPECT_FALSE(stored_secret(stored_at));
  EXPECT_FALSE(stored_secret(provider_target));
  EXPECT_FALSE(secret_ref_of(runtime(), saved->id, saved->version));
}

TEST_F(ModelSavesKeyring, AKeyInALockedKeyringIsAReadFailureNotAMissingKey) {
  auto saved = models::save_model(runtime(), custom_draft("https://api.example.com/v1"));
  ASSERT_TRUE(saved) << saved.error();
  core::ModelConfig config = saved->config();
  // Saved and queued before the lock, so the failures below can come only from reading or writing
  // the keyring.
  core::Run run = fixture->queue_run(models_testing::select(*saved, "low"));
  ASSERT_EQ(test_support::keyring_lock::lock_default(), "");

  // The turn, an edit that keeps the stored key, and the load of the key.
  auto turn = fixture->run(models::prepare_turn_engine(fixture->runtime, run, {std::string(64, 'a'), 1}));
  ASSERT_FALSE(turn);
  // The message must name the locked keyring. "请填写 API Key" would tell the user to type a key that
  // is in fact stored.
  EXPECT_EQ(turn.error(), credential_store::kLockedMessage);
  ModelDraft edit = custom_draft("https://api.example.com/v1", std::nullopt);
  edit.config.id = saved->id;
  edit.config.version = saved->version;
  auto edited = models::save_model(runtime(), edit);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), credential_store::kLockedMessage);
  auto loaded = models::load_model_with_key(runtime(), config, std::nullopt);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), credential_store::kLockedMessage);
  // None of the failed attempts may drop the reference, or the key could not be found again after
  // unlocking.
  EXPECT_EQ(secret_ref_of(runtime(), saved->id, saved->version), target(*saved));
  // A new key cannot be written either.
  auto added = models::save_model(runtime(), custom_draft("https://other.example.com/v1", "sk-new-key-0123456789"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), credential_store::kLockedWriteMessage);

  ASSERT_EQ(test_support::keyring_lock::unlock_default(), "");
  // With nullopt for a typed key, the load falls back to the stored one, which the failures left
  // intact.
  EXPECT_EQ(models::load_model_with_key(runtime(), config, std::nullopt), std::string("sk-stored-key-0042"));
}

TEST_F(ModelSavesKeyring, AFailedSaveLeavesNeitherRowNorCredential) {
  auto log = std::make_shared<NotingSecretService::Log>();
  // Only the saves given this store are noted; stored_secret reads through the default one and so
  // sees what the service really holds.
  credential_store::CredentialStore noting([log] { return std::make_unique<NotingSecretService>(log); });
  auto first = models::save_model(runtime(), custom_draft("https://api.example.com/v1"), noting);
  ASSERT_TRUE(first) << first.error();

  // A stale version: refused by the store after the write, which is undone.
  ModelDraft newer = custom_draft("https://api.example.com/v1", "sk-newer-0123456789");
  newer.config.id = first->id;
  newer.config.version = first->version;
  // This moves the head on while newer still names the first version, which makes the same draft
  // stale for the next save.
  ASSERT_TRUE(models::save_model(runtime(), newer, noting));
  // Leaves only the stale save's write to be counted. The removals are not cleared, so their
  // equality with the writes below also shows that the earlier saves removed nothing through this
  // store.
  log->written.clear();
  auto stale = models::save_model(runtime(), newer, noting);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "模型配置已变更，请重新打开后编辑");
  ASSERT_EQ(log->written.size(), 1u);
  EXPECT_EQ(log->removed, log->written);
  EXPECT_FALSE(stored_secret(log->written[0]));

  // A write the service refuses: nothing is stored.
  log->write_failure = 5;
  auto refused = models::save_model(runtime(), custom_draft("https://other.example/v1"), noting);
  ASSERT_FALSE(refused);
  // The failure code set above appears in the message as the system error number.
  EXPECT_EQ(refused.error(), "无法写入 Windows 凭据管理器（系统错误 5），配置尚未保存");
  auto listed = models::list_model_configs(runtime());
  ASSERT_TRUE(listed);
  // The start-up entry and one head for the first configuration: its two versions count once, and
  // the refused draft added nothing.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "environment");
  EXPECT_EQ((*listed)[1].id, first->id);
}

TEST_F(ModelSavesKeyring, AStoredTurnRunsThroughTheGatewayWithTheStoredKey) {
  if (!fs::exists(test_support::real_engine_binary())) GTEST_SKIP() << "the engine is not installed";
  test_support::FixtureModelProvider provider({"模型", "已回复"});
  // SetUp has already built a default fixture. It is replaced because the engine program has to be
  // in the configuration when the runtime is opened.
  fixture.reset();
  fixture.emplace([](ProfileConfig& config) {
    config.engine_program = test_support::real_engine_binary();
    config.tool_host_program = "/bin/false";
    config.account_tool_path.reset();  // no execution environment
  });
  auto saved = models::save_model(runtime(), custom_draft(provider.base_url()));
  ASSERT_TRUE(saved) << saved.error();
  core::Run run = fixture->queue_run(models_testing::select(*saved, "low"));
  auto prepared = fixture->run(models::prepare_turn_engine(fixture->runtime, run, {std::string(64, 'a'), 1}));
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(prepared->gateway);
  codex::CodexEngine& engine = *prepared->engine;

  // Linux exposes the environment a process was started with here, so the file is read while the
  // engine runs. Its entries are separated by zero bytes, hence the binary mode.
  std::ifstream environ_file("/proc/" + std::to_string(engine.process_id()) + "/environ", std::ios::binary);
  const std::string environment(std::istreambuf_iterator<char>(environ_file), {});
  EXPECT_EQ(environment.find("sk-stored-key-0042"), std::string::npos);
  // The engine gets the gateway's access token where a provider key would go. Only the gateway
  // holds the real key, which it puts on the upstream request checked below.
  EXPECT_NE(environment.find("KESTROVA_PROVIDER_API_KEY=" + prepared->gateway->access_token()), std::string::npos);

  auto info = fixture->run(engine.initialize());
  ASSERT_TRUE(info) << info.error().display();
  // Taken before the thread and the turn start, so none of their notifications can come before the
  // stream exists.
  auto events = engine.events();
  auto thread = fixture->run(engine.thread_start(codex::ThreadOptions{fs::canonical(fixture->dir.path()), "", ""}));
  ASSERT_TRUE(thread) << thread.error().display();
  auto turn = fixture->run(engine.send_text(thread->thread_id, "你好"));
  ASSERT_TRUE(turn) << turn.error().display();
  std::string streamed;
  for (bool completed = false; !completed;) {
    // The closure is a temporary, but run returns the coroutine's result within this statement, so
    // its captures stay valid. The limit of 60 seconds applies to each event, not to the whole
    // turn.
    auto event = fixture->run([&]() -> boost::asio::awaitable<
                                        std::optional<std::expected<agent::EngineEvent, agent::EventStreamError>>> {
      co_return co_await base::with_timeout(events->next_event(), std::chrono::seconds(60));
    }());
    // Both layers are checked: the outer optional is empty when no event came, and the inner
    // expected holds a stream error.
    ASSERT_TRUE(event && *event) << "no turn end; gateway: " << prepared->gateway->last_error().value_or("-");
    if (auto* note = std::get_if<agent::Notification>(&**event)) {
      // The reply arrives in pieces, "模型" and "已回复", which are joined in the order received.
      // Events of other kinds are passed over until the turn completes.
      if (note->method == "item/agentMessage/delta") streamed += note->params["delta"].get<std::string>();
      if (note->method == "turn/completed") completed = true;
    }
  }
  EXPECT_EQ(streamed, "模型已回复");
  const auto requests = provider.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/v1/responses");
  EXPECT_EQ(requests[0].authorization, "Bearer sk-stored-key-0042");
  EXPECT_TRUE(fixture->run(engine.shutdown()));
  prepared->engine.reset();

  // The stored key became a known secret of the runtime.
  EXPECT_EQ(models::redact_secrets(runtime(), "echo sk-stored-key-0042"), "echo [REDACTED]");

  // Once the run has ended and the configuration is deleted, the purge takes
  // the key: the version still loads, but needs a key again.
  fixture->end_run(run);
  // The run has to be ended first, since delete_model refuses while one is active.
  ASSERT_TRUE(models::delete_model(runtime(), saved->id, saved->version));
  auto purged = fixture->run(models::prepare_turn_engine(fixture->runtime, run, {std::string(64, 'a'), 1}));
  ASSERT_FALSE(purged);
  // Unlike with a locked keyring, the key is really gone here, so the message asks for one.
  EXPECT_EQ(purged.error(), "请填写 API Key");
}

}  // namespace
}  // namespace kestrova::runtime
