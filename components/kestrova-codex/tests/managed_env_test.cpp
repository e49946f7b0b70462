// The environment of engine processes and of the commands the engine runs.

#include <gtest/gtest.h>

#include "kestrova/codex/managed_env.hpp"

namespace kestrova::codex {
namespace {

// Builds desktop environments by hand and checks what becomes of them on the way to the engine.
// engine_command comes first and takes out credentials. apply_managed_environment then removes
// other Python set-ups and sets the managed variables, which managed_environment_variables works
// out. write_windows_permissions puts the same variables into the configuration text, for the
// commands the engine runs. The two helpers start from an empty environment and fixed paths, so
// the results do not depend on the machine.
platform::Environment desktop_with(const std::vector<std::pair<std::string, std::string>>& variables) {
  auto environment = platform::Environment::empty();
  for (const auto& [name, value] : variables) environment.set(name, value);
  return environment;
}

// The paths need not exist, since these functions work on names alone. Leaving uv unset is what
// switches the uv and Python variables off.
ManagedResearchEnvironment research_environment(bool with_uv) {
  ManagedResearchEnvironment environment;
  environment.execution_directory = "/work";
  environment.temporary_directory = "/state/tmp";
  environment.python = "/runtime/python/bin/python3";
  environment.research_environment_root = "/state/envs";
  environment.further_tool = "/runtime/node/bin/node";
  if (with_uv) environment.uv = "/runtime/uv/uv";
  return environment;
}

// Names are compared without regard to case but as a whole: "openai_api_key" goes, while
// OPENAI_API_KEY_2 and GITHUB_TOKENS merely begin like a credential and stay.
TEST(ManagedEnv, EngineCommandsLoseTheCredentialVariablesWhateverTheirCase) {
  const auto desktop = desktop_with({{"openai_api_key", "1"},
                                     {"Gh_Token", "2"},
                                     {"KESTROVA_TOOL_ENDPOINT", "3"},
                                     {"kestrova_research_capability", "4"},
                                     {"Codex_Access_Token", "5"},
                                     {"OPENAI_API_KEY_2", "kept"},
                                     {"GITHUB_TOKENS", "kept"},
                                     {"HOME", "/home/user"}});
  const EngineCommand command = engine_command("/opt/codex", desktop);
  EXPECT_EQ(command.program, "/opt/codex");
  std::vector<std::string> kept;
  // The variables come back sorted by name, not in the order in which they were set.
  for (const auto& [name, value] : command.environment.variables()) kept.push_back(name);
  EXPECT_EQ(kept, (std::vector<std::string>{"GITHUB_TOKENS", "HOME", "OPENAI_API_KEY_2"}));
}

TEST(ManagedEnv, VariablesWithoutUv) {
  auto variables = managed_environment_variables(research_environment(false), desktop_with({{"PATH", "/usr/bin"}}));
  ASSERT_TRUE(variables) << variables.error().display();
  // The further tool is set here too, yet its folder is missing from PATH: it joins only along
  // with uv, as the next test shows.
  EXPECT_EQ(*variables, (std::map<std::string, std::string>{{"PATH", "/runtime/python/bin:/usr/bin"},
                                                            {"TEMP", "/state/tmp"},
                                                            {"TMP", "/state/tmp"},
                                                            {"TMPDIR", "/state/tmp"}}));
}

TEST(ManagedEnv, VariablesWithUv) {
  auto variables =
      managed_environment_variables(research_environment(true), desktop_with({{"PATH", "/usr/bin::/bin:"}}));
  ASSERT_TRUE(variables) << variables.error().display();
  // Both uv folders derive from the one environment root: /state/envs gives /state/envs/projects
  // and /state/envs/cache.
  EXPECT_EQ(*variables, (std::map<std::string, std::string>{
                            {"KESTROVA_RESEARCH_ENV_ROOT", "/state/envs/projects"},
                            {"KESTROVA_UV_BIN", "/runtime/uv/uv"},
                            // empty parts of the desktop's PATH stay where they were
                            {"PATH", "/runtime/python/bin:/runtime/uv:/runtime/node/bin:/usr/bin::/bin:"},
                            {"PYTHONNOUSERSITE", "1"},
                            {"PYTHONUTF8", "1"},
                            {"TEMP", "/state/tmp"},
                            {"TMP", "/state/tmp"},
                            {"TMPDIR", "/state/tmp"},
                            {"UV_CACHE_DIR", "/state/envs/cache"},
                            {"UV_NO_ENV_FILE", "1"},
                            {"UV_PYTHON", "/runtime/python/bin/python3"},
                            {"UV_PYTHON_DOWNLOADS", "never"},
                        }));
}

TEST(ManagedEnv, AManagedFolderWithAColonCannotJoinThePath) {
  auto environment = research_environment(true);
  // The colon separates the parts of PATH, so this folder would be read as two, "/runtime/u" and
  // "v". The whole set of variables is refused instead of leaving that folder out.
  environment.uv = "/runtime/u:v/uv";
  auto variables = managed_environment_variables(environment, desktop_with({}));
  ASSERT_FALSE(variables);
  EXPECT_EQ(variables.error().display(), "配置错误：无法配置托管运行环境 PATH");

  auto desktop = desktop_with({{"PYTHONPATH", "/x"}, {"HOME", "/home/user"}});
  EngineCommand command = engine_command("/opt/codex", desktop);
  // The removals come before the variables are worked out. A failed call therefore leaves a
  // command that has lost PYTHONPATH but gained no TMPDIR.
  EXPECT_FALSE(apply_managed_environment(environment, command, desktop));
  EXPECT_FALSE(command.environment.get("PYTHONPATH"));  // the removals stay done
  EXPECT_FALSE(command.environment.get("TMPDIR"));
}

TEST(ManagedEnv, TheEngineProcessLosesOtherPythonSetUpsOnlyWithUv) {
  // The names are again matched whatever their case. UVX, PY and CONDA_PREFIX_1 are near misses
  // that must survive, so neither a bare "UV" nor "CONDA_PREFIX" counts as a prefix.
  const auto desktop = desktop_with({{"uv_cache_dir", "/x"},
                                     {"PYTHONPATH", "/x"},
                                     {"Conda_Prefix", "/x"},
                                     {"virtual_env", "/x"},
                                     {"KESTROVA_UV_BIN", "/x"},
                                     {"UVX", "kept"},
                                     {"PY", "kept"},
                                     {"CONDA_PREFIX_1", "kept"},
                                     {"TMPDIR", "/old"}});
  for (bool with_uv : {true, false}) {
    SCOPED_TRACE(with_uv ? "with uv" : "without uv");
    // A fresh command for each pass, because applying the environment changes the command in
    // place.
    EngineCommand command = engine_command("/opt/codex", desktop);
    ASSERT_TRUE(apply_managed_environment(research_environment(with_uv), command, desktop));
    EXPECT_EQ(command.environment.get("UVX"), "kept");
    EXPECT_EQ(command.environment.get("PY"), "kept");
    EXPECT_EQ(command.environment.get("CONDA_PREFIX_1"), "kept");
    EXPECT_EQ(command.environment.get("TMPDIR"), "/state/tmp");
    // With uv these four must be gone, without it they stay, so the expectation is the negated
    // flag.
    EXPECT_EQ(command.environment.get("PYTHONPATH").has_value(), !with_uv);
    EXPECT_EQ(command.environment.get("Conda_Prefix").has_value(), !with_uv);
    EXPECT_EQ(command.environment.get("uv_cache_dir").has_value(), !with_uv);
    EXPECT_EQ(command.environment.get("virtual_env").has_value(), !with_uv);
    // With uv the desktop's value is replaced by the managed path. Without uv nothing touches it.
    EXPECT_EQ(command.environment.get("KESTROVA_UV_BIN"), with_uv ? "/runtime/uv/uv" : "/x");
  }
}

TEST(ManagedEnv, PermissionsStep) {
  // The earlier text mixes what must go, what must change and what must stay. default_permissions
  // and the permissions and windows tables are dropped, and shell_tool and unified_exec turn from
  // false to true. multi_agent keeps its value.
  const std::string earlier =
      "default_permissions = \"x\"\n"
      "sandbox_mode = \"read-only\"\n"
      "\n[features]\nmulti_agent = false\nshell_tool = false\nskill_mcp_dependency_install = false\n"
      "unified_exec = false\n"
      "\n[permissions.network]\nallow = true\n"
      "\n[shell_environment_policy]\ninherit = \"core\"\nset = { OLD = \"1\" }\n"
      "\n[windows]\nsandbox = \"elevated\"\n";
  // The desktop has no PATH here, so the written one is the python folder alone, without a
  // trailing colon that would add an empty part.
  auto text = write_windows_permissions(earlier, research_environment(false), desktop_with({}));
  ASSERT_TRUE(text) << text.error().display();
  // The shell policy is replaced and not merged: inherit changes from "core" to "all", and OLD is
  // gone from the set table, which now holds the managed variables.
  EXPECT_EQ(*text,
            "allow_login_shell = false\n"
            "approval_policy = \"never\"\n"
            "project_doc_max_bytes = 0\n"
            "sandbox_mode = \"danger-full-access\"\n"
            "\n"
            "[features]\n"
            "apps = false\n"
            "multi_agent = false\n"
            "network_proxy = false\n"
            "plugin_sharing = false\n"
            "plugins = false\n"
            "remote_plugin = false\n"
            "shell_tool = true\n"
            "skill_mcp_dependency_install = false\n"
            "unified_exec = true\n"
            "\n"
            "[shell_environment_policy]\n"
            "exclude = [\"KESTROVA_RESEARCH_CAPABILITY\", \"KESTROVA_RESEARCH_ENDPOINT\", \"KESTROVA_PROVIDER_API_KEY\", "
            "\"KESTROVA_TOOL_CAPABILITY\", \"KESTROVA_TOOL_ENDPOINT\", \"KESTROVA_ACCOUNT_TOKEN\", \"OPENAI_API_KEY\", "
            "\"CODEX_API_KEY\", \"CODEX_ACCESS_TOKEN\", \"GITHUB_TOKEN\", \"GH_TOKEN\"]\n"
            "ignore_default_excludes = true\n"
            "inherit = \"all\"\n"
            "\n"
            "[shell_environment_policy.set]\n"
            "PATH = \"/runtime/python/bin\"\n"
            "TEMP = \"/state/tmp\"\n"
            "TMP = \"/state/tmp\"\n"
            "TMPDIR = \"/state/tmp\"\n");

  // This text is valid TOML, but the step changes an existing features table and does not make one
  // up, so its absence is an error.
  auto no_features = write_windows_permissions("model = \"m1\"\n", research_environment(false), desktop_with({}));
  ASSERT_FALSE(no_features);
  EXPECT_EQ(no_features.error().display(), "配置错误：缺少引擎能力配置");
  // For text that does not parse, just the kind of error is fixed and that it says something, not
  // the wording.
  auto not_toml = write_windows_permissions("[features", research_environment(false), desktop_with({}));
  ASSERT_FALSE(not_toml);
  EXPECT_EQ(not_toml.error().kind(), AgentError::Kind::Config);
  EXPECT_FALSE(not_toml.error().text().empty());
}

}  // namespace
}  // namespace kestrova::codex
