#include "files/global_search_commands.hpp"

#include <boost/asio/awaitable.hpp>

#include "commands/frame_answers.hpp"
#include "kestrova/core/conversation_search.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::desktop::global_search_commands {

namespace {

base::Awaitable<shell::CommandAnswer> search_conversations_command(shell::CommandCall& call) {
  auto query = call.text("query");
  if (!query) co_return std::unexpected(std::move(query.error()));
  // A named work: a temporary in the co_await would be destroyed twice.
  shell::LeasedWork work = [query = std::move(*query)](std::optional<runtime::ProfileLease>& lease) -> shell::CommandAnswer {
    // The store lock is held for the whole query.
    return commands::frame::store_answer(
        lease->runtime().with_store([&](core::Store& store) { return core::conversation_search::search(store, query); }));
  };
  co_return co_await shell::on_worker(call, std::move(work));
}

}  // namespace

void register_global_search_commands(shell::CommandRegistry& registry) {
  registry.add_async("search_conversations", search_conversations_command);
}

}  // namespace kestrova::desktop::global_search_commands
