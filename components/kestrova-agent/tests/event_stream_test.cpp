/*
 * Follows engine events from publish() through each subscriber's queue to try_next() or
 * next_event(). The helpers build delta notifications that share a thread, a turn and by default
 * an item, so that neighbours can merge, and flatten a queue into strings for comparison. The
 * tests cover merging, the cutting of command output, the cost of events, and the two ways a
 * subscription ends: too large a backlog or a destroyed stream. A subscriber has to exist before
 * an event is published in order to receive it.
 */
#include "kestrova/agent/event_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

namespace kestrova::agent {
namespace {

using nlohmann::json;

// `extra` is laid over the usual params: a new key such as summaryIndex is added, an existing one
// would be replaced.
EngineEvent delta(const char* method, std::string text, std::string item = "i1", json extra = json::object()) {
  json params = {{"threadId", "t1"}, {"turnId", "u1"}, {"itemId", item}, {"delta", std::move(text)}};
  params.update(extra);
  return Notification{method, params};
}

EngineEvent message_delta(std::string text, std::string item = "i1") {
  return delta(event_stream::kAgentMessageDelta, std::move(text), std::move(item));
}

EngineEvent output_delta(std::string text) { return delta(event_stream::kCommandOutputDelta, std::move(text)); }

// Everything queued right now, as (method or type, delta) pairs.
std::vector<std::string> drain_deltas(EventSubscriber& subscriber) {
  std::vector<std::string> deltas;
  // An error ends the loop just as an empty queue does, so a caller that cares which it was asks
  // try_next() once more.
  while (auto event = subscriber.try_next()) {
    if (auto* n = std::get_if<Notification>(&*event)) {
      deltas.push_back(n->params.value("delta", n->method));
    } else {
      deltas.push_back("<" + std::string(serialize_event(*event).value()) + ">");
    }
  }
  return deltas;
}

struct MergeCase {
  const char* name;
  std::vector<EngineEvent> first;  // published before the consumer reads
  std::vector<EngineEvent> second;  // published after it has read the first batch
  std::vector<std::string> expected;
};

TEST(EventStream, ConsecutiveDeltasOfOneItemMerge) {
  // Only the newest queued entry can take a delta in: in "another item between", c does not join
  // ab across x. Once "a" has been read, b starts an entry of its own, which c extends to "bc".
  // Telling index 1 from 1.0 takes more than json's ==, which calls them equal.
  const std::vector<MergeCase> cases = {
      {"abc", {message_delta("a"), message_delta("b"), message_delta("c")}, {}, {"abc"}},
      {"another item between",
       {message_delta("a"), message_delta("b"), message_delta("x", "i2"), message_delta("c")},
       {},
       {"ab", "x", "c"}},
      {"read between", {message_delta("a")}, {message_delta("b"), message_delta("c")}, {"a", "bc"}},
      {"summary index differs",
       {delta(event_stream::kReasoningSummaryDelta, "a", "i1", {{"summaryIndex", 0}}),
        delta(event_stream::kReasoningSummaryDelta, "b", "i1", {{"summaryIndex", 1}}),
        delta(event_stream::kReasoningSummaryDelta, "c", "i1", {{"summaryIndex", 1}})},
       {},
       {"a", "bc"}},
      {"summary index 1 and 1.0 differ",
       {delta(event_stream::kReasoningSummaryDelta, "a", "i1", {{"summaryIndex", 1}}),
        delta(event_stream::kReasoningSummaryDelta, "b", "i1", {{"summaryIndex", 1.0}})},
       {},
       {"a", "b"}},
      {"a warning between", {message_delta("a"), ProtocolWarning{"w"}, message_delta("b")}, {},
       {"a", "<{\"type\":\"protocol_warning\",\"message\":\"w\"}>", "b"}},
      {"other methods never merge",
       {Notification{"item/started", {{"itemId", "i1"}, {"delta", "a"}}},
        Notification{"item/started", {{"itemId", "i1"}, {"delta", "b"}}}},
       {},
       {"a", "b"}},
      {"two 300000-byte message deltas stay apart",
       {message_delta(std::string(300000, 'a')), message_delta(std::string(300000, 'b'))},
       {},
       {std::string(300000, 'a'), std::string(300000, 'b')}},
  };
  for (const auto& c : cases) {
    EventStream stream;
    auto subscriber = stream.subscribe();
    for (const auto& event : c.first) stream.publish(event);
    auto got = drain_deltas(*subscriber);
    for (const auto& event : c.second) stream.publish(event);
    auto rest = drain_deltas(*subscriber);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Every queue holds a published event once for all subscribers: what one
// subscriber merges into it or takes out of it never reaches another.
TEST(EventStream, EachSubscriberMergesIntoItsOwnEvents) {
  EventStream stream;
  auto prompt = stream.subscribe();
  auto slow = stream.subscribe();
  auto slower = stream.subscribe();
  stream.publish(message_delta("a"));
  EXPECT_EQ(drain_deltas(*prompt), std::vector<std::string>{"a"});
  stream.publish(message_delta("b"));
  EXPECT_EQ(drain_deltas(*slow), std::vector<std::string>{"ab"});
  // From here prompt has b and c unread, slow only c, and slower all three, hence "bc", "c" and
  // "abc". The output delta has another method, so it forms a second entry, cut from 70000 to
  // 65536 bytes.
  stream.publish(message_delta("c"));
  stream.publish(output_delta(std::string(70000, 'o')));
  EXPECT_EQ(drain_deltas(*prompt), (std::vector<std::string>{"bc", std::string(65536, 'o')}));
  EXPECT_EQ(drain_deltas(*slow), (std::vector<std::string>{"c", std::string(65536, 'o')}));
  EXPECT_EQ(drain_deltas(*slower), (std::vector<std::string>{"abc", std::string(65536, 'o')}));
}

TEST(EventStream, CommandOutputIsCutAndFlagged) {
  EventStream stream;
  auto subscriber = stream.subscribe();

  stream.publish(output_delta(std::string(70000, 'o')));
  // The queued entry is already full, so this delta adds no text, yet it must not become an entry
  // of its own either.
  stream.publish(output_delta("more"));
  auto cut = subscriber->try_next();
  ASSERT_TRUE(cut);
  const auto& params = std::get<Notification>(*cut).params;
  EXPECT_EQ(params["delta"].get<std::string>().size(), 65536u);
  EXPECT_EQ(params[event_stream::kOutputTruncatedFlag], true);
  EXPECT_FALSE(subscriber->try_next());  // "more" was merged away

  // A flagged entry swallows later output at no cost.
  EngineEvent flagged = output_delta(std::string(70000, 'o'));
  event_stream::truncate_output(flagged);
  EXPECT_EQ(event_stream::merge_delta(flagged, output_delta("more")), 0u);

  // 65535 bytes, then a delta starting with a three-byte character: nothing fits.
  EngineEvent last = output_delta(std::string(65535, 'o'));
  // One byte is free and the character needs three. Taking a z from behind it would leave a gap in
  // the text, so the whole delta is dropped and the entry grows by the flag alone.
  auto extra = event_stream::merge_delta(last, output_delta("\xE4\xB8\xADzz"));
  EXPECT_EQ(extra, event_stream::kFlagCost);
  const auto& merged = std::get<Notification>(last).params;
  EXPECT_EQ(merged["delta"].get<std::string>().size(), 65535u);
  EXPECT_EQ(merged[event_stream::kOutputTruncatedFlag], true);

  // A first delta is cut on a character boundary too.
  EngineEvent chinese = output_delta(std::string(65535, 'o') + "\xE4\xB8\xAD");
  // The text has 65538 bytes; a cut at 65536 would keep one byte of the character, so it falls
  // back to 65535.
  event_stream::truncate_output(chinese);
  EXPECT_EQ(std::get<Notification>(chinese).params["delta"].get<std::string>().size(), 65535u);
}

TEST(EventStream, CostsFollowTheSerializedForm) {
  EXPECT_EQ(serialize_event(TransportClosed{}).value(), "{\"type\":\"transport_closed\"}");
  // The serialized form is 27 bytes long; the cost is twice that plus 256, so 310.
  EXPECT_EQ(event_stream::event_cost(TransportClosed{}), 2 * 27 + 256u);
  EXPECT_EQ(serialize_event(ServerRequest{RequestId(2.5), "m", nullptr}).value(),
            "{\"type\":\"server_request\",\"id\":2.5,\"method\":\"m\",\"params\":null}");
  EngineEvent last = message_delta("a");
  // The result is what the merge adds to the entry's cost: 36 for three more bytes, without
  // another 256 for a separate event.
  EXPECT_EQ(event_stream::merge_delta(last, message_delta("bcd")), 36u);
}

TEST(EventStream, AStuckSubscriberFailsAloneWithTheBacklogError) {
  EventStream stream;
  auto stuck = stream.subscribe();
  auto prompt = stream.subscribe();
  // Distinct items so that nothing merges: about 8 MiB of serialized events.
  std::size_t received = 0;
  // At twice the serialized size plus 256, each event costs over 16256, so 1100 unread ones would
  // pass 17.8 million. The prompt reader empties its queue after every publish and never builds up
  // such a backlog.
  const std::size_t count = 1100;
  for (std::size_t i = 0; i < count; ++i) {
    stream.publish(message_delta(std::string(8000, 'x'), "item" + std::to_string(i)));
    while (prompt->try_next()) ++received;
  }
  EXPECT_EQ(received, count);
  // The very first read fails: events queued before the overflow are not handed out.
  auto failed = stuck->try_next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EventStreamError::Kind::Backlog);
  EXPECT_GT(failed.error().backlog_bytes, event_stream::kBacklogLimit);
  EXPECT_EQ(failed.error().display(),
            "引擎事件接收积压超过内存上限（" + std::to_string(failed.error().backlog_bytes) + " 字节），已停止本次接收");
  // Sticky, also after the stream has gone.
  stream.publish(TransportClosed{});
  EXPECT_EQ(stuck->try_next().error().kind, EventStreamError::Kind::Backlog);
}

TEST(EventStream, ADroppedStreamHandsOutWhatIsQueuedThenClosed) {
  std::shared_ptr<EventSubscriber> subscriber;
  {
    EventStream stream;
    stream.publish(message_delta("lost: nobody subscribed"));
    subscriber = stream.subscribe();
    auto dropped = stream.subscribe();
    // With this subscriber gone, the next publish reaches one queue and answers 1.
    dropped.reset();
    EXPECT_EQ(stream.publish(message_delta("kept")), 1u);
    stream.publish(StderrLine{"err"});
  }
  EXPECT_EQ(drain_deltas(*subscriber), (std::vector<std::string>{"kept", "<{\"type\":\"stderr_line\",\"line\":\"err\"}>"}));
  // The loop in drain_deltas() has already ended on this error; asking again gives it again.
  EXPECT_EQ(subscriber->try_next().error(), EventStreamError::closed());
  EXPECT_EQ(EventStreamError::closed().display(), "引擎事件通道已关闭，未收到执行终态");
}

TEST(EventStream, NextEventWaitsForAPublishFromAnotherThread) {
  boost::asio::io_context io;
  // Held by pointer so that the publisher thread can destroy the stream while the coroutine waits.
  auto stream = std::make_unique<EventStream>();
  auto subscriber = stream->subscribe();
  // The coroutine makes no progress until io.run(), and it uses `subscriber` by reference, so that
  // must live until run() has returned.
  auto result = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        for (;;) {
          auto next = co_await subscriber->next_event();
          if (!next) {
            seen.push_back(next.error().display());
            co_return seen;
          }
          seen.push_back(std::get<Notification>(*next).params["delta"].get<std::string>());
        }
      },
      boost::asio::use_future);
  // The pauses give the coroutine time to reach its wait. The expected result does not hang on
  // them, since an event published early stays queued and is read before the closing error.
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream->publish(message_delta("a"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream.reset();
  });
  io.run();
  publisher.join();
  EXPECT_EQ(result.get(), (std::vector<std::string>{"a", "引擎事件通道已关闭，未收到执行终态"}));
}

}  // namespace
}  // namespace kestrova::agent
