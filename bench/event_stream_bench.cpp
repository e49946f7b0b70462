// The engine event stream against a plain mutex-guarded deque per consumer,
// carrying the same events:
//   event_stream_<n>sub  a realistic mix of notifications (message deltas,
//                        command output deltas, item events) published to n
//                        subscribers that drain concurrently
//   stuck_subscriber     the same events offered to one subscriber nobody
//                        drains: its peak heap must stay near the 16 MiB budget

#include <kestrova/agent/event_stream.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace kestrova::bench {
namespace {

using agent::EngineEvent;
using agent::Notification;
using nlohmann::json;

// One turn's worth of events, repeated: an answer item (started, 30 deltas
// of a few Chinese characters, completed), a command item (started, 10
// output deltas of a line each, completed), a reasoning summary (8 deltas).
std::vector<EngineEvent> event_cycle() {
  // Builds 540 events: each round adds 10 for the reasoning summary, 12 for the command and 32 for
  // the answer, over ten rounds. Both lambdas append to `events`, so the order of the calls below
  // is the order in which the events are published.
  std::vector<EngineEvent> events;
  const auto item_event = [&](const char* method, const std::string& item, const char* type) {
    events.emplace_back(Notification{method, json{{"threadId", "thread-1"},
                                                  {"turnId", "turn-1"},
                                                  {"item", json{{"id", item}, {"type", type}}}}});
  };
  const auto delta = [&](const char* method, const std::string& item, const std::string& text) {
    events.emplace_back(
        Notification{method, json{{"threadId", "thread-1"}, {"turnId", "turn-1"}, {"itemId", item}, {"delta", text}}});
  };
  // The round number goes into the item ids, so deltas of different rounds belong to different
  // items. Ids come round again only when a caller wraps past event 539.
  for (int round = 0; round < 10; ++round) {
    const std::string answer = "msg-" + std::to_string(round);
    const std::string command = "cmd-" + std::to_string(round);
    const std::string summary = "rs-" + std::to_string(round);
    item_event("item/started", summary, "reasoning");
    for (int i = 0; i < 8; ++i) {
      // Written out instead of calling `delta`, because this payload also carries a
      // `summaryIndex`.
      events.emplace_back(Notification{agent::event_stream::kReasoningSummaryDelta,
                                       json{{"threadId", "thread-1"},
                                            {"turnId", "turn-1"},
                                            {"itemId", summary},
                                            {"summaryIndex", 0},
                                            {"delta", "先比较两组因子，"}}});
    }
    item_event("item/completed", summary, "reasoning");
    item_event("item/started", command, "commandExecution");
    for (int i = 0; i < 10; ++i) {
      // The modulo keeps the day to one digit after the literal "0": i = 8 gives 09 and i = 9 goes
      // back to 01.
      delta(agent::event_stream::kCommandOutputDelta, command,
            "2024-03-0" + std::to_string(i % 9 + 1) + "  000300.SH  close=3541.27  volume=182736451\n");
    }
    item_event("item/completed", command, "commandExecution");
    item_event("item/started", answer, "agentMessage");
    for (int i = 0; i < 30; ++i) delta(agent::event_stream::kAgentMessageDelta, answer, "年化收益为百分之十二，");
    item_event("item/completed", answer, "agentMessage");
  }
  return events;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The benchmarks call this before their timed loop, and the stuck pair also before its
// starting heap figure, which keeps the building of the events out of both.
const std::vector<EngineEvent>& cycle() {
  static const std::vector<EngineEvent> events = event_cycle();
  return events;
}

// Not a multiple of the 540-event cycle: the smoke run publishes three whole cycles and 380 events
// more.
std::size_t event_count() { return sized<std::size_t>(2000, 1000000); }

// A plain per-consumer queue: a deque under a mutex, no budget, no merging.
struct PlainQueue {
  // Guards both `queue` and `closed`.
  std::mutex mutex;
  std::deque<EngineEvent> queue;
  // Set once the last event has been pushed; a consumer may leave only when this is true and the
  // queue is empty.
  bool closed = false;
};

// Pops until the queue is closed and empty. The queue is tested before `closed`, so events still
// waiting at closing time are delivered and counted.
void drain_plain(PlainQueue& q, std::atomic<std::uint64_t>& delivered) {
  std::uint64_t count = 0;
  for (;;) {
    std::unique_lock lock(q.mutex);
    if (!q.queue.empty()) {
      EngineEvent event = std::move(q.queue.front());
      q.queue.pop_front();
      // Unlocking here lets the event be destroyed outside the lock, so the publisher doesn't wait
      // for that.
      lock.unlock();
      benchmark::DoNotOptimize(event);
      ++count;
      continue;
    }
    if (q.closed) break;
    lock.unlock();
    std::this_thread::yield();
  }
  // Added once per consumer, so that the threads don't contend for the shared counter on every
  // event.
  delivered += count;
}

void fan_out_baseline(benchmark::State& state, int subscribers) {
  const auto& events = cycle();
  std::uint64_t delivered_total = 0;
  for (auto _ : state) {
    // Created at full size because a mutex can't be moved and the consumers keep references to the
    // elements; the vector must not be resized while they run.
    std::vector<PlainQueue> queues(static_cast<std::size_t>(subscribers));
    std::atomic<std::uint64_t> delivered{0};
    std::vector<std::thread> consumers;
    for (auto& q : queues) consumers.emplace_back([&q, &delivered] { drain_plain(q, delivered); });
    const std::size_t total = event_count();
    for (std::size_t i = 0; i < total; ++i) {
      EngineEvent event = events[i % events.size()];
      for (auto& q : queues) {
        // One queue is locked at a time, and each receives its own copy-constructed event.
        std::lock_guard lock(q.mutex);
        q.queue.push_back(event);
      }
    }
    // Must come before the joins: a consumer with an empty, open queue yields and retries forever.
    for (auto& q : queues) {
      std::lock_guard lock(q.mutex);
      q.closed = true;
    }
    for (auto& consumer : consumers) consumer.join();
    // Read after the joins, so every consumer has added its count. Each iteration overwrites it,
    // and the counter below describes the last one.
    delivered_total = delivered;
  }
  state.counters["delivered_per_sub"] = static_cast<double>(delivered_total) / subscribers;
}

void fan_out_project(benchmark::State& state, int subscribers) {
  const auto& events = cycle();
  std::uint64_t delivered_total = 0, backlogged_total = 0;
  for (auto _ : state) {
    auto stream = std::make_unique<agent::EventStream>();
    std::atomic<std::uint64_t> delivered{0}, backlogged{0};
    std::vector<std::thread> consumers;
    for (int s = 0; s < subscribers; ++s) {
      // The init-capture runs `subscribe()` on this thread, so all subscribers exist before the
      // first publish. Each consumer's closure then owns its subscriber, which outlives the stream
      // reset below.
      consumers.emplace_back([subscriber = stream->subscribe(), &delivered, &backlogged] {
        std::uint64_t count = 0;
        for (;;) {
          auto next = subscriber->try_next();
          if (next) {
            benchmark::DoNotOptimize(*next);
            ++count;
            continue;
          }
          // Empty is the only error that is retried; any other ends the consumer, and Backlog is
          // also counted.
          if (next.error().kind == agent::EventStreamError::Kind::Empty) {
            std::this_thread::yield();
            continue;
          }
          if (next.error().kind == agent::EventStreamError::Kind::Backlog) ++backlogged;
          break;
        }
        // A consumer ended by Backlog adds only what it received before. With 4 subscribers and
        // 2000 events, one stopped at 400 gives 6400 / 4 = 1600 per subscriber and one backlogged.
        delivered += count;
      });
    }
    const std::size_t total = event_count();
    for (std::size_t i = 0; i < total; ++i) stream->publish(events[i % events.size()]);
    stream.reset();  // closes every subscriber: they drain and see Closed
    for (auto& consumer : consumers) consumer.join();
    delivered_total = delivered;
    backlogged_total = backlogged;
  }
  state.counters["delivered_per_sub"] = static_cast<double>(delivered_total) / subscribers;
  state.counters["backlogged_subs"] = static_cast<double>(backlogged_total);
}

// ---------------------------------------------------------------------------
// One subscriber nobody drains.

// The heap grown since `start`, read with the clock stopped: the probe walks
// the allocator's free lists, which the stream's cleared backlog fills, so
// that timed it would outweigh the publishing it samples.
std::uint64_t untimed_heap_growth(benchmark::State& state, std::uint64_t start) {
  state.PauseTiming();
  const std::uint64_t now = heap_in_use();
  state.ResumeTiming();
  // Clamped because the values are unsigned: if the heap has shrunk from 10 to 8 bytes, this gives
  // 0 instead of wrapping round.
  return now - std::min(start, now);
}

std::size_t stuck_count() { return sized<std::size_t>(10000, 250000); }

void stuck_project(benchmark::State& state) {
  const auto& events = cycle();
  double peak_mib = 0, accounted_mib = 0;
  for (auto _ : state) {
    agent::EventStream stream;
    auto subscriber = stream.subscribe();
    // Taken after the stream and its subscriber exist, so the peak covers only what publishing
    // adds.
    const std::uint64_t start = heap_in_use();
    std::uint64_t peak = 0;
    const std::size_t total = stuck_count();
    for (std::size_t i = 0; i < total; ++i) {
      stream.publish(events[i % events.size()]);
      // Samples at i = 0, 256, 512 and so on, 977 times in a full run; a peak between two samples
      // is not seen.
      if (i % 256 == 0) peak = std::max(peak, untimed_heap_growth(state, start));
    }
    peak_mib = static_cast<double>(peak) / 1048576.0;
    // The first read of this subscriber, made after all publishing. The backlog figure stays 0
    // unless this read fails with Backlog.
    auto next = subscriber->try_next();
    accounted_mib = !next && next.error().kind == agent::EventStreamError::Kind::Backlog
                        ? static_cast<double>(next.error().backlog_bytes) / 1048576.0
                        : 0;
  }
  state.counters["peak_heap_MiB"] = peak_mib;
  state.counters["budget_MiB"] = static_cast<double>(agent::event_stream::kBacklogLimit) / 1048576.0;
  state.counters["backlog_at_MiB"] = accounted_mib;
}

void stuck_baseline(benchmark::State& state) {
  const auto& events = cycle();
  double peak_mib = 0;
  for (auto _ : state) {
    // Destroyed at the end of the loop body with the clock running, so freeing the queued events
    // counts towards the baseline's time.
    PlainQueue q;
    const std::uint64_t start = heap_in_use();
    std::uint64_t peak = 0;
    const std::size_t total = stuck_count();
    for (std::size_t i = 0; i < total; ++i) {
      EngineEvent event = events[i % events.size()];
      {
        std::lock_guard lock(q.mutex);
        q.queue.push_back(std::move(event));
      }
      if (i % 256 == 0) peak = std::max(peak, untimed_heap_growth(state, start));
    }
    // Nothing is popped, so the queue is largest at the end, while the last sample of a full run
    // is at i = 249856, 143 events earlier.
    peak = std::max(peak, heap_in_use() - std::min(start, heap_in_use()));
    peak_mib = static_cast<double>(peak) / 1048576.0;
  }
  state.counters["peak_heap_MiB"] = peak_mib;
}

void register_all() {
  for (int subscribers : {1, 4, 16}) {
    const std::string pair = "event_stream_" + std::to_string(subscribers) + "sub";
    // `subscribers` is captured by value because the body runs after this function has returned.
    add(pair + "/project", [subscribers](benchmark::State& s) { fan_out_project(s, subscribers); });
    add(pair + "/baseline", [subscribers](benchmark::State& s) { fan_out_baseline(s, subscribers); });
  }
  add("stuck_subscriber/project", stuck_project);
  add("stuck_subscriber/baseline", stuck_baseline);
}

}  // namespace
}  // namespace kestrova::bench

// Registration is passed as a callback because `add` reads the smoke mode, which `run_main` sets
// from the arguments and the environment first.
int main(int argc, char** argv) { return kestrova::bench::run_main(argc, argv, kestrova::bench::register_all); }
