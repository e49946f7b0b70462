/*
 * Turns an asynchronous agent message that carries questions into a stored question record, and
 * later stores the user's answer to one of them. Both paths redact text before it reaches
 * core::questions, do their store work inside with_store, and publish a new revision only once the
 * store call has succeeded. Answering also holds the execution gate and wakes the waiters.
 */
#include "kestrova/runtime/conversation/questions.hpp"

#include <string>
#include <utility>

#include "kestrova/base/json.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/questions.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/conversation/question_redaction.hpp"
#include "kestrova/runtime/models/models.hpp"

namespace kestrova::runtime::questions {

namespace {

// get_ref throws on a value that is not a string, so the is_string test has to come first.
bool questions_member_is(const nlohmann::json& item, std::string_view key, std::string_view text) {
  const auto found = item.find(key);
  return found != item.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

}  // namespace

// Rebuilds arrays and objects recursively; object keys, numbers, booleans and null pass unchanged.
// In {"a":["x",1]} just "x" goes through redact_secrets.
nlohmann::json redact_strings(ProfileRuntime& runtime, const nlohmann::json& value) {
  if (value.is_string()) return models::redact_secrets(runtime, value.get_ref<const std::string&>());
  if (!value.is_structured()) return value;
  nlohmann::json copy = value;
  for (auto& element : copy) element = redact_strings(runtime, element);
  return copy;
}

TextResult<bool> register_questions(ProfileRuntime& runtime, std::string_view run_id, std::string_view turn_id,
                                    const nlohmann::json& item) {
  if (!item.is_object() || !questions_member_is(item, "type", "agentMessage") ||
      !questions_member_is(item, "delivery", "async")) {
    // False means the item holds nothing to record here; an error means it does but could not be
    // recorded.
    return false;
  }
  const auto questions = item.find("questions");
  if (questions == item.end() || questions->is_null()) return false;
  const auto id = item.find("id");
  if (id == item.end() || !id->is_string()) return std::unexpected(std::string(kItemWithoutId));
  const nlohmann::json arguments = redact_strings(runtime, nlohmann::json{{"questions", *questions}});
  const std::string call_id = std::string(kItemCallPrefix) + id->get<std::string>();
  auto recorded = runtime.with_store([&](core::Store& store) -> core::StoreResult<void> {
    auto run = core::load_run_row(store.connection(), run_id);
    if (!run) return std::unexpected(std::move(run.error()));
    // A run that is no longer running takes no new question, yet this counts as success: the
    // caller gets true.
    if (run->status != core::RunStatus::running) return {};
    return core::questions::ask_forwarder(store, run_id, turn_id, call_id, arguments);
  });
  if (!recorded) return std::unexpected(recorded.error().display());
  runtime.publish_revision();
  return true;
}

TextResult<nlohmann::json> answer_question(ProfileRuntime& runtime, std::string_view run_id,
                                           std::string_view question_id, std::string_view answer) {
  // Held to the end of the function, so the permission check, the stored answer and the wake-up
  // fall under one hold of the gate.
  ExecutionGate::Lock gate = runtime.execution_gate().lock();
  if (auto allowed = followups::check_can_send(runtime); !allowed) return std::unexpected(std::move(allowed.error()));
  auto outcome = runtime.with_store([&](core::Store& store) {
    const std::string redacted = models::redact_secrets(runtime, answer);
    return core::questions::answer(store, run_id, question_id, redacted, core::enqueue_followup);
  });
  if (!outcome) return std::unexpected(outcome.error().display());
  runtime.publish_revision();
  followups::wake_waiters(runtime);
  return base::json::to_written_value(*outcome);
}

}  // namespace kestrova::runtime::questions
