// The shell's thread commands: duplicating a thread, editing its last
// message, the model its last frozen run was sent with, and the topics that
// group threads in the list. The two maintenance operations are the
// runtime's (thread_forks::copy_thread, edit_last::edit_last); they wait for
// the engine on the command's task and do their directory copy on the worker
// pool. `thread_model`'s store reads run on the worker pool too.

#include <boost/asio/awaitable.hpp>

#include <stdexcept>

#include "commands/registration.hpp"
#include "commands/frame_answers.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/reading.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/conversation/edit_last.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/conversation/topics.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "shell/desktop_runtime.hpp"

namespace kestrova::desktop::commands {

namespace asio = boost::asio;

namespace {

using shell::CommandAnswer;
using shell::CommandCall;

asio::awaitable<CommandAnswer> thread_duplicate(CommandCall& call) {
  auto thread = call.text("threadId");
  if (!thread) co_return std::unexpected(thread.error());
  auto copied = co_await runtime::thread_forks::copy_thread(call.lease().shared_runtime(), std::move(*thread));
  co_return frame::answer(std::move(copied));
}

asio::awaitable<CommandAnswer> thread_edit_last(CommandCall& call) {
  auto request = call.record<core::EditRequest>("request");
  if (!request) co_return std::unexpected(request.error());
  auto edited = co_await runtime::edit_last::edit_last(call.lease().shared_runtime(), std::move(*request));
  co_return frame::answer(std::move(edited));
}

// The selection of the last run of the thread's frozen reading view, as its
// stored submission holds it; null for none (no run, or a run of `send`).
asio::awaitable<CommandAnswer> thread_model(CommandCall& call) {
  auto thread = call.text("threadId");
  if (!thread) co_return std::unexpected(thread.error());
  auto desktop = call.app().state<shell::DesktopRuntime>();
  if (!desktop) throw std::runtime_error("the desktop runtime is gone");
  auto work = [&call, thread_id = std::move(*thread)]() -> CommandAnswer {
    auto selection = call.runtime().with_store(
        [&](core::Store& store) -> core::StoreResult<std::optional<core::ModelSelection>> {
          auto run = core::reading::load_frozen_view_entry(store, thread_id);
          if (!run) return std::unexpected(run.error());
          if (!*run) return std::nullopt;
          return core::submission_for_run(store.connection(), (*run)->id);
        });
    if (!selection) return std::unexpected(shell::command_error_from_string(selection.error().display()));
    if (!*selection) return nlohmann::json(nullptr);
    return base::json::to_written_value(**selection);
  };
  co_return co_await desktop->workers().run_blocking(std::move(work));
}

CommandAnswer thread_save_topic(CommandCall& call) {
  auto id = call.optional_text("id");
  if (!id) return std::unexpected(id.error());
  auto name = call.text("name");
  if (!name) return std::unexpected(name.error());
  auto threads = call.texts("threadIds");
  if (!threads) return std::unexpected(threads.error());
  // The front end names its topics; without an id the store refuses the empty one.
  return frame::answer(runtime::topics::save_topic(call.runtime(), id->value_or(""), *name, *threads));
}

CommandAnswer thread_delete_topic(CommandCall& call) {
  auto id = call.text("id");
  if (!id) return std::unexpected(id.error());
  return frame::answer(runtime::topics::delete_topic(call.runtime(), *id));
}

CommandAnswer thread_set_topics(CommandCall& call) {
  auto threads = call.texts("threadIds");
  if (!threads) return std::unexpected(threads.error());
  auto topic = call.optional_text("topicId");
  if (!topic) return std::unexpected(topic.error());
  return frame::answer(runtime::topics::set_thread_topics(call.runtime(), *threads, *topic));
}

}  // namespace

void register_thread_commands(shell::CommandRegistry& registry) {
  registry.add_async("duplicate_thread", thread_duplicate);
  registry.add_async("edit_last", thread_edit_last);
  registry.add_async("thread_model", thread_model);
  registry.add_sync("delete_topic", thread_delete_topic);
  registry.add_sync("save_topic", thread_save_topic);
  registry.add_sync("set_thread_topics", thread_set_topics);
}

}  // namespace kestrova::desktop::commands
