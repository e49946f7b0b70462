/*
 * Decides whether an engine program has a usable version, either by looking up a version text in a
 * fixed list or by running the program with "--version" and comparing its output.
 */
#include "kestrova/codex/engine_version.hpp"

#include <algorithm>
#include <array>

#include "kestrova/codex/child_run.hpp"
#include "kestrova/codex/managed_env.hpp"

namespace kestrova::codex {

namespace {

constexpr std::array<std::string_view, 6> kUsableEngineVersions{
    "codex-cli 0.153.4", "codex-cli 0.155.1", "codex-cli 0.160.0",
    "codex-cli 0.161.0", "codex-cli 0.163.0", "codex-cli 0.164.0",
};

}  // namespace

// The whole text must match: "codex-cli 0.160.0" passes, while "0.160.0" or the same text with a
// trailing newline does not.
bool check_engine_version(std::string_view version) {
  return std::find(kUsableEngineVersions.begin(), kUsableEngineVersions.end(), version) != kUsableEngineVersions.end();
}

boost::asio::awaitable<EngineResult<void>> verify_engine_program(const std::filesystem::path& program,
                                                                 const platform::Environment& desktop,
                                                                 Duration run_limit) {
  EngineCommand command = engine_command(program, desktop);
  // Built before the co_await: GCC 12 miscompiles braced temporaries in one.
  platform::SpawnOptions options{command.program, {"--version"}, std::move(command.environment), std::nullopt};
  auto run = co_await run_to_end(std::move(options), run_limit);
  if (!run) {
    // Only a timeout has its own error; failures to spawn and to wait are both reported as spawn
    // errors.
    if (run.error().kind == ChildRunFailure::Kind::timed_out) {
      co_return std::unexpected(AgentError::timeout("binary/version"));
    }
    co_return std::unexpected(AgentError::spawn(agent::IoError::os(run.error().error)));
  }
  // Accepts the one required version, not the list above. Trimming removes the newline after the
  // printed version, and standard error is not looked at.
  if (!run->status.success() || trimmed_text(run->standard_output) != kRequiredEngineVersion) {
    co_return std::unexpected(
        AgentError::config("此适配器要求 " + std::string(kRequiredEngineVersion) + "，请使用已验证的二进制"));
  }
  co_return EngineResult<void>();
}

}  // namespace kestrova::codex
