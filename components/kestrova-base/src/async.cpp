/*
 * Coroutine building blocks over Boost.Asio: a notifier, an asynchronous mutex, time limits, task
 * abortion and a thread pool whose join can be bounded. Waits on the notifier, the mutex and
 * finished tasks go through detail::wait, which queues a Waiter in a shared WaitState under that
 * state's mutex. Whoever takes the waiter out under the mutex, be it a waker or a cancellation, is
 * the one that resumes it, after unlocking. Handlers are posted to the waiter's executor, so the
 * woken coroutine does not run inside the waker's call.
 */
#include "kestrova/base/async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <memory>
#include <thread>

namespace kestrova::base {

namespace asio = boost::asio;

// ---- waiting -------------------------------------------------------------------------------

namespace detail {

std::optional<Waiter> WaitQueue::take_front() {
  if (waiters_.empty()) return std::nullopt;
  Waiter front = std::move(waiters_.front());
  waiters_.pop_front();
  return front;
}

// Looks the waiter up by id because its place shifts as others leave. nullopt means that someone
// else took it out first and resumes it, so the caller has nothing to do.
std::optional<Waiter> WaitQueue::take(std::uint64_t id) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiters_.end()) return std::nullopt;
  Waiter taken = std::move(*it);
  waiters_.erase(it);
  return taken;
}

std::vector<Waiter> WaitQueue::take_all() {
  std::vector<Waiter> all(std::make_move_iterator(waiters_.begin()), std::make_move_iterator(waiters_.end()));
  waiters_.clear();
  return all;
}

// The error code travels with the posted handler: an empty one lets the co_await return,
// operation_aborted makes it throw in the waiting coroutine.
void resume(Waiter waiter, boost::system::error_code ec) {
  auto executor = waiter.executor;
  asio::post(executor, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

void resume_all(std::vector<Waiter> waiters, boost::system::error_code ec) {
  for (auto& waiter : waiters) resume(std::move(waiter), ec);
}

namespace {

// Installed in the waiting coroutine's cancellation slot. It may run after a waker has already
// taken the waiter out (then it finds nothing) or after the state is gone (then it does nothing).
class CancelWait {
 public:
  CancelWait(std::weak_ptr<WaitState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

  void operator()(asio::cancellation_type type) {
    constexpr auto any = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total;
    if ((type & any) == asio::cancellation_type::none) return;
    auto state = state_.lock();
    if (!state) return;
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(state->mutex);
      waiter = state->waiters.take(id_);
    }
    if (waiter) resume(std::move(*waiter), asio::error::operation_aborted);
  }

 private:
  std::weak_ptr<WaitState> state_;
  std::uint64_t id_;
};

}  // namespace

// `ready` may claim what it tests (the permit, the lock) and runs with the state's mutex held, so
// it must not lock that mutex itself. It is not run again after a wake-up: whoever takes the
// waiter out must leave the claim settled, as Guard::unlock does by keeping `locked` set.
asio::awaitable<void> wait(std::shared_ptr<WaitState> state, std::function<bool()> ready, std::uint64_t tag) {
  {
    std::lock_guard lock(state->mutex);
    if (ready()) co_return;
  }
  // The initiation runs after this coroutine has suspended, so a waker on another thread may
  // resume it as soon as the waiter is queued; everything is set up before that, under the mutex.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) {
        // Tracked work keeps the execution context from running out of work and stopping while the
        // coroutine merely sits in the queue.
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Erase the handler type first: the erased handler installs a cancellation state of its
        // own in the coroutine's slot, and forwards cancellation through its own slot.
        Waiter waiter(0, std::move(executor), std::move(handler));
        waiter.tag = tag;
        auto slot = waiter.handler.get_cancellation_slot();
        std::unique_lock lock(state->mutex);
        // The mutex was free between the first test and this one, so a wake-up may have come while
        // nobody was queued. Without the second test it would be lost and the coroutine could wait
        // forever.
        if (ready()) {
          lock.unlock();
          resume(std::move(waiter));
          return;
        }
        waiter.id = state->waiters.next_id();
        // Must come before push(): from then on the waiter belongs to the queue. A cancellation
        // that arrives in between blocks on the mutex and then finds the id queued.
        if (slot.is_connected()) slot.template emplace<CancelWait>(std::weak_ptr<WaitState>(state), waiter.id);
        state->waiters.push(std::move(waiter));
      },
      asio::use_awaitable);
}

