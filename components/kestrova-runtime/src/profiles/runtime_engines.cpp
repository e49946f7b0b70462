/*
 * Starts a Codex engine with the launch context of a profile runtime and passes a failure on as
 * display text.
 */
#include "kestrova/runtime/profiles/runtime_engines.hpp"

#include "kestrova/codex/launch.hpp"

namespace kestrova::runtime::runtime_engines {

boost::asio::awaitable<TextResult<std::shared_ptr<codex::CodexEngine>>> launch(ProfileRuntime& runtime,
                                                                               codex::EngineLaunch launch) {
  auto context = runtime.launch_context();
  // Without a context the launch ends here, before the request is moved on.
  if (!context) co_return std::unexpected(std::string(kLaunchContextMissing));
  auto engine = co_await codex::launch_engine(*context, std::move(launch));
  if (!engine) co_return std::unexpected(engine.error().display());
  co_return std::move(*engine);
}

}  // namespace kestrova::runtime::runtime_engines
