#pragma once

// The provider catalog: the outside model providers offered ready-made, each
// with its services (the provider's own pay-as-you-go API "api" first, then
// its plans) and, per service, the model configurations a connection saves.
//
// The catalog is a JSON document: the built-in text compiled into the
// program, a local override "provider-catalog.json" in the data root, or a
// copy downloaded from the account service (catalog_remote). Parsing checks
// every rule and turns every catalog model into a ModelConfig that carries
// the provider id, its service and the catalog fingerprint in its adapter.
//
// A profile runtime keeps the catalog it opened with in its catalog state, as
// the providers' front-end form (to_value below, which loses nothing);
// cached() and find_service() read it back.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/model_config.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"

namespace kestrova::runtime {

class ProfileRuntime;

// One service of a provider: its models as configurations without id or
// version (1 to 6, in catalog order).
struct CatalogService {
  std::string id;
  std::string name;
  std::string purchase_url;
  std::vector<core::ModelConfig> models;
};

struct CatalogProvider {
  std::string id;
  std::string name;
  std::string description;
  std::string connection_hint;
  std::string documentation;
  std::vector<core::ModelConfig> models;  // the provider's own list
  std::vector<CatalogService> services;   // "api" (the own list) first
};

// The outcome of choosing a catalog (catalog_remote::refresh): the providers
// or why none could be read, what the user is told about the copy in use,
// and whether it may replace a catalog already in use.
struct CatalogRefresh {
  std::variant<std::vector<CatalogProvider>, std::string> catalog;
  std::optional<std::string> notice;
  bool authoritative = false;
};

namespace provider_catalog {

inline constexpr std::string_view kFileName = "provider-catalog.json";
// Local files, downloads and cache files are read up to this many bytes.
inline constexpr std::size_t kMaxBytes = 524288;
inline constexpr std::string_view kApiService = "api";

inline constexpr std::string_view kOpenFailed = "无法读取 provider-catalog.json，请检查文件权限后重启应用";
inline constexpr std::string_view kReadFailed = "读取 provider-catalog.json 失败，请检查文件后重启应用";
inline constexpr std::string_view kTooLarge = "provider-catalog.json 超过 512 KiB，请缩减目录后重启应用";
inline constexpr std::string_view kNotUtf8 = "provider-catalog.json 须使用 UTF-8 编码，请修正后重启应用";
inline constexpr std::string_view kHttpsOnly = "预置目录只支持 HTTPS，自托管地址请使用自定义模型";

inline constexpr std::string_view kNoProvider = "供应商目录不存在";
inline constexpr std::string_view kNoService = "服务类型不存在，请重新打开供应商配置";
inline constexpr std::string_view kRevisionChanged = "模型目录已更新，请返回供应商列表后重新连接";

// The catalog compiled into the program (indented JSON ending in a line
// feed); it always parses.
std::string_view builtin_text();

// The catalog of `directory`: its "provider-catalog.json", or the built-in
// catalog when that file does not exist. A file that exists but cannot be
// read gives its text; there is no fallback past it.
core::TextResult<std::vector<CatalogProvider>> load(const std::filesystem::path& directory);

// `load` as a refresh outcome: no notice, authoritative.
CatalogRefresh load_cached(const std::filesystem::path& directory);

// Checks and converts a catalog text (leading U+FEFF skipped). Every failure
// is one text and no partial catalog: a format error names its line and
// column, a content error comes wrapped as "provider-catalog.json
// 无效：…；请修正后重启应用".
core::TextResult<std::vector<CatalogProvider>> parse(std::string_view text);

// The provider's front-end form: {id, name, description, connection_hint,
// documentation, models, services}; a service is {id, name, purchase_url,
// models}, each model a ModelConfig. from_value reads it back.
nlohmann::json to_value(const CatalogProvider& provider);
core::TextResult<CatalogProvider> from_value(const nlohmann::json& value);

// {"providers": [...]}, what the provider list command answers.
nlohmann::json front_end_form(const std::vector<CatalogProvider>& providers);

// The outcome in the form the runtime profiles open runtimes with (the flag
// is `authoritative`).
ProviderCatalog to_profile_catalog(const CatalogRefresh& refresh);

// A copy of the runtime's catalog, or the text its catalog state holds in
// place of one. Later replacements of the state do not change the copy.
core::TextResult<std::vector<CatalogProvider>> cached(const ProfileRuntime& runtime);

// One service of one provider, both ids compared byte for byte; with a
// `revision` (an empty one counts), only while it is the catalog
// fingerprint of the service's models. The provider is looked for first,
// then the service, then the revision.
core::TextResult<CatalogService> find_service(const ProfileRuntime& runtime, std::string_view provider,
                                              std::string_view service,
                                              std::optional<std::string_view> revision);
// The same lookup in a catalog already copied.
core::TextResult<CatalogService> find_service(const core::TextResult<std::vector<CatalogProvider>>& catalog,
                                              std::string_view provider, std::string_view service,
                                              std::optional<std::string_view> revision);

}  // namespace provider_catalog
}  // namespace kestrova::runtime

template <>
struct kestrova::base::json::Describe<kestrova::runtime::CatalogService> {
  using T = kestrova::runtime::CatalogService;
  static constexpr std::string_view name = "CatalogService";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("purchase_url", &T::purchase_url),
      field("models", &T::models),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::CatalogProvider> {
  using T = kestrova::runtime::CatalogProvider;
  static constexpr std::string_view name = "CatalogProvider";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("description", &T::description),
      field("connection_hint", &T::connection_hint),
      field("documentation", &T::documentation),
      field("models", &T::models),
      field("services", &T::services),
  };
};
