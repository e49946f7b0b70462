/*
 * Guards work with a mutex that remembers damage: a guard destroyed by a new exception marks the
 * lock, and while the mark stands lock() returns an error and try_lock() nothing. Unless NDEBUG is
 * defined, each thread also lists the locks it holds, and a waiting lock taken out of rank order
 * aborts the process.
 */
#include "kestrova/runtime/profiles/studio_lock.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime {

namespace lock_order {

std::string_view rank_name(Rank rank) {
  switch (rank) {
    case Rank::repair:
      return "repair lock";
    case Rank::studio_work:
      return "studio work lock";
    case Rank::execution_gate:
      return "execution gate";
    case Rank::store:
      return "store lock";
  }
  return "unknown lock";
}

#ifndef NDEBUG
namespace {

struct HeldLock {
  Rank rank;
  const void* id;
};

std::vector<HeldLock>& held_locks() {
  thread_local std::vector<HeldLock> held;
  return held;
}

}  // namespace

void enter(Rank rank, const void* id, bool waiting) {
  auto& held = held_locks();
  if (waiting) {
    for (const HeldLock& lock : held) {
      // Equal ranks may nest if the ids differ; the same id again would wait on itself.
      if (lock.id != id && lock.rank <= rank) continue;
      const std::string taken(rank_name(rank));
      const std::string holding(rank_name(lock.rank));
      std::fprintf(stderr, "lock order violated: %s taken while %s is held\n", taken.c_str(), holding.c_str());
      std::abort();
    }
  }
  held.push_back(HeldLock{rank, id});
}

void leave(const void* id) {
  auto& held = held_locks();
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->id != id) continue;
    // A reverse iterator's base() lies one past its element, so for {A, B} with `it` at B, this
    // erases B.
    held.erase(std::next(it).base());
    return;
  }
}
#endif

}  // namespace lock_order

// The count is kept because a guard may be made during unwinding: made at 1 and destroyed at 1 is
// no damage, at 2 it is.
StudioLock::Guard::Guard(StudioLock& lock, std::unique_lock<std::mutex> held)
    : lock_(&lock), held_(std::move(held)), exceptions_at_start_(std::uncaught_exceptions()) {}

StudioLock::Guard::Guard(Guard&& other) noexcept
    : lock_(other.lock_), held_(std::move(other.held_)), exceptions_at_start_(other.exceptions_at_start_) {}

StudioLock::Guard::~Guard() {
  // A moved-from guard owns nothing and must not leave twice.
  if (!held_.owns_lock()) return;
  // Marked before the unlock, so that a waiter that gets the mutex sees it.
  if (std::uncaught_exceptions() > exceptions_at_start_) lock_->damaged_.store(true);
  lock_order::leave(lock_);
}

core::TextResult<StudioLock::Guard> StudioLock::lock() {
  if (damaged()) return std::unexpected(std::string(kPoisonedGate));
  // Entered before the wait, so a wrong order aborts instead of deadlocking.
  lock_order::enter(rank_, this, true);
  std::unique_lock held(mutex_);
  // The holder may have failed while this thread waited.
  if (damaged()) {
    lock_order::leave(this);
    return std::unexpected(std::string(kPoisonedGate));
  }
  return Guard(*this, std::move(held));
}

std::optional<StudioLock::Guard> StudioLock::try_lock() {
  if (damaged()) return std::nullopt;
  std::unique_lock held(mutex_, std::try_to_lock);
  if (!held.owns_lock() || damaged()) return std::nullopt;
  // Trying cannot block, so the order goes unchecked, but later waits are checked against this
  // entry.
  lock_order::enter(rank_, this, false);
  return Guard(*this, std::move(held));
}

}  // namespace kestrova::runtime
