// The question and goal commands: thin over the conversation features'
// questions and goals. Both hold the execution gate for their whole
// operation, so they run on the worker pool.

#include <boost/asio/awaitable.hpp>

#include "commands/body_answers.hpp"
#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/runtime/conversation/goals.hpp"
#include "kestrova/runtime/conversation/questions.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::desktop::commands {

namespace {

namespace asio = boost::asio;
using shell::CommandAnswer;
using shell::CommandCall;

// The arguments are read in order and the first one that fails ends the call with its own error,
// so nothing reaches the worker pool unless all three were read.
asio::awaitable<CommandAnswer> question_commands_answer(CommandCall& call) {
  auto run = call.text("run");
  if (!run) co_return std::unexpected(run.error());
  auto question = call.text("question");
  if (!question) co_return std::unexpected(question.error());
  auto answer = call.text("answer");
  if (!answer) co_return std::unexpected(answer.error());
  // The job owns its strings and a share of the runtime, so it borrows nothing from this
  // coroutine's locals; run, question and answer are moved from after this line.
  auto work = [runtime = call.lease().shared_runtime(), run = std::move(*run), question = std::move(*question),
               answer = std::move(*answer)]() -> CommandAnswer {
    auto outcome = runtime::questions::answer_question(*runtime, run, question, answer);
    if (!outcome) return frame::failure(std::move(outcome.error()));
    // The value is moved into the answer directly, without the conversion step of frame::answer
    // that the goal change uses.
    return std::move(*outcome);
  };
  co_return co_await answers::on_workers(call, std::move(work));
}

asio::awaitable<CommandAnswer> question_commands_goal_change(CommandCall& call) {
  auto id = call.text("id");
  if (!id) co_return std::unexpected(id.error());
  // The revision is read as a 64-bit integer; with both revision and action unreadable, only the
  // revision's error is answered.
  auto revision = call.record<std::int64_t>("revision");
  if (!revision) co_return std::unexpected(revision.error());
  auto action = call.text("action");
  if (!action) co_return std::unexpected(action.error());
  auto work = [runtime = call.lease().shared_runtime(), id = std::move(*id), revision = *revision,
               action = std::move(*action)] {
    // A failure text becomes the error answer, and an outcome without a value would become null.
    return frame::answer(runtime::goals::change_goal(*runtime, id, revision, action));
  };
  co_return co_await answers::on_workers(call, std::move(work));
}

}  // namespace

// Both bodies are coroutines that await their worker job, hence add_async.
void register_question_commands(shell::CommandRegistry& registry) {
  registry.add_async("question_answer", question_commands_answer);
  registry.add_async("goal_change", question_commands_goal_change);
}

}  // namespace kestrova::desktop::commands
