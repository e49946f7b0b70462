/*
 * Looks up settings in a text table and refuses values that are blank or hold control characters.
 */
#include "kestrova/codex/config_values.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::codex {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control_character(std::string_view text) {
  // Decodes whole characters because single bytes would mislead: U+0085 is a control character
  // stored as C2 85, while the byte 85 also occurs inside ordinary characters.
  while (!text.empty()) {
    auto scalar = base::decode_scalar(text);
    if (!scalar) {
      text.remove_prefix(1);  // not a character at all, so not a control character
      continue;
    }
    if (is_control(scalar->scalar)) return true;
    text.remove_prefix(scalar->length);
  }
  return false;
}

}  // namespace

EngineResult<std::string> config_table_lookup(const std::map<std::string, std::string>& table, std::string_view key) {
  std::string_view value;
  // A missing key and a blank value end in the same error. Trimming comes first, so a trailing
  // newline is not refused as a control character.
  if (auto found = table.find(std::string(key)); found != table.end()) value = found->second;
  value = base::trim_white_space(value);
  if (value.empty()) return std::unexpected(AgentError::config("缺少配置：" + std::string(key)));
  if (has_control_character(value)) return std::unexpected(AgentError::config("配置包含控制字符：" + std::string(key)));
  return std::string(value);
}

AgentError url_error_text() { return AgentError::config("模型 Base URL 格式无效"); }

}  // namespace kestrova::codex
