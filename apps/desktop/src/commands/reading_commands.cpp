// The reading pane's commands: the outline of a thread, pages of run chunks
// and the detail of one run. Each body runs on the worker pool owning the
// call's lease; the store reads hold the store mutex for their whole work, so
// a page's chunks and its revision are one snapshot. Nothing here writes.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/frame_answers.hpp"
#include "commands/reading_commands.hpp"
#include "commands/registration.hpp"
#include "kestrova/core/reading_queries.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/services/reconnect.hpp"

namespace kestrova::desktop::commands {

namespace reading {

OrderedEntriesState ordered_entries(core::ReadingOutline outline, const std::vector<core::ReadingRequest>& known) {
  OrderedEntriesState out;
  out.state = std::move(outline.state);
  // 4. The known list in exactly the current order: no order is sent.
  bool same_order = known.size() == outline.entries.size();
  for (std::size_t i = 0; same_order && i < known.size(); ++i) same_order = known[i].id == outline.entries[i].id;
  if (!same_order) out.order = std::move(outline.order);
  // 5. Entries the caller holds at their version are left out.
  for (auto& entry : outline.entries) {
    const bool held = std::ranges::any_of(known, [&entry](const core::ReadingRequest& request) {
      return request.id == entry.id && request.version && *request.version == entry.version;
    });
    if (!held) out.entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace reading

namespace {

using shell::CommandAnswer;
using shell::CommandCall;
using shell::WorkerJob;
using WorkerSetup = std::expected<WorkerJob, nlohmann::json>;

WorkerSetup reading_outline(CommandCall& call) {
  auto thread = call.text("threadId");
  if (!thread) return std::unexpected(thread.error());
  std::vector<core::ReadingRequest> known;
  if (auto raw = call.payload().json.find("known"); raw != call.payload().json.end() && !raw->is_null()) {
    auto read = call.record<std::vector<core::ReadingRequest>>("known");
    if (!read) return std::unexpected(read.error());
    known = std::move(*read);
  }
  return WorkerJob([runtime = call.lease().shared_runtime(), thread = std::move(*thread),
                    known = std::move(known)]() -> CommandAnswer {
    auto outline = runtime::reconnect::load_reading_view(*runtime, thread);
    if (!outline) return frame::failure(std::move(outline.error()));
    return frame::value_of(reading::ordered_entries(std::move(*outline), known));
  });
}

WorkerSetup reading_page(CommandCall& call) {
  auto thread = call.text("threadId");
  if (!thread) return std::unexpected(thread.error());
  auto requests = call.record<std::vector<core::ReadingRequest>>("requests");
  if (!requests) return std::unexpected(requests.error());
  return WorkerJob([runtime = call.lease().shared_runtime(), thread = std::move(*thread),
                    requests = std::move(*requests)]() -> CommandAnswer {
    return frame::store_answer(
        runtime->with_store([&](core::Store& store) { return core::read_reading_chunks(store, thread, requests); }));
  });
}

WorkerSetup reading_detail(CommandCall& call) {
  auto thread = call.text("threadId");
  if (!thread) return std::unexpected(thread.error());
  auto run = call.text("runId");
  if (!run) return std::unexpected(run.error());
  return WorkerJob([runtime = call.lease().shared_runtime(), thread = std::move(*thread),
                    run = std::move(*run)]() -> CommandAnswer {
    return frame::store_answer(
        runtime->with_store([&](core::Store& store) { return core::read_reading_detail(store, thread, run); }));
  });
}

}  // namespace

void register_reading_commands(shell::CommandRegistry& registry) {
  registry.add_worker("reading_outline", reading_outline);
  registry.add_worker("reading_page", reading_page);
  registry.add_worker("reading_detail", reading_detail);
}

}  // namespace kestrova::desktop::commands
