/*
 * Tells the engine how to reach the tool host, in two halves that must agree: the configuration
 * names two environment variables, and set_endpoint_env gives them their values in the engine's
 * command. The port and the capability themselves are therefore not put into the configuration
 * text.
 */
#include "kestrova/codex/tool_host_entry.hpp"

#include "kestrova/codex/turn_ops.hpp"
#include "kestrova/tool_protocol/tool_catalog.hpp"
#include "toml_document.hpp"

namespace kestrova::codex {


namespace config_toml {

EngineResult<std::string> write_tool_host_server(std::string_view text, const ToolHostEntry& entry) {
  auto document = toml_document::parse(text);
  if (!document) return std::unexpected(AgentError::config("无法生成工具配置"));
  toml::table server{
      {"command", path_text(entry.executable)},
      {"startup_timeout_sec", 15},
      {"tool_timeout_sec", 105},
      {"env_vars", toml::array{kToolEndpointVariable, kToolCapabilityVariable}},
      {"enabled_tools", toml_document::string_array(tool_host::tool_name(tool_protocol::tool_catalog::build(entry.web_search)))},
  };
  // Replaces the whole "mcp_servers" table, so servers already listed in `text` are dropped. Other
  // keys survive, but comments and the former layout do not.
  document->insert_or_assign("mcp_servers", toml::table{{"kestrova", std::move(server)}});
  return toml_document::serialize(*document);
}

}  // namespace config_toml

namespace tool_host {

void set_endpoint_env(const ToolHostEntry& entry, EngineCommand& command) {
  command.environment.set(std::string(kToolEndpointVariable), "127.0.0.1:" + std::to_string(entry.port));
  command.environment.set(std::string(kToolCapabilityVariable), entry.capability);
}

}  // namespace tool_host

}  // namespace kestrova::codex
