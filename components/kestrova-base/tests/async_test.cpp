/*
 * Drives the coroutine primitives (signals, broadcast and oneshot channels, an async mutex,
 * abortable tasks, time-outs, a worker pool and observables) through real thread switches. Most
 * tests hand a coroutine lambda to the fixture, which runs it on a strand, while helper tasks
 * spawned through executor() run outside that strand and so may truly overlap with the test body.
 * Test bodies therefore use atomics, the primitive under test or a join before they read shared
 * results. Where a step depends on another task having got somewhere, the body polls a waiting()
 * count first, since a spawned task may start late.
 */
#include "kestrova/base/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ASSERT_* returns, which a coroutine cannot do.
#define CO_ASSERT(condition)                          \
  if (!(condition)) {                                 \
    ADD_FAILURE() << "expected: " #condition;         \
    co_return;                                        \
  }

// Runs a test coroutine on a strand of a real io_context with four threads, until the coroutine
// and everything it started have ended. Waits are short; assertions are on outcomes and order.
class AsyncTest : public ::testing::Test {
 protected:
  // `test` is held by value in this frame, so the closure that the coroutine refers to stays alive
  // until the threads are joined. A test may therefore pass a temporary lambda that captures by
  // reference.
  void run(std::function<asio::awaitable<void>()> test) {
    auto done = asio::co_spawn(strand_, test(), asio::use_future);
    std::vector<std::thread> threads;
    // The coroutine must be spawned before the threads start: io_.run() returns at once when there
    // is no work, and the context would then count as stopped.
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io_.run(); });
    // Without this bound a wait that never ends would hang the whole test binary. Stopping the
    // context makes run() return in each thread even with work left, so the joins below can
    // finish.
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the test coroutine did not end";
      io_.stop();
    }
    // After a normal end, run() returns only when no work is outstanding, so this also waits for
    // tasks that the test did not join.
    for (auto& thread : threads) thread.join();
    // get() rethrows an exception that left the coroutine, which fails the test. After a time-out
    // the future may never become ready, so it is asked again without waiting rather than blocked
    // on.
    if (done.wait_for(0s) == std::future_status::ready) done.get();
  }

  // Gives the context's executor, not the strand: a task spawned on it may run on any of the four
  // threads at the same time as the test body.
  asio::any_io_executor executor() { return io_.get_executor(); }

  // The timer is bound to the calling coroutine's own executor, so a caller on the strand is
  // resumed on the strand.
  static asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // Polls until `condition` holds; the test's own time-out catches a condition that never does.
  static asio::awaitable<void> until(std::function<bool()> condition) {
    while (!condition()) co_await sleep(1ms);
  }

  // Must be declared before strand_, whose initializer uses it.
  asio::io_context io_{4};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
};

// ---- Notify ---------------------------------------------------------------------------------

TEST_F(AsyncTest, NotifyKeepsOnePermitGivenBeforeTheWait) {
  run([&]() -> asio::awaitable<void> {
    Notify notify;
    notify.notify_one();
    notify.notify_one();
    // Two signals with nobody waiting leave one permit. This wait takes it, and the next one has
    // nothing left and runs into its 20 ms limit.
    EXPECT_TRUE(co_await with_timeout(notify.notified(), 10s));
    // The second signal did not add a second permit.
    EXPECT_FALSE(co_await with_timeout(notify.notified(), 20ms));
    // The timed-out wait left the queue and took nothing: the next permit is still served.
    EXPECT_EQ(notify.waiting(), 0u);
    // Had the timed-out wait stayed queued, it could swallow this signal and the wait below would
    // fail.
    notify.notify_one();
    EXPECT_TRUE(co_await with_timeout(notify.notified(), 10s));
  });
}

TEST_F(AsyncTest, NotifyWaitersWakesEveryWaiterAndStoresNothing) {
  run([&]() -> asio::awaitable<void> {
    Notify notify;
    auto waiter = [&]() -> asio::awaitable<void> { co_await notify.notified(); };
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(spawn_task(executor(), waiter()));
    // All three must be queued before the signal: notify_waiters() leaves nothing behind, so a
    // task that came later would wait for good.
    co_await until([&] { return notify.waiting() == 3; });
    notify.notify_waiters();
    for (auto& task : tasks) EXPECT_TRUE(co_await task.join());
    // A stored permit would let this wait succeed.
    EXPECT_FALSE(co_await with_timeout(notify.notified(), 20ms));
  });
}

