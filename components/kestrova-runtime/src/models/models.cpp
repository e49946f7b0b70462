#include "kestrova/runtime/models/models.hpp"

#include "kestrova/base/secret_text.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/codex/config_values.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/gateway/redaction.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/models/model_metadata.hpp"
#include "kestrova/runtime/models/model_parameters.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::runtime::models {
namespace {

std::expected<void, std::string> models_fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool models_bad_text(std::string_view text, std::size_t max_chars) {
  return base::is_blank(text) || base::count_scalars(text) > max_chars ||
         model_metadata::has_control_character(text);
}

}  // namespace

bool is_hosted(const core::ModelConfig& config) {
  return config.preset == "kestrova" || config.id.starts_with("kestrova:");
}

std::expected<void, std::string> validate_config(core::ModelConfig& config) {
  if (is_hosted(config)) return models_fail(kHostedMessage);
  if (base::count_scalars(config.caption) > 160 || model_metadata::has_control_character(config.caption)) {
    return models_fail(kBadCaptionMessage);
  }
  if (models_bad_text(config.name, 80) || models_bad_text(config.model, 200)) return models_fail(kBadNamesMessage);

  auto url = base::parse_url(base::trim_white_space(config.base_url));
  if (!url) return models_fail(kBadAddressMessage);
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment || !url->host ||
      url->host->empty()) {
    return models_fail(kAddressPartsMessage);
  }
  const std::string& host = *url->host;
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

  if (config.efforts.size() > 12) return models_fail(kBadEffortsMessage);
  for (const auto& effort : config.efforts) {
    if (effort.empty() || effort.size() > 80 || model_metadata::has_control_character(effort)) {
      return models_fail(kBadEffortsMessage);
    }
  }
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
  std::string out(text);
  if (!startup_key.empty()) out = codex::redact_patterns(out, startup_key);
  known.for_each([&out](std::string_view credential_text) {
    Credentials credentials = model_credentials::decode(credential_text);
    out = redact_known_values(credentials, out);
  });
  return out;
}

std::string redact_secrets(ProfileRuntime& runtime, std::string_view text) {
  const auto& startup = runtime.config().startup_model;
  return redact_secrets(startup ? std::string_view(startup->api_key) : std::string_view(),
                        runtime.known_secrets(), text);
}

void purge_orphan_credentials(const StoreAccess& with_store) {
  std::vector<std::string> orphans;
  with_store([&orphans](core::Store& store) {
    if (auto refs = core::model_catalog::orphan_secret_refs(store)) orphans = std::move(*refs);
  });
  for (const auto& ref : orphans) {
    if (!credential_store::remove(ref)) continue;
    with_store([&ref](core::Store& store) { (void)core::model_catalog::clear_secret_ref(store, ref); });
  }
}

void purge_orphan_credentials(ProfileRuntime& runtime) {
  purge_orphan_credentials([&runtime](const std::function<void(core::Store&)>& work) {
    runtime.with_store([&work](core::Store& store) { work(store); });
  });
}

}  // namespace kestrova::runtime::models

namespace kestrova::runtime::models {

std::expected<std::string, std::string> load_model_with_key(const StoreAccess& with_store,
                                                            const core::ModelConfig& config,
                                                            std::optional<std::string> key) {
  struct Wiper {
    std::optional<std::string>& text;
    ~Wiper() {
      if (text) base::wipe(*text);
    }
  } wiper{key};
  if (!config.auth && config.adapter.headers.empty()) return std::string();
  if (key && !base::is_blank(*key)) {
    if (key->size() > model_credentials::kMaxSecretBytes || model_metadata::has_control_character(*key)) {
      return std::unexpected(std::string(kBadKeyTextMessage));
    }
    if (auto checked = model_credentials::validate(model_credentials::decode(*key)); !checked) {
      return std::unexpected(checked.error());
    }
    return std::string(*key);
  }
  std::optional<core::StoreResult<core::model_catalog::StoredModel>> stored;
  with_store([&](core::Store& store) {
    stored.emplace(core::model_catalog::load_model_version(store, config.id, config.version));
  });
  if (!*stored) return std::unexpected((*stored).error().display());
  const auto& secret_ref = (**stored).secret_ref;
  if (!secret_ref) return std::unexpected(std::string(model_credentials::kKeyRequiredMessage));
  auto secret = credential_store::read(*secret_ref);
  if (!secret) return std::unexpected(secret.error());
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

std::expected<std::vector<ModelListEntry>, std::string> list_model_configs(ProfileRuntime& runtime) {
  auto heads = runtime.with_store([](core::Store& store) { return core::model_catalog::list_model_heads(store); });
  if (!heads) return std::unexpected(heads.error().display());
  std::vector<ModelListEntry> entries;
  if (const auto& startup = runtime.startup_model()) {
    core::ModelConfig config;
    config.id = kEnvironmentId;
    config.version = startup->key;
    config.name = kEnvironmentName;
    config.preset = "environment";
    config.protocol = core::ModelProtocol::responses;
    config.base_url = startup->base_url;
    config.model = startup->model;
    config.auth = true;
    config.efforts = {startup->reasoning_effort};
    config.default_effort = startup->reasoning_effort;
    entries.push_back(ModelListEntry::from(config, true, std::nullopt));
  }
  for (auto& head : *heads) {
    entries.push_back(ModelListEntry::from(head.config, head.secret_ref.has_value(), std::move(head.test)));
  }
  return entries;
}

}  // namespace kestrova::runtime::models
