/*
 * Turns the provider catalog document into validated provider, service and model records, and
 * converts those to and from the JSON form kept in the profile. load takes the file in a
 * directory, or the built-in text when there is none, and parse reads it strictly into the
 * document structs, checks it and converts it. Any broken rule rejects the whole catalog, so no
 * partial list comes out. Every converted model carries a fingerprint of the entire document,
 * which find_service later compares with the revision a caller expects.
 */
#include "kestrova/runtime/gateway/provider_catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/runtime/models/model_metadata.hpp"
#include "kestrova/runtime/models/model_records.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "provider_catalog_builtin.hpp"

// The document as written: every object refuses unknown keys, a missing
// optional key takes its default.
namespace kestrova::runtime::provider_catalog_document {

// A new member here also needs a line in its Describe below, in provider_catalog_write_model and
// in provider_catalog_convert_model. Left out of the writer, a change to it would not alter the
// fingerprint.
struct Model {
  std::string name;
  std::string model;
  core::ModelProtocol protocol = core::ModelProtocol::responses;
  std::string base_url;
  bool image = false;
  bool fast = false;
  std::optional<std::string> default_effort;
  std::vector<OptionMapping> options;
  core::JsonMembers parameters;
  core::JsonMembers metadata;
  std::vector<std::string> replaces;
};

// An additional service of a provider, with its own models. The provider's direct models become a
// service too, but only during validation.
struct Service {
  std::string id;
  std::string name;
  std::string purchase_url;
  std::vector<Model> models;
};

// `models` is required to be non-empty by the validation, while `services` may stay empty.
struct Provider {
  std::string id;
  std::string name;
  std::string description;
  std::string connection_hint;
  std::string documentation;
  std::string purchase_url;
  std::vector<Service> services;
  std::vector<Model> models;
};

struct Catalog {
  // The initial 0 is not a version that the validation accepts.
  std::uint32_t schema_version = 0;
  std::string revision;
  std::vector<Provider> providers;
};

}  // namespace kestrova::runtime::provider_catalog_document

namespace provider_catalog_doc = kestrova::runtime::provider_catalog_document;

// The keys as the document spells them. Those marked with_default may be absent and then keep the
// struct's initial value; strict refuses any key that is not listed.
template <>
struct kestrova::base::json::Describe<provider_catalog_doc::Model> {
  using T = provider_catalog_doc::Model;
  static constexpr std::string_view name = "Model";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("model", &T::model),
      field("protocol", &T::protocol),
      field("base_url", &T::base_url),
      field("image", &T::image),
      field("fast", &T::fast),
      field("default_effort", &T::default_effort),
      field("options", &T::options, with_default),
      field("parameters", &T::parameters, with_default),
      field("metadata", &T::metadata, with_default),
      field("replaces", &T::replaces, with_default),
  };
};

template <>
struct kestrova::base::json::Describe<provider_catalog_doc::Service> {
  using T = provider_catalog_doc::Service;
  static constexpr std::string_view name = "Service";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("purchase_url", &T::purchase_url),
      field("models", &T::models),
  };
};

template <>
struct kestrova::base::json::Describe<provider_catalog_doc::Provider> {
  using T = provider_catalog_doc::Provider;
  static constexpr std::string_view name = "Provider";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("description", &T::description),
      field("connection_hint", &T::connection_hint, with_default),
      field("documentation", &T::documentation),
      field("purchase_url", &T::purchase_url, with_default),
      field("services", &T::services, with_default),
      field("models", &T::models),
  };
};

template <>
struct kestrova::base::json::Describe<provider_catalog_doc::Catalog> {
  using T = provider_catalog_doc::Catalog;
  static constexpr std::string_view name = "Catalog";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema_version", &T::schema_version),
      field("revision", &T::revision),
      field("providers", &T::providers),
  };
};

