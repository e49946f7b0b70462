#pragma once

#include "kestrova/base/async/wait_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrova::base {

// How a task ended when it did not return.
struct TaskError {
  enum class Kind {
    failed,   // it threw
    aborted,  // it was aborted and stopped (the exception is the one it stopped with)
  };
  Kind kind;
  std::exception_ptr exception;
};

template <class T>
using TaskResult = std::expected<T, TaskError>;

template <class T>
class TaskHandle;

namespace detail {

struct TaskCore : WaitState {
  explicit TaskCore(const boost::asio::any_io_executor& executor);

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal abort_signal;  // emitted on the strand only
  bool abort_requested = false;                   // under the mutex
  bool done = false;                              // under the mutex; joiners wait for it
};

void request_abort(const std::shared_ptr<TaskCore>& core);
bool is_done(const TaskCore& core);
TaskError task_error(const TaskCore& core, std::exception_ptr exception);
boost::asio::awaitable<void> wait_done(std::shared_ptr<TaskCore> core);
boost::asio::awaitable<bool> wait_done_for(std::shared_ptr<TaskCore> core,
                                           std::chrono::steady_clock::duration limit);

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;

  std::optional<TaskResult<T>> result;  // under the mutex; moved out by the first join

  void finish(TaskResult<T> outcome) {
    std::vector<Waiter> joiners;
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(outcome));
      done = true;
      joiners = waiters.take_all();
    }
    resume_all(std::move(joiners));
  }

  TaskResult<T> take_result() {
    std::lock_guard lock(mutex);
    if (!result) {
      return std::unexpected(TaskError{
          TaskError::Kind::failed,
          std::make_exception_ptr(std::logic_error("the task's result was taken by an earlier join"))});
    }
    TaskResult<T> taken = std::move(*result);
    result.reset();
    return taken;
  }
};

// The body of every task. The task's own coroutine frame (with its locals and arguments) is
// destroyed inside the co_await, so it is gone before joiners learn the outcome.
template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> task) {
  std::optional<TaskResult<T>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.emplace();
    } else {
      outcome.emplace(co_await std::move(task));
    }
  } catch (...) {
    outcome.emplace(std::unexpected(task_error(*state, std::current_exception())));
  }
  // A pending abort must not throw from Asio's co_spawn epilogue (see timed_part).
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  state->finish(std::move(*outcome));
}

template <class T>
boost::asio::awaitable<TaskResult<T>> join_task(std::shared_ptr<TaskState<T>> state) {
  co_await wait_done(state);
  co_return state->take_result();
}

template <class T>
boost::asio::awaitable<std::optional<TaskResult<T>>> join_task_for(
    std::shared_ptr<TaskState<T>> state, std::chrono::steady_clock::duration limit) {
  // Not inside the if condition: GCC 12 miscompiles a co_await there.
  const bool done = co_await wait_done_for(state, limit);
  if (!done) co_return std::nullopt;
  co_return state->take_result();
}

}  // namespace detail

// Starts `task` on a strand of its own on `executor` and returns its handle. The strand
// serialises the task with the cancellation that abort() sends it.
template <class T>
TaskHandle<T> spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task);

// The handle of a spawned task. Move-only. Dropping it detaches the task, which runs on.
// abort() and is_finished() may be called from any thread; join() and join_for() from coroutines.
template <class T = void>
class TaskHandle {
 public:
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;

  // Cancels the task at its current or next suspension point: the operation it waits on fails
  // with operation_aborted, as does every later co_await. Does nothing once it has finished.
  void abort() { detail::request_abort(state_); }

  bool is_finished() const { return detail::is_done(*state_); }

  // Completes once the task has stopped, with its value or how it failed. The result is handed
  // out once; a later join gets a `failed` error.
  boost::asio::awaitable<TaskResult<T>> join() { return detail::join_task(state_); }

  // As join(), or nothing when `limit` passes first; the task is then left running, and may be
  // joined again (or aborted and joined).
  boost::asio::awaitable<std::optional<TaskResult<T>>> join_for(
      std::chrono::steady_clock::duration limit) {
    return detail::join_task_for(state_, limit);
  }

 private:
  friend TaskHandle spawn_task<T>(const boost::asio::any_io_executor&, boost::asio::awaitable<T>);
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
TaskHandle<T> spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(executor);
  // The completion handler keeps the state, and with it the cancellation signal, alive until
  // the coroutine has completely finished.
  boost::asio::co_spawn(state->strand, detail::run_task(state, std::move(task)),
                        boost::asio::bind_cancellation_slot(state->abort_signal.slot(),
                                                            [state](std::exception_ptr) {}));
  return TaskHandle<T>(std::move(state));
}

}  // namespace kestrova::base
