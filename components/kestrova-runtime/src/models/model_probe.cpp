/*
 * Tests a model configuration by running one short engine session against it in a temporary home.
 * test_model checks that nothing is in the way, completes the credential, writes a record in the
 * testing state and starts run_test as a task. run_test brings up a gateway and an engine, races
 * run_session against a time limit and a cancel signal, cleans up and then writes the outcome into
 * the record. The record is shared under the model test mutex, and its id tells a finished task
 * whether the record is still its own. A fingerprint of configuration and credential decides
 * whether the result may be saved with the stored model.
 */
#include "kestrova/runtime/models/model_probe.hpp"

#include <string>

#include "kestrova/base/hash.hpp"

namespace kestrova::runtime::model_probe {

// Identifies what was tested by content. Id and version are cleared on a copy, so the same
// settings and credential give the same digest under another id.
std::string fingerprint(const core::ModelConfig& config, std::string_view credential_text) {
  core::ModelConfig copy = config;
  copy.id.clear();
  copy.version.clear();
  base::Sha256 digest;
  digest.update(base::json::to_string(copy));
  // The separator marks where the configuration ends: without it, "ab" with "c" and "a" with "bc"
  // would hash the same bytes. The explicit length is needed because a view made from the bare
  // literal would be empty.
  digest.update(std::string_view("\0", 1));
  digest.update(credential_text);
  return digest.finish_hex();
}

}  // namespace kestrova::runtime::model_probe

#include <stdlib.h>

#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/secret_text.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/codex/model_gateway.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/model_catalog.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/model_metadata.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/profiles/runtime_engines.hpp"