// The consumer pattern of the event stream: signals are coalesced into one permit, so a consumer
// that looks at the shared state after every wake-up must still see every change.
TEST_F(AsyncTest, NotifyLosesNoWakeUpAcrossThreads) {
  run([&]() -> asio::awaitable<void> {
    constexpr int rounds = 5000;
    Notify notify;
    std::atomic<int> produced = 0;
    // A plain thread outside the io_context, so signals arrive while the consumer is checking,
    // about to wait or already waiting.
    std::thread producer([&] {
      for (int i = 0; i < rounds; ++i) {
        // The count is raised before the signal. A consumer that read the old count then still
        // finds the permit from the signal that follows, so its wait ends and it looks again.
        ++produced;
        notify.notify_one();
      }
    });
    auto consumer = [&]() -> asio::awaitable<int> {
      while (produced.load() < rounds) co_await notify.notified();
      co_return produced.load();
    };
    auto task = spawn_task(executor(), consumer());
    auto seen = co_await task.join();
    // Joined before the assertion below, because CO_ASSERT may leave the coroutine, and destroying
    // a joinable std::thread ends the process.
    producer.join();
    CO_ASSERT(seen);
    EXPECT_EQ(*seen, rounds);
  });
}

// ---- Broadcast ------------------------------------------------------------------------------

struct LagCase {
  int sent;  // values sent while the receiver read nothing (capacity 64)
  std::uint64_t missed;
  int first_read;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// output.
void PrintTo(const LagCase& c, std::ostream* out) { *out << c.sent << " sent"; }

class AsyncBroadcastLagTest : public AsyncTest, public ::testing::WithParamInterface<LagCase> {};

// With 70 values sent into 64 places, 0 to 5 are gone: the first recv() answers Lagged{6}, and the
// following ones give 6 to 69 in order.
TEST_P(AsyncBroadcastLagTest, ReceiverBehindResumesAtTheOldestKeptValue) {
  const LagCase c = GetParam();
  run([&]() -> asio::awaitable<void> {
    Broadcast<int> broadcast(64);
    auto receiver = broadcast.subscribe();
    for (int i = 0; i < c.sent; ++i) broadcast.send(i);
    // Subscribed after the loop, so it must neither see the kept values nor be told of a lag.
    auto late = broadcast.subscribe();

    // The lag is reported once, in place of a value, and reading then goes on from the oldest kept
    // value.
    if (c.missed > 0) {
      EXPECT_EQ(co_await receiver.recv(), RecvResult<int>(Lagged{c.missed}));
    }
    for (int i = c.first_read; i < c.sent; ++i) EXPECT_EQ(co_await receiver.recv(), RecvResult<int>(i));
    EXPECT_FALSE(receiver.try_recv());

    // A receiver sees only what was sent after it subscribed.
    broadcast.send(1000);
    EXPECT_EQ(co_await late.recv(), RecvResult<int>(1000));
    EXPECT_EQ(co_await receiver.recv(), RecvResult<int>(1000));
  });
}

// 64 just fits and loses nothing, 65 is the first overflow, and 200 goes round the buffer more
// than once. Both the missed count and the first value read are sent minus 64, as in 200 - 64 =
// 136.
INSTANTIATE_TEST_SUITE_P(Capacity64, AsyncBroadcastLagTest,
                         ::testing::Values(LagCase{64, 0, 0}, LagCase{65, 1, 1}, LagCase{70, 6, 6},
                                           LagCase{200, 136, 136}));

TEST_F(AsyncTest, BroadcastClosedAfterTheKeptValuesAreRead) {
  run([&]() -> asio::awaitable<void> {
    auto broadcast = std::make_unique<Broadcast<std::string>>(8);
    // The receiver is taken by value, so it lives in the coroutine's frame and outlasts the
    // expression that starts the task.
    auto reader = [](Broadcast<std::string>::Receiver receiver) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> read;
      for (;;) {
        auto got = co_await receiver.recv();
        if (std::holds_alternative<Closed>(got)) break;
        read.push_back(std::get<std::string>(got));
      }
      // Closed stays closed.
      EXPECT_TRUE(std::holds_alternative<Closed>(co_await receiver.recv()));
      co_return read;
    };
    // subscribe() is evaluated here, before the first send, so the reader gets "a" even if its
    // task starts only after all three sends.
    auto task = spawn_task(executor(), reader(broadcast->subscribe()));
    broadcast->send("a");
    broadcast->send("b");
    broadcast->send("c");
    // The reader may not have read anything yet. Its receiver must still be able to reach the
    // three values after the Broadcast object is destroyed, and only then report Closed.
    broadcast.reset();  // the sending side goes away
    auto read = co_await task.join();
    CO_ASSERT(read);
    EXPECT_EQ(*read, (std::vector<std::string>{"a", "b", "c"}));
  });
}

