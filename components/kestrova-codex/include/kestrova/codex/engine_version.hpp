#pragma once

// The engine version this program requires, and the versions whose stored
// conversations the required engine can still continue.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrova/codex/protocol.hpp"
#include "kestrova/codex/requests.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::codex {

inline constexpr std::string_view kRequiredEngineVersion = "codex-cli 0.164.0";

// True exactly for the engine versions whose conversations stay usable.
bool check_engine_version(std::string_view version);

// Runs the engine program with "--version" (at most `run_limit`) and requires
// a successful exit whose standard output, trimmed, is kRequiredEngineVersion.
// Spawn when it cannot start, Timeout "binary/version", else Config
// "此适配器要求 codex-cli 0.164.0，请使用已验证的二进制".
boost::asio::awaitable<EngineResult<void>> verify_engine_program(const std::filesystem::path& program,
                                                                 const platform::Environment& desktop,
                                                                 Duration run_limit);

}  // namespace kestrova::codex
