/*
 * Builds the environment an engine process gets and writes matching rules into its configuration
 * for the shells it opens. The managed variables are computed in one place and used twice: once
 * for the process and once for the shell policy, so both callers must pass the same environment
 * and desktop for the two to agree. Credential variables are dropped in every case, while the
 * research variables are handled only when the environment has `uv`.
 */
#include "kestrova/codex/managed_env.hpp"

#include <algorithm>
#include <vector>

#include "toml_document.hpp"

namespace kestrova::codex {

namespace fs = std::filesystem;

namespace {

// Only ASCII letters change, so the result does not depend on the locale and the bytes of UTF-8
// text stay intact.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_upper(c); });
  return out;
}

bool is_credential(std::string_view name) {
  const std::string upper = ascii_upper(name);
  // Only the tested name is converted, so the entries of the list must be in upper case to match
  // at all.
  return std::find(kCredentialVariables.begin(), kCredentialVariables.end(), upper) != kCredentialVariables.end();
}

bool matches_research_pattern(std::string_view name) {
  // Names of one or two characters do not match, whatever the patterns are.
  if (name.size() < 3) return false;
  const std::string upper = ascii_upper(name);
  for (std::string_view pattern : kResearchPatterns) {
    // A trailing `*` makes the pattern a prefix: `AB_*` is cut to `AB_`, which fits `ab_cache` but
    // not `ABC`. Without it the whole name must be equal. As in is_credential, the patterns have
    // to be in upper case.
    if (pattern.ends_with('*') ? std::string_view(upper).starts_with(pattern.substr(0, pattern.size() - 1))
                               : upper == pattern) {
      return true;
    }
  }
  return false;
}

// Empty parts are kept, so joining the parts again gives the same list: `a::b` becomes `a`, an
// empty part and `b`, and an empty list becomes one empty part.
std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> parts;
  for (;;) {
    const auto colon = list.find(':');
    parts.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    list.remove_prefix(colon + 1);
  }
}

// Puts the folders of the managed programs before the inherited ones, so that their programs are
// found first. With Python in `/m/py`, uv in `/m/uv` and an inherited PATH of `/usr/bin`, the
// result is `/m/py:/m/uv:/usr/bin`. Duplicates are kept.
EngineResult<std::string> search_path(const ManagedResearchEnvironment& environment,
                                      const platform::Environment& desktop) {
  std::vector<std::string> managed;
  auto add_parent = [&](const fs::path& program) {
    if (program.has_parent_path()) managed.push_back(path_text(program.parent_path()));
  };
  add_parent(environment.python);
  if (environment.uv) {
    add_parent(*environment.uv);
    if (environment.further_tool) add_parent(*environment.further_tool);
  }
  for (const auto& folder : managed) {
    // PATH has no way to escape a colon, so such a folder would fall apart into two entries. The
    // check runs before the inherited parts are added, as those are already split at colons.
    if (folder.find(':') != std::string::npos) {
      return std::unexpected(AgentError::config("无法配置托管运行环境 PATH"));
    }
  }
  if (auto inherited = desktop.get("PATH")) {
    for (auto& part : split_path_list(*inherited)) managed.push_back(std::move(part));
  }
  std::string joined;
  for (std::size_t i = 0; i < managed.size(); ++i) joined += (i > 0 ? ":" : "") + managed[i];
  return joined;
}

}  // namespace

EngineCommand engine_command(const fs::path& program, const platform::Environment& desktop) {
  EngineCommand command;
  command.program = program;
  command.environment = desktop;
  // Iterates over the desktop's variables and removes from the command's copy, so the container
  // being walked does not change.
  for (const auto& [name, value] : desktop.variables()) {
    if (is_credential(name)) command.environment.remove(name);
  }
  return command;
}

