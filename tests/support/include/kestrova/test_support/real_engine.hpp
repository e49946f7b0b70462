#pragma once

// What the tests that run the real engine share: where its binary is, and
// the engine configuration ("config.toml") they write into its home: nothing reaches outside the machine (no update
// check, analytics, web search, plugins or shell), and the one model provider
// "kestrova" is a Responses endpoint at `base_url` that is never retried, so
// a fixture provider on 127.0.0.1 answers every model request. The engine
// reads the provider's key from the variable `key_variable` when it is given,
// and sends none otherwise.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova::test_support {

// KESTROVA_CODEX_BIN when set, else runtime/codex/bin/codex under the source
// folder (KESTROVA_SOURCE_DIR, which CTest sets). It need not exist: a test
// skips when the engine is not installed.
std::filesystem::path real_engine_binary();

std::string offline_engine_config(std::string_view base_url, std::string_view key_variable = {});

// `config` with the MCP server "kestrova" started as `command` with `args`
// and the variables `environment`.
std::string with_tool_server(std::string config, std::string_view command,
                             const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace kestrova::test_support
