#pragma once

// The check that the managed Python is the one exact version research code
// is built for. It writes nothing and keeps no state, so it can be repeated
// at will and run by several callers at once.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrova/codex/managed_versions.hpp"
#include "kestrova/codex/requests.hpp"

namespace kestrova::codex::programming {

// Runs `python` with "--version" (at most `run_limit`, killed after it) and
// requires a successful exit whose standard output, trimmed, is
// managed_versions::kPython. No managed Python: success without running
// anything. Failures are the user's texts.
boost::asio::awaitable<std::expected<void, std::string>> python_version_check(
    std::optional<std::filesystem::path> python, Duration run_limit = std::chrono::seconds(10));

}  // namespace kestrova::codex::programming