namespace kestrova::runtime::model_probe {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::unexpected<std::string> probe_fail(std::string_view text) { return std::unexpected(std::string(text)); }

asio::awaitable<void> probe_sleep(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// What the engine is told about its model: the gateway as its provider, the
// configuration's default effort unless the effort is chosen by an option.
codex::EngineResult<codex::ModelSetup> probe_model_setup(const core::ModelConfig& config,
                                                         const ModelGateway& gateway) {
  std::optional<std::string> effort;
  if (config.adapter.options.empty()) effort = config.default_effort;
  return codex::gateway_model_settings(config.model, gateway.base_url(), gateway.access_token(), std::move(effort),
                                       false);
}

// A fresh ".tmp" + 6 characters folder (mode 0700) under `root`.
std::optional<fs::path> probe_make_home(const fs::path& root) {
  std::error_code error;
  fs::path base = root.empty() ? fs::temp_directory_path(error) : root;
  if (error) return std::nullopt;
  std::string pattern = (base / ".tmpXXXXXX").string();
  // mkdtemp writes the chosen name into the buffer it is given, so the pattern has to be a mutable
  // string and holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

// Stores the result for the saved configuration the test was made for: the
// first listed configuration equal to the tested one in every field, whose
// stored credential gives the same fingerprint. Any failure skips it.
void probe_store_result(ProfileRuntime& runtime, const core::ModelConfig& tested, const std::string& tested_print,
                        const core::ModelTestResult& result) {
  auto listed = models::list_model_configs(runtime);
  if (!listed) return;
  for (const auto& entry : *listed) {
    core::ModelConfig saved = entry.config();
    if (!(saved == tested)) continue;
    auto credential = models::load_model_with_key(runtime, saved, std::nullopt);
    if (!credential) return;
    const bool same = fingerprint(saved, *credential) == tested_print;
    // Wiped before either outcome is acted on, so that both paths are covered.
    base::wipe(*credential);
    if (!same) return;
    runtime.with_store(
        [&](core::Store& store) { (void)core::model_catalog::save_model_test(store, saved.id, saved.version, result); });
    return;
  }
}

std::int64_t probe_checked_at() {
  const std::int64_t now = base::now_ms();
  // A clock set before the epoch would give a negative time, which is stored as 0.
  return now < 0 ? 0 : now;
}

}  // namespace

// Maintenance is reported ahead of a running test. It takes the model test mutex itself, so
// test_model calls it before locking that mutex for the new record.
std::optional<std::string> busy_reason(ProfileRuntime& runtime) {
  if (runtime.memory_maintenance().load()) return std::string(kBusyMaintenance);
  std::lock_guard lock(runtime.model_test_mutex());
  const auto& record = runtime.model_test_record();
  if (record && record->status.status == ModelTestState::testing) return std::string(kBusyTesting);
  return std::nullopt;
}

// Returns as soon as the test has started; the outcome is read later through test_status with the
// id from the returned status. An error means that no task was started.
std::expected<ModelTestStatus, std::string> test_model(std::shared_ptr<ProfileRuntime> runtime, ModelDraft draft,
                                                       ProbeOptions options) {
  // 1. The gate is held until the task is started.
  auto gate = runtime->execution_gate().lock();
  // 2-4. No test, maintenance, run or shutdown in the way.
  if (auto busy = busy_reason(*runtime)) return std::unexpected(std::move(*busy));
  auto active = runtime->with_store([](core::Store& store) { return core::first_active_run(store); });
  if (!active) return std::unexpected(active.error().display());
  // A store error was returned just above, so this point separates an active run from none.
  // Holding the gate keeps the answer valid against anything else that takes the gate before
  // starting work.
  if (*active) return probe_fail(kWaitForRun);
  if (runtime->closing()) return probe_fail(kWaitForRun);
  auto context = runtime->launch_context();
  if (!context) return probe_fail(kLaunchContextMissing);
  // 5-7. The credential, the configuration check, the credential text.
  if (auto completed = model_credentials::request_auth(*runtime, draft); !completed) {
    return std::unexpected(completed.error());
  }
  if (auto checked = models::validate_config(draft.config); !checked) return std::unexpected(checked.error());
  // The key is moved out of the draft, which therefore no longer carries it while the test runs.
  auto credential = models::load_model_with_key(*runtime, draft.config, std::exchange(draft.key, std::nullopt));
  if (!credential) return std::unexpected(credential.error());
  // 8-10. A new record.
  ModelTestStatus status{base::new_uuid_v4(), ModelTestState::testing, std::nullopt};
  auto cancel = std::make_shared<base::Notify>();
  {
    std::lock_guard lock(runtime->model_test_mutex());
    // The record is in place before the task is spawned, because run_test looks for it by id and
    // drops its outcome when it is missing. The fingerprint is also taken here, before the
    // credential is moved into the task.
    runtime->model_test_record() = ModelTestRecord{status, fingerprint(draft.config, *credential), cancel, false};
    // The slot and the record share one notify object, so a cancel through either of them reaches
    // the same session.
    runtime->slots().model_test_cancel = [cancel] { cancel->notify_one(); };
  }
  // 11-12. The task; the previous handle is let go without stopping it.
  auto task = base::spawn_task(context->executor, run_test(status.id, draft.config, std::move(*credential), runtime,
                                                           cancel, std::move(options)));
  {
    std::lock_guard lock(runtime->model_test_task_mutex());
    runtime->model_test_task() = make_runtime_task(std::move(task));
  }
  return status;
}

// Gives a copy made under the mutex, so the caller does not see later changes. Once a newer test
// has replaced the record, the old id gets an error.
std::expected<ModelTestStatus, std::string> test_status(ProfileRuntime& runtime, std::string_view id) {
  std::lock_guard lock(runtime.model_test_mutex());
  const auto& record = runtime.model_test_record();
  if (!record || record->status.id != id) return probe_fail(kStatusGone);
  return record->status;
}

std::expected<void, std::string> cancel_test(ProfileRuntime& runtime, std::string_view id) {
  std::lock_guard lock(runtime.model_test_mutex());
  auto& record = runtime.model_test_record();
  if (!record || record->status.id != id) return probe_fail(kCancelGone);
  // The request is kept in the record as well as signalled. A cancel that comes after the session
  // race has ended wakes nobody there, but run_test still reads this flag before it settles the
  // outcome.
  record->cancel_requested = true;
  if (record->status.status != ModelTestState::testing) record->status.status = ModelTestState::cancelled;
  if (record->cancel) record->cancel->notify_one();
  return {};
}

// Plays one fixed exchange: the model has to call the expected tool once with the expected value,
// and then finish its turn with a reply that contains the marker. It has no time limit of its own,
// so run_test supplies one by racing it.
asio::awaitable<SessionOutcome> run_session(codex::AgentEngine& engine, fs::path cwd) {
  auto fail = [](std::string_view text) { return SessionOutcome{false, std::string(text)}; };
  // (No co_await inside a condition: GCC 12 miscompiles it.)
  auto initialized = co_await engine.initialize();
  if (!initialized) co_return fail(kInitializeFailed);
  codex::ThreadOptions thread_options;
  thread_options.cwd = std::move(cwd);
  thread_options.base_instructions = std::string(kInstructions);
  auto thread = co_await engine.thread_start(std::move(thread_options));
  if (!thread) co_return fail(kThreadFailed);
  // The event source is obtained before the message is sent, so it is at hand when the turn starts
  // to produce events.
  auto events = engine.events();
  std::string thread_id = thread->thread_id;
  std::string message(kUserMessage);
  auto turn = co_await engine.send_text(std::move(thread_id), std::move(message));
  if (!turn) co_return fail(kTurnRefused);

  std::string reply;
  bool answered = false;
  for (;;) {
    auto event = co_await events->next_event();
    if (!event) co_return fail(event.error().display());
    if (auto* request = std::get_if<agent::ServerRequest>(&*event)) {
      const auto& params = request->params;
      // The order of these tests matters. value() throws on anything but an object, and reading a
      // missing key of a const object is undefined, so type and presence are checked first. The
      // answered flag makes a second call fail even when it is correct.
      const bool expected_call = request->method == "item/tool/call" && !answered && params.is_object() &&
                                 params.value("tool", nlohmann::json()) == nlohmann::json(kToolName) &&
                                 params.contains("arguments") && params["arguments"].is_object() &&
                                 params["arguments"].value("value", nlohmann::json()) == nlohmann::json(kToolValue);
      if (!expected_call) {
        (void)co_await engine.reject_server_request(request->id);
        co_return fail(kBrokeContract);
      }
      answered = true;
      nlohmann::json result = {
          {"contentItems", nlohmann::json::array({{{"type", "inputText"}, {"text", std::string(kToolValue)}}})},
          {"success", true}};
      auto responded = co_await engine.respond_server_request(request->id, std::move(result));
      if (!responded) co_return fail(kAnswerFailed);
    } else if (auto* note = std::get_if<agent::Notification>(&*event)) {
      const auto& params = note->params;
      if (note->method == "item/agentMessage/delta") {
        if (params.is_object() && params.contains("delta") && params["delta"].is_string()) {
          // Pieces are joined before the search because the marker may be split between two of
          // them.
          reply += params["delta"].get<std::string>();
        }
      } else if (note->method == "error") {
        // An error that the engine says it will retry is passed over. Without a boolean willRetry
        // it counts as final.
        const bool retrying = params.is_object() && params.contains("willRetry") && params["willRetry"].is_boolean() &&
                              params["willRetry"].get<bool>();
        if (!retrying) co_return fail(kProviderRefused);
      } else if (note->method == "turn/completed") {
        const bool completed = params.is_object() && params.contains("turn") && params["turn"].is_object() &&
                               params["turn"].value("status", nlohmann::json()) == nlohmann::json("completed");
        // A completed turn alone is not enough. A model that answers with the marker but skips the
        // tool call fails, and so does one that calls the tool and leaves out the marker.
        if (completed && answered && reply.find(kReplyMarker) != std::string::npos) {
          co_return SessionOutcome{true, std::string(kPassed)};
        }
        co_return fail(kNotClosed);
      }
    } else if (std::holds_alternative<agent::TransportClosed>(*event)) {
      co_return fail(kConnectionLost);
    }
  }
}

asio::awaitable<void> run_test(std::string test_id, core::ModelConfig config, std::string credential,
                               std::shared_ptr<ProfileRuntime> runtime, std::shared_ptr<base::Notify> cancel,
                               ProbeOptions options) {
  // Wipes the credential on every way out, including the early returns near the end and the
  // destruction of a suspended coroutine. The parameter outlives this local, so the reference
  // stays valid.
  struct Wiper {
    std::string& text;
    ~Wiper() { base::wipe(text); }
  } wiper{credential};
  // 1-2.
  const auto started = Clock::now();
  const std::string print = fingerprint(config, credential);
  // Starts as the failure for a missing home, so that case needs no branch of its own.
  SessionOutcome outcome{false, std::string(kNoTempHome)};

  // 3. The engine home of this test; everything below is released before it
  // is deleted.
  auto home = probe_make_home(options.temp_root);
  if (home) {
    {
      // 4. The gateway that serves only this configuration.
      const auto& start_gateway = runtime->functions().start_gateway;
      TextResult<std::unique_ptr<ModelGateway>> gateway =
          start_gateway ? start_gateway(*runtime, GatewayRequest{config, base::SecretText(std::string_view(credential)),
                                                                 options.request_limit, options.ca_file})
                        : probe_fail(kGatewayMissing);
      if (!gateway) {
        outcome = {false, gateway.error()};
      } else if (auto setup = probe_model_setup(config, **gateway); !setup) {
        // 5.
        outcome = {false, setup.error().display()};
      } else {
        // 6-7. The engine in its model-test form, without tool host or execution tools.
        setup->catalog = model_metadata::engine_model_entry(config);
        setup->catalog_grants = model_metadata::engine_entry_grants(config);
        codex::EngineLaunch launch(runtime->config().engine_program, *home);
        launch.model = std::move(*setup);
        launch.probe_mode = true;
        launch.ephemeral = true;
        // Launched while the gateway is alive and declared after it, so the engine is destroyed
        // first and does not lose its provider while still in use.
        auto engine = co_await runtime_engines::launch(*runtime, launch);
        if (!engine) {
          outcome = {false, std::string(kLaunchFailed)};
        } else {
          // 8. The session, the limit and the cancel signal; the first wins.
          using namespace asio::experimental::awaitable_operators;
          std::error_code ignored;
          fs::path cwd = fs::canonical(*home, ignored);
          if (fs::is_directory(cwd / "workspace", ignored)) cwd /= "workspace";
          // Three branches, told apart by index below. When the limit or the cancel wins, the
          // session is cancelled where it waits, and the engine is still there to be shut down in
          // order.
          auto first = co_await (run_session(**engine, cwd) || probe_sleep(options.session_limit) ||
                                 cancel->notified());
          if (first.index() == 0) {
            outcome = std::move(std::get<0>(first));
          } else if (first.index() == 1) {
            outcome = {false, std::string(kTimedOut)};
          } else {
            outcome = {false, std::string(kCancelled)};
          }
          // 9. An orderly end, or the gateway's record of what went wrong.
          auto stopped = co_await (*engine)->shutdown();
          // A failed shutdown overrides even a passed session. If the session failed, the
          // gateway's last error replaces the message, since it can name the cause more closely
          // than the session does.
          if (!stopped) {
            outcome = {false, std::string(kShutdownFailed)};
          } else if (!outcome.passed) {
            if (auto failure = (*gateway)->last_error()) outcome.message = std::move(*failure);
          }
        }
        // 10. The engine goes here, the gateway with this scope.
      }
    }
    // 11.
    auto remove = [folder = *home] {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    };
    auto context = runtime->launch_context();
    if (context && context->workers) {
      co_await context->workers->run_blocking(std::move(remove));
    } else {
      remove();
    }
  }

  // 12.
  core::ModelTestResult result;
  result.passed = outcome.passed;
  result.message = std::move(outcome.message);
  result.checked_at = probe_checked_at();
  // Measured on the steady clock, so a change of the system time does not distort it. The span
  // covers launch, session, shutdown and removal of the home.
  result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

  // 13. Only while the record is still this test's. The test mutex is not
  // held while the store and the credential store are used.
  bool requested = false;
  {
    std::lock_guard lock(runtime->model_test_mutex());
    const auto& record = runtime->model_test_record();
    // A missing record or another id means this test has been replaced, and its outcome is dropped
    // without being saved.
    if (!record || record->status.id != test_id) co_return;
    requested = record->cancel_requested;
  }
  auto cancelled_result = [&result] {
    result.passed = false;
    result.message = std::string(kCancelled);
  };
  // Needed even though the race has its own cancelled outcome: the request may have come too late
  // for it, or a gateway error may have replaced that message.
  if (requested) cancelled_result();
  // A cancelled test says nothing about the model, and a draft with an empty id has no saved
  // configuration to attach a result to. Neither is stored.
  if (result.message != kCancelled && !config.id.empty()) {
    // The store and the credential store block: on the workers when there
    // are any. By value: an aborted wait leaves the work running.
    auto store = [runtime, config, print, result] { probe_store_result(*runtime, config, print, result); };
    auto context = runtime->launch_context();
    if (context && context->workers) {
      co_await context->workers->run_blocking(std::move(store));
    } else {
      store();
    }
  }
  {
    std::lock_guard lock(runtime->model_test_mutex());
    auto& record = runtime->model_test_record();
    // Checked again because the mutex was free during the store access, when a new test or a
    // cancel could have come in.
    if (!record || record->status.id != test_id) co_return;
    if (record->cancel_requested) cancelled_result();
    // Cancelled is tested first because such a result also has passed set to false and would
    // otherwise be shown as a failure.
    record->status.status = result.message == kCancelled ? ModelTestState::cancelled
                            : result.passed               ? ModelTestState::passed
                                                          : ModelTestState::failed;
    record->status.result = result;
  }
  // Published after the mutex is released and the final status is written, so a reader woken by it
  // can take the lock and sees the finished test.
  runtime->publish_revision();
}

}  // namespace kestrova::runtime::model_probe
