#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrova::base {

namespace detail {

// Runs `op` inside the co_spawn of with_timeout. Once `op` has ended, a cancellation is no longer
// turned into an exception at the next co_await: Asio's co_spawn epilogue would otherwise throw
// out of the io_context's run() for a coroutine that was cancelled and then ended without
// suspending.
template <class T>
boost::asio::awaitable<std::optional<T>> timed_part(boost::asio::awaitable<T> op) {
  std::optional<T> value;
  std::exception_ptr failure;
  try {
    value.emplace(co_await std::move(op));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (failure) std::rethrow_exception(failure);
  co_return value;
}

boost::asio::awaitable<void> timed_part(boost::asio::awaitable<void> op);

// Throws system_error(operation_aborted) when `state` records a cancellation.
void throw_if_cancelled(const boost::asio::cancellation_state& state);

}  // namespace detail

// Runs `op` against a timer of `limit` on the calling coroutine's executor. Returns its value, or
// nothing when the timer fired first; `op` is then cancelled and awaited before this returns. A
// value that `op` produced although the timer fired first is still returned. An exception of `op`
// propagates. A limit too large for the clock never fires.
//
// Cancellation from the timer or from the caller reaches `op` as an Asio cancellation; the caller
// must run on a strand (spawn_task gives every task one) when its executor has several threads.
template <class T>
  requires(!std::is_void_v<T>)
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, failure, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::timed_part(std::move(op)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (value) co_return std::move(value);
  if (order[0] == 0 && failure) std::rethrow_exception(failure);
  detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_return std::nullopt;
}

// As above for an operation without a value: true when it finished in time.
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration limit);

// Runs `op` until `stop` completes, whichever ends first; the other is then cancelled and awaited
// before this returns, so nothing of either runs on afterwards. True when `op` ended first (or
// ended although `stop` came first); its exception propagates. False when `stop` ended first and
// `op` was cut short. Cancellation from the caller reaches both.
boost::asio::awaitable<bool> run_until(boost::asio::awaitable<void> op, boost::asio::awaitable<void> stop);

}  // namespace kestrova::base
