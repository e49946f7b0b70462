#pragma once

// The start-up state and phase, the start-up task that runs the start-up
// sequence and publishes its outcome, and the ordered exit. The window opens
// before the services are ready; every other part learns how far start-up
// has come from `Startup`.
//
// Exit order: the runtime first, then the notifications, the opened inputs,
// the studio and the market data service, as the start-up task's exit lists
// them. The exit as a whole is bounded (ExitSettings): a step that hangs must
// not leave a windowless process holding the single-instance guard for good.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/async/observable.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::shell {

using window::AppHandle;

inline constexpr std::string_view kStartupAborted = "启动已中止。";
inline constexpr std::string_view kApplicationClosing = "应用正在关闭。";
inline constexpr std::string_view kStartupFailed = "无法打开本地工作区，请检查数据目录与文件权限后重试。";

enum class StartupPhase : std::uint8_t { loading = 0, ready = 1, error = 2, closing = 3 };

std::string_view phase_text(StartupPhase phase);

// One per process. "closing" is final: finish never overwrites it.
class Startup {
 public:
  Startup();

  StartupPhase phase() const { return phase_.get(); }
  // Replaces the phase unconditionally; answers the previous one.
  StartupPhase set_phase(StartupPhase phase) { return phase_.replace(phase); }
  // "ready" or "error", unless the phase is "closing"; answers whether it changed.
  bool finish(bool success);
  bool finished() const { return finished_.get(); }
  void set_finished() { finished_.replace(true); }
  // True for the first caller only: the ordered exit starts once, whoever asks for it.
  bool begin_exit() { return !exiting_.exchange(true); }

  base::ObservableReader<StartupPhase> subscribe_phase() const { return phase_.subscribe(); }
  base::ObservableReader<bool> subscribe_finished() const { return finished_.subscribe(); }

 private:
  base::ObservableWriter<StartupPhase> phase_;
  base::ObservableWriter<bool> finished_;
  std::atomic<bool> exiting_{false};
};

// The sequence the start-up task runs: true when it succeeded. Registered
// before the set-up hook runs by tests that inject their own; otherwise the
// start-up sequence of startup_sequence.hpp.
struct StartupSequence {
  std::function<base::Awaitable<bool>(AppHandle&)> run;
};

// The bound of the whole exit; after it the process exits with 0 anyway.
struct ExitSettings {
  std::chrono::milliseconds bound{120000};
};

// Registers Startup ("loading", not finished) and spawns the start-up task.
// Needs the DesktopRuntime state object.
void start_startup(AppHandle& app);

base::Awaitable<void> run_startup_task(AppHandle& app);

// The run-event handler: an exit request without a code (the last window
// closed) is prevented and, the first time only, starts the ordered exit;
// one with a code passes.
void handle_run_event(AppHandle& app, const window::RunEvent& event, std::atomic<bool>& exit_requested);

// "closing", then the exit task; once only (a closed window after an update's
// exit request starts no second exit).
void on_exit_requested(AppHandle& app);
base::Awaitable<void> exit_task(AppHandle& app);

// The three start-up commands of the front end.
base::Awaitable<std::expected<nlohmann::json, std::string>> startup_wait(AppHandle& app);
nlohmann::json startup_status(const AppHandle& app);
std::expected<void, std::string> startup_restart(AppHandle& app);

// Answers the start-up commands; false for any other name (the request and
// responder are left untouched then).
bool handle_startup_command(AppHandle& app, window::InvokeRequest& request, window::Responder& responder);

}  // namespace kestrova::desktop::shell
