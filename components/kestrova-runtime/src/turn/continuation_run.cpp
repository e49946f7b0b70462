#include "kestrova/runtime/turn/continuation_run.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/projects.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"
#include "kestrova/runtime/gateway/provider_gateway.hpp"
#include "kestrova/runtime/gateway/upstream_request.hpp"
#include "kestrova/runtime/models/message_predictions.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/data_admission.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"
#include "kestrova/runtime/profiles/runtime_workers.hpp"
#include "kestrova/runtime/research/web_search.hpp"
#include "kestrova/runtime/projects/projects.hpp"
#include "kestrova/runtime/services/memories.hpp"
#include "kestrova/runtime/services/reconnect.hpp"
#include "kestrova/runtime/studio/studio_work.hpp"
#include "kestrova/runtime/tools/store_tool_adapter.hpp"
#include "kestrova/runtime/tools/tool_endpoint.hpp"
#include "kestrova/runtime/turn/presentation.hpp"

namespace kestrova::runtime::continuation {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using TurnResult = TextResult<execute::TurnOutcome>;

constexpr std::string_view kNoWorkers = "运行环境尚未就绪";

execute::TurnOutcome continuation_cancelled() { return {core::RunStatus::cancelled, std::nullopt}; }

// The profile runtime as the run's tool endpoint sees it.
class ContinuationToolRuntime final : public ToolRuntime {
 public:
  ContinuationToolRuntime(std::shared_ptr<ProfileRuntime> runtime, base::WorkerPool& workers)
      : runtime_(std::move(runtime)), workers_(workers) {}

  base::WorkerPool& workers() override { return workers_; }

  void with_store(const std::function<void(ToolStore&)>& steps) override {
    runtime_->with_store([&](core::Store& store) {
      StoreToolAdapter adapter(store);
      steps(adapter);
    });
  }

  std::string redact_secrets(std::string_view text) override { return models::redact_secrets(*runtime_, text); }

  void publish_revision() override { runtime_->publish_revision(); }

  std::expected<AcceptedPresentation, std::string> present(std::string_view run_id,
                                                           const tool_protocol::OpenContentInput& input) override {
    return presentation::present_for_tool(*runtime_, run_id, input);
  }

  base::Awaitable<std::expected<nlohmann::json, std::string>> research(std::string run_id,
                                                                       nlohmann::json research) override {
    return research_on_workers(runtime_, workers_, std::move(run_id), std::move(research));
  }

  base::Awaitable<std::expected<nlohmann::json, std::string>> web_search(
      std::string run_id, tool_protocol::WebSearchRequest request) override {
    return web_search::search_for_call(runtime_, workers_, std::move(run_id), std::move(request.call_key),
                                       std::move(request.search));
  }

 private:
  std::shared_ptr<ProfileRuntime> runtime_;
  base::WorkerPool& workers_;
};

}  // namespace

base::Awaitable<TextResult<nlohmann::json>> research_on_workers(std::shared_ptr<ProfileRuntime> runtime,
                                                                base::WorkerPool& workers, std::string run_id,
                                                                nlohmann::json research) {
  if (!runtime->functions().research_tool_call) co_return std::unexpected(std::string(kNoAccountProject));
  auto call = [runtime, run_id = std::move(run_id), research = std::move(research)] {
    return runtime->functions().research_tool_call(runtime, run_id, research);
  };
  co_return co_await workers.run_blocking(std::move(call));
}

