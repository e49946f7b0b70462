#pragma once

// Checked configuration values and the removal of a secret from a text, for
// the start-up model configuration and the model subsystem.

#include <map>
#include <string>
#include <string_view>

#include "kestrova/codex/engine_result.hpp"

namespace kestrova::codex {

// The value of `key`, without white space at either end. Config "缺少配置："
// + key when it is missing or blank, "配置包含控制字符：" + key when it holds
// a control character (below U+0020, U+007F to U+009F). The texts never carry
// the value.
EngineResult<std::string> config_table_lookup(const std::map<std::string, std::string>& table, std::string_view key);

// Config "模型 Base URL 格式无效": a model base address that cannot be accepted.
AgentError url_error_text();

}  // namespace kestrova::codex