namespace kestrova::runtime::provider_catalog {

namespace {

namespace fs = std::filesystem;
using core::TextResult;

// T defaults to void, so a bare call fits functions that return TextResult<>; the others have to
// name their value type.
template <class T = void>
TextResult<T> provider_catalog_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// ---- the rules of texts and addresses ---------------------------------------

bool provider_catalog_text_rule(std::string_view text, std::size_t limit) {
  // The limit counts Unicode scalars, not bytes: a name of 80 Chinese characters passes a limit of
  // 80 although it takes 240 bytes. Blank text fails, so every text checked here must have visible
  // content.
  return !base::is_blank(text) && base::count_scalars(text) <= limit &&
         !model_metadata::has_control_character(text);
}

// One to 40 characters out of lower-case ASCII letters, digits, "_" and "-". Thus "my_api-2"
// passes, while "My" and "a.b" fail. Only single-byte characters are allowed, so size() is the
// character count.
bool provider_catalog_id_rule(std::string_view id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool provider_catalog_plain_https(const base::Url& url) {
  return url.scheme == "https" && url.username.empty() && url.password.empty();
}

// Stricter than the test of a documentation address: it also asks for a non-empty host, at most
// 2048 bytes and no control characters. The length is that of the text as written, not of the
// parsed address.
TextResult<> provider_catalog_check_site_address(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url) return provider_catalog_fail("官网地址无效");
  if (!provider_catalog_plain_https(*url) || !url->host || url->host->empty() || text.size() > 2048 ||
      model_metadata::has_control_character(text)) {
    return provider_catalog_fail("官网地址须为不含凭据的 HTTPS 地址");
  }
  return {};
}

// ---- canonical text -----------------------------------------------------------

void provider_catalog_write_model(base::json::Writer& w, const provider_catalog_doc::Model& model) {
  // The order of the keys is part of the fingerprint. Moving or renaming one changes the
  // fingerprint of every catalog, even if its document stays the same.
  w.begin_object();
  w.key("name");
  w.write_string(model.name);
  w.key("model");
  w.write_string(model.model);
  w.key("protocol");
  w.write_string(base::json::enum_name(model.protocol));
  w.key("base_url");
  w.write_string(model.base_url);
  w.key("image");
  w.write_bool(model.image);
  w.key("fast");
  w.write_bool(model.fast);
  // An unset effort is written as null rather than left out, so every model has the same keys in
  // the canonical text.
  w.key("default_effort");
  if (model.default_effort) {
    w.write_string(*model.default_effort);
  } else {
    w.write_null();
  }
  w.key("options");
  w.begin_array();
  for (const OptionMapping& option : model.options) {
    w.begin_object();
    w.key("id");
    w.write_string(option.id);
    w.key("label");
    w.write_string(option.label);
    w.key("parameters");
    base::json::Codec<core::JsonMembers>::write(w, option.parameters);
    w.end_object();
  }
  w.end_array();
  // Free objects keep their members in ascending key order at every depth.
  w.key("parameters");
  base::json::Codec<core::JsonMembers>::write(w, model.parameters);
  w.key("metadata");
  base::json::Codec<core::JsonMembers>::write(w, model.metadata);
  w.key("replaces");
  base::json::Codec<std::vector<std::string>>::write(w, model.replaces);
  w.end_object();
}

void provider_catalog_write_models(base::json::Writer& w, const std::vector<provider_catalog_doc::Model>& models) {
  w.begin_array();
  for (const provider_catalog_doc::Model& model : models) provider_catalog_write_model(w, model);
  w.end_array();
}

// Writes the parsed document again in one fixed form. Spacing and key order of the source do not
// reach it, and a defaulted key reads the same whether it was omitted or spelled out, so only a
// change of content changes the hash taken of this text. Lists keep their order, so swapping two
// models does change it.
std::string provider_catalog_canonical_text(const provider_catalog_doc::Catalog& catalog) {
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("schema_version");
  w.write_uint(catalog.schema_version);
  w.key("revision");
  w.write_string(catalog.revision);
  w.key("providers");
  w.begin_array();
  for (const provider_catalog_doc::Provider& provider : catalog.providers) {
    w.begin_object();
    w.key("id");
    w.write_string(provider.id);
    w.key("name");
    w.write_string(provider.name);
    w.key("description");
    w.write_string(provider.description);
    w.key("connection_hint");
    w.write_string(provider.connection_hint);
    w.key("documentation");
    w.write_string(provider.documentation);
    w.key("purchase_url");
    w.write_string(provider.purchase_url);
    w.key("services");
    w.begin_array();
    for (const provider_catalog_doc::Service& service : provider.services) {
      w.begin_object();
      w.key("id");
      w.write_string(service.id);
      w.key("name");
      w.write_string(service.name);
      w.key("purchase_url");
      w.write_string(service.purchase_url);
      w.key("models");
      provider_catalog_write_models(w, service.models);
      w.end_object();
    }
    w.end_array();
    w.key("models");
    provider_catalog_write_models(w, provider.models);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// ---- conversion -----------------------------------------------------------------

TextResult<core::ModelConfig> provider_catalog_convert_model(const provider_catalog_doc::Model& model, std::string_view provider_id,
                                                             std::string_view fingerprint, std::string_view service) {
  // The document has no say in some settings: authentication is always on and plain HTTP always
  // off.
  core::ModelConfig config;
  config.name = model.name;
  config.preset = provider_id;
  config.protocol = model.protocol;
  config.base_url = model.base_url;
  config.model = model.model;
  config.auth = true;
  config.allow_http = false;
  // efforts and adapter.options are both filled from the same options in the same order, so each
  // effort id has its mapping at the same index.
  for (const OptionMapping& option : model.options) config.efforts.push_back(option.id);
  config.default_effort = model.default_effort;
  config.image = model.image;
  config.fast = model.fast;
  config.adapter.service = service;
  config.adapter.catalog = provider_id;
  // Holds the fingerprint of the whole catalog, not the document's bare revision. find_service
  // compares against this value.
  config.adapter.revision = fingerprint;
  for (const OptionMapping& option : model.options) config.adapter.options.push_back(option.to_option());
  config.adapter.parameters = model.parameters;
  config.adapter.metadata = model.metadata;
  config.adapter.replaces = model.replaces;
  // The general check runs first, so its message wins when an address is broken in both ways.
  if (auto checked = models::validate_config(config); !checked) return std::unexpected(std::move(checked.error()));
  // An http address on a loopback host passes the configuration check.
  if (!config.base_url.starts_with("https://")) return provider_catalog_fail<core::ModelConfig>(kHttpsOnly);
  return config;
}

// The models of one list in order, each `model` once in it.
TextResult<std::vector<core::ModelConfig>> provider_catalog_convert_list(const std::vector<provider_catalog_doc::Model>& models,
                                                                         std::string_view provider_id,
                                                                         std::string_view fingerprint,
                                                                         std::string_view service,
                                                                         std::string_view repeated_text) {
  std::vector<core::ModelConfig> converted;
  // Holds views into the caller's list, which outlives this set; no id is copied.
  std::set<std::string_view> seen;
  for (const provider_catalog_doc::Model& model : models) {
    // The caller supplies the text for a repeated id because the same loop serves a provider's
    // direct models and those of its services.
    if (!seen.insert(model.model).second) return provider_catalog_fail<std::vector<core::ModelConfig>>(repeated_text);
    auto config = provider_catalog_convert_model(model, provider_id, fingerprint, service);
    if (!config) return std::unexpected(std::move(config.error()));
    converted.push_back(std::move(*config));
  }
  return converted;
}

// Every replaced id of a list differs from every other one and from every
// model id of that list, so a moved selection has one place to go.
TextResult<> provider_catalog_check_replaces(const std::vector<core::ModelConfig>& models) {
  // Two passes are needed, since a replaced id may name a model that comes later in the list. With
  // models A and B, "A replaces B" gets through the first loop and fails in the second; "A
  // replaces X" and "B replaces X" already fail in the first. A model that replaces its own id
  // fails as well.
  std::set<std::string_view> replaced;
  for (const core::ModelConfig& config : models) {
    for (const std::string& id : config.adapter.replaces) {
      if (!replaced.insert(id).second) return provider_catalog_fail("替代型号重复或仍在当前目录中");
    }
  }
  for (const core::ModelConfig& config : models) {
    if (replaced.contains(config.model)) return provider_catalog_fail("替代型号重复或仍在当前目录中");
  }
  return {};
}

// Checks one provider and builds its record. The checks stop at the first failure, so their order
// decides which message a document with several mistakes gets. `seen_ids` is shared by all
// providers of one catalog and gains this id even if a later check fails.
TextResult<CatalogProvider> provider_catalog_validate_provider(const provider_catalog_doc::Provider& provider,
                                                               std::set<std::string>& seen_ids,
                                                               std::string_view fingerprint) {
  using Result = TextResult<CatalogProvider>;
  if (!seen_ids.insert(provider.id).second) return provider_catalog_fail<CatalogProvider>("供应商 ID 重复");
  if (!provider_catalog_id_rule(provider.id) || !provider_catalog_text_rule(provider.name, 80) ||
      !provider_catalog_text_rule(provider.description, 300)) {
    return provider_catalog_fail<CatalogProvider>("供应商 ID、名称或说明无效");
  }
  auto documentation = base::parse_url(provider.documentation);
  if (!documentation) return provider_catalog_fail<CatalogProvider>("供应商文档地址无效");
  // The hint may be empty, but once given it has to satisfy the text rule.
  if (!provider.connection_hint.empty() && !provider_catalog_text_rule(provider.connection_hint, 500)) {
    return provider_catalog_fail<CatalogProvider>("供应商连接说明无效");
  }
  if (!provider_catalog_plain_https(*documentation)) {
    return provider_catalog_fail<CatalogProvider>("供应商文档地址须为不含凭据的 HTTPS 地址");
  }
  if (provider.models.empty() || provider.models.size() > 6) {
    return provider_catalog_fail<CatalogProvider>("每家供应商须包含 1–6 个模型");
  }
  // The provider's direct models are converted under kApiService, as they also form its first
  // service below.
  auto own = provider_catalog_convert_list(provider.models, provider.id, fingerprint, kApiService,
                                           "同一供应商的模型 ID 重复");
  if (!own) return Result(std::unexpect, std::move(own.error()));
  if (auto checked = provider_catalog_check_replaces(*own); !checked) return Result(std::unexpect, checked.error());
  // Without a purchase address the documentation address takes its place, and then has to pass the
  // stricter site check too.
  const std::string& purchase = provider.purchase_url.empty() ? provider.documentation : provider.purchase_url;
  if (auto checked = provider_catalog_check_site_address(purchase); !checked) {
    return Result(std::unexpect, checked.error());
  }
  // Seven listed services plus the API service made from the direct models give at most eight.
  if (provider.services.size() > 7) return provider_catalog_fail<CatalogProvider>("服务类型过多");

  // `models` takes a copy of the converted list here; the list itself is moved into the API
  // service afterwards. The other way round, this member would receive a moved-from list.
  CatalogProvider out{
      .id = provider.id,
      .name = provider.name,
      .description = provider.description,
      .connection_hint = provider.connection_hint,
      .documentation = provider.documentation,
      .models = *own,
      .services = {},
  };
  out.services.push_back(CatalogService{std::string(kApiService), "API", purchase, std::move(*own)});
  // Starts with the id of the API service, so a listed service that uses the same id is refused as
  // a repetition.
  std::set<std::string_view> service_ids{kApiService};
  for (const provider_catalog_doc::Service& service : provider.services) {
    if (!service_ids.insert(service.id).second || !provider_catalog_id_rule(service.id) ||
        !provider_catalog_text_rule(service.name, 80)) {
      return provider_catalog_fail<CatalogProvider>("服务类型 ID 或名称无效、重复");
    }
    // Unlike the provider's own address, this one has no fallback: a service has to name a valid
    // purchase address.
    if (auto checked = provider_catalog_check_site_address(service.purchase_url); !checked) {
      return Result(std::unexpect, checked.error());
    }
    if (service.models.empty() || service.models.size() > 6) {
      return provider_catalog_fail<CatalogProvider>("每种服务须包含 1–6 个模型");
    }
    // Repetitions and replacements are checked within this service only, so two services of a
    // provider may offer the same model id.
    auto models = provider_catalog_convert_list(service.models, provider.id, fingerprint, service.id,
                                                "服务类型中的模型 ID 重复");
    if (!models) return Result(std::unexpect, std::move(models.error()));
    if (auto checked = provider_catalog_check_replaces(*models); !checked) {
      return Result(std::unexpect, checked.error());
    }
    out.services.push_back(CatalogService{service.id, service.name, service.purchase_url, std::move(*models)});
  }
  return out;
}

// Steps 3 to 6 of the parse: their failure is wrapped by the caller.
TextResult<std::vector<CatalogProvider>> provider_catalog_validate(const provider_catalog_doc::Catalog& catalog) {
  // Runs before the fingerprint is built, so the revision that becomes its first part is known to
  // be non-blank and at most 80 scalars long.
  if (catalog.schema_version != 1 || !provider_catalog_text_rule(catalog.revision, 80)) {
    return provider_catalog_fail<std::vector<CatalogProvider>>("不支持的 schema_version 或无效的 revision");
  }
  if (catalog.providers.empty() || catalog.providers.size() > 32) {
    return provider_catalog_fail<std::vector<CatalogProvider>>("供应商数量须为 1–32");
  }
  // The compact writer cannot fail, so the canonical text always exists.
  const std::string fingerprint = catalog.revision + ":" + base::sha256_hex(provider_catalog_canonical_text(catalog));
  std::vector<CatalogProvider> providers;
  std::set<std::string> seen_ids;
  for (const provider_catalog_doc::Provider& provider : catalog.providers) {
    auto validated = provider_catalog_validate_provider(provider, seen_ids, fingerprint);
    if (!validated) return std::unexpected(std::move(validated.error()));
    providers.push_back(std::move(*validated));
  }
  return providers;
}

// At most kMaxBytes + 1 bytes of an open descriptor.
TextResult<std::string> provider_catalog_read_bounded(int fd) {
  // The one byte above kMaxBytes lets the caller tell a file of exactly the limit from a larger
  // one without reading the rest of it.
  std::string bytes;
  char buffer[16384];
  while (bytes.size() <= kMaxBytes) {
    // Inside the loop at least one byte is still wanted, so a read of 0 can only mean the end of
    // the file.
    std::size_t want = std::min(sizeof buffer, kMaxBytes + 1 - bytes.size());
    ssize_t got = ::read(fd, buffer, want);
    // A read that a signal interrupted before it got any data is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return provider_catalog_fail<std::string>(kReadFailed);
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

std::string_view builtin_text() { return provider_catalog_builtin::text(); }

TextResult<std::vector<CatalogProvider>> parse(std::string_view text) {
  // Every leading byte order mark is dropped, not just the first. The reader starts behind them,
  // so the line and column in an error message do not count them.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  base::json::Reader reader(text);
  provider_catalog_doc::Catalog catalog;
  // finish() comes after a successful read and refuses a document that has more content behind its
  // closing brace.
  if (!base::json::Codec<provider_catalog_doc::Catalog>::read(reader, catalog) || !reader.finish()) {
    const base::json::Error& error = reader.error();
    return std::unexpected("provider-catalog.json 格式或字段错误（第 " + std::to_string(error.line) + " 行，第 " +
                           std::to_string(error.column) + " 列），请修正后重启应用");
  }
  // The rules of content give no position, only their own text, which is framed here with the
  // file's name and the advice to restart.
  auto providers = provider_catalog_validate(catalog);
  if (!providers) return std::unexpected("provider-catalog.json 无效：" + providers.error() + "；请修正后重启应用");
  return providers;
}

// A file that exists is binding: if it is unreadable, too large or invalid, the result is an error
// and not the built-in catalog.
TextResult<std::vector<CatalogProvider>> load(const fs::path& directory) {
  const fs::path path = directory / kFileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file or directory leads to the built-in text. Other failures, such as a
    // denied permission, are reported.
    if (errno == ENOENT) return parse(builtin_text());
    return provider_catalog_fail<std::vector<CatalogProvider>>(kOpenFailed);
  }
  // The outcome is kept until the descriptor is closed, so the failure path closes it as well.
  auto bytes = provider_catalog_read_bounded(fd);
  ::close(fd);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The size is tested before the encoding, because an oversized file was cut off and may end in
  // the middle of a character.
  if (bytes->size() > kMaxBytes) return provider_catalog_fail<std::vector<CatalogProvider>>(kTooLarge);
  if (!base::is_valid_utf8(*bytes)) return provider_catalog_fail<std::vector<CatalogProvider>>(kNotUtf8);
  return parse(*bytes);
}

// Never fails itself: the error text of load becomes the catalog value. The result is marked
// authoritative in both cases, and catalog_remote's refresh overrides that mark where it falls
// back to this catalog.
CatalogRefresh load_cached(const fs::path& directory) {
  CatalogRefresh refresh;
  refresh.authoritative = true;
  auto providers = load(directory);
  if (providers) {
    refresh.catalog = std::move(*providers);
  } else {
    refresh.catalog = std::move(providers.error());
  }
  return refresh;
}

// Written in its members' order, as the page reads it; from_value reads it back.
nlohmann::json to_value(const CatalogProvider& provider) { return base::json::to_written_value(provider); }

// The reader's own error is replaced by a fixed text.
TextResult<CatalogProvider> from_value(const nlohmann::json& value) {
  auto provider = base::json::from_value<CatalogProvider>(value);
  if (!provider) return std::unexpected("目录序列化失败");
  return std::move(*provider);
}

nlohmann::json front_end_form(const std::vector<CatalogProvider>& providers) {
  // Created as an array explicitly, so that no providers give "providers": [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const CatalogProvider& provider : providers) list.push_back(to_value(provider));
  return nlohmann::json{{"providers", std::move(list)}};
}

// Carries either outcome over: the providers as JSON values, or the error text in their place.
// cached reverses this for the state held by the runtime.
ProviderCatalog to_profile_catalog(const CatalogRefresh& refresh) {
  ProviderCatalog catalog;
  if (const auto* providers = std::get_if<std::vector<CatalogProvider>>(&refresh.catalog)) {
    std::vector<nlohmann::json> values;
    for (const CatalogProvider& provider : *providers) values.push_back(to_value(provider));
    catalog.providers = std::move(values);
  } else {
    catalog.providers = std::get<std::string>(refresh.catalog);
  }
  catalog.notice = refresh.notice;
  catalog.flag = refresh.authoritative;
  return catalog;
}

TextResult<std::vector<CatalogProvider>> cached(const ProfileRuntime& runtime) {
  // `state` is a local object, so moving the failure text out of it leaves nothing behind that is
  // used again.
  CatalogState state = runtime.catalog_state();
  if (auto* failure = std::get_if<std::string>(&state.catalog)) return std::unexpected(std::move(*failure));
  std::vector<CatalogProvider> providers;
  for (const nlohmann::json& value : std::get<std::vector<nlohmann::json>>(state.catalog)) {
    auto provider = from_value(value);
    // One value that cannot be read back fails the whole list, rather than dropping that provider.
    if (!provider) return std::unexpected(std::move(provider.error()));
    providers.push_back(std::move(*provider));
  }
  return providers;
}

// Looks up a service by provider id and service id; a failed catalog passes its own error on. The
// revision, if given, is the full fingerprint and not the document's revision, so any change of
// content since the caller got it counts as changed. Without one, that test is skipped.
TextResult<CatalogService> find_service(const TextResult<std::vector<CatalogProvider>>& catalog,
                                        std::string_view provider, std::string_view service,
                                        std::optional<std::string_view> revision) {
  if (!catalog) return std::unexpected(catalog.error());
  // Validation keeps provider ids unique, and service ids unique within a provider, so the first
  // match is the only one.
  auto found = std::ranges::find(*catalog, provider, &CatalogProvider::id);
  if (found == catalog->end()) return provider_catalog_fail<CatalogService>(kNoProvider);
  auto chosen = std::ranges::find(found->services, service, &CatalogService::id);
  if (chosen == found->services.end()) return provider_catalog_fail<CatalogService>(kNoService);
  // Every service has at least one model; all carry the same fingerprint.
  if (revision && (chosen->models.empty() || chosen->models.front().adapter.revision != *revision)) {
    return provider_catalog_fail<CatalogService>(kRevisionChanged);
  }
  // Returned as a copy, because the overload below passes in a temporary catalog that is gone once
  // its call ends.
  return *chosen;
}

// Rebuilds the provider list from the runtime's state on every call, so a caller with several
// lookups can call cached once and use the overload above.
TextResult<CatalogService> find_service(const ProfileRuntime& runtime, std::string_view provider,
                                        std::string_view service, std::optional<std::string_view> revision) {
  return find_service(cached(runtime), provider, service, revision);
}

}  // namespace kestrova::runtime::provider_catalog
