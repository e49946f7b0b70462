// The archive list, restoring a thread from it and deleting archived
// records for good. The logic is the runtime's archives; these bodies read
// the arguments and answer.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "kestrova/core/archive_records.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/projects/archives.hpp"

namespace kestrova::desktop::commands {

namespace {

using shell::CommandAnswer;
using shell::CommandCall;
using shell::WorkerJob;

std::expected<WorkerJob, nlohmann::json> archive_records(CommandCall& call) {
  return WorkerJob([runtime = call.lease().shared_runtime()]() -> CommandAnswer {
    return frame::answer(runtime::archives::list_archives(*runtime));
  });
}

CommandAnswer archive_restore(CommandCall& call) {
  auto id = call.text("id");
  if (!id) return std::unexpected(id.error());
  runtime::ProfileRuntime& runtime = call.runtime();
  auto restored = runtime.with_store([&](core::Store& store) { return core::restore_archived(store, *id); });
  if (!restored) return frame::failure(restored.error().display());
  runtime.publish_revision();
  return nlohmann::json(nullptr);
}

base::Awaitable<CommandAnswer> archive_delete(CommandCall& call) {
  auto ids = call.texts("ids");
  if (!ids) co_return std::unexpected(ids.error());
  std::vector<std::string> publications;
  if (auto raw = call.payload().json.find("publicationIds"); raw != call.payload().json.end() && !raw->is_null()) {
    auto read = call.texts("publicationIds");
    if (!read) co_return std::unexpected(read.error());
    publications = std::move(*read);
  }
  co_return frame::answer(co_await runtime::archives::delete_archives(call.lease().shared_runtime(), std::move(*ids),
                                                                      std::move(publications)));
}

}  // namespace

void register_archive_commands(shell::CommandRegistry& registry) {
  registry.add_worker("archive_records", archive_records);
  registry.add_sync("restore_archive", archive_restore);
  registry.add_async("delete_archives", archive_delete);
}

}  // namespace kestrova::desktop::commands
