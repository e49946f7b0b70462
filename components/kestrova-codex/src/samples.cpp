/*
 * Asks the engine for a prediction sample on a thread and lets the caller cancel while it is
 * pending. thread_sample checks its input, begins the request, and then waits for whichever comes
 * first: the answer, the cancellation or the time limit. An answer is checked against the expected
 * turn before it is returned. If none is taken, the request is withdrawn by id and a late reply
 * gets a short grace period, after which the call fails.
 */
#include "kestrova/codex/samples.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/codex/engine.hpp"
#include "operation_support.hpp"

namespace kestrova::codex {

namespace asio = boost::asio;
using nlohmann::json;

namespace predictions {

EngineResult<EngineSample> check_sample(const json& result, std::string_view expected_turn_id) {
  auto sample = read_record<EngineSample>(result);
  if (!sample) return std::unexpected(AgentError::invalid_response("invalid sample response"));
  // The counts are compared when both are present: 120 cached tokens out of 100 input tokens are
  // refused, while a missing count passes.
  const bool usage_ok =
      !sample->input_tokens || !sample->cached_input_tokens || *sample->cached_input_tokens <= *sample->input_tokens;
  // The turn id ties the answer to the turn that was asked about. Text may be absent, and its
  // limit counts bytes, not characters.
  if (sample->source_turn_id != expected_turn_id || sample->response_id.empty() ||
      (sample->text && sample->text->size() > kMaxSampleTextBytes) || !usage_ok) {
    return std::unexpected(AgentError::invalid_response("invalid sample identity, size or usage"));
  }
  return std::move(*sample);
}

}  // namespace predictions

namespace {

// The prompt limit is in bytes and inclusive, and a prompt of nothing but whitespace is refused.
bool valid_sample_input(const std::string& thread_id, const std::string& expected_turn_id, const std::string& prompt) {
  return !thread_id.empty() && !expected_turn_id.empty() && prompt.size() <= predictions::kMaxPromptBytes &&
         !base::is_blank(prompt);
}

// Borrows the receiver instead of owning it, so thread_sample can wait on the same one again after
// a cancellation. The caller must keep it alive until this returns.
asio::awaitable<ReplyOutcome> wait_reply(ReplyReceiver& receiver) {
  auto outcome = co_await receiver.recv();
  if (!outcome) co_return std::unexpected(AgentError::process_terminated());
  co_return std::move(*outcome);
}

// The answer, or nothing when the caller cancelled or the time ran out first.
// A cancellation that is there together with the answer wins. Both waits run
// as timed parts, so that one that ends after the other won does not throw
// out of its spawn.
asio::awaitable<std::optional<ReplyOutcome>> answer_unless_cancelled(ReplyReceiver& receiver, base::Notify& cancel,
                                                                     Duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // wait_for_one cancels the remaining operations once the first completes, but the group itself
  // completes after all of them have ended. The borrowed receiver and notifier are therefore no
  // longer in use by these waits when the results are examined.
  auto [order, cancel_failure, reply_failure, reply, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, base::detail::timed_part(cancel.notified()), asio::deferred),
          asio::co_spawn(executor, base::detail::timed_part(wait_reply(receiver)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_error;
  // The results are tested in a fixed order instead of by who finished first, which is what gives
  // cancellation its precedence.
  if (!cancel_failure) co_return std::nullopt;  // the notifier was signalled
  if (!reply_failure && reply) co_return std::move(*reply);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<EngineResult<EngineSample>> CodexEngine::thread_sample(std::string thread_id,
                                                                       std::string expected_turn_id,
                                                                       std::string prompt, base::Notify& cancel) {
  RequestPath& path = *request_path_;
  if (!co_await engine_initialized(path)) co_return std::unexpected(AgentError::not_initialized());
  if (!valid_sample_input(thread_id, expected_turn_id, prompt)) {
    co_return std::unexpected(AgentError::invalid_response("invalid prediction sample input"));
  }
  json params = {{"disableMcp", false},
                 {"expectedTurnId", expected_turn_id},
                 {"prompt", std::move(prompt)},
                 {"threadId", std::move(thread_id)},
                 {"turnTrigger", predictions::kTurnTrigger}};

  // Beginning is kept apart from waiting because the withdrawal needs the request's id. This step
  // and the wait for the answer get the full request timeout each, so with a 30 s timeout they can
  // take up to about 60 s together.
  auto begun = co_await base::with_timeout(requests::begin_request(path, "thread/sample", std::move(params)),
                                           path.request_timeout());
  if (!begun) co_return std::unexpected(AgentError::timeout("thread/sample"));
  if (!*begun) co_return std::unexpected(std::move(begun->error()));
  // Refers into begun, which stays in this frame, so the receiver and guard remain alive through
  // the grace wait.
  requests::BegunRequest& request = **begun;

  auto answer = co_await answer_unless_cancelled(request.receiver, cancel, path.request_timeout());
  if (answer) {
    // An error reply or a terminated process counts as an answer and is returned directly, without
    // a withdrawal.
    if (!*answer) co_return std::unexpected(std::move(answer->error()));
    co_return predictions::check_sample(**answer, expected_turn_id);
  }

  // Withdrawn: whatever the cancel request or the late answer bring is dropped.
  json withdrawal = {{"requestId", request.id}};
  (void)co_await requests::send_request(path, "thread/sample/cancel", std::move(withdrawal),
                                        settings_.sample_cancel_deadline);
  (void)co_await base::with_timeout(wait_reply(request.receiver), settings_.sample_grace);
  co_return std::unexpected(AgentError::invalid_response("prediction sample canceled or timed out"));
}

}  // namespace kestrova::codex
