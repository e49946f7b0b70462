// The source-read and message-image commands: the saved versions of the
// sources a run read, with their previews, and a message's local image as a
// data URL. Both are read-only; their work runs on the worker pool with the
// lease held by the awaiting task.

#include "commands/source_commands.hpp"

#include <boost/asio/awaitable.hpp>

#include "commands/body_answers.hpp"
#include "commands/frame_answers.hpp"
#include "commands/registration.hpp"
#include "commands/result_records.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/core/source_reads.hpp"
#include "kestrova/runtime/conversation/message_images.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::desktop::commands {

namespace {

namespace asio = boost::asio;
using shell::CommandAnswer;
using shell::CommandCall;

nlohmann::json source_commands_file_json(const core::SavedSourceFile& file) {
  return base::json::to_written_value(SourceFileAnswer{file.source.id, file.path, file.version, file.sha256, file.size,
                                                       file.saved_path, file.preview, file.preview_truncated});
}

}  // namespace

SourceReads store_source_reads() {
  SourceReads reads;
  reads.source_reads = [](runtime::ProfileRuntime& runtime, const std::string& run_id) -> CommandAnswer {
    // The store lock is held for the whole listing, the copies' checks included.
    auto files = runtime.with_store([&](core::Store& store) { return core::run_source_versions(store, run_id); });
    if (!files) return frame::failure(files.error().display());
    nlohmann::json list = nlohmann::json::array();
    for (const auto& file : *files) list.push_back(source_commands_file_json(file));
    return list;
  };
  reads.message_image = [](runtime::ProfileRuntime& runtime, const std::string& thread,
                           const std::string& path) -> CommandAnswer {
    return frame::answer(runtime::message_images::load_image(runtime, thread, path));
  };
  return reads;
}

void register_source_commands(shell::CommandRegistry& registry, SourceReads reads) {
  registry.add_async("source_reads", [read = reads.source_reads](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto run_id = call.text("runId");
    if (!run_id) co_return std::unexpected(run_id.error());
    auto work = [read, runtime = call.lease().shared_runtime(), run_id = std::move(*run_id)] {
      return read(*runtime, run_id);
    };
    co_return co_await answers::on_workers(call, std::move(work));
  });
  registry.add_async("message_image", [read = reads.message_image](CommandCall& call) -> asio::awaitable<CommandAnswer> {
    auto thread = call.text("thread");
    if (!thread) co_return std::unexpected(thread.error());
    auto path = call.text("path");
    if (!path) co_return std::unexpected(path.error());
    auto work = [read, runtime = call.lease().shared_runtime(), thread = std::move(*thread), path = std::move(*path)] {
      return read(*runtime, thread, path);
    };
    co_return co_await answers::on_workers(call, std::move(work));
  });
}

void register_source_commands(shell::CommandRegistry& registry) {
  register_source_commands(registry, store_source_reads());
}

}  // namespace kestrova::desktop::commands
