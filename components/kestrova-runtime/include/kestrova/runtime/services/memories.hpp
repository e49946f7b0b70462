#pragma once

// Switching the engine's memory on or off and deleting all memories. While
// either runs, the maintenance flag keeps every other engine work out. A
// deletion is two-phase: it is marked pending in the database first, and
// the mark is cleared only when every agent folder's engine confirmed it, so
// that a failed deletion is retried by the next turn, edit or fork.

#include <atomic>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/memory_settings.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::memories {

using ResetState = core::MemorySettings;

inline constexpr std::string_view kMaintenanceBusy = "正在维护本地会话或记忆，请稍后再试";
inline constexpr std::string_view kClosing = "应用正在关闭";
inline constexpr std::string_view kActiveRun = "请等待当前对话完成或停止执行后，再更改记忆设置";
inline constexpr std::string_view kResetIncomplete = "记忆删除未完成，请重试：";
inline constexpr std::string_view kShutdownUnconfirmed = "无法确认记忆进程已停止：";

// {"enabled": .., "reset_pending": ..}
nlohmann::json reset_state_json(const ResetState& state);

// Holds the runtime's maintenance flag; releasing it clears the flag.
class MaintenanceGuard {
 public:
  explicit MaintenanceGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  MaintenanceGuard(MaintenanceGuard&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  MaintenanceGuard& operator=(MaintenanceGuard&&) = delete;
  ~MaintenanceGuard() {
    if (flag_) flag_->store(false);
  }

 private:
  std::atomic<bool>* flag_;
};

TextResult<ResetState> settings(ProfileRuntime& runtime);

// Under the execution gate: refuses while another maintenance or a model test
// runs, while the runtime closes and while any run is active; then sets the
// flag.
TextResult<MaintenanceGuard> begin_maintenance(ProfileRuntime& runtime);

// Stops the background engine work of message predictions: cancels the
// running prediction and waits until it has let go of its lock (the
// runtime's cancel_running), then takes every kept prediction source at once
// and shuts their engines down one after the other, in the order they were
// added. The first shutdown failure answers its text; the sources not yet
// shut down are then dropped unstopped. Run before a turn starts, by the
// archive purge, the memory operations and the shutdown.
base::Awaitable<TextResult<>> stop_background_work(std::shared_ptr<ProfileRuntime> runtime);

// stop_background_work, under the name the memory operations use.
base::Awaitable<TextResult<>> stop_engine_session(std::shared_ptr<ProfileRuntime> runtime);

// The body of `memory_set`.
base::Awaitable<TextResult<ResetState>> set_enabled(std::shared_ptr<ProfileRuntime> runtime, bool enabled);

// The body of `memory_reset`: marks the deletion pending, then carries it out.
base::Awaitable<TextResult<ResetState>> request_reset(std::shared_ptr<ProfileRuntime> runtime);

// Carries out a pending deletion on every existing agent folder (the
// profile's "agent" and those of the engine-bound threads, sorted, each
// once); clears the mark only when all succeeded.
base::Awaitable<TextResult<>> reset_memories(std::shared_ptr<ProfileRuntime> runtime);

}  // namespace kestrova::runtime::memories