EngineResult<std::map<std::string, std::string>> managed_environment_variables(
    const ManagedResearchEnvironment& environment, const platform::Environment& desktop) {
  auto path = search_path(environment, desktop);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::string temporary = path_text(environment.temporary_directory);
  std::map<std::string, std::string> variables{
      {"TEMP", temporary},
      {"TMP", temporary},
      {"TMPDIR", temporary},
      {"PATH", std::move(*path)},
  };
  if (environment.uv) {
    variables.emplace("KESTROVA_UV_BIN", path_text(*environment.uv));
    // These are only paths below the research root; the folders `projects` and `cache` are not
    // created here.
    variables.emplace("KESTROVA_RESEARCH_ENV_ROOT", path_text(environment.research_environment_root / "projects"));
    variables.emplace("UV_CACHE_DIR", path_text(environment.research_environment_root / "cache"));
    variables.emplace("UV_PYTHON", path_text(environment.python));
    variables.emplace("UV_PYTHON_DOWNLOADS", "never");
    variables.emplace("UV_NO_ENV_FILE", "1");
    variables.emplace("PYTHONNOUSERSITE", "1");
    variables.emplace("PYTHONUTF8", "1");
  }
  return variables;
}

EngineResult<std::string> write_windows_permissions(std::string_view text, const ManagedResearchEnvironment& environment,
                                                    const platform::Environment& desktop) {
  auto document = toml_document::parse(text);
  if (!document) return std::unexpected(AgentError::config(std::move(document.error())));
  // Erasing a key that is absent does nothing, so the text may come with or without these.
  for (const char* key : {"default_permissions", "permissions", "windows"}) document->erase(key);
  document->insert_or_assign("sandbox_mode", "danger-full-access");
  document->insert_or_assign("approval_policy", "never");
  document->insert_or_assign("allow_login_shell", false);
  document->insert_or_assign("project_doc_max_bytes", 0);

  auto* features = document->get_as<toml::table>("features");
  // The table is not created when absent, so this step must run on text that already has
  // `features`.
  if (features == nullptr) return std::unexpected(AgentError::config("缺少引擎能力配置"));
  for (const auto& [feature, enabled] : {std::pair{"shell_tool", true}, std::pair{"unified_exec", true},
                                         std::pair{"network_proxy", false}, std::pair{"apps", false},
                                         std::pair{"plugins", false}, std::pair{"remote_plugin", false},
                                         std::pair{"plugin_sharing", false}}) {
    features->insert_or_assign(feature, enabled);
  }

  auto variables = managed_environment_variables(environment, desktop);
  if (!variables) return std::unexpected(std::move(variables.error()));
  // The policy below inherits the whole environment, so each name to be kept out has to be listed.
  // The research patterns are added under the same condition as in apply_managed_environment.
  std::vector<std::string> exclude(kCredentialVariables.begin(), kCredentialVariables.end());
  if (environment.uv) exclude.insert(exclude.end(), kResearchPatterns.begin(), kResearchPatterns.end());
  toml::table set;
  for (const auto& [name, value] : *variables) set.insert_or_assign(name, value);
  document->insert_or_assign("shell_environment_policy", toml::table{
                                                             {"inherit", "all"},
                                                             {"ignore_default_excludes", true},
                                                             {"exclude", toml_document::string_array(exclude)},
                                                             {"set", std::move(set)},
                                                         });
  return toml_document::serialize(*document);
}

EngineResult<void> apply_managed_environment(const ManagedResearchEnvironment& environment, EngineCommand& command,
                                             const platform::Environment& desktop) {
  if (environment.uv) {
    // Inherited variables are removed before the managed ones are set. In the opposite order, a
    // managed name that fits a research pattern could be removed again.
    for (const auto& [name, value] : desktop.variables()) {
      if (matches_research_pattern(name)) command.environment.remove(name);
    }
  }
  auto variables = managed_environment_variables(environment, desktop);
  // The command may already have lost variables at this point, so after a failure it should not be
  // started; build_engine_command drops it.
  if (!variables) return std::unexpected(std::move(variables.error()));
  for (const auto& [name, value] : *variables) command.environment.set(name, value);
  return {};
}

}  // namespace kestrova::codex
