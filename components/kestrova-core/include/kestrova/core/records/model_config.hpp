#pragma once

// One configured way of reaching a language model: its preset, the wire
// protocol of the provider, the base address and model name, whether a key is
// needed, the reasoning efforts and features offered, and the catalog binding.
// Stored as compact JSON text in the `config` column of `model_versions`; the
// catalog store queries "$.adapter.catalog" in that text.
//
// The reader checks kinds only; lengths, the address form and the efforts are
// checked (and the address normalised) by the model catalog. `caption` and
// `adapter` may be missing (empty), `default_effort` missing or null (none).
// The positional form holds fourteen values (no adapter) or fifteen.

#include <optional>
#include <string>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/model_adapter.hpp"

namespace kestrova::core {

enum class ModelProtocol : unsigned char { responses, chat_completions };

struct ModelConfig {
  std::string id;       // the same for every saved version; "environment", "kestrova:..."
  std::string version;  // fresh at every save; opaque, compared for equality only
  std::string name;
  std::string caption;
  std::string preset;  // "environment", "kestrova", "vllm", "ollama", "custom", ...
  ModelProtocol protocol = ModelProtocol::responses;
  std::string base_url;  // without the endpoint path
  std::string model;
  bool auth = false;
  bool allow_http = false;  // honoured for the presets "vllm", "ollama" and "custom" only
  std::vector<std::string> efforts;
  std::optional<std::string> default_effort;
  bool image = false;
  bool fast = false;
  ModelAdapter adapter;

  // All fifteen fields; the adapter by its own equality. A test result still
  // belongs to a saved configuration only while they compare equal.
  bool operator==(const ModelConfig&) const = default;
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::EnumDescribe<kestrova::core::ModelProtocol> {
  using E = kestrova::core::ModelProtocol;
  static constexpr std::string_view name = "ModelProtocol";
  static constexpr std::array spellings{spelling(E::responses, "responses"),
                                        spelling(E::chat_completions, "chat_completions")};
};

template <>
struct kestrova::base::json::Describe<kestrova::core::ModelConfig> {
  using T = kestrova::core::ModelConfig;
  static constexpr std::string_view name = "ModelConfig";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("version", &T::version),
      field("name", &T::name),
      field("caption", &T::caption, with_default),
      field("preset", &T::preset),
      field("protocol", &T::protocol),
      field("base_url", &T::base_url),
      field("model", &T::model),
      field("auth", &T::auth),
      field("allow_http", &T::allow_http),
      field("efforts", &T::efforts),
      field("default_effort", &T::default_effort),
      field("image", &T::image),
      field("fast", &T::fast),
      field("adapter", &T::adapter, with_default),
  };
};
