#pragma once

#include "kestrova/base/async/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova::base {

// The receiver fell so far behind that `missed` values were overwritten before it read them; it
// goes on with the oldest value still kept.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};

// The sending side is closed and every value still kept for this receiver has been read.
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;

namespace detail {

template <class T>
struct BroadcastState : WaitState {
  explicit BroadcastState(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

  const std::size_t capacity;
  std::deque<T> kept;       // the newest `capacity` values
  std::uint64_t first = 0;  // position of kept.front() in the sequence of all values sent
  bool closed = false;

  std::uint64_t end() const { return first + kept.size(); }

  // With the mutex held. `next` is the receiver's position.
  std::optional<RecvResult<T>> take(std::uint64_t& next) const {
    if (next < first) {
      Lagged lagged{first - next};
      next = first;
      return RecvResult<T>(std::in_place_index<1>, lagged);
    }
    if (next < end()) return RecvResult<T>(std::in_place_index<0>, kept[next++ - first]);
    if (closed) return RecvResult<T>(std::in_place_index<2>);
    return std::nullopt;
  }
};

template <class T>
boost::asio::awaitable<RecvResult<T>> broadcast_recv(std::shared_ptr<BroadcastState<T>> state,
                                                     std::uint64_t* next) {
  for (;;) {
    std::optional<RecvResult<T>> got;
    co_await wait(state, [&] {
      got = state->take(*next);
      return got.has_value();
    });
    if (got) co_return std::move(*got);
  }
}

}  // namespace detail

// A channel from one sending side to any number of receivers, each of which sees every value sent
// after it subscribed, in order. The last `capacity` values are kept; send() never waits for a
// receiver. A receiver that falls further behind than that is told by Lagged how many values it
// missed and goes on with the oldest value still kept. Destroying the Broadcast closes it.
//
// Thread-safe; T is copied to every receiver that reads it.
template <class T>
class Broadcast {
 public:
  // A subscription. Move-only; one coroutine at a time may wait on it, and the receiver must stay
  // alive and in place while a recv() is pending.
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // The next value, Lagged, or Closed once the sender is closed and nothing is left to read.
    // Cancellable; a cancelled recv() takes nothing.
    boost::asio::awaitable<RecvResult<T>> recv() { return detail::broadcast_recv(state_, &next_); }

    // As recv(), or nothing when no value is there yet.
    std::optional<RecvResult<T>> try_recv() {
      std::lock_guard lock(state_->mutex);
      return state_->take(next_);
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_;
  };

  // A capacity of 0 is taken as 1.
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  ~Broadcast() { close(); }
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }

  // Ignored once closed.
  void send(T value) {
    std::optional<T> overwritten;  // destroyed after the lock is released
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->kept.push_back(std::move(value));
      if (state_->kept.size() > state_->capacity) {
        overwritten.emplace(std::move(state_->kept.front()));
        state_->kept.pop_front();
        ++state_->first;
      }
      woken = state_->waiters.take_all();
    }
    detail::resume_all(std::move(woken));
  }

  // A receiver that starts after the newest value sent so far.
  Receiver subscribe() const {
    std::lock_guard lock(state_->mutex);
    return Receiver(state_, state_->end());
  }

  // Receivers read what is kept for them, then Closed.
  void close() {
    if (!state_) return;
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      woken = state_->waiters.take_all();
    }
    detail::resume_all(std::move(woken));
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace kestrova::base
