/*
 * Checks, saves, lists and deletes a profile's model configurations together with their
 * credentials, and prepares the engine for a turn. A save writes the credential to the credential
 * store under a name made from the configuration's id and new version, and gives the database only
 * that name. References the database reports as orphans are cleaned up by purge_orphan_credentials
 * after a save or a delete. Both of these hold the execution gate until they return.
 * prepare_turn_engine does its blocking reads on worker threads, opens the model connection in
 * between, and launches the engine last.
 */
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/models/message_predictions.hpp"

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/secret_text.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/core/projects.hpp"
#include "kestrova/install/credentials.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/web_search.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/model_metadata.hpp"
#include "kestrova/runtime/models/model_parameters.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/environment.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"
#include "kestrova/runtime/services/memories.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::runtime::models {
namespace {

std::expected<void, std::string> models_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The limit counts Unicode scalars, not bytes: 80 characters of three bytes each, 240 bytes in
// all, still fit a limit of 80. Blank text is bad as well, so this suits required fields only; the
// caption, which may be empty, is checked separately.
bool models_bad_text(std::string_view text, std::size_t max_chars) {
  return base::is_blank(text) || base::count_scalars(text) > max_chars ||
         model_metadata::has_control_character(text);
}

}  // namespace

// Either mark is enough, the preset or the id prefix.
bool is_hosted(const core::ModelConfig& config) {
  return config.preset == "kestrova" || config.id.starts_with("kestrova:");
}

// Changes its argument: base_url is replaced by its normal form once the address has passed. A
// configuration refused by a later check, such as the one on efforts, may therefore already carry
// the new address. The order of the checks decides which message is shown when several things are
// wrong.
std::expected<void, std::string> validate_config(core::ModelConfig& config) {
  if (is_hosted(config)) return models_fail(kHostedMessage);
  if (base::count_scalars(config.caption) > 160 || model_metadata::has_control_character(config.caption)) {
    return models_fail(kBadCaptionMessage);
  }
  if (models_bad_text(config.name, 80) || models_bad_text(config.model, 200)) return models_fail(kBadNamesMessage);

  auto url = base::parse_url(base::trim_white_space(config.base_url));
  if (!url) return models_fail(kBadAddressMessage);
  // Endpoint paths are appended to this address, so a query or fragment would end up in the middle
  // of the result. A user name or password would be kept with the configuration instead of in the
  // credential store.
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment || !url->host ||
      url->host->empty()) {
    return models_fail(kAddressPartsMessage);
  }
  const std::string& host = *url->host;
  // The names are compared exactly, and the IPv6 address has to keep its brackets to match.
  bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  bool local_preset = config.preset == "vllm" || config.preset == "ollama" || config.preset == "custom";
  bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && (loopback || (local_preset && config.allow_http)));
  if (!scheme_ok) return models_fail(kHttpsMessage);
  // Checked without trailing "/": ".../responses/" would otherwise be stored
  // as ".../responses" and called as ".../responses/responses".
  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with("/responses") || path.ends_with("/chat/completions")) return models_fail(kEndpointMessage);

  std::string normal = url->href();
  while (normal.ends_with('/')) normal.pop_back();
  config.base_url = std::move(normal);

  // No efforts at all is valid. Unlike the names above, an effort is measured in bytes.
  if (config.efforts.size() > 12) return models_fail(kBadEffortsMessage);
  for (const auto& effort : config.efforts) {
    if (effort.empty() || effort.size() > 80 || model_metadata::has_control_character(effort)) {
      return models_fail(kBadEffortsMessage);
    }
  }
  // With an empty list this refuses any default effort, since it cannot be found there.
  if (config.default_effort &&
      std::ranges::find(config.efforts, *config.default_effort) == config.efforts.end()) {
    return models_fail(kBadDefaultEffortMessage);
  }
  if (auto checked = model_metadata::validate_metadata(config); !checked) return checked;
  return model_parameters::validate_options(config);
}

}  // namespace kestrova::runtime::models

