/*
 * Each command here works in two steps: the handler reads its arguments and takes a share of the
 * profile runtime from the call's lease, then returns a job that does the blocking work on a
 * worker. A bad argument is therefore refused before a job exists, while a failure inside the job
 * becomes a frame failure. The repair command picks its path from the pending sources and passes
 * the errors of that path through `repair_failure_text`.
 */
#include "studio/studio_repair_commands.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "commands/frame_answers.hpp"
#include "input/launcher.hpp"
#include "kestrova/core/records/model_selection.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/studio/studio_paths.hpp"
#include "kestrova/runtime/studio/studio_pending.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"
#include "kestrova/runtime/studio/studio_repair_send.hpp"
#include "studio/studio_runtime.hpp"

namespace kestrova::desktop::studio {

namespace {

using shell::CommandAnswer;
using shell::CommandCall;
using shell::WorkerJob;
namespace fs = std::filesystem;

inline constexpr std::string_view kRepairStudioMissing = "研究工作台尚未就绪";
// Compared with the leading bytes of an error text, so a material error is shown to the user only
// while its wording begins with exactly this.
inline constexpr std::string_view kMaterialsPrefix = "修复材料";

std::expected<WorkerJob, nlohmann::json> pending_sources_command(CommandCall& call) {
  // The job captures its own share of the runtime and nothing of `call` by reference, since it
  // runs after this handler has returned.
  return WorkerJob([runtime = call.lease().shared_runtime()]() -> CommandAnswer {
    return commands::frame::answer(runtime::studio_pending::pending_sources(*runtime));
  });
}

// The optional selection: null and an absent key are none.
shell::Argument<std::optional<core::ModelSelection>> repair_selection(CommandCall& call) {
  const auto& json = call.payload().json;
  // A payload that is not an object skips this shortcut and is left to `call.record` to judge.
  if (json.is_object()) {
    auto found = json.find("selection");
    if (found == json.end() || found->is_null()) return std::optional<core::ModelSelection>{};
  }
  // A selection that is present but unreadable is an error; it must not pass as "none", or the
  // repair would go on without the user's choice.
  auto read = call.record<core::ModelSelection>("selection");
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<core::ModelSelection>(std::move(*read));
}

std::expected<WorkerJob, nlohmann::json> repair_command(CommandCall& call) {
  auto failure_id = call.text("failureId");
  if (!failure_id) return std::unexpected(std::move(failure_id.error()));
  auto request_id = call.text("requestId");
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  auto selection = repair_selection(call);
  if (!selection) return std::unexpected(std::move(selection.error()));
  return WorkerJob([shared = call.lease().shared_runtime(), failure = std::move(*failure_id),
                    request = std::move(*request_id), selection = std::move(*selection)]() -> CommandAnswer {
    runtime::ProfileRuntime& runtime = *shared;
    // The list is read inside the job, so the path is chosen by what is pending when the work
    // runs, not when the command arrived.
    auto listed = runtime::studio_pending::pending_sources(runtime);
    // This error goes out with its own text; only the errors of the two repair paths are filtered.
    if (!listed) return commands::frame::failure(std::move(listed.error()));
    bool pending = false;
    // With "a" and "b" listed, failure "b" sets `pending` and goes to `resolve_pending`; "c", or
    // any id against an empty list, goes to `send_repair`.
    for (const auto& entry : *listed) pending = pending || entry.id == failure;
    auto notice = pending ? runtime::studio_pending::resolve_pending(runtime, failure, request, selection)
                          : runtime::studio_repair_send::send_repair(runtime, failure, request, selection);
    if (!notice) return commands::frame::failure(repair_failure_text(std::move(notice.error())));
    return commands::frame::value_of(*notice);
  });
}

std::expected<WorkerJob, nlohmann::json> repair_status_command(CommandCall& call) {
  return WorkerJob([runtime = call.lease().shared_runtime()]() -> CommandAnswer {
    return commands::frame::answer(runtime::studio_repair::repair_status(*runtime));
  });
}

std::expected<WorkerJob, nlohmann::json> open_log_command(CommandCall& call) {
  // Looked up before the job is made, so a missing studio is answered as a command error; the job
  // keeps the result for its own use.
  auto studio = call.app().state<Studio>();
  if (!studio) return std::unexpected(shell::command_error_from_string(std::string(kRepairStudioMissing)));
  // The job runs on a worker, after the call has moved there with its lease.
  return WorkerJob([app = &call.app(), runtime = call.lease().shared_runtime(), studio]() -> CommandAnswer {
    // Copied out once, so the check and the later use see the same log even if the status changes
    // meanwhile.
    const std::optional<std::string> log = studio->status()->read().log;
    if (!log) return commands::frame::failure(std::string(kNoBuildLog));
    const core::ResearchPaths paths = runtime::studio_paths::research_layout(*runtime);
    // The path in the status is not opened as it stands: `owned_log` checks it against the log
    // folder, and only the path it returns is launched.
    auto owned = studio_runtime::owned_log(paths.logs, *log);
    if (!owned) return commands::frame::failure(std::move(owned.error()));
    auto settings = runtime::general_settings::load(*runtime);
    if (!settings) return commands::frame::failure(std::move(settings.error()));
    auto launched = input::launcher::launch(*app, *owned, settings->open_with);
    if (!launched) return commands::frame::failure(std::move(launched.error()));
    // Success carries no value, so the answer is a JSON null.
    return nlohmann::json(nullptr);
  });
}

}  // namespace

std::string repair_failure_text(std::string text) {
  // An empty text lacks the prefix and is replaced too, so the user never gets a blank message.
  if (text.starts_with(kMaterialsPrefix)) return text;
  return std::string(kRepairRefused);
}

void register_studio_repair_commands(shell::CommandRegistry& registry) {
  registry.add_worker("studio_pending_sources", pending_sources_command);
  registry.add_worker("studio_repair", repair_command);
  registry.add_worker("studio_repair_status", repair_status_command);
  registry.add_worker("studio_open_log", open_log_command);
}

}  // namespace kestrova::desktop::studio
