#pragma once

// Programs run by the engine outside any conversation ("command/exec"):
// terminals, each one long-running command with a pseudo-terminal on an
// engine of its own, fed with "command/exec/write" and "command/exec/resize"
// while its output arrives as "command/exec/outputDelta" notifications; and
// the execution-environment check, which proves that the research Python and
// the managed uv start inside the engine as its own commands would.
//
// Binary data travels as standard base64 with padding. A path that is not
// UTF-8 cannot be sent: the operation fails with "path contains invalid
// UTF-8 characters" and sends nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova/codex/engine.hpp"

namespace kestrova::codex {

namespace terminal {

inline constexpr std::string_view kOutputDelta = "command/exec/outputDelta";

// Starts the terminal's program and waits, without a deadline of the client,
// until the engine answers (when the program has ended) or its connection
// closes (ProcessTerminated). NotInitialized before initialize. `environment`
// is set for the program besides TERM.
boost::asio::awaitable<EngineResult<nlohmann::json>> exec(
    CodexEngine& engine, std::string process_id, std::vector<std::string> command, std::filesystem::path cwd,
    std::uint16_t cols, std::uint16_t rows, std::vector<std::pair<std::string, std::string>> environment = {});

// Keyboard input (its bytes) for the terminal's program.
boost::asio::awaitable<EngineResult<void>> write(CodexEngine& engine, std::string process_id, std::string bytes);

boost::asio::awaitable<EngineResult<void>> resize(CodexEngine& engine, std::string process_id, std::uint16_t cols,
                                                  std::uint16_t rows);

// The output bytes of a "command/exec/outputDelta" notification of
// `process_id`; nothing for any other notification or undecodable data.
std::optional<std::string> output_delta(std::string_view process_id, std::string_view method,
                                        const nlohmann::json& params);

}  // namespace terminal

namespace execution {

// One version-probe "command/exec": `program` with `args`, in `cwd`, with
// full access and a 10-second limit of the engine's; the engine's request
// deadline applies. Answers the result as received.
boost::asio::awaitable<EngineResult<nlohmann::json>> exec_command(CodexEngine& engine, std::filesystem::path program,
                                                                  std::vector<std::string> args,
                                                                  std::filesystem::path cwd);

// Without a research environment, success at once. Otherwise the research
// Python must exit 0 for "--version" (Config "研究 Python 无法在执行环境中启动"),
// then, if there is a managed uv, uv must exit 0 and print its name and
// managed_versions::kUv (Config "托管 uv 版本不匹配，请修复客户端运行环境").
// A failed request fails the check with its own error. Nothing is cached.
boost::asio::awaitable<EngineResult<void>> check_environment(CodexEngine& engine);

}  // namespace execution

}  // namespace kestrova::codex
