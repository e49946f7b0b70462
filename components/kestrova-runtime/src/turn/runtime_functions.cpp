/*
 * Builds the table of callbacks through which its holder reaches the model, research, studio,
 * terminal, gateway and shutdown modules without naming them. Nearly every entry is a thin lambda
 * that forwards its arguments, and the runtime or store to work on comes in with the call, so the
 * table keeps no state of a profile. The executor is the one thing bound in advance, for the
 * queued turn, shutdown and cancel entries. Entries that take a reference borrow the caller's
 * runtime; those that take a shared_ptr move that share on to the target. The entries for busy
 * terminals, pending sources and retention also turn failures, empty answers or odd values into
 * what their callers expect.
 */
#include "kestrova/runtime/turn/runtime_functions.hpp"

#include <boost/asio/any_io_executor.hpp>

#include "kestrova/base/async/task.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/conversation/submission.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/gateway/provider_connections.hpp"
#include "kestrova/runtime/gateway/provider_startup.hpp"
#include "kestrova/runtime/models/message_predictions.hpp"
#include "kestrova/runtime/models/model_probe.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/environment.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/projects/research_checks.hpp"
#include "kestrova/runtime/research/research_data.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "kestrova/runtime/research/research_tools.hpp"
#include "kestrova/runtime/services/shutdown.hpp"
#include "kestrova/runtime/services/terminals.hpp"
#include "kestrova/runtime/studio/studio_origin.hpp"
#include "kestrova/runtime/studio/studio_repair.hpp"
#include "kestrova/runtime/studio/studio_retention.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"
#include "kestrova/runtime/turn/queued_turn.hpp"

