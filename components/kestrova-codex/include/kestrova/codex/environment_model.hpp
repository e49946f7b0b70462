#pragma once

// The start-up model of an installation, named in a dotenv file (the file of
// KESTROVA_ENV_FILE) by four keys: OPENAI_LLM_MODEL_ID, OPENAI_LLM_BASE_URL,
// OPENAI_API_KEY and OPENAI_LLM_REASONING_EFFORT. They are read from the file
// only; the process environment serves the file's "$NAME" substitutions and
// is never written.

#include <filesystem>
#include <string_view>

#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/codex/engine_result.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::codex {

inline constexpr std::string_view kEnvFileUnreadable = "无法读取指定的 .env 文件";
inline constexpr std::string_view kEnvFileMalformed = ".env 格式错误，请检查变量格式";
inline constexpr std::string_view kEnvFileRepeated = ".env 存在重复变量";
inline constexpr std::string_view kStartupUrlParts = "模型地址不能携带凭据、查询参数或片段";
inline constexpr std::string_view kStartupUrlScheme = "模型地址须为 HTTPS；本机回环地址可使用 HTTP";
inline constexpr std::string_view kStartupEffortUnsupported = "不支持的推理强度";

// The model setup of the file at `path`: the trimmed slug, key and effort,
// and the trimmed base URL as written with every trailing "/" removed; no
// catalog (the engine's pinned one serves) and the fast flag off. Every
// failure is Config with one of the texts above, those of
// config_table_lookup or url_error_text, checked in this order: the file,
// its entries (a key written twice, any key), the four keys in the order
// above, the base URL (it must start with "http://" or "https://", hold no
// "\" and parse; then no user name, password, query or fragment and a host;
// then https, or http to exactly "localhost", "127.0.0.1" or "[::1]"), the
// effort (exactly one of "none", "minimal", "low", "medium", "high",
// "xhigh").
EngineResult<ModelSetup> environment_model(const std::filesystem::path& path,
                                           const platform::Environment& environment);

}  // namespace kestrova::codex