// ---- Oneshot --------------------------------------------------------------------------------

TEST_F(AsyncTest, OneshotDeliversAValueFromAnotherThread) {
  run([&]() -> asio::awaitable<void> {
    auto [sender, receiver] = make_oneshot<std::string>();
    // `empty` is the answer while the sender lives and a value may still come; `dropped` below
    // means that none will.
    EXPECT_EQ(receiver.try_recv(), std::unexpected(OneshotError::empty));
    // A wait that is given up leaves the receiver usable.
    EXPECT_FALSE(co_await with_timeout(receiver.recv(), 20ms));

    // The sender moves into the thread's closure, so the value comes from outside the io_context
    // while the receiver may already be waiting.
    std::thread thread([sender = std::move(sender)]() mutable { EXPECT_TRUE(sender.send("answer")); });
    EXPECT_EQ(co_await receiver.recv(), std::string("answer"));
    thread.join();
    // The value is handed out once.
    EXPECT_EQ(receiver.try_recv(), std::unexpected(OneshotError::dropped));
  });
}

TEST_F(AsyncTest, OneshotReportsADroppedSender) {
  run([&]() -> asio::awaitable<void> {
    auto [sender, receiver] = make_oneshot<int>();
    // The sender is a by-value parameter and so belongs to the coroutine's frame. It is destroyed
    // unused when the coroutine ends, about 5 ms later, which must wake the pending recv() with an
    // error.
    auto drop = [](OneshotSender<int> unused) -> asio::awaitable<void> {
      co_await sleep(5ms);
      (void)unused;
    };
    auto task = spawn_task(executor(), drop(std::move(sender)));
    EXPECT_EQ(co_await receiver.recv(), std::unexpected(OneshotError::dropped));
    co_await task.join();

    // The opposite direction: the receiver is moved into an inner scope and destroyed there, so
    // send() must report that nobody can take the value.
    auto [orphan, gone] = make_oneshot<int>();
    { auto discarded = std::move(gone); }
    EXPECT_FALSE(orphan.send(1));
  });
}

// ---- AsyncMutex -----------------------------------------------------------------------------

TEST_F(AsyncTest, AsyncMutexServesWaitersInArrivalOrderAndSkipsAbortedOnes) {
  run([&]() -> asio::awaitable<void> {
    AsyncMutex mutex;
    std::vector<int> order;
    // `order` needs no lock of its own: it is changed only under the mutex and read after the
    // tasks have been joined.
    auto locker = [&](int id) -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(id);
      co_await sleep(1ms);  // hold it across a suspension
    };

    auto guard = co_await mutex.lock();
    std::vector<TaskHandle<void>> tasks;
    for (int id = 0; id < 5; ++id) {
      tasks.push_back(spawn_task(executor(), locker(id)));
      // Tasks start on several threads, so spawn order alone does not fix the arrival order.
      // Waiting for the queue to grow by one each time puts task `id` at place `id`.
      co_await until([&] { return mutex.waiting() == static_cast<std::size_t>(id) + 1; });
    }
    // Takes a waiter from the middle of the queue, leaving 0, 1, 3 and 4, so the hand-over from 1
    // must go straight to 3.
    tasks[2].abort();
    auto aborted = co_await tasks[2].join();
    CO_ASSERT(!aborted);
    EXPECT_EQ(aborted.error().kind, TaskError::Kind::aborted);
    EXPECT_EQ(mutex.waiting(), 4u);

    // Until here the test held the mutex, so no locker can have run past its lock(). Each one now
    // passes it on when its guard is destroyed.
    guard.unlock();
    // Task 2 was joined before and only gives an error again, so the results are not checked here.
    for (auto& task : tasks) co_await task.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
    EXPECT_TRUE(mutex.try_lock());  // free again once the last owner is done
  });
}