namespace {

// The turn directory made usable: no link on its path; without project
// folders it is created (with "inputs" and "outputs" under a managed Python).
TextResult<fs::path> continuation_workspace(ProfileRuntime& runtime, const core::Run& run) {
  auto directory = turn_directory(runtime, run);
  if (!directory) return directory;
  auto project_dirs = projects::run_project_directories(runtime, run);
  if (!project_dirs) return std::unexpected(std::move(project_dirs.error()));
  if (!project_dirs->empty()) {
    if (auto clean = ensure_no_links_of_existing(*directory); !clean) return std::unexpected(std::move(clean.error()));
    return directory;
  }
  if (auto clean = ensure_no_links_of_existing(*directory); !clean) return std::unexpected(std::move(clean.error()));
  std::error_code error;
  fs::create_directories(*directory, error);
  if (error) return std::unexpected(error.message());
  if (auto clean = ensure_no_links_of_existing(*directory); !clean) return std::unexpected(std::move(clean.error()));
  if (runtime.config().managed_python) {
    for (const char* name : {"inputs", "outputs"}) {
      fs::create_directories(*directory / name, error);
      if (error) return std::unexpected(error.message());
      if (auto clean = ensure_no_links_of_existing(*directory / name); !clean) return std::unexpected(std::move(clean.error()));
    }
  }
  return directory;
}

// The text of a failed attempt that the recovery classifies: the error, or
// the notice of a failed or interrupted outcome.
std::optional<std::string> continuation_failure_text(const TurnResult& result) {
  if (!result) return result.error();
  if (result->status == core::RunStatus::failed || result->status == core::RunStatus::interrupted) {
    return result->notice.value_or("");
  }
  return std::nullopt;
}

// The engine's own sentence for the gateway's quota reply (the hosted
// service's 402), which carries none of the reply's text.
constexpr std::string_view kEngineQuotaExceeded = "Quota exceeded. Check your plan and billing details.";

// The gateway's last upstream failure replaces the attempt's text only when
// that text is absent, itself a transient model-connection failure or the
// engine's quota sentence, or the text of a transient gateway record: a
// refusal notice, the gateway's other texts or an unknown end stay as the
// turn gave them. Answers true
// when the text put in is the gateway's own refusal (the hosted model
// without a usable sign-in): the engine saw it as a 502 and failed the turn
// like on a bad gateway, but no retry can help, so the attempt is final.
bool continuation_apply_gateway_failure(TurnResult& result, const std::unique_ptr<ModelGateway>& gateway) {
  if (!gateway) return false;
  auto failure = gateway->last_error();
  if (!failure) return false;
  auto current = continuation_failure_text(result);
  if (!current) return false;
  // The gateway's own text alone (event intake took the engine's words
  // off): its record, which keeps the status, says whether it is transient.
  const bool own_transient = failure->starts_with(*current) &&
                             std::string_view(*failure).substr(current->size()).starts_with("（HTTP ") &&
                             provider_gateway::upstream_error_text(*failure);
  if (!current->empty() && *current != kEngineQuotaExceeded && !own_transient &&
      !provider_gateway::upstream_error_text(*current)) {
    return false;
  }
  auto refusal = gateway->last_refusal();
  std::string text = refusal ? std::move(*refusal) : std::move(*failure);
  if (!result) {
    result = std::unexpected(std::move(text));
  } else {
    result->notice = std::move(text);
  }
  return refusal.has_value();
}

void continuation_remove_recovery(ProfileRuntime& runtime, const std::string& run_id) {
  std::lock_guard lock(runtime.recovery_mutex());
  runtime.recoveries().erase(run_id);
  runtime.recovery_retries().erase(run_id);
}

}  // namespace

