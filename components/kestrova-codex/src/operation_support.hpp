#pragma once

// What the engine operations share: paths as request text, and the check of
// the initialised flag for the operations that do not go through
// requests::call.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrova/codex/requests.hpp"

namespace kestrova::codex {

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// The path as the UTF-8 text a request carries; a path that is not UTF-8
// cannot be sent and fails (InvalidPath, shown as kInvalidPathText).
EngineResult<std::string> request_text(const std::filesystem::path& path);

// Whether initialize has succeeded; the flag's lock is held only to read it.
boost::asio::awaitable<bool> engine_initialized(RequestPath& path);

}  // namespace kestrova::codex
