// The `submit` command: a composer request accepted at most once per client
// request id, stored with its queued run, and its turn started; a failure
// answers a SubmissionFailure that tells whether the request can still have
// been carried out. The submission and its failure marking run here until
// the conversation features carry them; every service they need comes from
// the runtime (its function table answers its owner's text while a service
// such as the turn runner is not there).

#include <boost/asio/awaitable.hpp>

#include "commands/registration.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/profiles/environment.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "shell/desktop_runtime.hpp"

namespace kestrova::desktop::commands {

namespace asio = boost::asio;

namespace {

inline constexpr std::string_view kSubmitClosing = "应用正在关闭，草稿已保留";

// The submission, steps in order; the first refusal ends it with its text and
// changes nothing.
runtime::TextResult<core::Run> submit_accept(runtime::ProfileRuntime& rt, core::ComposerRequest request) {
  const auto& functions = rt.functions();
  // 1.
  runtime::ExecutionGate::Lock gate = rt.execution_gate().lock();
  // 2.
  if (!functions.redact_secrets) return std::unexpected(std::string(runtime::kRedactionMissing));
  request.prompt = functions.redact_secrets(rt, request.prompt);
  // 3.
  if (auto redacted = runtime::submission::redact_selected_key(rt, request); !redacted) {
    return std::unexpected(std::move(redacted.error()));
  }
  // 4.
  auto earlier = rt.with_store([&](core::Store& store) { return core::submission_by_request(store.connection(), request); });
  if (!earlier) return std::unexpected(earlier.error().display());
  if (*earlier) return std::move(**earlier);
  // 5.
  if (!functions.busy_reason) return std::unexpected(std::string(runtime::kBusyReasonMissing));
  if (auto busy = functions.busy_reason(rt)) return std::unexpected(std::move(*busy));
  // 6.
  if (auto admitted = runtime::data_admission::admitted(rt); !admitted) return std::unexpected(std::move(admitted.error()));
  // 7.
  if (rt.closing()) return std::unexpected(std::string(kSubmitClosing));
  // 8.
  {
    std::lock_guard lock(rt.environment_mutex());
    const auto status = rt.environment_record().status;
    if (status == runtime::ExecutionEnvironmentState::checking || status == runtime::ExecutionEnvironmentState::failed) {
      return std::unexpected(std::string(runtime::kSendEnvironmentNotReady));
    }
  }
  // 9.
  auto profile = runtime::submission::resolve_profile(rt, request);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // The turn runner is needed before anything is stored, so a refusal keeps the draft.
  if (!functions.run_queued_turn) return std::unexpected(std::string(runtime::kTurnRunnerMissing));
  // 10.
  auto created = rt.with_store([&](core::Store& store) { return core::accept_submission(store, request, *profile); });
  if (!created) return std::unexpected(created.error().display());
  // 11.
  rt.publish_revision();
  // 12.
  if (created->created) gate.add(functions.run_queued_turn(rt.shared_from_this(), created->run));
  // 13.
  return std::move(created->run);
}

// Whether the failed request can still have become a run: "rejected" once
// its id is abandoned, else "unconfirmed". Never fails.
nlohmann::json submit_failure_mark(runtime::ProfileRuntime& rt, const std::string& request_id, std::string text) {
  std::string kind = "unconfirmed";
  rt.with_store([&](core::Store& store) {
    auto followup = core::load_followup(store.connection(), request_id);
    if (!followup || *followup) return;
    auto abandoned = core::abandon_submission(store, request_id);
    if (abandoned && !*abandoned) kind = "rejected";
  });
  if (const auto& redact = rt.functions().redact_secrets) text = redact(rt, text);
  return nlohmann::json{{"kind", kind}, {"message", std::move(text)}};
}

asio::awaitable<shell::CommandAnswer> submit_command(shell::CommandCall& call) {
  auto request = call.record<core::ComposerRequest>("request");
  if (!request) co_return std::unexpected(request.error());
  auto desktop = call.app().state<shell::DesktopRuntime>();
  if (!desktop) co_return std::unexpected(shell::command_error_from_string(std::string(shell::kInterrupted)));
  auto work = [&call, composed = std::move(*request)]() mutable -> shell::CommandAnswer {
    runtime::ProfileRuntime& rt = call.runtime();
    const std::string request_id = composed.client_request_id;
    auto run = submit_accept(rt, std::move(composed));
    if (run) return base::json::to_value(*run);
    return std::unexpected(submit_failure_mark(rt, request_id, std::move(run.error())));
  };
  // The work is a named local: a temporary in the awaited expression is not kept right by this compiler.
  co_return co_await desktop->workers().run_blocking(std::move(work));
}

}  // namespace

void register_submit_command(shell::CommandRegistry& registry) { registry.add_async("submit", submit_command); }

}  // namespace kestrova::desktop::commands
