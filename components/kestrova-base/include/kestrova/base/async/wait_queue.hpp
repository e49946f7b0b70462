#pragma once

// The one waiting mechanism under every asynchronous primitive of this folder: a queue of
// suspended coroutines behind an ordinary mutex. The mutex is held only to look at a primitive's
// state and to add or take out a waiter, never while a coroutine is suspended or resumed.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrova::base::detail {

// One suspended coroutine.
struct Waiter {
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  Waiter(std::uint64_t id, boost::asio::any_io_executor executor, Handler handler)
      : id(id), executor(std::move(executor)), handler(std::move(handler)) {}
  Waiter(Waiter&&) noexcept = default;
  // Boost 1.81's own move assignment of any_completion_handler recurses without end.
  Waiter& operator=(Waiter&& other) noexcept {
    id = other.id;
    tag = other.tag;
    executor = std::move(other.executor);
    Handler(std::move(other.handler)).swap(handler);
    return *this;
  }

  std::uint64_t id;
  // What the coroutine waits as, for a primitive that hands itself to a waiter and must know to
  // whom (the mutex's holder); 0 for none.
  std::uint64_t tag = 0;
  // The coroutine's own executor, tracking outstanding work so that its io_context keeps
  // running while the coroutine waits for another thread.
  boost::asio::any_io_executor executor;
  Handler handler;
};

// Waiters in arrival order. Not synchronised: the owning state's mutex is held for every call.
class WaitQueue {
 public:
  std::uint64_t next_id() { return ++last_id_; }
  void push(Waiter waiter) { waiters_.push_back(std::move(waiter)); }
  std::optional<Waiter> take_front();
  std::optional<Waiter> take(std::uint64_t id);
  std::vector<Waiter> take_all();
  std::size_t size() const { return waiters_.size(); }

 private:
  std::deque<Waiter> waiters_;
  std::uint64_t last_id_ = 0;
};

// The part of a primitive's state that waiting needs. States live in a shared_ptr: a waiting
// coroutine keeps its state alive, and a cancellation finds it through a weak reference.
struct WaitState {
  mutable std::mutex mutex;
  WaitQueue waiters;
};

// Resumes a waiter on its own executor, never inline. `ec` is operation_aborted for a wait that
// was cancelled or abandoned; the waiting coroutine then throws system_error.
void resume(Waiter waiter, boost::system::error_code ec = {});
void resume_all(std::vector<Waiter> waiters, boost::system::error_code ec = {});

// Suspends the calling coroutine in `state->waiters` until another thread takes it out and
// resumes it. `ready` is called with `state->mutex` held before the coroutine is queued; when it
// returns true the wait ends at once, so a wake-up given before the wait is never lost. `ready`
// may change the state (take a permit, take the lock). A cancelled wait leaves the queue and
// throws system_error(operation_aborted); a wait that was already taken out of the queue by a
// waker completes normally even when a cancellation arrives at the same time. `tag` goes with the
// queued waiter.
boost::asio::awaitable<void> wait(std::shared_ptr<WaitState> state, std::function<bool()> ready,
                                  std::uint64_t tag = 0);

// Wakes every waiter with operation_aborted, for a primitive destroyed while coroutines wait on it.
void abandon(WaitState& state);

// How many coroutines wait right now (for diagnostics and tests; stale as soon as it returns).
std::size_t waiting(const WaitState& state);

}  // namespace kestrova::base::detail
