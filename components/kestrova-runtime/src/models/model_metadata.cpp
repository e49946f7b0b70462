/*
 * Translates a model configuration into the catalog entry the engine reads and checks the metadata
 * that feeds it. validate_metadata compares the stored fields with each other and with the
 * configuration. engine_model_entry then lays them over a set of defaults and finishes with the
 * values from engine_entry_grants, which depend on the configuration itself. Both builders rely on
 * option_effort to map an effort name to a known reasoning level.
 */
#include "kestrova/runtime/models/model_metadata.hpp"

#include "kestrova/base/text.hpp"

#include <algorithm>
#include <initializer_list>

namespace kestrova::runtime::model_metadata {

// Returns a view into either the option's parameter or effort_id, so the result must not outlive
// them. An id without a matching option is tried as a level itself. For example, id "deep" with
// "reasoning.effort" set to "high" gives "high", provided that is a known level.
std::optional<std::string_view> option_effort(const std::vector<core::ReasoningOption>& options,
                                              std::string_view effort_id) {
  std::string_view candidate = effort_id;
  const auto option = std::find_if(options.begin(), options.end(),
                                   [&](const core::ReasoningOption& o) { return o.id == effort_id; });
  if (option != options.end()) {
    auto found = option->parameters.find("reasoning.effort");
    if (found == option->parameters.end()) found = option->parameters.find("reasoning_effort");
    // A parameter that is not a string leaves the id as the candidate.
    if (found != option->parameters.end() && found->second.is_string()) {
      candidate = found->second.get_ref<const std::string&>();
    }
  }
  if (std::find(std::begin(kReasoningLevels), std::end(kReasoningLevels), candidate) == std::end(kReasoningLevels)) {
    return std::nullopt;
  }
  return candidate;
}

nlohmann::json engine_entry_grants(const core::ModelConfig& config) {
  nlohmann::json levels = nlohmann::json::array();
  for (const auto& effort : config.efforts) {
    // Efforts without a known level are dropped from the list. The description keeps the
    // configuration's own name, so two efforts that map to the same level can still be told apart.
    if (auto level = option_effort(config.adapter.options, effort)) {
      levels.push_back({{"effort", std::string(*level)}, {"description", effort}});
    }
  }
  nlohmann::json default_level = nullptr;
  if (config.default_effort) {
    if (auto level = option_effort(config.adapter.options, *config.default_effort)) default_level = std::string(*level);
  }
  nlohmann::json grants = {
      {"input_modalities", config.image ? nlohmann::json::array({"text", "image"}) : nlohmann::json::array({"text"})},
      {"supported_reasoning_levels", std::move(levels)},
      {"default_reasoning_level", std::move(default_level)},
  };
  // This null replaces the "freeform" default of engine_model_entry, because validate_metadata
  // refuses that tool for this protocol.
  if (config.protocol == core::ModelProtocol::chat_completions) grants["apply_patch_tool_type"] = nullptr;
  return grants;
}

}  // namespace kestrova::runtime::model_metadata

namespace kestrova::runtime::model_metadata {
namespace {

constexpr std::uint64_t kMetadataMaxTokens = 100'000'000;

bool metadata_in(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, value) != words.end();
}

std::expected<void, std::string> metadata_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

// Text that does not decode counts as having a control character, so callers refuse both with one
// check.
bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    auto d = base::decode_scalar(text);
    if (!d) return true;
    if (d->scalar < 0x20 || (d->scalar >= 0x7F && d->scalar <= 0x9F)) return true;
    text.remove_prefix(d->length);
  }
  return false;
}

