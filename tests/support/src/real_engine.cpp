/*
 * Locates the engine program and writes its TOML settings as plain text for tests.
 * offline_engine_config() makes the base text, and with_tool_server() appends the tables of one
 * tool server to it. Nothing here starts the program or touches the disk.
 */
#include "kestrova/test_support/real_engine.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace kestrova::test_support {
namespace {

// A TOML basic string: JSON's escapes are valid in it.
std::string toml_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

std::filesystem::path real_engine_binary() {
  // A variable that is set but empty counts as unset.
  if (const char* bin = std::getenv("KESTROVA_CODEX_BIN"); bin != nullptr && *bin != '\0') return bin;
  const char* source = std::getenv("KESTROVA_SOURCE_DIR");
  // Without a source folder the path is relative to the current directory; whether the file exists
  // is left to the caller.
  return std::filesystem::path(source != nullptr ? source : ".") / "runtime" / "codex" / "bin" / "codex";
}

std::string offline_engine_config(std::string_view base_url, std::string_view key_variable) {
  // Top-level keys must stay ahead of the first table header, because TOML gives each key to the
  // header above it.
  std::string config =
      "approval_policy = \"never\"\n"
      "check_for_update_on_startup = false\n"
      "model = \"kestrova-fixture\"\n"
      "model_provider = \"kestrova\"\n"
      "sandbox_mode = \"read-only\"\n"
      "web_search = \"disabled\"\n"
      "\n[analytics]\nenabled = false\n"
      "\n[features]\napps = false\nmulti_agent = false\nplugin_sharing = false\nplugins = false\n"
      "remote_plugin = false\nshell_snapshot = false\nshell_tool = false\n"
      "skill_mcp_dependency_install = false\nunified_exec = false\n"
      "\n[model_providers.kestrova]\n"
      "base_url = " + toml_string(base_url) + "\n";
  // Still inside the provider table, as are the lines that follow. With zero retries a failed
  // request reaches the test at once.
  if (!key_variable.empty()) config += "env_key = " + toml_string(key_variable) + "\n";
  config +=
      "name = \"Kestrova development\"\n"
      "requires_openai_auth = false\n"
      "request_max_retries = 0\n"
      "stream_max_retries = 0\n"
      "supports_websockets = false\n"
      "wire_api = \"responses\"\n";
  return config;
}

std::string with_tool_server(std::string config, std::string_view command,
                             const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& environment) {
  // TOML forbids defining a table twice, so apply this once per config.
  config += "\n[mcp_servers.kestrova]\ncommand = " + toml_string(command) + "\n";
  // A JSON array of strings is also a valid TOML array.
  if (!args.empty()) config += "args = " + nlohmann::json(args).dump() + "\n";
  config += "startup_timeout_sec = 20\n\n[mcp_servers.kestrova.env]\n";
  // Names are written as bare keys, so they may hold only letters, digits, '_' and '-'; values are
  // quoted.
  for (const auto& [name, value] : environment) config += name + " = " + toml_string(value) + "\n";
  return config;
}

}  // namespace kestrova::test_support