namespace {

// Keeps the engine of a succeeded turn for the memories or the prediction,
// or shuts it down; a failure answers its text.
base::Awaitable<TextResult<>> continuation_keep_or_stop(std::shared_ptr<ProfileRuntime> runtime,
                                                        const core::Run& run, models::PreparedEngine prepared,
                                                        const TurnResult& result) {
  auto memory = memories::settings(*runtime);
  if (!memory) {
    if (prepared.gateway) prepared.gateway->release();
    co_return std::unexpected(std::move(memory.error()));
  }
  auto general = general_settings::load(*runtime);
  if (!general) {
    if (prepared.gateway) prepared.gateway->release();
    co_return std::unexpected(std::move(general.error()));
  }
  const bool keep = result && result->status == core::RunStatus::succeeded &&
                    (memory->enabled || general->predicted_messages) && !runtime->closing();
  if (keep) {
    TextResult<> kept{};
    {
      std::lock_guard lock(runtime->prediction_sources_mutex());
      auto directory = run_directory_create(*runtime, run.id);
      if (!directory) {
        kept = std::unexpected(std::move(directory.error()));
      } else {
        runtime->prediction_sources().push_back(PredictionSource{
            .thread_id = run.thread_id,
            .launch_context = runtime->launch_context(),
            .gateway = std::move(prepared.gateway),
            .engine = prepared.engine,
            .run_directory = std::make_shared<core::CacheLease>(std::move(*directory)),
        });
      }
    }
    if (!kept) {
      // Not kept: the engine goes as an unkept one would, and the lease failure is the outcome.
      (void)co_await prepared.engine->shutdown();
      if (prepared.gateway) prepared.gateway->release();
      co_return kept;
    }
    if (!memory->enabled) {
      message_predictions::schedule_prediction(runtime, run.thread_id, co_await asio::this_coro::executor);
    }
    co_return TextResult<>{};
  }
  auto stopped = co_await prepared.engine->shutdown();
  if (prepared.gateway) prepared.gateway->release();
  if (!stopped) co_return std::unexpected(stopped.error().display());
  co_return TextResult<>{};
}

// Waits for the retry of a transient failure: answers true to retry, false
// when the run was stopped meanwhile, or the text that ends the continuation.
base::Awaitable<TextResult<bool>> continuation_recover(std::shared_ptr<ProfileRuntime> runtime,
                                                       const core::Run& run, std::string message,
                                                       ContinuationTimings timings) {
  auto active = runtime->with_store([&](core::Store& store) { return core::interrupt_run_activity(store, run.id); });
  if (!active) co_return std::unexpected(active.error().display());
  if (!*active) co_return false;
  if (auto cleared = reconnect::record_reconnect(*runtime, run.id, std::nullopt); !cleared) {
    co_return std::unexpected(std::move(cleared.error()));
  }
  const auto deadline = std::chrono::steady_clock::now() + timings.recovery_wait;
  const std::int64_t now = base::now_ms();
  if (now < 0) co_return std::unexpected(std::string("系统时间早于 1970 年"));
  {
    std::lock_guard lock(runtime->recovery_mutex());
    runtime->recoveries()[run.id] = core::RunRecovery{
        .id = base::new_uuid_v4(), .retry_at = now + timings.recovery_wait.count(), .message = std::move(message)};
    runtime->recovery_retries()[run.id] = false;
  }
  auto bumped = runtime->with_store([](core::Store& store) { return store.bump_revision_public(); });
  if (!bumped) {
    continuation_remove_recovery(*runtime, run.id);
    co_return std::unexpected(bumped.error().display());
  }
  runtime->publish_revision();

  TextResult<bool> retry = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto stop = should_stop(*runtime, run.id);
    if (!stop) {
      retry = std::unexpected(std::move(stop.error()));
      break;
    }
    if (*stop) {
      retry = false;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      retry = true;
      break;
    }
    bool flagged = false;
    {
      std::lock_guard lock(runtime->recovery_mutex());
      flagged = runtime->recovery_retries()[run.id];
    }
    if (flagged) {
      retry = true;
      break;
    }
    using namespace asio::experimental::awaitable_operators;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(timings.recovery_tick,
                                                                      deadline - std::chrono::steady_clock::now()));
    co_await (timer.async_wait(asio::use_awaitable) || runtime->followup_notifier().notified());
  }
  continuation_remove_recovery(*runtime, run.id);
  auto left = runtime->with_store([](core::Store& store) { return store.bump_revision_public(); });
  if (!left) co_return std::unexpected(left.error().display());
  runtime->publish_revision();
  co_return retry;
}

