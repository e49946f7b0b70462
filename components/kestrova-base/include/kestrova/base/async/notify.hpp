#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace kestrova::base {

// A wake-up signal that remembers one permit. notify_one() wakes the longest waiting coroutine,
// or, when none waits, stores a permit that the next notified() takes at once: a signal given
// before the wait is not lost, and several signals given while nobody waits leave one permit.
// notify_waiters() wakes every coroutine waiting at that moment and stores nothing.
//
// Thread-safe. Destroying a Notify while coroutines wait on it makes their notified() throw
// system_error(operation_aborted), as a cancelled wait does.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  // Completes when a permit is taken or notify_waiters() is called. Cancellable; a cancelled
  // wait takes no permit.
  boost::asio::awaitable<void> notified();

  // Coroutines waiting right now (diagnostics and tests).
  std::size_t waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrova::base
