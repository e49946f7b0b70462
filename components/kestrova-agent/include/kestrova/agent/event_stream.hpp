#pragma once

// The engine event stream: everything the engine says that is not the answer
// to a request of the client, fanned out to every subscriber.
//
// A subscriber is a queue with a byte budget. Publishing never waits: each
// subscriber takes a copy, merges runs of streaming deltas of one item into
// the last queued event, cuts command output at 65536 bytes, and fails for
// good (Backlog) once its queued events cost more than 16 MiB. The stream
// holds its subscribers weakly: a subscriber its consumer dropped simply
// disappears. When the last holder of the stream lets it go, every live
// subscriber is closed: it hands out what it still holds, then Closed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova/agent/request_id.hpp"
#include "kestrova/base/async/notify.hpp"

namespace kestrova::agent {

struct Notification {
  std::string method;
  nlohmann::json params;
};

struct ServerRequest {
  RequestId id;
  std::string method;
  nlohmann::json params;
};

struct StderrLine {
  std::string line;
};

struct ProtocolWarning {
  std::string message;
};

struct TransportClosed {};

using EngineEvent = std::variant<Notification, ServerRequest, StderrLine, ProtocolWarning, TransportClosed>;

// The compact JSON form: `type` first ("notification", "server_request",
// "stderr_line", "protocol_warning", "transport_closed"), then the fields in
// order. Fails when a text is not valid UTF-8.
std::expected<std::string, std::string> serialize_event(const EngineEvent& event);

struct EventStreamError {
  enum class Kind { Closed, Backlog, Empty };
  Kind kind;
  std::uint64_t backlog_bytes = 0;  // of Backlog: the accounted byte count

  static EventStreamError closed() { return {Kind::Closed}; }
  static EventStreamError backlog(std::uint64_t bytes) { return {Kind::Backlog, bytes}; }
  static EventStreamError empty() { return {Kind::Empty}; }
  std::string display() const;
  friend bool operator==(const EventStreamError&, const EventStreamError&) = default;
};

namespace event_stream {
inline constexpr std::uint64_t kBacklogLimit = 16777216;
inline constexpr std::size_t kCommandOutputCap = 65536;
inline constexpr std::size_t kTextDeltaMergeLimit = 524288;
inline constexpr std::uint64_t kBaseCost = 256;
inline constexpr std::uint64_t kCostPerMergedByte = 12;
inline constexpr std::uint64_t kFlagCost = 64;

inline constexpr const char* kAgentMessageDelta = "item/agentMessage/delta";
inline constexpr const char* kReasoningSummaryDelta = "item/reasoning/summaryTextDelta";
inline constexpr const char* kCommandOutputDelta = "item/commandExecution/outputDelta";
inline constexpr const char* kOutputTruncatedFlag = "kestrovaOutputTruncated";

// Twice the length of the serialized event plus 256 (256 when it cannot be
// serialized).
std::uint64_t event_cost(const EngineEvent& event);
// Cuts the delta of a command-output notification to at most 65536 bytes on a
// character boundary and flags it; other events are left alone.
void truncate_output(EngineEvent& event);
// Merges `next` into `last` when both are deltas of one item; answers the
// extra cost, or nullopt when they do not merge.
std::optional<std::uint64_t> merge_delta(EngineEvent& last, const EngineEvent& next);
// Whether merge_delta would merge `next` into `last`, without changing it.
bool would_merge(const EngineEvent& last, const EngineEvent& next);
}  // namespace event_stream

class EventStream;

// One consumer's view of the stream. Meant for one consuming task at a time;
// publishing from any thread is safe. An event published to several
// subscribers is held once by all their queues; a consumer takes its own
// copy of it (the last one its storage), and a subscriber merging a delta
// into a shared event first makes the event its own.
class EventSubscriber {
 public:
  EventSubscriber() = default;
  EventSubscriber(const EventSubscriber&) = delete;
  EventSubscriber& operator=(const EventSubscriber&) = delete;

  // The next event, or Backlog (sticky), Closed or Empty, without waiting.
  std::expected<EngineEvent, EventStreamError> try_next();

  // The next event, Backlog or Closed; waits while the queue is empty and the
  // stream alive. Never Empty.
  boost::asio::awaitable<std::expected<EngineEvent, EventStreamError>> next_event();

 private:
  friend class EventStream;
  struct Entry {
    std::shared_ptr<EngineEvent> event;
    std::uint64_t cost;
  };
  // What a publish hands to every subscriber: the event, already cut, and
  // its cost, found by the first subscriber that queues it.
  struct Published {
    std::shared_ptr<EngineEvent> event;
    std::optional<std::uint64_t> cost;
  };

  void enqueue(Published& published);
  void close();

  base::Notify notifier_;
  std::mutex mutex_;
  std::optional<EventStreamError> error_;
  std::deque<Entry> queue_;
  std::uint64_t queued_bytes_ = 0;
  bool closed_ = false;
  // Whether try_next has anything to answer but Empty: set under the mutex,
  // read without it, so that a consumer polling an empty queue does not
  // contend with the publisher for the mutex.
  std::atomic<bool> ready_{false};
};

class EventStream {
 public:
  EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  // Closes every live subscriber.
  ~EventStream();

  // A new subscriber that receives the events published from now on.
  std::shared_ptr<EventSubscriber> subscribe();
  // Offers the event to every live subscriber; answers how many there are.
  std::size_t publish(EngineEvent event);

 private:
  std::mutex mutex_;  // taken before any subscriber's mutex
  std::vector<std::weak_ptr<EventSubscriber>> subscribers_;
};

}  // namespace kestrova::agent
