/*
 * Checks a path's text before a request carries it, and reads the engine's initialised flag under
 * its lock.
 */
#include "operation_support.hpp"

#include "kestrova/base/text.hpp"

namespace kestrova::codex {

EngineResult<std::string> request_text(const std::filesystem::path& path) {
  std::string text = path.string();
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(AgentError::invalid_path());
  }
  return text;
}

boost::asio::awaitable<bool> engine_initialized(RequestPath& path) {
  // The guard lasts until the flag has been read; the flag may change once the caller has the
  // answer.
  auto guard = co_await path.initialized_lock().lock();
  co_return path.initialized_flag();
}

}  // namespace kestrova::codex