namespace kestrova::runtime::models {

std::string redact_secrets(std::string_view startup_key, const KnownSecrets& known, std::string_view text) {
  // Every secret of every stored credential at once, the longest first, so
  // that one credential's value inside another's is never replaced first.
  std::vector<Credentials> credentials;
  known.for_each([&credentials](std::string_view credential_text) {
    credentials.push_back(model_credentials::decode(credential_text));
  });
  // These are views into startup_key and credentials, so both must stay unchanged until the last
  // replacement. That is why credentials is filled completely first: growing it later could move
  // the texts the views point to.
  std::vector<std::string_view> values;
  if (model_credentials::is_secret_length(startup_key)) values.push_back(startup_key);
  for (const Credentials& each : credentials) {
    for (std::string_view value : model_credentials::secret_values(each)) values.push_back(value);
  }
  // Example: with the values "abcdef" and "abc", replacing "abc" first would leave "def" of the
  // longer one in the text.
  model_credentials::order_for_replacing(values);
  std::string out(text);
  for (std::string_view value : values) model_credentials::redact_value(out, value);
  return out;
}

std::string redact_secrets(ProfileRuntime& runtime, std::string_view text) {
  const auto& startup = runtime.config().startup_model;
  return redact_secrets(startup ? std::string_view(startup->api_key) : std::string_view(),
                        runtime.known_secrets(), text);
}

// Returns the most telling outcome of all removals: locked outranks failed, and failed outranks
// removed. One entry that cannot be removed does not stop the others from being tried.
credential_store::Removal purge_orphan_credentials(const StoreAccess& with_store) {
  using credential_store::Removal;
  std::vector<std::string> orphans;
  // The references are collected first, so that the credential store is called outside the
  // database access.
  with_store([&orphans](core::Store& store) {
    if (auto refs = core::model_catalog::orphan_secret_refs(store)) orphans = std::move(*refs);
  });
  Removal outcome = Removal::removed;
  for (const auto& ref : orphans) {
    const Removal removal = credential_store::remove_reporting(ref);
    if (removal != Removal::removed) {
      // Example: the results failed, locked, failed give locked, because once it is set nothing
      // replaces it.
      if (outcome != Removal::locked) outcome = removal;
      continue;
    }
    // The reference is cleared only after its entry is gone. A failed removal keeps its reference,
    // so that a later purge can find it and try again.
    with_store([&ref](core::Store& store) { (void)core::model_catalog::clear_secret_ref(store, ref); });
  }
  return outcome;
}

credential_store::Removal purge_orphan_credentials(ProfileRuntime& runtime) {
  return purge_orphan_credentials([&runtime](const std::function<void(core::Store&)>& work) {
    runtime.with_store([&work](core::Store& store) { work(store); });
  });
}

}  // namespace kestrova::runtime::models

namespace kestrova::runtime::models {

// Finds the credential text for a configuration: empty if none is needed, else the key passed in,
// else the one stored for exactly this id and version. The result is plain text that the caller
// has to wipe, as resolve_draft does.
std::expected<std::string, std::string> load_model_with_key(const StoreAccess& with_store,
                                                            const core::ModelConfig& config,
                                                            std::optional<std::string> key) {
  // Wipes the key parameter on every way out, including the early returns. The returned text is a
  // copy made before the destructor runs.
  struct Wiper {
    std::optional<std::string>& text;
    ~Wiper() {
      if (text) base::wipe(*text);
    }
  } wiper{key};
  // Headers need a credential too, even when auth is off.
  if (!config.auth && config.adapter.headers.empty()) return std::string();
  // A blank key counts as no key given and falls through to the stored one.
  if (key && !base::is_blank(*key)) {
    if (key->size() > model_credentials::kMaxSecretBytes || model_metadata::has_control_character(*key)) {
      return std::unexpected(std::string(kBadKeyTextMessage));
    }
    if (auto checked = model_credentials::validate(model_credentials::decode(*key)); !checked) {
      return std::unexpected(checked.error());
    }
    return std::string(*key);
  }
  // The callback returns nothing, so the result is handed out through this optional. Reading it
  // below relies on with_store having run the work before it returns.
  std::optional<core::StoreResult<core::model_catalog::StoredModel>> stored;
  with_store([&](core::Store& store) {
    stored.emplace(core::model_catalog::load_model_version(store, config.id, config.version));
  });
  if (!*stored) return std::unexpected((*stored).error().display());
  const auto& secret_ref = (**stored).secret_ref;
  if (!secret_ref) return std::unexpected(std::string(model_credentials::kKeyRequiredMessage));
  auto secret = credential_store::read(*secret_ref);
  if (!secret) return std::unexpected(secret.error());
  // The read itself succeeded, but there is no entry behind the reference. That gets a different
  // message from a version that has no reference at all.
  if (!*secret) return std::unexpected(std::string(model_credentials::kNoStoredCredentialMessage));
  return std::string((*secret)->view());
}

std::expected<std::string, std::string> load_model_with_key(ProfileRuntime& runtime,
                                                            const core::ModelConfig& config,
                                                            std::optional<std::string> key) {
  return load_model_with_key(
      [&runtime](const std::function<void(core::Store&)>& work) {
        runtime.with_store([&work](core::Store& store) { work(store); });
      },
      config, std::move(key));
}

}  // namespace kestrova::runtime::models

