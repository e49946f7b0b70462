#pragma once

// The models of the hosted model service: the hosted catalog the account
// service publishes ("model/catalog"), its checks, the configuration each of
// its models becomes (preset "kestrova", adapter catalog "kestrova-managed"),
// the catalog built into the program, and how they reach the model heads:
// seeded once when a profile has no hosted head, and replaced as a whole by
// a refresh.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/model_adapter.hpp"
#include "kestrova/core/records/model_config.hpp"

namespace kestrova::core {
class Store;
}
namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::managed_models {

inline constexpr std::string_view kBadFormat = "托管模型目录格式无效";
inline constexpr std::string_view kBadVersionOrCount = "托管模型目录版本或数量无效";
inline constexpr std::string_view kBadContent = "托管模型目录内容无效";
inline constexpr std::string_view kBadEffort = "托管模型思考配置无效";

inline constexpr std::string_view kIdPrefix = "kestrova:";
inline constexpr std::string_view kPreset = "kestrova";
inline constexpr std::string_view kCatalog = "kestrova-managed";

// The hosted catalog the program carries (207 bytes). It still names the
// request model "upstream_model", which builtin_models() rewrites; a
// downloaded catalog with that key is refused.
extern const std::string_view kBuiltinCatalog;

// One model of a hosted catalog, with its defaults filled in. Its members
// are in the order of the compact text whose SHA-256 is the version.
struct ManagedModel {
  std::string id;
  std::string name;
  std::string caption;
  std::optional<std::string> request_model;
  core::ModelProtocol protocol = core::ModelProtocol::responses;
  bool image = false;
  bool fast = false;
  std::optional<std::string> default_effort;
  std::vector<core::ReasoningOption> options;
  core::JsonMembers parameters;
  core::JsonMembers metadata;
};

// The hosted catalog document.
struct Directory {
  std::uint32_t schema_version = 0;
  std::vector<ManagedModel> models;
};

// {"apply_patch_tool_type": "freeform", "context_window": 1048576,
//  "max_output_tokens": 8192}: the metadata of a model that brings none.
core::JsonMembers default_hosted_metadata();

// The configurations of a hosted catalog text, in catalog order; the first
// failing rule's text otherwise. Pure.
std::expected<std::vector<core::ModelConfig>, std::string> parse_catalog(std::string_view text);

// One managed model as a configuration; `seen` collects the ids so far.
std::expected<core::ModelConfig, std::string> convert_model(const ManagedModel& model, std::set<std::string>& seen);

// The configurations of the built-in catalog.
std::expected<std::vector<core::ModelConfig>, std::string> builtin_models();

// Seeds the built-in hosted models when no live head has the preset
// "kestrova"; holds the store mutex from the listing to the end of the save.
std::expected<void, std::string> apply_catalog(ProfileRuntime& runtime);

// Makes the hosted heads (adapter catalog "kestrova-managed") equal to
// `configs`: false, writing nothing, when the counts agree and each already
// equals a hosted head in all fields but the version; otherwise true after
// saving every config anew as one batch (which marks every other hosted head
// deleted), each under a fresh random version and replacing the hosted head
// of its id. Heads of other catalogs are neither compared nor changed. The
// caller holds the store and publishes the revision on true.
std::expected<bool, std::string> refresh(core::Store& store, const std::vector<core::ModelConfig>& configs);

}  // namespace kestrova::runtime::managed_models

template <>
struct kestrova::base::json::Describe<kestrova::runtime::managed_models::ManagedModel> {
  using T = kestrova::runtime::managed_models::ManagedModel;
  static constexpr std::string_view name = "ManagedModel";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("caption", &T::caption),
      field("request_model", &T::request_model),
      field("protocol", &T::protocol, with_default),
      field("image", &T::image, with_default),
      field("fast", &T::fast, with_default),
      field("default_effort", &T::default_effort),
      field("options", &T::options, with_default),
      field("parameters", &T::parameters, with_default),
      field("metadata", &T::metadata, with_default),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::managed_models::Directory> {
  using T = kestrova::runtime::managed_models::Directory;
  static constexpr std::string_view name = "Directory";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema_version", &T::schema_version),
      field("models", &T::models),
  };
};