TEST_F(AsyncTest, AsyncMutexExcludesAcrossThreads) {
  run([&]() -> asio::awaitable<void> {
    AsyncMutex mutex;
    int counter = 0;  // guarded by `mutex` only
    auto worker = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await mutex.lock();
        // The read and the write are split by a suspension, so another worker gets the chance to
        // run in between. Without exclusion, two workers could both read 10 and both write 11, and
        // the total would fall short of 4 * 200 = 800.
        const int seen = counter;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = seen + 1;
      }
    };
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(spawn_task(executor(), worker()));
    for (auto& task : tasks) EXPECT_TRUE(co_await task.join());
    EXPECT_EQ(counter, 800);
  });
}

TEST_F(AsyncTest, AsyncMutexKnowsItsHolderFromTheInstantItIsTakenOrHandedOn) {
  run([&]() -> asio::awaitable<void> {
    AsyncMutex mutex;
    // 0 is what owner() gives when no holder has named itself.
    EXPECT_EQ(mutex.owner(), 0u);
    auto first = mutex.try_lock(7);
    CO_ASSERT(first);
    std::uint64_t holder = 0;
    // A refused try_lock() writes the present holder's id through the pointer, so the caller
    // learns who is in the way from the same call.
    EXPECT_FALSE(mutex.try_lock(9, &holder));
    EXPECT_EQ(holder, 7u);

    std::atomic<bool> release = false;
    std::atomic<std::uint64_t> seen_by_waiter = 0;
    auto hold = [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock(8);
      // Recorded in an atomic, because this runs on the context's executor while the test body
      // runs on the strand.
      seen_by_waiter = mutex.owner();
      co_await until([&] { return release.load(); });
    };
    auto waiter = spawn_task(executor(), hold());
    // The waiter must be queued before the unlock; otherwise the mutex would become free and there
    // would be no hand-over to look at.
    co_await until([&] { return mutex.waiting() == 1; });
    first->unlock();
    // Handed on: the waiter holds it now, whether or not it has resumed yet.
    EXPECT_EQ(mutex.owner(), 8u);
    // The mutex is never free between the two holders, so a third party cannot slip in ahead of
    // the queued waiter.
    EXPECT_FALSE(mutex.try_lock(10, &holder));
    EXPECT_EQ(holder, 8u);
    // Set only after the checks above: until then the waiter keeps its guard, which makes the
    // expected owner 8 stable.
    release = true;
    EXPECT_TRUE(co_await waiter.join());
    EXPECT_EQ(seen_by_waiter.load(), 8u);
    EXPECT_EQ(mutex.owner(), 0u);

    // A lock taken without an id is held and yet has owner 0, so an owner of 0 does not prove that
    // the mutex is free.
    auto plain = co_await mutex.lock();
    EXPECT_EQ(mutex.owner(), 0u);
    EXPECT_FALSE(mutex.try_lock(11, &holder));
    EXPECT_EQ(holder, 0u);
  });
}

// ---- tasks ----------------------------------------------------------------------------------

// Sets its flag only at the very end of its destruction, a little after the task has stopped.
struct StopMarker {
  std::atomic<bool>* stopped;
  ~StopMarker() {
    // The delay widens the gap between the task being told to stop and the end of its unwinding,
    // so a join() that returned too early would find the flag still false.
    std::this_thread::sleep_for(20ms);
    stopped->store(true);
  }
};

