// Reply feedback: a draft per rated reply, its submission to the account
// service and the rating stored once the service accepted it. The three
// synchronous ones hold the store mutex for their store call only; the
// submission holds its lease across the request but never the store mutex.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/conversation/reply_feedback.hpp"
#include "shell/desktop_runtime.hpp"

namespace kestrova::desktop::commands {

namespace {

using shell::CommandAnswer;
using shell::CommandCall;

inline constexpr std::string_view kFeedbackUnconfirmed = "提交结果暂未确认，请重试。重复提交不会生成重复记录。";
inline constexpr std::string_view kFeedbackInvalid = "反馈格式无效";
inline constexpr std::string_view kFeedbackPath = "feedback/replies";

template <class Body>
CommandAnswer feedback_reply(CommandCall& call, Body body) {
  auto thread = call.text("thread");
  if (!thread) return std::unexpected(thread.error());
  auto reply = call.text("reply");
  if (!reply) return std::unexpected(reply.error());
  return frame::answer(body(call.runtime(), *thread, *reply));
}

base::Awaitable<CommandAnswer> feedback_submit(CommandCall& call) {
  auto submission = call.text("submission");
  if (!submission) co_return std::unexpected(submission.error());
  auto rating = call.text("rating");
  if (!rating) co_return std::unexpected(rating.error());
  auto reason = call.optional_text("reason");
  if (!reason) co_return std::unexpected(reason.error());
  auto details = call.text("details");
  if (!details) co_return std::unexpected(details.error());
  auto desktop = call.app().state<shell::DesktopRuntime>();
  if (!desktop) co_return frame::failure(shell::interruption_text(call.name()));

  // 1. Frozen before it is sent, so that a retry sends the same record.
  auto frozen = runtime::reply_feedback::load_draft(call.runtime(), *submission, *rating, *reason, *details,
                                                    call.app().context().config.version);
  if (!frozen) co_return frame::failure(std::move(frozen.error()));
  // 2.
  nlohmann::json body;
  try {
    body = base::json::to_value(*frozen);  // a free value: its members in ascending order of their names
  } catch (const std::exception&) {
    co_return frame::failure(std::string(kFeedbackInvalid));
  }
  // 3-4.
  auto sent = co_await runtime::account::request_json(desktop->workers(), *call.account(),
                                                      runtime::account_http::Method::post, std::string(kFeedbackPath),
                                                      std::move(body));
  if (!sent) {
    if (sent.error().code == "connection_failed") co_return frame::failure(std::string(kFeedbackUnconfirmed));
    co_return frame::failure(std::move(sent.error().message));
  }
  // 5-6.
  co_return frame::answer(runtime::reply_feedback::submit(call.runtime(), *submission));
}

}  // namespace

void register_feedback_commands(shell::CommandRegistry& registry) {
  registry.add_sync("feedback_prepare", [](CommandCall& call) {
    return feedback_reply(call, [](runtime::ProfileRuntime& runtime, const std::string& thread,
                                   const std::string& reply) {
      return runtime::reply_feedback::prepare(runtime, thread, reply);
    });
  });
  registry.add_sync("feedback_rating", [](CommandCall& call) {
    return feedback_reply(call, [](runtime::ProfileRuntime& runtime, const std::string& thread,
                                   const std::string& reply) {
      return runtime::reply_feedback::get_rating(runtime, thread, reply);
    });
  });
  registry.add_sync("feedback_clear", [](CommandCall& call) {
    return feedback_reply(call, [](runtime::ProfileRuntime& runtime, const std::string& thread,
                                   const std::string& reply) {
      return runtime::reply_feedback::clear(runtime, thread, reply);
    });
  });
  registry.add_async("feedback_submit", feedback_submit);
}

}  // namespace kestrova::desktop::commands
