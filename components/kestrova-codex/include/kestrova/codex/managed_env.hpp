#pragma once

// The environment of engine processes and of the commands the engine runs.
//
// Every engine process starts without the credential and endpoint variables
// of the desktop program. With a managed research environment, the commands
// the engine runs get full access but a controlled environment: the managed
// Python and uv, a temporary directory of the program's choosing and the
// research directories, and none of the credentials. "The desktop's
// environment" below is the environment the caller passes in: the program's
// own in production, a made-up one in tests.

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::codex {

// Removed from every engine process (names compared ignoring ASCII case) and
// excluded from every command the engine runs.
inline constexpr std::array<std::string_view, 11> kCredentialVariables{
    "KESTROVA_RESEARCH_CAPABILITY", "KESTROVA_RESEARCH_ENDPOINT", "KESTROVA_PROVIDER_API_KEY",
    "KESTROVA_TOOL_CAPABILITY",     "KESTROVA_TOOL_ENDPOINT",     "KESTROVA_ACCOUNT_TOKEN",
    "OPENAI_API_KEY",               "CODEX_API_KEY",              "CODEX_ACCESS_TOKEN",
    "GITHUB_TOKEN",                 "GH_TOKEN",
};

// With uv: variables of other Python set-ups, kept away from the engine and
// its commands. A trailing "*" matches every name that starts with the rest.
inline constexpr std::array<std::string_view, 7> kResearchPatterns{
    "UV_*", "PYTHON*", "VIRTUAL_ENV", "CONDA_PREFIX", "CONDA_DEFAULT_ENV", "KESTROVA_UV_BIN", "KESTROVA_RESEARCH_ENV_ROOT",
};

// A command for the engine program: the desktop's environment less the
// credential variables. Arguments and the rest are the caller's.
EngineCommand engine_command(const std::filesystem::path& program, const platform::Environment& desktop);

// The variables that commands run by the engine see: TEMP, TMP, TMPDIR and
// PATH always; with uv also the research variables. PATH lists the managed
// Python's folder, then uv's and the further tool's, then the desktop's PATH,
// joined with ":". Config "无法配置托管运行环境 PATH" when a managed folder
// holds a ":", which a PATH list cannot carry.
EngineResult<std::map<std::string, std::string>> managed_environment_variables(
    const ManagedResearchEnvironment& environment, const platform::Environment& desktop);

// The sandbox and shell-environment step of the configuration: full access
// without approvals, the engine's shell tools on, and a shell environment
// that inherits everything but the credentials (and, with uv, the other
// Python set-ups) and sets the managed variables.
EngineResult<std::string> write_windows_permissions(std::string_view text, const ManagedResearchEnvironment& environment,
                                                    const platform::Environment& desktop);

// The engine process's own environment with a managed research environment:
// with uv, the variables matching kResearchPatterns removed; then the managed
// variables set. On failure the removals stay done.
EngineResult<void> apply_managed_environment(const ManagedResearchEnvironment& environment, EngineCommand& command,
                                             const platform::Environment& desktop);

}  // namespace kestrova::codex