std::expected<void, std::string> validate_metadata(const core::ModelConfig& config) {
  const auto& stored = config.adapter.metadata;
  // Null is caught on the raw values, before they are read into optional fields, where a null
  // could look the same as a missing key. Fields outside this list are not refused here for being
  // null.
  for (std::string_view key : {"input_modalities", "supports_image_detail_original", "support_verbosity",
                               "supports_reasoning_summary_parameter", "default_reasoning_summary",
                               "effective_context_window_percent", "truncation_policy"}) {
    auto found = stored.find(std::string(key));
    if (found != stored.end() && found->second.is_null()) return metadata_fail("此模型元数据字段不能为 null");
  }
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : stored) object[key] = value;
  auto read = base::json::from_value<Metadata>(object);
  if (!read) return metadata_fail("模型元数据字段或类型无效");
  const Metadata& m = *read;

  // A missing limit passes; a present one must lie between 1 and 100,000,000.
  auto tokens_ok = [](const std::optional<std::uint64_t>& v) {
    return !v || (*v >= 1 && *v <= kMetadataMaxTokens);
  };
  // Limits are compared only when both are present. A context window of 1000 refuses a maximum of
  // 900 and an automatic compaction limit of 1200, while 1000 passes for either.
  bool limits = tokens_ok(m.context_window) && tokens_ok(m.max_context_window) &&
                tokens_ok(m.max_output_tokens) && tokens_ok(m.auto_compact_token_limit) &&
                (!m.effective_context_window_percent ||
                 (*m.effective_context_window_percent >= 1 && *m.effective_context_window_percent <= 100)) &&
                !(m.max_context_window && m.context_window && *m.max_context_window < *m.context_window) &&
                !(m.auto_compact_token_limit && m.context_window &&
                  *m.auto_compact_token_limit > *m.context_window) &&
                (!m.truncation_policy ||
                 ((m.truncation_policy->mode == "bytes" || m.truncation_policy->mode == "tokens") &&
                  m.truncation_policy->limit >= 1 && m.truncation_policy->limit <= 1'000'000));
  if (!limits) return metadata_fail("模型上下文、输出或截断限制无效");

  if (m.input_modalities) {
    const auto& list = *m.input_modalities;
    bool ok = !list.empty() && list.size() <= 2;
    bool text = false, image = false;
    for (const auto& entry : list) {
      // Each word is accepted once. In "text", "text" the second entry falls through to the last
      // branch and fails the list, as an unknown word does.
      if (entry == "text" && !text) {
        text = true;
      } else if (entry == "image" && !image) {
        image = true;
      } else {
        ok = false;
      }
    }
    // Text is required, and image must be listed exactly when the configuration has it. With image
    // enabled, a list of just "text" is refused, while leaving the field out is fine.
    if (!ok || !text || image != config.image) return metadata_fail("输入模态须与图片能力一致，当前支持 text/image");
  }
  // Comparing an optional with a value is false when it is empty, so a missing field passes this
  // check and the next one.
  if (m.supports_image_detail_original == true && !config.image) return metadata_fail("原图精度需要启用图片能力");
  if (m.apply_patch_tool_type == "freeform" && config.protocol == core::ModelProtocol::chat_completions) {
    return metadata_fail("Chat 兼容协议不支持 freeform 补丁工具，请使用 null");
  }
  if ((m.default_verbosity && !metadata_in(*m.default_verbosity, {"low", "medium", "high"})) ||
      (m.default_reasoning_summary &&
       !metadata_in(*m.default_reasoning_summary, {"none", "auto", "concise", "detailed"})) ||
      (m.apply_patch_tool_type && *m.apply_patch_tool_type != "freeform")) {
    return metadata_fail("模型元数据选项无效");
  }
  // The contradiction needs an explicit false: a default verbosity passes when support_verbosity
  // is missing. A reasoning summary of "none" passes even where the parameter is unsupported,
  // since it asks for nothing.
  bool consistent = !(m.default_verbosity && m.support_verbosity == false) &&
                    !(m.default_reasoning_summary && *m.default_reasoning_summary != "none" &&
                      m.supports_reasoning_summary_parameter == false) &&
                    !(m.comp_hash && (m.comp_hash->empty() || m.comp_hash->size() > 80 ||
                                      has_control_character(*m.comp_hash)));
  const auto& replaces = config.adapter.replaces;
  if (replaces.size() > 20) consistent = false;
  for (const auto& name : replaces) {
    // A model cannot replace itself, so its own name is refused among the replaced ones. One bad
    // name fails the whole configuration.
    if (name.empty() || name.size() > 200 || has_control_character(name) || name == config.model) consistent = false;
  }
  if (!consistent) return metadata_fail("模型元数据或替代型号无效");
  return {};
}

// Without stored metadata there is no entry at all, so these defaults apply just to configurations
// that set at least one field.
std::optional<nlohmann::json> engine_model_entry(const core::ModelConfig& config) {
  const auto& stored = config.adapter.metadata;
  if (stored.empty()) return std::nullopt;
  nlohmann::json entry = {
      {"slug", config.model},
      {"display_name", config.name},
      {"description", nullptr},
      {"base_instructions", ""},
      {"default_reasoning_level", nullptr},
      {"supported_reasoning_levels", nlohmann::json::array()},
      {"shell_type", "shell_command"},
      {"visibility", "list"},
      {"supported_in_api", true},
      {"priority", 0},
      {"availability_nux", nullptr},
      {"upgrade", nullptr},
      {"support_verbosity", false},
      {"default_verbosity", nullptr},
      {"default_reasoning_summary", "none"},
      {"apply_patch_tool_type", "freeform"},
      {"truncation_policy", {{"mode", "tokens"}, {"limit", 10000}}},
      {"experimental_supported_tools", nlohmann::json::array()},
      {"input_modalities", nlohmann::json::array({"text"})},
      {"include_skills_usage_instructions", false},
      {"include_apps_usage_instructions", false},
      {"effective_context_window_percent", 95},
  };
  for (const auto& [key, value] : stored) {
    // The output limit is validated with the other metadata but kept out of the engine's entry.
    if (key != "max_output_tokens") entry[key] = value;
  }
  // The configuration's own keys last: the metadata check already keeps its
  // input modalities and patch tool in line with them, and the levels are
  // the configuration's alone.
  entry.update(engine_entry_grants(config));
  // The engine gets a list even for a single model, so the entry is wrapped in a one-element array
  // under "models".
  return nlohmann::json{{"models", nlohmann::json::array({std::move(entry)})}};
}

}  // namespace kestrova::runtime::model_metadata
