/*
 * Writes configured request parameters into a JSON body and checks them beforehand. Keys are
 * dotted paths, so "reasoning.effort" reaches a field inside a nested object. effort_parameter
 * applies the general parameters first and those of the chosen option after them, so the option
 * wins. The validators limit count, size and path, and keep parameters away from fields that
 * control the request.
 */
#include "kestrova/runtime/models/model_parameters.hpp"

#include "kestrova/base/text.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <vector>

namespace kestrova::runtime::model_parameters {

void apply_parameters(nlohmann::json& body, const core::JsonMembers& parameters) {
  // JsonMembers is a std::map: its order is the byte order of the keys.
  for (const auto& [path, value] : parameters) {
    nlohmann::json* current = &body;
    std::string_view rest = path;
    for (;;) {
      // A value in the way is replaced by an object, and so is the null that operator[] creates
      // for a missing key. Since "reasoning" sorts before "reasoning.effort", a whole object is
      // written first and the single field is then set inside it.
      if (!current->is_object()) *current = nlohmann::json::object();
      const auto dot = rest.find('.');
      const std::string segment(rest.substr(0, dot));
      if (dot == std::string_view::npos) {
        (*current)[segment] = value;
        break;
      }
      current = &(*current)[segment];
      rest.remove_prefix(dot + 1);
    }
  }
}

void effort_parameter(const core::ModelConfig& config, nlohmann::json& body) {
  const auto& options = config.adapter.options;
  // Without options the body keeps the reasoning fields it came with. With options both are
  // removed first, so that an option which sets neither does not inherit an old effort.
  if (options.empty()) {
    apply_parameters(body, config.adapter.parameters);
    return;
  }
  if (body.is_object()) {
    body.erase("reasoning");
    body.erase("reasoning_effort");
  }
  apply_parameters(body, config.adapter.parameters);
  // A default effort that matches no option adds nothing beyond the general parameters.
  if (!config.default_effort) return;
  for (const auto& option : options) {
    if (option.id == *config.default_effort) {
      apply_parameters(body, option.parameters);
      return;
    }
  }
}

}  // namespace kestrova::runtime::model_parameters

namespace kestrova::runtime::model_parameters {
namespace {

constexpr std::array<std::string_view, 13> kParametersReserved = {
    "model",        "input",          "tools",             "store",
    "stream",       "messages",       "max_tokens",        "tool_choice",
    "service_tier", "stream_options", "max_output_tokens", "previous_response_id",
    "max_completion_tokens"};

bool parameters_segment_ok(std::string_view segment) {
  if (segment.empty() || segment.size() > 64) return false;
  return std::ranges::all_of(segment, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Allows one to three segments of letters, digits and underscores. "a..b" fails on its empty
// segment and "a.b.c.d" on its depth. The reserved names count for the first segment alone, so
// "tools.x" is refused while "x.tools" passes.
bool parameters_path_ok(std::string_view key) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    auto dot = key.find('.', start);
    segments.push_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (segments.size() > 3) return false;
  if (!std::ranges::all_of(segments, parameters_segment_ok)) return false;
  return std::ranges::find(kParametersReserved, segments.front()) == kParametersReserved.end();
}

}  // namespace

std::expected<void, std::string> validate_parameters(const core::JsonMembers& parameters) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : parameters) object[key] = value;
  // The size is that of the whole set written as JSON, keys included, so many small values can
  // exceed it together.
  if (parameters.size() > 16 || object.dump().size() > 8192) {
    return std::unexpected(std::string("模型参数过多或过长"));
  }
  for (const auto& [key, value] : parameters) {
    if (!parameters_path_ok(key)) {
      return std::unexpected(std::string("参数路径无效，不能覆盖模型、消息、工具、流式或执行控制字段"));
    }
  }
  return {};
}

std::expected<void, std::string> validate_options(const core::ModelConfig& config) {
  const auto& adapter = config.adapter;
  if (adapter.options.size() > 12 || adapter.headers.size() > 16) {
    return std::unexpected(std::string("模型参数或请求头数量超过限制"));
  }
  std::set<std::string_view> seen;
  for (const auto& option : adapter.options) {
    // The option's id must be one of the configuration's efforts, because effort_parameter looks
    // options up by the default effort. The insert refuses an id used twice; the set holds views
    // into the options, which outlive it.
    bool ok = !option.id.empty() && option.id.size() <= 80 && !base::is_blank(option.label) &&
              option.label.size() <= 120 && seen.insert(option.id).second && !config.efforts.empty() &&
              std::ranges::find(config.efforts, option.id) != config.efforts.end();
    if (!ok) return std::unexpected(std::string("思考选项必须有唯一标识、显示名称和有效映射"));
    if (auto checked = validate_parameters(option.parameters); !checked) return checked;
  }
  return validate_parameters(adapter.parameters);
}

}  // namespace kestrova::runtime::model_parameters
