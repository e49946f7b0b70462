#pragma once

// The studio locks of a profile runtime (the repair lock and the studio work
// lock) and the one lock order of the runtime's blocking locks:
//
//   repair lock -> studio work lock -> execution gate -> store
//
// A lock further down may be taken while one further up is held, never the
// other way round. In debug builds every thread keeps a record of the locks
// of this order that it holds, and a waiting take against the order aborts
// with the names of both locks; release builds keep no record.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime {

namespace lock_order {

enum class Rank { repair = 1, studio_work = 2, execution_gate = 3, store = 4 };

std::string_view rank_name(Rank rank);

#ifndef NDEBUG
// Records that this thread holds the lock `id` of `rank`. A waiting take
// (`waiting` true) aborts when the thread already holds `id`, or a lock of a
// later rank; a take that does not wait only records.
void enter(Rank rank, const void* id, bool waiting);
// Drops the record of `id` (the newest one, when there are several).
void leave(const void* id);
#else
inline void enter(Rank, const void*, bool) {}
inline void leave(const void*) {}
#endif

// The record of one scoped take.
class Scope {
 public:
  Scope(Rank rank, const void* id) : id_(id) { enter(rank, id, true); }
  ~Scope() { leave(id_); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const void* id_;
};

}  // namespace lock_order

// A mutual-exclusion lock without content, marking the span of one
// research-project operation. Taken only on blocking worker threads or in
// synchronous sections, and released before any suspension point. A holder
// that leaves by an exception damages the lock for the life of the runtime:
// every later take answers kPoisonedGate at once instead of waiting.
class StudioLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class StudioLock;
    Guard(StudioLock& lock, std::unique_lock<std::mutex> held);
    StudioLock* lock_;
    std::unique_lock<std::mutex> held_;
    int exceptions_at_start_;
  };

  explicit StudioLock(lock_order::Rank rank) : rank_(rank) {}
  StudioLock(const StudioLock&) = delete;
  StudioLock& operator=(const StudioLock&) = delete;

  // Waits for the lock; kPoisonedGate once it is damaged (also when it was
  // damaged while this caller waited).
  core::TextResult<Guard> lock();
  // None while another holder has it or once it is damaged.
  std::optional<Guard> try_lock();
  bool damaged() const { return damaged_.load(); }

 private:
  lock_order::Rank rank_;
  std::mutex mutex_;
  std::atomic<bool> damaged_{false};
};

}  // namespace kestrova::runtime
