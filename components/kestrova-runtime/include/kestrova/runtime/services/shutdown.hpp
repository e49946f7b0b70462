#pragma once

// Brings an opened profile runtime to rest before it is dropped: stops every
// background work it owns, gives running turns a bounded time, and leaves no
// run of its database claiming to run. Never fails; each step's failure is
// swallowed and the next step runs.

#include <chrono>
#include <memory>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::shutdown {

inline constexpr std::string_view kInterruptedAtShutdown = "关闭时未能确认执行终态，未自动重跑";
inline constexpr std::string_view kPathSearchStopFailed = "停止文件搜索失败: ";

// How long the purge worker, the model test and all turn and environment
// tasks together may take before they are aborted.
struct ShutdownLimits {
  std::chrono::steady_clock::duration purge_worker = std::chrono::seconds(45);
  std::chrono::steady_clock::duration model_test = std::chrono::seconds(10);
  std::chrono::steady_clock::duration gate_tasks = std::chrono::seconds(45);
};

base::Awaitable<void> shutdown_runtime(std::shared_ptr<ProfileRuntime> runtime, ShutdownLimits limits = {});

// Steps of the shutdown, also used on their own.
base::Awaitable<void> stop_model_test(std::shared_ptr<ProfileRuntime> runtime,
                                      std::chrono::steady_clock::duration limit);
base::Awaitable<void> stop_purge_worker(std::shared_ptr<ProfileRuntime> runtime,
                                        std::chrono::steady_clock::duration limit);
base::Awaitable<void> stop_all_path_searches(std::shared_ptr<ProfileRuntime> runtime);

}  // namespace kestrova::runtime::shutdown
