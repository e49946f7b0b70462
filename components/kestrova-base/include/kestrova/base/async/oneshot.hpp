#pragma once

#include "kestrova/base/async/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestrova::base {

enum class OneshotError {
  empty,    // nothing sent yet (try_recv only)
  dropped,  // the sender was destroyed without sending, or the value was already received
};

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

// One value from one sender to one receiver: `auto [sender, receiver] = make_oneshot<T>();`.
// Either end may be used from any thread and may be destroyed at any time.
template <class T>
struct Oneshot {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> make_oneshot();

namespace detail {

template <class T>
struct OneshotState : WaitState {
  std::optional<T> value;
  bool sender_gone = false;  // sent, or destroyed without sending
  bool receiver_gone = false;

  // With the mutex held.
  std::expected<T, OneshotError> take() {
    if (value) {
      std::expected<T, OneshotError> taken(std::move(*value));
      value.reset();
      return taken;
    }
    return std::unexpected(sender_gone ? OneshotError::dropped : OneshotError::empty);
  }
};

template <class T>
boost::asio::awaitable<std::expected<T, OneshotError>> oneshot_recv(
    std::shared_ptr<OneshotState<T>> state) {
  for (;;) {
    std::expected<T, OneshotError> got = std::unexpected(OneshotError::empty);
    co_await wait(state, [&] {
      got = state->take();
      return got || got.error() != OneshotError::empty;
    });
    if (got || got.error() != OneshotError::empty) co_return got;
  }
}

}  // namespace detail

// The sending end. Move-only; destroying it unsent tells the receiver that nothing will come.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers the value and spends the sender. Returns false, dropping the value, when the
  // receiver is gone or the sender was spent already.
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

 private:
  friend Oneshot<T> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    auto state = std::exchange(state_, nullptr);
    if (!state) return false;
    bool delivered = false;
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
      if (value && !state->receiver_gone) {
        state->value = std::move(value);
        delivered = true;
      }
      woken = state->waiters.take_all();
    }
    detail::resume_all(std::move(woken));
    return delivered;  // an undelivered value is destroyed here, outside the lock
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving end. Move-only; one coroutine at a time may wait on it.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or `dropped` when the sender went away without sending. Cancellable: a cancelled
  // wait leaves the receiver usable.
  boost::asio::awaitable<std::expected<T, OneshotError>> recv() { return detail::oneshot_recv(state_); }

  // The value if it is there, else `empty` or `dropped`, without waiting.
  std::expected<T, OneshotError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return state_->take();
  }

 private:
  friend Oneshot<T> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void release() {
    auto state = std::exchange(state_, nullptr);
    if (!state) return;
    std::optional<T> unread;  // destroyed after the lock is released
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    unread = std::exchange(state->value, std::nullopt);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
Oneshot<T> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return Oneshot<T>{OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kestrova::base