// The attempts of the turn on the open endpoint.
base::Awaitable<TurnResult> continuation_attempts(std::shared_ptr<ProfileRuntime> runtime, core::Run run,
                                                  tool_protocol::ToolRegistration registration,
                                                  ContinuationTimings timings) {
  for (;;) {
    auto stop = should_stop(*runtime, run.id);
    if (!stop) co_return std::unexpected(std::move(stop.error()));
    if (*stop) co_return continuation_cancelled();

    auto prepared = co_await models::prepare_turn_engine(runtime, run, registration);
    TurnResult result = std::unexpected(std::string());
    bool refused = false;
    if (!prepared) {
      result = std::unexpected(std::move(prepared.error()));
    } else {
      result = co_await execute::run_turn(runtime, run, prepared->engine);
      refused = continuation_apply_gateway_failure(result, prepared->gateway);
      auto kept = co_await continuation_keep_or_stop(runtime, run, std::move(*prepared), result);
      if (!kept) {
        result = execute::TurnOutcome{core::RunStatus::failed, std::string(kEngineCleanupFailed) + kept.error()};
        refused = false;
      }
    }

    stop = should_stop(*runtime, run.id);
    if (!stop) co_return std::unexpected(std::move(stop.error()));
    if (*stop) co_return continuation_cancelled();
    auto failure = continuation_failure_text(result);
    if (!failure || refused) co_return result;
    auto transient = provider_gateway::upstream_error_text(*failure);
    if (!transient) co_return result;
    auto retry = co_await continuation_recover(runtime, run, std::move(*transient), timings);
    if (!retry) co_return std::unexpected(std::move(retry.error()));
    if (!*retry) co_return continuation_cancelled();
  }
}

}  // namespace

base::Awaitable<TurnResult> continue_run(std::shared_ptr<ProfileRuntime> runtime, core::Run run,
                                         ContinuationTimings timings) {
  // A named awaitable: a call with copied arguments inside the co_await breaks this compiler.
  auto admission = data_admission::admitted_on_workers(runtime);
  if (auto admitted = co_await std::move(admission); !admitted) {
    co_return std::unexpected(admitted.error());
  }
  auto lease = run_directory_create(*runtime, run.id);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  // The research studio's tidying: the thread's research session is pruned
  // and a repair's materials installed before the turn starts.
  auto pruned = std::make_shared<TextResult<>>();
  auto pruning = runtime_workers::run(runtime, [runtime, run, pruned] {
    const auto& prune = runtime->functions().prune_sessions_now;
    *pruned = prune ? prune(*runtime, run) : TextResult<>(std::unexpected(std::string(kPruneSessionsMissing)));
    // A repair of a pending source gets its staged materials in the run's
    // results folder; every other run passes at once.
    if (*pruned) *pruned = studio_work::prepare_repair_materials(*runtime, run);
  });
  co_await std::move(pruning);
  if (!*pruned) co_return std::unexpected(std::move(pruned->error()));
  if (auto stopped = co_await memories::stop_background_work(runtime); !stopped) {
    co_return std::unexpected(std::move(stopped.error()));
  }
  auto memory = memories::settings(*runtime);
  if (!memory) co_return std::unexpected(std::move(memory.error()));
  if (memory->reset_pending) {
    if (auto reset = co_await memories::reset_memories(runtime); !reset) {
      co_return std::unexpected(std::move(reset.error()));
    }
  }
  // The managed Python's version check comes with the research environment.
  if (auto workspace = continuation_workspace(*runtime, run); !workspace) {
    co_return std::unexpected(std::move(workspace.error()));
  }
  auto stored = runtime->with_store([&](core::Store& store) { return core::load_run(store, run.id); });
  if (!stored) co_return std::unexpected(stored.error().display());
  if (stored->status == core::RunStatus::cancelling) co_return continuation_cancelled();

  auto context = runtime->launch_context();
  if (!context || !context->workers) co_return std::unexpected(std::string(kNoWorkers));
  auto tools = std::make_shared<ContinuationToolRuntime>(runtime, *context->workers);
  auto endpoint = co_await registration::start(tools, run.id);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  const tool_protocol::ToolRegistration registration = endpoint->registration();

  TurnResult result = std::unexpected(std::string());
  std::exception_ptr thrown;
  try {
    result = co_await continuation_attempts(runtime, run, registration, timings);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await registration::close(std::move(*endpoint));
  if (thrown) std::rethrow_exception(thrown);
  co_return result;
}

}  // namespace kestrova::runtime::continuation
