// The `submit` command: a composer request handed to the runtime's
// submission, which accepts it at most once per client request id, stores
// it with its queued run and starts the run's turn; a failure answers a
// SubmissionFailure that tells whether the request can still have been
// carried out. The body runs on the worker pool: the submission holds the
// execution gate and the store, which must not stall the command tasks.

#include <boost/asio/awaitable.hpp>

#include "commands/registration.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "shell/desktop_runtime.hpp"

namespace kestrova::desktop::commands {

namespace asio = boost::asio;

namespace {

asio::awaitable<shell::CommandAnswer> submit_command(shell::CommandCall& call) {
  auto request = call.record<core::ComposerRequest>("request");
  if (!request) co_return std::unexpected(request.error());
  auto desktop = call.app().state<shell::DesktopRuntime>();
  if (!desktop) co_return std::unexpected(shell::command_error_from_string(std::string(shell::kInterrupted)));
  auto work = [&call, composed = std::move(*request)]() mutable -> shell::CommandAnswer {
    runtime::ProfileRuntime& rt = call.runtime();
    const std::string request_id = composed.client_request_id;
    auto run = runtime::submission::submit(rt, std::move(composed));
    if (run) return base::json::to_value(*run);
    auto failure = runtime::submission_failure::mark(rt, request_id, std::move(run.error()));
    return std::unexpected(runtime::submission_failure::to_json(failure));
  };
  // The work is a named local: a temporary in the awaited expression is not kept right by this compiler.
  co_return co_await desktop->workers().run_blocking(std::move(work));
}

}  // namespace

void register_submit_command(shell::CommandRegistry& registry) { registry.add_async("submit", submit_command); }

}  // namespace kestrova::desktop::commands
