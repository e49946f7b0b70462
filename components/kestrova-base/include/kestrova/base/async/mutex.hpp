#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace kestrova::base {

// A mutex for coroutines: lock() suspends instead of blocking a thread, and waiters obtain the
// mutex in the order in which they asked (an unlock hands it straight to the first waiter, so a
// late arrival cannot overtake). Thread-safe. The mutex must outlive its guards; a lock() that is
// cancelled while waiting leaves the queue without taking the mutex.
class AsyncMutex {
  struct State;

 public:
  // Ownership of the mutex; releases it when destroyed or on unlock(). Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();

    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // Takes the mutex only when it is free and nobody waits for it.
  std::optional<Guard> try_lock();

  // Coroutines waiting right now (diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrova::base