namespace kestrova::runtime::models {

// Leaves the version unset; list_model_configs fills it with the key of the start-up identity.
core::ModelConfig startup_config(const StartupModelSettings& startup) {
  core::ModelConfig config;
  config.id = kEnvironmentId;
  config.name = kEnvironmentName;
  config.preset = "environment";
  config.protocol = core::ModelProtocol::responses;
  // The serialised form: the gateway's client might read a raw text such as
  // one with "\\" as another address than the parser did.
  config.base_url = startup.base_url;
  // An address that does not parse is kept as given, since this function has no way to report an
  // error.
  if (auto url = base::parse_url(base::trim_white_space(startup.base_url))) {
    config.base_url = url->href();
    while (config.base_url.ends_with('/')) config.base_url.pop_back();
  }
  config.model = startup.model;
  config.auth = true;
  // An empty effort means that the entry offers no efforts and has no default, rather than
  // offering one with an empty name.
  if (!startup.reasoning_effort.empty()) {
    config.efforts = {startup.reasoning_effort};
    config.default_effort = startup.reasoning_effort;
  }
  return config;
}

StartupModelSettings startup_settings(const codex::ModelSetup& setup) {
  return StartupModelSettings{setup.slug, setup.base_url, setup.reasoning_effort, setup.provider_key};
}

std::expected<std::vector<ModelListEntry>, std::string> list_model_configs(ProfileRuntime& runtime) {
  auto heads = runtime.with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
  if (!heads) return std::unexpected(heads.error().display());
  std::vector<ModelListEntry> entries;
  const auto& identity = runtime.startup_model();
  const auto& startup = runtime.config().startup_model;
  // The start-up entry needs both its identity and its settings, and it comes before the stored
  // ones. It is listed as having a key and never has a test result.
  if (identity && startup) {
    core::ModelConfig config = startup_config(*startup);
    config.version = identity->key;
    entries.push_back(ModelListEntry::from(config, true, std::nullopt));
  }
  for (auto& head : *heads) {
    // has_key says that a reference is recorded, not that the credential store still holds the
    // entry.
    entries.push_back(ModelListEntry::from(head.config, head.secret_ref.has_value(), std::move(head.test)));
  }
  return entries;
}

}  // namespace kestrova::runtime::models

