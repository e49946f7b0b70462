// The memory state and deleting the agent's memories: the reset runs under
// the memory-change mark, waited for on the command task with the lease
// held. The mark is cleared before the lease goes back and the answer is
// sent.

#include <boost/asio/awaitable.hpp>

#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "commands/result_records.hpp"
#include "kestrova/runtime/services/memories.hpp"

namespace kestrova::desktop::commands {

void register_memory_reset_command(shell::CommandRegistry& registry) {
  registry.add_sync("memory_get", [](shell::CommandCall& call) -> shell::CommandAnswer {
    auto state = runtime::memories::settings(call.runtime());
    if (!state) return frame::failure(std::move(state.error()));
    return frame::value_of(ResetState::of(*state));
  });
  registry.add_async("memory_reset", [](shell::CommandCall& call) -> base::Awaitable<shell::CommandAnswer> {
    auto reset = co_await runtime::memories::request_reset(call.lease().shared_runtime());
    if (!reset) co_return frame::failure(std::move(reset.error()));
    co_return frame::value_of(ResetState::of(*reset));
  });
}

}  // namespace kestrova::desktop::commands