namespace kestrova::runtime {

RuntimeFunctions runtime_functions(const boost::asio::any_io_executor& executor) {
  RuntimeFunctions functions;
  functions.busy_reason = [](ProfileRuntime& runtime) { return model_probe::busy_reason(runtime); };
  functions.redact_secrets = [](ProfileRuntime& runtime, std::string_view text) {
    return models::redact_secrets(runtime, text);
  };
  functions.purge_orphan_credentials = [](ProfileRuntime& runtime) { models::purge_orphan_credentials(runtime); };
  // Works on a store alone, unlike the other lambdas here, so the caller needs no ProfileRuntime
  // at hand.
  functions.reconcile_credentials = [](core::Store& store, const std::vector<nlohmann::json>& providers) {
    return provider_connections::reconcile_catalog_values(store, providers);
  };
  // The factory runs once, while the table is built, and its result becomes the callback. The
  // executor therefore has to be usable by now, and a call to the entry does not go through the
  // factory again.
  functions.run_queued_turn = execute::queued_turn_entry(executor);
  // The runtime arrives as a shared_ptr by value and is moved on, so the probe receives a share of
  // its own and does not depend on a reference held by the caller.
  functions.environment_probe = [](std::shared_ptr<ProfileRuntime> runtime) {
    return environment::start_probe(std::move(runtime));
  };
  // The return type is spelled out because a coroutine lambda cannot have its type deduced. It
  // captures nothing, so the suspended coroutine does not depend on the closure object; the
  // runtime is only a reference, however, and must outlive the await.
  functions.terminals_busy = [](ProfileRuntime& runtime) -> base::Awaitable<bool> {
    // A terminal that cannot be told counts as busy: the user is asked.
    auto busy = co_await terminals::any_busy(runtime.terminals());
    // The result is tested first so that *busy is read only when there is a value. A failed check
    // gives true, an answer of true gives true, and only a successful answer of false reports the
    // terminals as idle.
    co_return !busy || *busy;
  };
  // The executor is captured by copy, so this entry stays usable after the reference passed to
  // runtime_functions is gone. The shutdown coroutine is spawned on it and wrapped as a runtime
  // task, which the caller gets back at once.
  functions.shutdown_runtime = [executor](std::shared_ptr<ProfileRuntime> runtime) {
    return make_runtime_task(base::spawn_task(executor, shutdown::shutdown_runtime(std::move(runtime))));
  };
  functions.cancel_running = message_predictions::cancel_running_entry(executor);
  functions.stop_active_run = execute::stop_active_run_entry();
  functions.thread_agent_dir = [](ProfileRuntime& runtime, std::string_view thread_id) {
    return thread_forks::thread_agent_dir(runtime, thread_id);
  };
  functions.thread_directories = [](ProfileRuntime& runtime, std::string_view thread_id) {
    return thread_forks::thread_directories(runtime, thread_id);
  };
  functions.turn_directory = [](ProfileRuntime& runtime, const core::Run& run) {
    return continuation::turn_directory(runtime, run);
  };
  functions.start_model_connection = [](std::shared_ptr<ProfileRuntime> runtime,
                                        std::optional<core::ModelSelection> selection) {
    return provider_startup::start_model_connection(std::move(runtime), std::move(selection));
  };
  functions.start_gateway = [](ProfileRuntime& runtime, GatewayRequest request) {
    return provider_startup::start_gateway(runtime, std::move(request));
  };
  functions.research_execute = [](ProfileRuntime& runtime, std::string_view operation, const nlohmann::json& args) {
    return research_execution::execute(runtime, operation, args);
  };
  functions.run_candidate_checks = [](std::shared_ptr<ProfileRuntime> runtime, std::filesystem::path source,
                                      std::filesystem::path log) {
    return research_checks::run_candidate_checks(std::move(runtime), std::move(source), std::move(log));
  };
  functions.record_origin = [](ProfileRuntime& runtime, QueuedResearchActivation queued) {
    return studio_origin::record_origin(runtime, std::move(queued));
  };
  // Goes from a call to its run, from the run to its pending review, and from the review to a
  // folder. The answer has three forms: an error text, success with an empty optional when nothing
  // is pending, and success with a path. Callers have to test the result before the optional.
  functions.pending_source_for = [](ProfileRuntime& runtime,
                                    const AgentCallContext& call) -> core::TextResult<std::optional<std::filesystem::path>> {
    // The store is used only inside the callback; the loaded run comes out as a result, so the
    // steps below work without it.
    auto run = runtime.with_store([&](core::Store& store) { return core::load_run(store, call.run_id); });
    // The store's error is a structured value, so display() turns it into the text that this
    // result type carries. The later steps have errors that can be moved over as they are.
    if (!run) return std::unexpected(run.error().display());
    auto review = studio_context::pending_source_for(runtime, *run);
    if (!review) return std::unexpected(std::move(review.error()));
    // The optional is built explicitly so that a run without a pending review counts as a success
    // with no path, not as a failure.
    if (!*review) return std::optional<std::filesystem::path>{};
    // The double dereference goes through the result and then the optional, and is valid only
    // after the two checks above. The folder is worked out from the review and the research
    // directory of this runtime's own profile.
    auto folder = core::project_review::pending_dir(**review, core::storage_paths::research_dir(runtime.config().profile_dir));
    if (!folder) return std::unexpected(std::move(folder.error()));
    return std::optional<std::filesystem::path>(std::move(*folder));
  };
  functions.load_work_for_run = [](ProfileRuntime& runtime, std::string_view run_id) {
    return studio_work::load_work_for_run(runtime, run_id);
  };
  // The target takes an unsigned time, so negative values are raised to 0 before the cast. Without
  // that, -5 would wrap round to 18446744073709551611, a moment far in the future.
  functions.apply_retention = [](ProfileRuntime& runtime, int64_t now_ms) {
    return studio_retention::apply_retention(runtime, now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms));
  };
  functions.prune_sessions_now = [](ProfileRuntime& runtime, const core::Run& run) {
    return studio_work::prune_sessions_now(runtime, run);
  };
  functions.touch_session = [](ProfileRuntime& runtime, const core::Run& run) {
    return studio_work::touch_session(runtime, run);
  };
  functions.research_tool_call = [](std::shared_ptr<ProfileRuntime> runtime, std::string_view run_id,
                                    const nlohmann::json& research) {
    return research_tools::call(std::move(runtime), run_id, research);
  };
  functions.research_prompt_section = [](ProfileRuntime& runtime) { return research_data::prompt_section(runtime); };
  functions.check_can_send = [](ProfileRuntime& runtime) { return followups::check_can_send(runtime); };
  functions.resolve_profile = [](ProfileRuntime& runtime, const core::ComposerRequest& request) {
    return submission::resolve_profile(runtime, request);
  };
  return functions;
}

}  // namespace kestrova::runtime
