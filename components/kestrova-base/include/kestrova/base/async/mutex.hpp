#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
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

  // `owner` names who holds the mutex, for those who find it taken (0: nobody in particular).
  boost::asio::awaitable<Guard> lock(std::uint64_t owner = 0);
  // Takes the mutex only when it is free and nobody waits for it; when it is taken, `*holder`
  // (if given) receives its holder's `owner`, read in the same instant.
  std::optional<Guard> try_lock(std::uint64_t owner = 0, std::uint64_t* holder = nullptr);
  // The `owner` of the mutex's holder, 0 while it is free. An unlock that hands the mutex to a
  // waiter makes the waiter its holder at once, before the waiter has resumed.
  std::uint64_t owner() const;

  // Coroutines waiting right now (diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrova::base
