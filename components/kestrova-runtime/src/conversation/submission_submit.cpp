// The submission of a composed message and the settling of a failed one.

#include <utility>

#include "kestrova/core/followups.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime::submission {

// An earlier submission is looked up before readiness and model are checked, so a repeated request
// gets its existing run back even when check_send_ready would now refuse it.
TextResult<core::Run> submit(ProfileRuntime& runtime, core::ComposerRequest request) {
  // Held until return, so the lookup, accept_submission and start_turn form one step for other
  // holders of the gate.
  ExecutionGate::Lock gate = runtime.execution_gate().lock();
  // Both redactions come before the first store call that receives the request, so the store sees
  // only the redacted prompt.
  request.prompt = models::redact_secrets(runtime, request.prompt);
  if (auto redacted = redact_selected_key(runtime, request); !redacted) return std::unexpected(redacted.error());
  auto earlier =
      runtime.with_store([&](core::Store& store) { return core::submission_by_request(store.connection(), request); });
  if (!earlier) return std::unexpected(earlier.error().display());
  if (*earlier) return std::move(**earlier);
  if (auto ready = check_send_ready(runtime, {kSubmitClosing, kSendEnvironmentNotReady}); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  auto profile = resolve_profile(runtime, request);
  if (!profile) return std::unexpected(profile.error());
  auto created = runtime.with_store([&](core::Store& store) { return core::accept_submission(store, request, *profile); });
  if (!created) return std::unexpected(created.error().display());
  runtime.publish_revision();
  // Only a run made by this call is started; starting an existing one would launch its turn a
  // second time.
  if (created->created) followups::start_turn(runtime, gate, created->run);
  return std::move(created->run);
}

}  // namespace kestrova::runtime::submission

namespace kestrova::runtime::submission_failure {

nlohmann::json to_json(const SubmissionFailure& failure) {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = failure.kind;
  out["message"] = failure.message;
  return out;
}

// "rejected" needs two proofs: no follow-up under this id, and abandon_submission reporting no
// run. A store error, a follow-up or a run leaves it "unconfirmed".
SubmissionFailure mark(ProfileRuntime& runtime, std::string_view client_request_id, std::string message) {
  const bool abandoned = runtime.with_store([&](core::Store& store) {
    auto followup = core::load_followup(store.connection(), client_request_id);
    if (!followup || *followup) return false;
    auto run = core::abandon_submission(store, client_request_id);
    return run && !*run;
  });
  // Redaction reads only the runtime's known secrets, never the store.
  return SubmissionFailure{abandoned ? "rejected" : "unconfirmed", models::redact_secrets(runtime, message)};
}

}  // namespace kestrova::runtime::submission_failure
