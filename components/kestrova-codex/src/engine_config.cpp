/*
 * Builds and edits the engine's TOML configuration as text. A fresh configuration comes from the
 * model setup; the other functions parse a given text, change one part and serialize it again, so
 * they can be chained on each other's results. Saved skill states are carried over from an
 * existing file, and the last function flattens a configuration into a list of override strings
 * without them. Text that does not parse is returned as an error.
 */
#include "kestrova/codex/engine_config.hpp"

#include "kestrova/codex/engine.hpp"
#include "kestrova/platform/files.hpp"
#include "toml_document.hpp"

namespace kestrova::codex {

namespace {

// env_key holds the name of the environment variable, not the key, so the provider key does not
// end up in the configuration text. CodexEngine::start sets that same variable for the child.
toml::table model_provider_table(const ModelSetup& model) {
  return toml::table{
      {"name", "Kestrova development"},
      {"base_url", model.base_url},
      {"env_key", kProviderKeyVariable},
      {"wire_api", "responses"},
      {"requires_openai_auth", false},
      {"supports_websockets", false},
      {"stream_idle_timeout_ms", 300000},
  };
}

// Exposes the single tool data_query, gives both startup and calls 15 seconds, and names no
// environment variables to pass on.
toml::table mock_server_table(const std::filesystem::path& command) {
  return toml::table{
      {"command", path_text(command)},
      {"args", toml::array{"--mock-mcp"}},
      {"startup_timeout_sec", 15},
      {"tool_timeout_sec", 15},
      {"env_vars", toml::array{}},
      {"enabled_tools", toml::array{"data_query"}},
  };
}

bool is_absolute_skill_path(std::string_view path) { return path.starts_with('/'); }

}  // namespace

EngineResult<std::string> write_model_config(const ModelSetup& model,
                                             const std::optional<std::filesystem::path>& mock_server_command) {
  // The model_provider value must match the key under model_providers, as it is by this name that
  // the provider's table is found.
  toml::table document{
      {"model", model.slug},
      {"model_provider", "kestrova"},
      {"approval_policy", "never"},
      {"sandbox_mode", "read-only"},
      {"web_search", "disabled"},
      {"model_providers", toml::table{{"kestrova", model_provider_table(model)}}},
      {"shell_environment_policy", toml::table{{"inherit", "core"}, {"ignore_default_excludes", false}}},
  };
  // An empty effort leaves the key out altogether rather than writing an empty string.
  if (!model.reasoning_effort.empty()) document.insert_or_assign("model_reasoning_effort", model.reasoning_effort);
  // These features are written as false explicitly, so the result does not depend on the engine's
  // defaults for them.
  toml::table features;
  for (const char* feature : {"shell_tool", "unified_exec", "multi_agent", "shell_snapshot",
                              "skill_mcp_dependency_install", "apps", "plugins", "remote_plugin", "plugin_sharing"}) {
    features.insert_or_assign(feature, false);
  }
  document.insert_or_assign("features", std::move(features));
  if (mock_server_command) {
    document.insert_or_assign("mcp_servers", toml::table{{"kestrova_mock", mock_server_table(*mock_server_command)}});
  }
  return toml_document::serialize(document);
}

EngineResult<std::string> set_model_catalog_path(std::string_view text, const std::filesystem::path& catalog_file) {
  auto document = toml_document::parse(text);
  if (!document) return std::unexpected(AgentError::config("模型配置格式无效"));
  document->insert_or_assign("model_catalog_json", path_text(catalog_file));
  return toml_document::serialize(*document);
}

EngineResult<std::string> write_memory_config(std::string_view text, bool memories,
                                              const std::optional<ModelSetup>& model) {
  auto document = toml_document::parse(text);
  if (!document) return std::unexpected(AgentError::config("记忆配置格式无效"));
  // A missing features table is created, but an existing entry of another type is an error and is
  // not overwritten. Other features in the table keep their values.
  if (!document->contains("features")) document->insert_or_assign("features", toml::table{});
  auto* features = document->get("features")->as_table();
  if (features == nullptr) return std::unexpected(AgentError::invalid_response("invalid features table"));
  features->insert_or_assign("memories", memories);

  toml::table section{
      {"generate_memories", memories},
      {"use_memories", memories},
      {"disable_on_external_context", false},
  };
  // Without a model both keys stay out. The section replaces an existing "memories" table as a
  // whole, so model names from an earlier call do not survive.
  if (model) {
    section.insert_or_assign("extract_model", model->slug);
    section.insert_or_assign("consolidation_model", model->slug);
  }
  document->insert_or_assign("memories", std::move(section));
  return toml_document::serialize(*document);
}

EngineResult<std::string> merge_saved_skill_states(std::string_view text, const std::filesystem::path& existing_file) {
  auto file = platform::File::open_read(existing_file);
  if (!file && file.error() == std::errc::no_such_file_or_directory) return std::string(text);
  if (!file) return std::unexpected(AgentError::transport(agent::IoError::os(file.error())));
  auto existing_text = file->read_to_end();
  if (!existing_text) return std::unexpected(AgentError::transport(agent::IoError::os(existing_text.error())));

  auto existing = toml_document::parse(*existing_text);
  if (!existing) return std::unexpected(AgentError::invalid_response("invalid saved engine configuration"));
  // Indexing a missing table yields an empty view, not an exception, so an absent "skills", an
  // absent "config" and a "config" that is no array all give null here.
  const toml::array* saved = (*existing)["skills"]["config"].as_array();
  if (saved == nullptr) return std::string(text);

  toml::array states;
  for (const toml::node& element : *saved) {
    const toml::table* entry = element.as_table();
    const toml::value<std::string>* path = entry ? (*entry)["path"].as_string() : nullptr;
    // One bad entry fails the whole merge instead of being skipped. A non-null path also proves
    // that entry is non-null, which the lookup of "enabled" below relies on.
    if (path == nullptr || !is_absolute_skill_path(path->get())) {
      return std::unexpected(AgentError::invalid_response("invalid saved skill path"));
    }
    const toml::value<bool>* enabled = (*entry)["enabled"].as_boolean();
    if (enabled == nullptr) return std::unexpected(AgentError::invalid_response("invalid saved skill state"));
    // Only these two keys are carried over: {path = "/a/b", enabled = false, note = "x"} becomes
    // {path = "/a/b", enabled = false}.
    states.push_back(toml::table{{"path", path->get()}, {"enabled", enabled->get()}});
  }

  auto document = toml_document::parse(text);
  if (!document) return std::unexpected(AgentError::invalid_response("invalid engine configuration"));
  // Replaces any "skills" table in the text completely, so the saved states win over states given
  // there.
  document->insert_or_assign("skills", toml::table{{"config", std::move(states)}});
  return toml_document::serialize(*document);
}

EngineResult<std::vector<std::string>> config_overrides(std::string_view text) {
  auto document = toml_document::parse(text);
  if (!document) return std::unexpected(AgentError::invalid_response("invalid engine configuration"));
  // Skill states are left out of the overrides; erasing a key that is absent changes nothing.
  document->erase("skills");
  return toml_document::flatten(*document);
}

}  // namespace kestrova::codex
