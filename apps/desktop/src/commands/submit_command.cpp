// The `submit` command: a composer request handed to the runtime's
// submission, which accepts it at most once per client request id, stores
// it with its queued run and starts the run's turn; a failure answers a
// SubmissionFailure that tells whether the request can still have been
// carried out. The body runs as a job on the worker pool that owns the call
// and its lease: the submission holds the execution gate and the store and
// runs the market-data admission, none of which may stall a command task.

#include "commands/registration.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::desktop::commands {

namespace {

std::expected<shell::WorkerJob, nlohmann::json> submit_command(shell::CommandCall& call) {
  auto request = call.record<core::ComposerRequest>("request");
  if (!request) return std::unexpected(request.error());
  return shell::WorkerJob([runtime = call.lease().shared_runtime(), composed = std::move(*request)]() mutable
                          -> shell::CommandAnswer {
    const std::string request_id = composed.client_request_id;
    auto run = runtime::submission::submit(*runtime, std::move(composed));
    if (run) return base::json::to_written_value(*run);
    auto failure = runtime::submission_failure::mark(*runtime, request_id, std::move(run.error()));
    return std::unexpected(runtime::submission_failure::to_json(failure));
  });
}

}  // namespace

void register_submit_command(shell::CommandRegistry& registry) { registry.add_worker("submit", submit_command); }

}  // namespace kestrova::desktop::commands