TEST_F(AsyncTest, AbortedTaskIsJoinedOnlyAfterItStopped) {
  run([&]() -> asio::awaitable<void> {
    Notify never;
    std::atomic<bool> stopped_in_notify = false;
    std::atomic<bool> stopped_in_timer = false;
    auto in_notify = [&]() -> asio::awaitable<void> {
      StopMarker marker{&stopped_in_notify};
      co_await never.notified();
    };
    auto in_timer = [&]() -> asio::awaitable<void> {
      StopMarker marker{&stopped_in_timer};
      co_await sleep(std::chrono::hours(1));
    };
    auto a = spawn_task(executor(), in_notify());
    auto b = spawn_task(executor(), in_timer());
    // Only the wait on `never` can be seen from outside. The timer task may not have reached its
    // sleep yet, and the abort must end it all the same.
    co_await until([&] { return never.waiting() == 1; });
    a.abort();
    b.abort();
    for (auto* task : {&a, &b}) {
      auto result = co_await task->join();
      CO_ASSERT(!result);
      EXPECT_EQ(result.error().kind, TaskError::Kind::aborted);
      EXPECT_TRUE(task->is_finished());
    }
    EXPECT_TRUE(stopped_in_notify);
    EXPECT_TRUE(stopped_in_timer);
    // The aborted wait has left the queue, so it cannot use up a later signal.
    EXPECT_EQ(never.waiting(), 0u);
  });
}

TEST_F(AsyncTest, TaskAbortedRightAfterSpawnStopsAtItsFirstSuspension) {
  run([&]() -> asio::awaitable<void> {
    std::atomic<bool> passed = false;
    auto body = [&]() -> asio::awaitable<int> {
      co_await sleep(std::chrono::hours(1));
      passed = true;
      co_return 1;
    };
    auto task = spawn_task(executor(), body());
    // There is deliberately no wait for the task to start. An abort that got lost here would leave
    // the body in its one-hour sleep, and the fixture's time limit would report it.
    task.abort();
    auto result = co_await task.join();
    CO_ASSERT(!result);
    EXPECT_EQ(result.error().kind, TaskError::Kind::aborted);
    EXPECT_FALSE(passed);
  });
}

TEST_F(AsyncTest, JoinReportsValueOrFailure) {
  run([&]() -> asio::awaitable<void> {
    auto value = [&]() -> asio::awaitable<int> {
      co_await sleep(1ms);
      co_return 7;
    };
    auto failure = [&]() -> asio::awaitable<int> {
      co_await sleep(1ms);
      throw std::runtime_error("boom");
    };
    auto ok = spawn_task(executor(), value());
    auto bad = spawn_task(executor(), failure());
    EXPECT_EQ(co_await ok.join(), 7);

    auto failed = co_await bad.join();
    CO_ASSERT(!failed);
    EXPECT_EQ(failed.error().kind, TaskError::Kind::failed);
    // The failure carries the original exception, so a caller can rethrow it with its type intact.
    EXPECT_THROW(std::rethrow_exception(failed.error().exception), std::runtime_error);
    // The outcome is handed out once.
    EXPECT_FALSE(co_await ok.join());
  });
}

TEST_F(AsyncTest, JoinForTimesOutAndLeavesTheTaskRunning) {
  run([&]() -> asio::awaitable<void> {
    Notify go;
    auto body = [&]() -> asio::awaitable<int> {
      co_await go.notified();
      co_return 5;
    };
    auto finishing = spawn_task(executor(), body());
    // The limit applies to the join alone: the task still waits for `go`, and the same handle can
    // be joined again later.
    EXPECT_FALSE(co_await finishing.join_for(20ms));
    EXPECT_FALSE(finishing.is_finished());
    go.notify_one();
    auto late = co_await finishing.join_for(10s);
    CO_ASSERT(late);
    EXPECT_EQ(*late, 5);

    // The shutdown pattern: wait with a limit, then abort and wait without one.
    auto stuck = spawn_task(executor(), body());
    // The permit from notify_one() was used up by the first task, so this one has nothing to wake
    // it and only the abort can end it.
    EXPECT_FALSE(co_await stuck.join_for(20ms));
    stuck.abort();
    auto ended = co_await stuck.join();
    CO_ASSERT(!ended);
    EXPECT_EQ(ended.error().kind, TaskError::Kind::aborted);
  });
}

