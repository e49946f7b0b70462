// Checked configuration values and secret redaction.

#include "kestrova/codex/config_values.hpp"

#include <gtest/gtest.h>

namespace kestrova::codex {
namespace {

// Blanks around a value are trimmed first, so line breaks at the ends are accepted while one
// inside is refused as a control character. A value of nothing but blanks, the wide space U+3000
// included, counts as missing. DEL and the C1 range are control characters too, and errors name
// the key, not the value.
TEST(ConfigValuesTest, Lookup) {
  const std::map<std::string, std::string> table = {
      {"OPENAI_LLM_MODEL_ID", "  deepseek-chat\t"}, {"OPENAI_LLM_BASE_URL", "\nhttps://api.example.com/v1\n"},
      {"BLANK", " \t \u3000"},                      {"INNER_NEWLINE", "sk-a\nb"},
      {"C1_CONTROL", "key\u0085x"},                  {"DELETE", "key\x7f"},
      {"CHINESE", " 模型 "}};
  struct Case {
    const char* key;
    std::string expected;  // a value, or the error's display text
    bool ok;
  } cases[] = {
      {"OPENAI_LLM_MODEL_ID", "deepseek-chat", true},
      {"OPENAI_LLM_BASE_URL", "https://api.example.com/v1", true},
      {"CHINESE", "模型", true},
      {"MISSING", "配置错误：缺少配置：MISSING", false},
      {"BLANK", "配置错误：缺少配置：BLANK", false},
      {"INNER_NEWLINE", "配置错误：配置包含控制字符：INNER_NEWLINE", false},
      {"C1_CONTROL", "配置错误：配置包含控制字符：C1_CONTROL", false},
      {"DELETE", "配置错误：配置包含控制字符：DELETE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto value = config_table_lookup(table, c.key);
    ASSERT_EQ(value.has_value(), c.ok);
    // One column serves both outcomes; the check above has already made sure that the right side
    // is read.
    EXPECT_EQ(c.ok ? *value : value.error().display(), c.expected);
  }
  EXPECT_EQ(url_error_text().display(), "配置错误：模型 Base URL 格式无效");
}

}  // namespace
}  // namespace kestrova::codex
