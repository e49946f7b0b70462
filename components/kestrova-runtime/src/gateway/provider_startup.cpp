/*
 * Starts provider gateways on the io_context behind the launch context's executor and hands them
 * to the caller. The connection path takes either the start-up model or a stored selection,
 * loading the latter on a worker thread, and sends both through one helper that starts the gateway
 * and then builds the engine settings from its address and token. The other path starts a gateway
 * from a ready request and returns it without settings. Failures travel back as error text.
 */
#include "kestrova/runtime/gateway/provider_startup.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/secret_text.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/codex/config_values.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/codex/model_gateway.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/models/model_metadata.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime::provider_startup {
namespace {

namespace asio = boost::asio;

// The io_context behind the launch context's executor (plain or a strand),
// which the gateway's listener needs.
asio::io_context* startup_io(const codex::LaunchContext& context) {
  using Executor = asio::io_context::executor_type;
  // target() matches only the exact stored type, so an executor of another kind ends in nullptr,
  // which both callers turn into an error.
  if (const auto* plain = context.executor.target<Executor>()) return &plain->context();
  if (const auto* strand = context.executor.target<asio::strand<Executor>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

// What the store and the credential store give a configured connection.
struct StartupLoaded {
  core::ModelConfig config;
  // Empty for the managed preset, which works through the hosted account instead.
  base::SecretText credential;
};

// Reads the stores synchronously, which is why the coroutine runs it on a worker rather than on
// its own executor.
TextResult<StartupLoaded> startup_load(ProfileRuntime& runtime, const core::ModelSelection& selection) {
  auto stored = runtime.with_store([&](core::Store& store) {
    return core::model_catalog::load_model_version(store, selection.config_id, selection.version);
  });
  if (!stored) return std::unexpected(stored.error().display());
  core::ModelConfig config = std::move(stored->config);
  // The selection's effort and fast flag replace what the stored version holds, so the same
  // version can be started with different choices.
  config.default_effort = selection.effort;
  config.fast = selection.fast;
  if (config.preset == core::model_catalog::kManagedPreset) return StartupLoaded{std::move(config), {}};
  auto credential = models::load_model_with_key(runtime, config, std::nullopt);
  if (!credential) return std::unexpected(credential.error());
  // The secret is built before the plain string is wiped; the other way round the key would be
  // lost.
  base::SecretText secret{std::string_view(*credential)};
  base::wipe(*credential);
  return StartupLoaded{std::move(config), std::move(secret)};
}

TextResult<ModelConnection> startup_connect(asio::io_context& io, core::ModelConfig config, base::SecretText credential,
                                            std::shared_ptr<account_model::HostedModelAccount> account,
                                            std::optional<std::string> effort, bool fast,
                                            std::optional<nlohmann::json> catalog_entry,
                                            std::optional<nlohmann::json> catalog_grants) {
  // Copied first, because the config is moved into the gateway while the settings still need the
  // model name.
  const std::string model = config.model;
  // The gateway has to be up before the settings are built, since they carry its base URL and
  // access token.
  auto gateway =
      provider_gateway::start(io, std::move(config), std::move(credential), std::move(account), provider_gateway::kNoLimit);
  if (!gateway) return std::unexpected(gateway.error());
  auto settings =
      codex::gateway_model_settings(model, gateway->base_url(), gateway->access_token(), std::move(effort), fast);
  // On an error the gateway goes with this frame.
  if (!settings) return std::unexpected(settings.error().display());
  settings->catalog = std::move(catalog_entry);
  settings->catalog_grants = std::move(catalog_grants);
  // The connection takes ownership of the gateway, so the address in the settings is served only
  // while the connection keeps it.
  return ModelConnection{std::move(*settings), std::make_unique<ProviderGateway>(std::move(*gateway))};
}

}  // namespace

// No selection, or the environment id, means the start-up model. If none is configured, the result
// is an empty connection and counts as success.
asio::awaitable<TextResult<ModelConnection>> start_model_connection(std::shared_ptr<ProfileRuntime> runtime,
                                                                     std::optional<core::ModelSelection> selection) {
  auto context = runtime->launch_context();
  if (!context) co_return std::unexpected(std::string(kLaunchContextMissing));
  asio::io_context* io = startup_io(*context);
  // Workers are required on both paths, although only a stored selection uses them.
  if (io == nullptr || context->workers == nullptr) co_return std::unexpected(std::string(kGatewayMissing));

  if (!selection || selection->config_id == models::kEnvironmentId) {
    const auto& startup = runtime->config().startup_model;
    if (!startup) co_return ModelConnection{};
    core::ModelConfig config = models::startup_config(*startup);
    if (!base::parse_url(config.base_url)) co_return std::unexpected(codex::url_error_text().display());
    // The start-up key is redacted on its own; it is no known secret.
    base::SecretText credential{std::string_view(startup->api_key)};
    std::optional<std::string> effort;
    // An empty string becomes no effort at all, so the settings never receive "" as an effort.
    if (!startup->reasoning_effort.empty()) effort = startup->reasoning_effort;
    co_return startup_connect(*io, std::move(config), std::move(credential), nullptr, std::move(effort), false,
                              std::nullopt, std::nullopt);
  }

  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // temporaries wrongly.
  auto load = [runtime, &selection] { return startup_load(*runtime, *selection); };
  // The selection lives in the coroutine frame, which stays in place while this await is
  // suspended, so the lambda may refer to it; the runtime is held by value.
  auto loaded = co_await context->workers->run_blocking(std::move(load));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  core::ModelConfig& config = loaded->config;

  std::shared_ptr<account_model::HostedModelAccount> account;
  if (config.preset == core::model_catalog::kManagedPreset) {
    account = runtime->hosted_account();
    if (!account) co_return std::unexpected(std::string(kSignInRequired));
  } else if (!loaded->credential.empty()) {
    // Has to happen before the credential is moved into startup_connect below.
    runtime->known_secrets().insert(loaded->credential.view());
  }
  // With reasoning options the gateway applies the chosen effort's option;
  // the engine then names no effort of its own.
  std::optional<std::string> effort = config.adapter.options.empty() ? selection->effort : std::nullopt;
  // Whether the engine's own catalog or the metadata's entry describes the
  // model, what the configuration grants (image input, its efforts) is on it.
  std::optional<nlohmann::json> entry = model_metadata::engine_model_entry(config);
  // The config is copied, not moved: engine_entry_grants reads it in the same call, and the order
  // in which arguments are evaluated is not fixed.
  co_return startup_connect(*io, config, std::move(loaded->credential), std::move(account), std::move(effort),
                            selection->fast, std::move(entry), model_metadata::engine_entry_grants(config));
}

// Uses up the request, whose config, credential and CA file are moved out. Unlike the connection
// path, it applies the caller's own request limit.
TextResult<std::unique_ptr<ModelGateway>> start_gateway(ProfileRuntime& runtime, GatewayRequest request) {
  auto context = runtime.launch_context();
  asio::io_context* io = context ? startup_io(*context) : nullptr;
  // A missing launch context and an unrecognised executor give the same error.
  if (io == nullptr) return std::unexpected(std::string(provider_gateway::kBindFailed));
  provider_gateway::GatewayOptions options;
  options.ca_file = std::move(request.ca_file);
  auto gateway = provider_gateway::start(*io, std::move(request.config), std::move(request.credential), nullptr,
                                         request.request_limit, std::move(options));
  if (!gateway) return std::unexpected(std::move(gateway.error()));
  return std::make_unique<ProviderGateway>(std::move(*gateway));
}

}  // namespace kestrova::runtime::provider_startup
