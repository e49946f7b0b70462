#pragma once

#include "kestrova/base/async/oneshot.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <expected>
#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kestrova::base {

namespace detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(boost::asio::thread_pool::executor_type pool,
                                                        F work) {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::expected<R, std::exception_ptr>;
  auto [sender, receiver] = make_oneshot<Outcome>();
  boost::asio::post(pool, [work = std::move(work), sender = std::move(sender)]() mutable {
    // The work, and whatever it holds, is gone before the caller resumes: a
    // caller that goes on to close what the work held (a runtime and its
    // store's lock) finds it let go, not still held by a worker thread that
    // has yet to destroy this handler.
    auto outcome = [&]() -> Outcome {
      F running = std::move(work);
      try {
        if constexpr (std::is_void_v<R>) {
          running();
          return Outcome();
        } else {
          return Outcome(running());
        }
      } catch (...) {
        return Outcome(std::unexpect, std::current_exception());
      }
    }();
    sender.send(std::move(outcome));
  });
  auto outcome = co_await receiver.recv();
  if (!outcome) throw std::runtime_error("the worker pool stopped before running the work");
  if (!*outcome) std::rethrow_exception(outcome->error());
  if constexpr (!std::is_void_v<R>) co_return std::move(**outcome);
}

}  // namespace detail

// Threads for blocking work (files, databases, child processes, network clients), so that the
// threads that run coroutines never block. Destroying the pool waits for the work already handed
// to it; it must outlive every run_blocking() that uses it.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work` on a pool thread and resumes the calling coroutine on its own executor with the
  // result; an exception thrown by `work` is rethrown in the caller. Cancelling the caller stops
  // the wait only: `work` runs to its end and its result is dropped.
  template <std::invocable F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
    return detail::run_on(pool_.get_executor(), std::move(work));
  }

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Waits at most `limit` for the work handed to the pool, after which its threads end; no later
  // work runs. False when some work was still running then: the pool can no longer be waited
  // for with a bound, and the process should end without running its static destructors, which
  // that work may still use. Destroying the pool after a false answer waits without a bound.
  bool join_for(std::chrono::steady_clock::duration limit);

 private:
  boost::asio::thread_pool pool_;
  std::shared_future<void> joined_;
};

}  // namespace kestrova::base
