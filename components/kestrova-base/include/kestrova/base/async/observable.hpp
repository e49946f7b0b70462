#pragma once

#include "kestrova/base/async/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestrova::base {

namespace detail {

template <class T>
struct ObservableState : WaitState {
  explicit ObservableState(T initial) : value(std::move(initial)) {}
  T value;                    // under the mutex
  std::uint64_t version = 0;  // +1 at every change
  bool writer_gone = false;
};

}  // namespace detail

template <class T>
class ObservableWriter;

// A reader of one observable value: the value and its version, and a wait for a condition on it.
// Copyable; each copy waits on its own. Thread-safe.
template <class T>
class ObservableReader {
 public:
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  bool writer_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->writer_gone;
  }

  // Completes with the first value that satisfies `condition`: the current value is tested first,
  // then the value after every change. Completes with nothing when the writer is gone and the value
  // it left does not satisfy the condition. `condition` runs with the value's lock held: it must
  // only look at the value. Cancellable.
  boost::asio::awaitable<std::optional<T>> wait_until(std::function<bool(const T&)> condition) const {
    std::optional<T> satisfied;
    bool gone = false;
    // A wake-up ends one wait; the condition is tested again on the new value.
    while (!satisfied && !gone) {
      co_await detail::wait(state_, [&] {
        if (condition(state_->value)) {
          satisfied.emplace(state_->value);
          return true;
        }
        gone = state_->writer_gone;
        return gone;
      });
    }
    co_return satisfied;
  }

 private:
  friend class ObservableWriter<T>;
  explicit ObservableReader(std::shared_ptr<detail::ObservableState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ObservableState<T>> state_;
};

// The one writing side of an observable value. Move-only; when it is destroyed the value is
// closed: every waiter whose condition does not hold on the last value wakes with nothing.
// Every change bumps the version and wakes every waiter, which then re-tests its condition.
// Thread-safe.
template <class T>
class ObservableWriter {
 public:
  explicit ObservableWriter(T initial) : state_(std::make_shared<detail::ObservableState<T>>(std::move(initial))) {}
  ObservableWriter(ObservableWriter&&) noexcept = default;
  ObservableWriter& operator=(ObservableWriter&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ObservableWriter(const ObservableWriter&) = delete;
  ObservableWriter& operator=(const ObservableWriter&) = delete;
  ~ObservableWriter() { close(); }

  // Replaces the value unconditionally; answers the previous one.
  T replace(T value) {
    std::vector<detail::Waiter> woken;
    T previous = [&] {
      std::lock_guard lock(state_->mutex);
      T old = std::exchange(state_->value, std::move(value));
      ++state_->version;
      woken = state_->waiters.take_all();
      return old;
    }();
    detail::resume_all(std::move(woken));
    return previous;
  }

  // Runs `change` on the value under its lock; only when it answers true does the version move
  // and are the waiters woken. Answers what `change` answered.
  bool modify(const std::function<bool(T&)>& change) {
    std::vector<detail::Waiter> woken;
    bool changed = false;
    {
      std::lock_guard lock(state_->mutex);
      changed = change(state_->value);
      if (changed) {
        ++state_->version;
        woken = state_->waiters.take_all();
      }
    }
    detail::resume_all(std::move(woken));
    return changed;
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  ObservableReader<T> subscribe() const { return ObservableReader<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    std::vector<detail::Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->writer_gone = true;
      woken = state_->waiters.take_all();
    }
    detail::resume_all(std::move(woken));
  }

  std::shared_ptr<detail::ObservableState<T>> state_;
};

}  // namespace kestrova::base