namespace kestrova::runtime::models {
namespace {

template <class T = void>
std::expected<T, std::string> models_refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The exact opposite of the early return in load_model_with_key. The two must agree, or a save
// could skip a credential that a later load insists on.
bool models_needs_credential(const core::ModelConfig& config) {
  return config.auth || !config.adapter.headers.empty();
}

}  // namespace

// Builds prefix, "model/", hash, id and version, with slashes between the last three. The hash
// covers namespace and profile joined by '|', so "ns" and "p1" are hashed as "ns|p1". Because the
// version is part of the name, saving a new version never overwrites the entry of the one before.
// Changing this format would give the same version another name.
std::string credential_target(std::string_view credential_namespace, std::string_view profile, std::string_view id,
                              std::string_view version) {
  std::string scope(credential_namespace);
  scope += '|';
  scope += profile;
  std::string target = install::credentials::credential_target_prefix(credential_namespace);
  target += "model/";
  target += base::sha256_hex(scope);
  target += '/';
  target += id;
  target += '/';
  target += version;
  return target;
}

// Finds the result of the test the draft refers to. A test that no longer fits is not an error:
// the draft is then treated as untested. Only a credential that cannot be loaded makes this fail.
std::expected<std::optional<core::ModelTestResult>, std::string> resolve_draft(ProfileRuntime& runtime,
                                                                                const ModelDraft& draft) {
  if (!draft.test_id) return std::optional<core::ModelTestResult>();
  auto credential = load_model_with_key(runtime, draft.config, draft.key);
  if (!credential) return std::unexpected(credential.error());
  // Ties the result to both configuration and credential: if either was edited after the test, the
  // fingerprints differ and the result is dropped. The plain text is wiped as soon as it has been
  // used.
  const std::string fingerprint = model_probe::fingerprint(draft.config, *credential);
  base::wipe(*credential);
  // Taken only now, so that the mutex is not held while the credential is loaded. The result is
  // copied out under the lock.
  std::lock_guard lock(runtime.model_test_mutex());
  const auto& record = runtime.model_test_record();
  // A cancelled test does not count even if it has a result, nor does one that was merely asked to
  // stop.
  if (!record || record->status.id != *draft.test_id || record->fingerprint != fingerprint ||
      record->status.status == ModelTestState::cancelled || record->cancel_requested || !record->status.result) {
    return std::optional<core::ModelTestResult>();
  }
  return record->status.result;
}

std::expected<ModelListEntry, std::string> save_model(ProfileRuntime& runtime, ModelDraft draft) {
  return save_model(runtime, std::move(draft), credential_store::process_store());
}

std::expected<ModelListEntry, std::string> save_model(ProfileRuntime& runtime, ModelDraft draft,
                                                      credential_store::CredentialStore& credentials) {
  auto gate = runtime.execution_gate().lock();
  // Kept predictions were made with the configurations as they are now.
  message_predictions::clear_all(runtime);

  core::ModelConfig& config = draft.config;
  if (!config.adapter.catalog.empty()) return models_refuse<ModelListEntry>(kCatalogBoundMessage);
  // Before the credential: the start-up entry has no stored version, which
  // would hide this text behind "模型配置不存在".
  if (config.id == kEnvironmentId) return models_refuse<ModelListEntry>(kEnvironmentReadOnlyMessage);
  if (auto prepared = model_credentials::request_auth(runtime, draft); !prepared) {
    return std::unexpected(prepared.error());
  }
  // Runs before resolve_draft because it rewrites base_url, which is part of the configuration
  // that the test fingerprint is taken from.
  if (auto checked = validate_config(config); !checked) return std::unexpected(checked.error());
  // The id becomes part of a credential target name.
  if (!config.id.empty() && !base::is_uuid(config.id)) return models_refuse<ModelListEntry>(kConfigMissingMessage);
  // Has to come before the new version is assigned below: a draft without a key is looked up under
  // the id and version it was edited from.
  auto test = resolve_draft(runtime, draft);
  if (!test) return std::unexpected(test.error());

  std::optional<std::string> made_from;
  if (config.id.empty()) {
    config.id = base::new_uuid_v4();
  } else {
    // Names the version this edit started from; a new configuration has none. Editing version A
    // thus stores version B with made_from set to A.
    made_from = config.version;
  }
  config.version = base::new_uuid_v4();

  std::optional<std::string> secret_ref;
  if (models_needs_credential(config)) {
    const std::string& credential_namespace = runtime.config().credential_namespace;
    if (credential_namespace.empty()) return models_refuse<ModelListEntry>(kNoCredentialNamespaceMessage);
    // The new version gets a credential entry of its own, so the key must be in the draft by now;
    // the old version's entry is not reused here.
    if (!draft.key) return models_refuse<ModelListEntry>(model_credentials::kKeyRequiredMessage);
    std::string target = credential_target(credential_namespace, runtime.config().scope_key, config.id, config.version);
    // Written before the database row, so that no saved version names an entry that was never
    // made.
    if (auto written = credentials.write(target, *draft.key); !written) return std::unexpected(written.error());
    // Known from the save on, before any turn uses it.
    runtime.known_secrets().insert(*draft.key);
    secret_ref = std::move(target);
  }

  const core::model_catalog::ModelEntry entry{config, made_from};
  auto saved = runtime.with_store([&](core::Store& store) {
    return core::model_catalog::save_model_version(store, std::span(&entry, 1), secret_ref, *test);
  });
  if (!saved) {
    // The version was not saved, so the entry just written would have no owner. A configuration
    // without a credential has nothing to take back.
    if (secret_ref) credentials.remove(*secret_ref);
    return std::unexpected(saved.error().display());
  }
  runtime.publish_revision();
  // The outcome is ignored here: the save has succeeded, and references that could not be cleared
  // are left for a later purge.
  purge_orphan_credentials(runtime);

  // Read back from the store, so that the caller gets the entry as the list shows it, with has_key
  // and the test result.
  auto listed = list_model_configs(runtime);
  if (!listed) return std::unexpected(listed.error());
  for (auto& listed_entry : *listed) {
    if (listed_entry.id == config.id) return std::move(listed_entry);
  }
  return models_refuse<ModelListEntry>(kSavedEntryMissingMessage);
}

// An error means that nothing was deleted. An empty optional means that the model and its orphaned
// credentials are gone, and a text is a notice that the model was deleted but a credential
// remains.
std::expected<std::optional<std::string>, std::string> delete_model(ProfileRuntime& runtime, std::string_view id,
                                                                    std::string_view version) {
  auto gate = runtime.execution_gate().lock();
  // Kept predictions were made with the configurations as they are now.
  message_predictions::clear_all(runtime);

  if (id.size() > 8 && id.starts_with("kestrova:")) return models_refuse<std::optional<std::string>>(kDeleteHostedMessage);
  if (id == kEnvironmentId) return models_refuse<std::optional<std::string>>(kDeleteEnvironmentMessage);
  // Checked while the gate is held, so that no work taking the same gate can come between this
  // check and the deletion.
  auto active = runtime.with_store([](core::Store& store) { return core::first_active_run(store); });
  if (!active) return std::unexpected(active.error().display());
  if (*active) return models_refuse<std::optional<std::string>>(kDeleteWhileRunningMessage);
  auto deleted = runtime.with_store(
      [&](core::Store& store) { return core::model_catalog::delete_model(store, id, version); });
  if (!deleted) return std::unexpected(deleted.error().display());
  // The model is already deleted at this point, so the outcome only selects the notice, and the
  // revision is published either way.
  const credential_store::Removal purged = purge_orphan_credentials(runtime);
  runtime.publish_revision();
  switch (purged) {
    case credential_store::Removal::removed: return std::optional<std::string>();
    case credential_store::Removal::locked: return std::string(kDeletedKeyLockedNotice);
    case credential_store::Removal::failed: break;
  }
  return std::string(kDeletedKeyKeptNotice);
}

}  // namespace kestrova::runtime::models

