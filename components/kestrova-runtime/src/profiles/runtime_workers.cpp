#include "kestrova/runtime/profiles/runtime_workers.hpp"

#include <utility>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"

namespace kestrova::runtime::runtime_workers {

boost::asio::awaitable<void> run(std::shared_ptr<ProfileRuntime> runtime, std::function<void()> work) {
  auto context = runtime->launch_context();
  if (!context || !context->workers) {
    work();
    co_return;
  }
  // A named work: a temporary in the awaited expression is not kept right by this compiler.
  auto owned = [runtime = std::move(runtime), work = std::move(work)]() { work(); };
  co_await context->workers->run_blocking(std::move(owned));
}

}  // namespace kestrova::runtime::runtime_workers
