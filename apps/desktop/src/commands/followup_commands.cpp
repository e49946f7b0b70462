// The follow-up commands: thin over the conversation features' follow-ups.
// Sending and changing hold the execution gate, so they run on the worker
// pool; looking up and abandoning take only the store lock. A refused send
// answers the submission failure record, whose kind tells the front end
// whether it may drop its send record.

#include <boost/asio/awaitable.hpp>

#include "commands/body_answers.hpp"
#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/core/followups.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::desktop::commands {

namespace {

namespace asio = boost::asio;
using shell::CommandAnswer;
using shell::CommandCall;

asio::awaitable<CommandAnswer> followup_commands_send(CommandCall& call) {
  auto raw = call.value("request");
  if (!raw) co_return std::unexpected(raw.error());
  auto request = core::read_followup_request_argument(*raw);
  if (!request) co_return std::unexpected(answers::argument_error(call, "request", request.error().message));
  auto work = [runtime = call.lease().shared_runtime(), request = std::move(*request)]() mutable -> CommandAnswer {
    const std::string request_id = request.request.client_request_id;
    auto sent = runtime::followups::send_followup(*runtime, std::move(request));
    if (sent) return base::json::to_written_value(*sent);
    auto failure = runtime::submission_failure::mark(*runtime, request_id, std::move(sent.error()));
    return std::unexpected(runtime::submission_failure::to_json(failure));
  };
  co_return co_await answers::on_workers(call, std::move(work));
}

asio::awaitable<CommandAnswer> followup_commands_change(CommandCall& call) {
  auto id = call.text("id");
  if (!id) co_return std::unexpected(id.error());
  auto revision = call.record<std::int64_t>("revision");
  if (!revision) co_return std::unexpected(revision.error());
  auto action = call.text("action");
  if (!action) co_return std::unexpected(action.error());
  auto prompt = call.optional_text("prompt");
  if (!prompt) co_return std::unexpected(prompt.error());
  auto work = [runtime = call.lease().shared_runtime(), id = std::move(*id), revision = *revision,
               action = std::move(*action), prompt = std::move(*prompt)]() mutable {
    return frame::answer(runtime::followups::change_followup(*runtime, id, revision, action, std::move(prompt)));
  };
  co_return co_await answers::on_workers(call, std::move(work));
}

asio::awaitable<CommandAnswer> followup_commands_get(CommandCall& call) {
  auto id = call.text("requestId");
  if (!id) co_return std::unexpected(id.error());
  co_return frame::store_answer(
      call.runtime().with_store([&](core::Store& store) { return core::load_followup(store.connection(), *id); }));
}

asio::awaitable<CommandAnswer> followup_commands_abandon(CommandCall& call) {
  auto id = call.text("requestId");
  if (!id) co_return std::unexpected(id.error());
  co_return call.runtime().with_store([&](core::Store& store) -> CommandAnswer {
    auto stored = core::load_followup(store.connection(), *id);
    if (!stored) return frame::failure(stored.error().display());
    // An accepted follow-up is answered as it is and not abandoned.
    if (*stored) return base::json::to_written_value(**stored);
    auto abandoned = core::abandon_submission(store, *id);
    if (!abandoned) return frame::failure(abandoned.error().display());
    // A run the id already produced is not the follow-up asked for.
    return nlohmann::json(nullptr);
  });
}

}  // namespace

void register_followup_commands(shell::CommandRegistry& registry) {
  registry.add_async("followup_send", followup_commands_send);
  registry.add_async("followup_change", followup_commands_change);
  registry.add_async("followup_get", followup_commands_get);
  registry.add_async("followup_abandon", followup_commands_abandon);
}

}  // namespace kestrova::desktop::commands
