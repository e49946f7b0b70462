#pragma once

// Engine bindings, turns and continuations. Each thread talks to the engine
// through one engine thread, recorded once as its binding; afterwards only
// the binding's engine version may change, by compare-and-set. A run's first
// engine turn is linked when the turn starts (record_run_turn, runs.hpp);
// when the engine connection is lost and the turn goes on in a new engine
// turn, that turn is the run's continuation, and the newest one is the run's
// current turn.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

// A thread's engine conversation, the row of `engine_bindings` in order.
struct EngineBinding {
  std::string thread_id;
  std::string engine_thread_id;  // 1 to 200 characters
  std::string engine_version;
  std::string state_ref;  // the key of the engine state folder: always the thread id

  bool operator==(const EngineBinding&) const = default;
};

// The thread's binding; none before its first engine thread.
StoreResult<std::optional<EngineBinding>> engine_binding(Connection& connection,
                                                         std::string_view thread_id);

// Records the thread's engine thread. Binding again with the same engine
// thread and version succeeds without writing; any other binding of a bound
// thread is "原会话上下文不能静默替换，请新建会话". Refusals before that:
// validate_text's for the engine thread id, "引擎目录必须由会话标识决定" when
// `state_ref` is not the thread id.
StoreResult<void> bind_engine_thread(Store& store, const EngineBinding& binding);

// Moves the binding from the version in `read` to `engine_version`, only
// while the stored binding is still exactly `read`; otherwise
// "会话引擎绑定已变化，不能执行版本升级" and nothing changes.
StoreResult<void> upgrade_engine_binding(Store& store, const EngineBinding& read,
                                         std::string_view engine_version);

// Whether the thread's engine conversation holds nothing a user was answered from, so that a
// new one may take its place: no run of the thread succeeded, and `run_id` never reached the
// engine. A killed first turn leaves such a binding to an engine thread the engine never kept.
StoreResult<bool> binding_unanswered(Connection& connection, std::string_view thread_id,
                                     std::string_view run_id);

// Moves the binding `read` to the engine thread `engine_thread_id` at the version
// `engine_version`, only while it is still exactly `read` and binding_unanswered holds for
// `run_id`; otherwise "原会话上下文不能静默替换，请新建会话" and nothing changes.
StoreResult<void> rebind_unanswered(Store& store, const EngineBinding& read, std::string_view run_id,
                                    std::string_view engine_thread_id, std::string_view engine_version);

// Every bound thread, ascending.
StoreResult<std::vector<std::string>> bound_thread_ids(Store& store);

// The first engine turn of the run; a run that never reached the engine is
// "无法确认原轮次的模型上下文，未修改原问答".
StoreResult<std::string> run_engine_turn(Connection& connection, std::string_view run_id);

// The engine turn the run is in now: its continuation's turn when it has one,
// else its first turn; none before the run reached the engine.
StoreResult<std::optional<std::string>> current_engine_turn(Connection& connection,
                                                            std::string_view run_id);

// Records `new_turn_id` as the run's continuation in place of any earlier
// one, but only over the turn the caller last knew: the run's current turn
// must be `expected_turn_id` ("接续的引擎轮次已变化"). Answers false, writing
// nothing, unless the run is running; "执行记录不存在" for an unknown run.
StoreResult<bool> set_run_continuation(Store& store, std::string_view run_id,
                                       std::string_view expected_turn_id,
                                       std::string_view new_turn_id);

// Settles what was in flight when the engine connection was lost: running
// tool calls and streaming items of the run become 'interrupted', and a
// follow-up that was being steered into it becomes 'uncertain'
// ("连接中断，追加消息接收尚未确认"). The run keeps its status, to be
// continued. Answers false, writing nothing, unless the run is queued or
// running.
StoreResult<bool> interrupt_run_activity(Store& store, std::string_view run_id);

}  // namespace kestrova::core