TEST_F(AsyncTest, WithTimeoutPassesOnAnExceptionInsteadOfTimingOut) {
  run([&]() -> asio::awaitable<void> {
    auto failing = [&]() -> asio::awaitable<int> {
      co_await sleep(1ms);
      throw std::runtime_error("refused");
    };
    // A time-out is an empty result, while a failure of the operation itself is thrown, so the two
    // cannot be confused.
    EXPECT_THROW(co_await with_timeout(failing(), 10s), std::runtime_error);
    auto quick = [&]() -> asio::awaitable<int> { co_return 3; };
    EXPECT_EQ(co_await with_timeout(quick(), 10s), 3);
  });
}

// The loser of the race is cancelled and has unwound before run_until returns.
TEST_F(AsyncTest, RunUntilCutsTheOperationShortAtTheStopAndEndsTheStopWithTheOperation) {
  run([&]() -> asio::awaitable<void> {
    Notify stop;
    bool unwound = false;
    auto endless = [&]() -> asio::awaitable<void> {
      // The destructor runs when the cancelled sleep unwinds the coroutine, so the flag shows that
      // the operation was really torn down and not just left behind.
      struct Mark {
        bool& flag;
        ~Mark() { flag = true; }
      } mark{unwound};
      co_await sleep(3600s);
    };
    auto stopping = [&]() -> asio::awaitable<void> {
      co_await sleep(5ms);
      stop.notify_one();
    };
    auto stopper = spawn_task(executor(), stopping());
    // false means that the stop came first, true that the operation completed.
    EXPECT_FALSE(co_await run_until(endless(), stop.notified()));
    EXPECT_TRUE(unwound);
    (void)co_await stopper.join();
    // The operation first: the stop's wait leaves its queue.
    auto quick = [&]() -> asio::awaitable<void> { co_await sleep(1ms); };
    EXPECT_TRUE(co_await run_until(quick(), stop.notified()));
    // A wait left in the queue would take the next stop signal away from whoever waits for it
    // then.
    EXPECT_EQ(stop.waiting(), 0u);
    auto failing = [&]() -> asio::awaitable<void> {
      co_await sleep(1ms);
      throw std::runtime_error("refused");
    };
    EXPECT_THROW(co_await run_until(failing(), stop.notified()), std::runtime_error);
  });
}

// ---- WorkerPool -----------------------------------------------------------------------------

TEST_F(AsyncTest, RunBlockingRunsOnThePoolAndResumesTheCaller) {
  // Declared outside the coroutine, so the pool outlives each call made from it.
  WorkerPool pool(2);
  run([&]() -> asio::awaitable<void> {
    bool on_pool = false;
    int value = co_await pool.run_blocking([&] {
      // A plain bool is enough: it is written before the work returns, and the caller reads it
      // only after being resumed.
      on_pool = pool.executor().running_in_this_thread();
      return 42;
    });
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(on_pool);
    // The work ran on a pool thread, but the caller must come back on its own strand, or state
    // that relies on the strand would be open to races. The same is checked after the exception
    // below.
    EXPECT_TRUE(strand_.running_in_this_thread());

    try {
      co_await pool.run_blocking([] { throw std::runtime_error("disk full"); });
      ADD_FAILURE() << "the exception was not passed on";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "disk full");
    }
    EXPECT_TRUE(strand_.running_in_this_thread());
  });
}

// What the work holds is let go before the caller resumes, whether the work
// returned or threw: a caller that then reopens what the work held (a store's
// lock file) must not find it still held by the pool thread.
TEST_F(AsyncTest, RunBlockingLetsGoOfTheWorkBeforeTheCallerResumes) {
  struct Resource {
    std::atomic<bool>* released;
    ~Resource() {
      // A pool thread slow to let go of its job, as on a busy machine.
      std::this_thread::sleep_for(50ms);
      released->store(true);
    }
  };
  WorkerPool pool(2);
  run([&]() -> asio::awaitable<void> {
    for (const bool throws : {false, true}) {
      std::atomic<bool> released{false};
      auto held = std::make_shared<Resource>(&released);
      try {
        // Moving the pointer leaves the work as its only owner, so Resource is destroyed exactly
        // when the work lets go of it. The 50 ms in its destructor would expose a caller that was
        // resumed before that.
        co_await pool.run_blocking([held = std::move(held), throws] {
          if (throws) throw std::runtime_error("refused");
          return held != nullptr;
        });
      } catch (const std::runtime_error&) {
      }
      EXPECT_TRUE(released.load()) << (throws ? "after a throw" : "after a result");
    }
  });
}

