#pragma once

// What the engine is told about a configured model: the adapter's metadata
// object (context window, image input, verbosity, patch tool, truncation),
// its check against the configuration, the one-model catalog document the
// engine gets, and which engine reasoning level an effort id stands for.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/core/records/model_adapter.hpp"
#include "kestrova/core/records/model_config.hpp"

namespace kestrova::runtime::model_metadata {

// The engine reasoning levels, compared exactly.
inline constexpr std::string_view kReasoningLevels[] = {"none", "minimal", "low",  "medium",
                                                        "high", "xhigh",   "max",  "ultra"};

// The engine reasoning level of `effort_id`: the text under "reasoning.effort"
// (or, when that key is absent, "reasoning_effort") of the first option with
// that id, else the id itself; nothing when the candidate is no level. A
// non-text value under "reasoning.effort" keeps the id as the candidate. The
// result views into `options` or `effort_id`.
std::optional<std::string_view> option_effort(const std::vector<core::ReasoningOption>& options,
                                              std::string_view effort_id);

// The schema the stored metadata object is read against; it is checked,
// never rewritten from this.
struct Truncation {
  std::string mode;  // "bytes" or "tokens"
  std::uint64_t limit = 0;
};

struct Metadata {
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_context_window;
  std::optional<std::uint64_t> max_output_tokens;  // for the gateway only, never given to the engine
  std::optional<std::uint8_t> effective_context_window_percent;
  std::optional<std::uint64_t> auto_compact_token_limit;
  std::optional<std::vector<std::string>> input_modalities;
  std::optional<bool> supports_image_detail_original;
  std::optional<bool> support_verbosity;
  std::optional<std::string> default_verbosity;
  std::optional<bool> supports_reasoning_summary_parameter;
  std::optional<std::string> default_reasoning_summary;
  std::optional<std::string> apply_patch_tool_type;
  std::optional<Truncation> truncation_policy;
  std::optional<std::string> comp_hash;
};

// Checks the adapter's metadata and `replaces` against the configuration.
std::expected<void, std::string> validate_metadata(const core::ModelConfig& config);

// The engine's catalog document {"models": [entry]} for `config`, whose
// `default_effort` is the chosen effort; nothing when the metadata is empty.
// The entry ends with engine_entry_grants(config).
std::optional<nlohmann::json> engine_model_entry(const core::ModelConfig& config);

// The keys of an engine catalog entry that the configuration itself decides,
// metadata or not: `input_modalities` from its image flag, the
// `supported_reasoning_levels` of its efforts and the
// `default_reasoning_level` of its `default_effort` (the chosen one), and
// for the Chat Completions route `apply_patch_tool_type` null (the gateway
// carries function tools only). A launch without a catalog document sets
// them on the entry it takes from the engine's own catalog.
nlohmann::json engine_entry_grants(const core::ModelConfig& config);

// Whether `text` holds a code point below U+0020 or from U+007F to U+009F
// (or is not UTF-8).
bool has_control_character(std::string_view text);

}  // namespace kestrova::runtime::model_metadata

template <>
struct kestrova::base::json::Describe<kestrova::runtime::model_metadata::Truncation> {
  using T = kestrova::runtime::model_metadata::Truncation;
  static constexpr std::string_view name = "Truncation";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{field("mode", &T::mode), field("limit", &T::limit)};
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::model_metadata::Metadata> {
  using T = kestrova::runtime::model_metadata::Metadata;
  static constexpr std::string_view name = "Metadata";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("context_window", &T::context_window),
      field("max_context_window", &T::max_context_window),
      field("max_output_tokens", &T::max_output_tokens),
      field("effective_context_window_percent", &T::effective_context_window_percent),
      field("auto_compact_token_limit", &T::auto_compact_token_limit),
      field("input_modalities", &T::input_modalities),
      field("supports_image_detail_original", &T::supports_image_detail_original),
      field("support_verbosity", &T::support_verbosity),
      field("default_verbosity", &T::default_verbosity),
      field("supports_reasoning_summary_parameter", &T::supports_reasoning_summary_parameter),
      field("default_reasoning_summary", &T::default_reasoning_summary),
      field("apply_patch_tool_type", &T::apply_patch_tool_type),
      field("truncation_policy", &T::truncation_policy),
      field("comp_hash", &T::comp_hash),
  };
};