// Ends the waits of an owner that is being destroyed. The waiting coroutines hold the state by
// shared_ptr, so it is still there when they resume.
void abandon(WaitState& state) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(state.mutex);
    waiters = state.waiters.take_all();
  }
  resume_all(std::move(waiters), asio::error::operation_aborted);
}

std::size_t waiting(const WaitState& state) {
  std::lock_guard lock(state.mutex);
  return state.waiters.size();
}

void throw_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Runs one side of run_until so that its own outcome is what the group sees. The exception is
// stored first because co_await is not allowed inside a catch block.
asio::awaitable<void> timed_part(asio::awaitable<void> op) {
  std::exception_ptr failure;
  try {
    co_await std::move(op);
  } catch (...) {
    failure = std::current_exception();
  }
  // By default a cancelled coroutine throws at its next co_await; switched off, a late
  // cancellation cannot replace the result of `op`.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

// True when `op` ended by itself, false when `stop` cut it short. The group completes after both
// sides have ended, so `op` is no longer running on return; an `op` that is slow to react to
// cancellation delays the answer. A failure of `stop` counts like its normal end.
asio::awaitable<bool> run_until(asio::awaitable<void> op, asio::awaitable<void> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, failure, stop_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::timed_part(std::move(op)), asio::deferred),
          asio::co_spawn(executor, detail::timed_part(std::move(stop)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)stop_failure;
  // `order` lists the sides as they finished: order[0] == 0 means `op` came first, and its
  // exception, if any, goes to the caller.
  if (order[0] == 0) {
    if (failure) std::rethrow_exception(failure);
    co_return true;
  }
  if (!failure) co_return true;  // it ended although the stop came first
  // `op` failed after the stop. If the calling coroutine was itself cancelled, that must surface
  // as operation_aborted and not pass for an ordinary stop.
  detail::throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_return false;
}

namespace {

asio::awaitable<void> timer_fires(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> with_timeout(asio::awaitable<void> op, std::chrono::steady_clock::duration limit) {
  co_return co_await run_until(std::move(op), timer_fires(limit));
}

// ---- Notify --------------------------------------------------------------------------------

struct Notify::State : detail::WaitState {
  // One flag, not a counter: three notify_one() calls with nobody waiting let just one later
  // notified() through.
  bool permit = false;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::~Notify() { detail::abandon(*state_); }

void Notify::notify_one() {
  std::optional<detail::Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    waiter = state_->waiters.take_front();
    if (!waiter) state_->permit = true;
  }
  if (waiter) detail::resume(std::move(*waiter));
}

// Wakes those queued at this moment and leaves no permit, so a coroutine that starts waiting
// afterwards is not woken by this call.
void Notify::notify_waiters() {
  std::vector<detail::Waiter> waiters;
  {
    std::lock_guard lock(state_->mutex);
    waiters = state_->waiters.take_all();
  }
  detail::resume_all(std::move(waiters));
}

// exchange() tests and uses up the permit in one step under the mutex. The raw pointer stays valid
// because wait() holds the shared state. An awaitable starts when it is awaited, so calling this
// alone queues nothing.
asio::awaitable<void> Notify::notified() {
  return detail::wait(state_, [state = state_.get()] { return std::exchange(state->permit, false); });
}

std::size_t Notify::waiting() const { return detail::waiting(*state_); }

// ---- AsyncMutex ----------------------------------------------------------------------------

// `locked` stays set while the mutex passes from one owner to the first waiter.
struct AsyncMutex::State : detail::WaitState {
  bool locked = false;
  std::uint64_t owner = 0;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() { detail::abandon(*state_); }

// Either the test finds the mutex free and claims it, or unlock() has already handed it over when
// the wait returns; in both cases the Guard just takes on a claim that stands. `owner` is also the
// waiter's tag, from which unlock() sets the next owner.
asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock(std::uint64_t owner) {
  auto state = state_;
  co_await detail::wait(
      state,
      [raw = state.get(), owner] {
        if (raw->locked) return false;
        raw->locked = true;
        raw->owner = owner;
        return true;
      },
      owner);
  co_return Guard(std::move(state));
}

// Also fails while the mutex is on its way to a waiter that has not resumed, so it cannot overtake
// the queue. `holder` is written on failure alone.
std::optional<AsyncMutex::Guard> AsyncMutex::try_lock(std::uint64_t owner, std::uint64_t* holder) {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) {
    if (holder) *holder = state_->owner;
    return std::nullopt;
  }
  state_->locked = true;
  state_->owner = owner;
  return Guard(state_);
}

std::uint64_t AsyncMutex::owner() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked ? state_->owner : 0;
}

std::size_t AsyncMutex::waiting() const { return detail::waiting(*state_); }

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The mutex held so far is released before the other's is taken over; otherwise it would stay
    // locked with no Guard left to free it.
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  // Emptying the Guard first makes a second unlock(), or the destructor after one, do nothing.
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  std::optional<detail::Waiter> next;
  {
    std::lock_guard lock(state->mutex);
    next = state->waiters.take_front();
    if (!next) state->locked = false;
    // Handed on, the mutex is the waiter's from now, before it has resumed.
    state->owner = next ? next->tag : 0;
  }
  if (next) detail::resume(std::move(*next));
}

// ---- tasks ---------------------------------------------------------------------------------

namespace detail {

TaskCore::TaskCore(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

// Repeated requests, and requests after the end, have no effect: the flag lets the signal be
// posted at most once.
void request_abort(const std::shared_ptr<TaskCore>& core) {
  {
    std::lock_guard lock(core->mutex);
    if (core->done || core->abort_requested) return;
    core->abort_requested = true;
  }
  // The signal reaches the coroutine's cancellation state, which is only safe to touch on the
  // task's strand, and only while the coroutine still runs.
  asio::post(core->strand, [core] {
    if (!is_done(*core)) core->abort_signal.emit(asio::cancellation_type::terminal);
  });
}

bool is_done(const TaskCore& core) {
  std::lock_guard lock(core.mutex);
  return core.done;
}

// The kind follows the request, not the exception: once an abort was requested, any exception
// handed in is reported as aborted.
TaskError task_error(const TaskCore& core, std::exception_ptr exception) {
  std::lock_guard lock(core.mutex);
  return TaskError{core.abort_requested ? TaskError::Kind::aborted : TaskError::Kind::failed,
                   std::move(exception)};
}

asio::awaitable<void> wait_done(std::shared_ptr<TaskCore> core) {
  return wait(core, [raw = core.get()] { return raw->done; });
}

// The limit ends the waiting, not the task, which runs on after a false answer.
asio::awaitable<bool> wait_done_for(std::shared_ptr<TaskCore> core, std::chrono::steady_clock::duration limit) {
  return with_timeout(wait_done(std::move(core)), limit);
}

}  // namespace detail

// ---- WorkerPool ----------------------------------------------------------------------------

WorkerPool::WorkerPool(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {}

// The thread started by join_for() uses pool_, so the pool must not be destroyed before that
// thread has finished its join.
WorkerPool::~WorkerPool() {
  if (joined_.valid()) {
    joined_.wait();
  } else {
    pool_.join();
  }
}

// The first call starts the join; later calls wait on the same future with a new limit. False
// means that work is still running, and the destructor will then wait without a bound.
bool WorkerPool::join_for(std::chrono::steady_clock::duration limit) {
  if (!joined_.valid()) {
    // The pool's own join has no bound: it runs on a thread of its own, and
    // this waits for it as long as the limit allows.
    auto done = std::make_shared<std::promise<void>>();
    joined_ = done->get_future().share();
    std::thread([this, done] {
      pool_.join();
      done->set_value();
    }).detach();
  }
  return joined_.wait_for(limit) == std::future_status::ready;
}

}  // namespace kestrova::base