namespace kestrova::runtime::models {
namespace {

// What the store gives a turn before its model connection opens.
struct TurnStart {
  std::filesystem::path agent_dir;
  std::optional<core::ModelSelection> selection;
};

// Calls into the store and may block, so prepare_turn_engine runs it on a worker. The first
// failure is the one returned.
TextResult<TurnStart> models_turn_start(ProfileRuntime& runtime, const core::Run& run) {
  const auto& thread_agent_dir = runtime.functions().thread_agent_dir;
  if (!thread_agent_dir) return std::unexpected(std::string(kThreadAgentDirMissing));
  auto agent_dir = thread_agent_dir(runtime, run.thread_id);
  if (!agent_dir) return std::unexpected(agent_dir.error());
  auto selection =
      runtime.with_store([&](core::Store& store) { return core::submission_for_run(store.connection(), run.id); });
  if (!selection) return std::unexpected(selection.error().display());
  return TurnStart{std::move(*agent_dir), std::move(*selection)};
}

// The settings of the launch that come after the model connection, in the
// order their failures are reported.
TextResult<void> models_turn_settings(ProfileRuntime& runtime, const core::Run& run,
                                      const tool_protocol::ToolRegistration& registration,
                                      codex::EngineLaunch& launch) {
  auto memory = memories::settings(runtime);
  if (!memory) return std::unexpected(memory.error());
  launch.memories = memory->enabled;

  auto search = runtime.with_store([](core::Store& store) { return core::web_search::search_mode(store); });
  if (!search) return std::unexpected(search.error().display());
  // The tool host learns only whether web search is on: every mode other than disabled gives true.
  launch.tool_host = codex::ToolHostEntry{runtime.config().tool_host_program, registration.capability,
                                          registration.port, *search != core::SearchMode::disabled};

  // The execution environment exists for accounts only (their account tool
  // enables it); its commands run on the managed Python.
  const ProfileConfig& config = runtime.config();
  // Without an account tool the launch is complete here, with no research environment and with the
  // timeout that prepare_turn_engine set.
  if (!config.account_tool_path) return {};
  // Without a managed Python the account tool's path takes its place. That path is dereferenced in
  // either case, so this line depends on the check above it.
  const std::filesystem::path python = config.managed_python.value_or(*config.account_tool_path);
  launch.request_timeout = std::chrono::seconds(120);
  auto directories =
      runtime.with_store([&](core::Store& store) { return core::run_directories(store.connection(), run.id); });
  if (!directories) return std::unexpected(directories.error().display());
  if (!runtime.functions().turn_directory) return std::unexpected(std::string(kTurnDirectoryMissing));
  auto turn_directory = runtime.functions().turn_directory(runtime, run);
  if (!turn_directory) return std::unexpected(turn_directory.error());
  auto run_dir = run_directory(runtime, run.id);
  if (!run_dir) return std::unexpected(run_dir.error());

  // Filled in only after every step that can fail, and attached to the launch at the end, so a
  // failure never leaves a partial environment there.
  codex::ManagedResearchEnvironment environment;
  for (const auto& directory : *directories) environment.directories.emplace_back(directory);
  environment.execution_directory = std::move(*turn_directory);
  environment.temporary_directory = *run_dir / "files";
  environment.python = python;
  // Optional: without these tools the three fields keep their defaults and the turn still starts.
  if (auto tools = environment::execution_tools(runtime)) {
    environment.uv = tools->managed_tool_path;
    environment.research_environment_root = tools->managed_tools_dir;
    environment.further_tool = tools->companion_path;
  }
  launch.research_environment = std::move(environment);
  return {};
}

}  // namespace

// The parameters are taken by value because the coroutine outlives the call that starts it. Its
// frame then owns run and registration, and the shared pointer keeps the runtime alive across each
// suspension.
boost::asio::awaitable<TextResult<PreparedEngine>> prepare_turn_engine(std::shared_ptr<ProfileRuntime> runtime,
                                                                       core::Run run,
                                                                       tool_protocol::ToolRegistration registration) {
  auto context = runtime->launch_context();
  if (!context || context->workers == nullptr) co_return std::unexpected(std::string(kLaunchContextMissing));
  base::WorkerPool& workers = *context->workers;

  // Named, not temporaries of the co_await expressions: GCC 12 destroys
  // such temporaries wrongly.
  auto read_start = [runtime, &run] { return models_turn_start(*runtime, run); };
  auto start = co_await workers.run_blocking(std::move(read_start));
  if (!start) co_return std::unexpected(std::move(start.error()));
  codex::EngineLaunch launch(runtime->config().engine_program, start->agent_dir);
  // models_turn_settings raises this to 120 seconds for profiles with an account tool.
  launch.request_timeout = std::chrono::seconds(30);
  // Every thread of the profile shares the engine home.
  launch.concurrent = true;
  // The turn's commands work in the user's folders: they create files with the user's modes.
  launch.user_work = true;

  const auto& start_model_connection = runtime->functions().start_model_connection;
  if (!start_model_connection) co_return std::unexpected(std::string(kGatewayMissing));
  std::optional<core::ModelSelection> selection = std::move(start->selection);
  auto connecting = start_model_connection(runtime, std::move(selection));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // A connection can open without error and still carry no model settings; a turn cannot run on
  // that.
  if (!connection->settings) co_return std::unexpected(std::string(kTurnWithoutModelMessage));
  launch.model = std::move(connection->settings);

  // Captures locals of this coroutine by reference. They stay valid because the coroutine waits
  // for the worker, and launch must not be touched here until it has finished.
  auto read_settings = [runtime, &run, &registration, &launch] {
    return models_turn_settings(*runtime, run, registration, launch);
  };
  auto settings = co_await workers.run_blocking(std::move(read_settings));
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  auto engine = co_await runtime_engines::launch(*runtime, std::move(launch));
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  // The gateway is handed over with the engine, whose model settings came from the same
  // connection. If the launch fails, this coroutine's hold on the gateway ends with the
  // connection.
  co_return PreparedEngine{std::move(*engine), std::move(connection->gateway)};
}

}  // namespace kestrova::runtime::models