// A job still running past the bound answers false, and destroying the pool
// then waits for it; one that ends in time answers true, and nothing handed
// over afterwards runs.
TEST(WorkerPoolJoin, WaitsForTheRunningJobWithinTheBoundOnly) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  {
    // The scope makes the pool's destructor run before `finished` is checked, which shows that the
    // destructor waited for the job.
    WorkerPool pool(2);
    asio::post(pool.executor(), [&] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      finished = true;
    });
    EXPECT_FALSE(pool.join_for(50ms));
    EXPECT_FALSE(finished.load());
    // Must come before the scope ends: the job loops until it sees this, and the destructor waits
    // for the job.
    release = true;
  }
  EXPECT_TRUE(finished.load());

  std::atomic<int> ran{0};
  WorkerPool pool(1);
  asio::post(pool.executor(), [&] {
    std::this_thread::sleep_for(20ms);
    ++ran;
  });
  EXPECT_TRUE(pool.join_for(10s));
  EXPECT_EQ(ran.load(), 1);
  // Handed over after the pool was joined, so it must not run: the next join_for() still answers
  // true and the count stays at 1.
  asio::post(pool.executor(), [&] { ++ran; });
  EXPECT_TRUE(pool.join_for(10ms));
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(AsyncTest, ObservableWakesEveryWaiterAtOneChangeAndTestsTheCurrentValueFirst) {
  run([this]() -> asio::awaitable<void> {
    ObservableWriter<int> writer(0);
    std::atomic<int> answered{0};
    std::vector<TaskHandle<std::optional<int>>> waits;
    for (int i = 0; i < 2; ++i) {
      // The lambda captures nothing and takes the reader as a parameter, because the closure is
      // gone at the end of this statement while the parameters live on in the coroutine's frame.
      waits.push_back(spawn_task(executor(), [](ObservableReader<int> reader, std::atomic<int>& count) -> asio::awaitable<std::optional<int>> {
        auto value = co_await reader.wait_until([](const int& v) { return v != 0; });
        ++count;
        co_return value;
      }(writer.subscribe(), answered)));
    }
    co_await sleep(20ms);
    CO_ASSERT(answered.load() == 0);
    // replace() gives back the value it replaced, here the initial 0.
    CO_ASSERT(writer.replace(3) == 0);
    for (auto& wait : waits) {
      auto outcome = co_await wait.join();
      // Two layers are checked: the task ended normally, and the wait inside it returned a value.
      CO_ASSERT(outcome && *outcome == std::optional<int>(3));
    }
    CO_ASSERT(writer.subscribe().version() == 1);
    // Already satisfied: at once, no change needed.
    auto now = co_await writer.subscribe().wait_until([](const int& v) { return v == 3; });
    CO_ASSERT(now == std::optional<int>(3));
    // A change that does not change wakes nobody and keeps the version.
    CO_ASSERT(!writer.modify([](int&) { return false; }));
    CO_ASSERT(writer.subscribe().version() == 1);
  });
}

TEST_F(AsyncTest, ObservableWaitEndsWithNothingWhenTheWriterIsGone) {
  run([this]() -> asio::awaitable<void> {
    auto writer = std::make_unique<ObservableWriter<int>>(1);
    auto reader = writer->subscribe();
    auto wait = spawn_task(executor(), reader.wait_until([](const int& v) { return v == 2; }));
    co_await sleep(10ms);
    writer.reset();
    auto outcome = co_await wait.join();
    // The task itself succeeds and the optional inside is empty: a vanished writer is an ordinary
    // end of the wait, not a failure.
    CO_ASSERT(outcome && !outcome->has_value());
    // The reader can still be asked for the last value after the writer has been destroyed.
    CO_ASSERT(reader.writer_gone() && reader.get() == 1);
  });
}

}  // namespace
}  // namespace kestrova::base
