/*
 * Queues engine events for each subscriber and accounts for their memory. Publishing cuts
 * oversized command output, wraps the event in one shared object and offers it to the live
 * subscribers, which either merge it into their last entry or queue it. Consumers take entries
 * from the front, waiting on the notifier when there are none. The sharing makes ownership matter:
 * an event is changed or moved from only once no other queue holds it.
 */
#include "kestrova/agent/event_stream.hpp"

#include <algorithm>

#include "kestrova/base/json_value.hpp"
#include "kestrova/base/json_writer.hpp"
#include "kestrova/base/text.hpp"

namespace kestrova::agent {

namespace {

bool is_notification_of(const EngineEvent& event, std::string_view method) {
  auto* n = std::get_if<Notification>(&event);
  return n != nullptr && n->method == method;
}

// UTF-8 continuation bytes have the bit form 10xxxxxx: in "é" (C3 A9), A9 matches and the lead
// byte C3 does not.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A missing member counts as null.
const nlohmann::json& member_or_null(const nlohmann::json& object, const char* key) {
  // Static because a reference to it is returned and must outlive the call.
  static const nlohmann::json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool flagged(const nlohmann::json& params) {
  const auto& flag = member_or_null(params, event_stream::kOutputTruncatedFlag);
  return flag.is_boolean() && flag.get<bool>();
}

}  // namespace

std::expected<std::string, std::string> serialize_event(const EngineEvent& event) {
  std::string out;
  base::json::Writer writer(out);
  writer.begin_object();
  writer.key("type");
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Notification>) {
          writer.write_string("notification");
          writer.key("method");
          writer.write_string(e.method);
          writer.key("params");
          writer.write_value(e.params);
        } else if constexpr (std::is_same_v<T, ServerRequest>) {
          writer.write_string("server_request");
          writer.key("id");
          writer.write_value(e.id.to_json());
          writer.key("method");
          writer.write_string(e.method);
          writer.key("params");
          writer.write_value(e.params);
        } else if constexpr (std::is_same_v<T, StderrLine>) {
          writer.write_string("stderr_line");
          writer.key("line");
          writer.write_string(e.line);
        } else if constexpr (std::is_same_v<T, ProtocolWarning>) {
          writer.write_string("protocol_warning");
          writer.key("message");
          writer.write_string(e.message);
        } else {
          // This branch takes every remaining alternative, so a type newly added to EngineEvent
          // needs its own branch above or it would be written as transport_closed.
          writer.write_string("transport_closed");
        }
      },
      event);
  writer.end_object();
  return out;
}

std::string EventStreamError::display() const {
  switch (kind) {
    case Kind::Closed: return "引擎事件通道已关闭，未收到执行终态";
    case Kind::Backlog:
      return "引擎事件接收积压超过内存上限（" + std::to_string(backlog_bytes) + " 字节），已停止本次接收";
    case Kind::Empty: return "no event available";
  }
  return {};
}

namespace event_stream {

std::uint64_t event_cost(const EngineEvent& event) {
  auto text = serialize_event(event);
  if (!text) return kBaseCost;
  // An event that serializes to 100 bytes costs 2 * 100 + 256 = 456.
  return 2 * static_cast<std::uint64_t>(text->size()) + kBaseCost;
}

void truncate_output(EngineEvent& event) {
  if (!is_notification_of(event, kCommandOutputDelta)) return;
  auto& params = std::get<Notification>(event).params;
  if (!params.is_object()) return;
  auto delta = params.find("delta");
  if (delta == params.end() || !delta->is_string()) return;
  auto& text = delta->get_ref<std::string&>();
  if (text.size() <= kCommandOutputCap) return;
  // The text is longer than the cap, so the byte at the cut exists. If a three-byte character
  // starts at 65535, byte 65536 is a continuation byte and the cut moves back to 65535, dropping
  // the whole character.
  std::size_t cut = kCommandOutputCap;
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  text.resize(cut);
  params[kOutputTruncatedFlag] = true;
}

namespace {

// Whether `next` merges into `last`: both deltas of one item (same method,
// thread, turn, item and summary index) with text deltas, and for message
// and summary deltas a merged text within kTextDeltaMergeLimit.
bool merges(const EngineEvent& last, const EngineEvent& next) {
  const auto* l = std::get_if<Notification>(&last);
  const auto* n = std::get_if<Notification>(&next);
  if (l == nullptr || n == nullptr || l->method != n->method) return false;
  const bool output = n->method == kCommandOutputDelta;
  if (!output && n->method != kAgentMessageDelta && n->method != kReasoningSummaryDelta) return false;
  // A key missing on both sides compares equal as null, so deltas without a summaryIndex can still
  // merge; one present on only one side with a non-null value keeps them apart.
  for (const char* key : {"threadId", "turnId", "itemId", "summaryIndex"}) {
    if (!base::json::equal(member_or_null(l->params, key), member_or_null(n->params, key))) return false;
  }
  const auto& next_delta = member_or_null(n->params, "delta");
  const auto& last_delta = member_or_null(l->params, "delta");
  if (!next_delta.is_string() || !last_delta.is_string()) return false;
  // Command output needs no size check here because merge_delta caps it itself. For the other
  // deltas, 500000 + 30000 bytes exceeds 524288, so the new one becomes a separate entry.
  return output || last_delta.get_ref<const std::string&>().size() + next_delta.get_ref<const std::string&>().size() <=
                       kTextDeltaMergeLimit;
}

}  // namespace

std::optional<std::uint64_t> merge_delta(EngineEvent& last, const EngineEvent& next) {
  if (!merges(last, next)) return std::nullopt;
  const auto& n = std::get<Notification>(next);
  auto& last_params = std::get<Notification>(last).params;  // an object: merges found a string delta in it
  auto& last_text = last_params["delta"].get_ref<std::string&>();
  const auto& next_text = n.params["delta"].get_ref<const std::string&>();

  if (n.method == kCommandOutputDelta) {
    // Output already cut takes no more text, or there would be a gap in it. Zero still means
    // merged: the new delta is dropped, not queued.
    if (flagged(last_params)) return 0;
    // With 65000 bytes held and 1000 arriving, room is 536. If that falls on a character boundary,
    // 536 bytes are appended and the cost is 12 * 536 + 64 = 6496.
    std::size_t room = last_text.size() >= kCommandOutputCap ? 0 : kCommandOutputCap - last_text.size();
    std::size_t take = std::min(room, next_text.size());
    while (take > 0 && take < next_text.size() && is_continuation_byte(next_text[take])) --take;
    last_text.append(next_text, 0, take);
    std::uint64_t cost = kCostPerMergedByte * take;
    // The flag is also carried over from a delta that was cut before it got here, even when all
    // its remaining text fits.
    if (take < next_text.size() || flagged(n.params)) {
      last_params[kOutputTruncatedFlag] = true;
      cost += kFlagCost;
    }
    return cost;
  }
  last_text += next_text;
  return kCostPerMergedByte * next_text.size();
}

bool would_merge(const EngineEvent& last, const EngineEvent& next) { return merges(last, next); }

}  // namespace event_stream

namespace {

// The event of an entry to keep or to change: moved out when no other queue
// holds it any more, else copied.
EngineEvent own_copy(std::shared_ptr<EngineEvent>& event) {
  if (event.use_count() == 1) {
    // The other holders' reads of the event happen before their release of
    // it, which this load saw.
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(*event);
  }
  return *event;
}

}  // namespace

void EventSubscriber::enqueue(Published& published) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (error_ || closed_) return;
    std::optional<std::uint64_t> merged;
    if (!queue_.empty() && event_stream::would_merge(*queue_.back().event, *published.event)) {
      Entry& last = queue_.back();
      // The last event may be held by other queues too: merged into a copy.
      if (last.event.use_count() != 1) last.event = std::make_shared<EngineEvent>(*last.event);
      merged = event_stream::merge_delta(*last.event, *published.event);
    }
    // Tests whether a merge happened, not its cost, so a merge costing 0 does not also queue the
    // event.
    if (merged) {
      // The entry's cost grows along with the total, so queued_bytes_ stays the sum of the entry
      // costs and taking the entry subtracts the right amount.
      queue_.back().cost += *merged;
      queued_bytes_ += *merged;
    } else {
      // Serializing is costly, so it happens at most once per publish, and not at all when every
      // subscriber merges the event.
      if (!published.cost) published.cost = event_stream::event_cost(*published.event);
      wake = queue_.empty();
      queue_.push_back(Entry{published.event, *published.cost});
      queued_bytes_ += *published.cost;
    }
    if (queued_bytes_ > event_stream::kBacklogLimit) {
      // Records the total before it is reset. From here on enqueue returns early and try_next
      // keeps answering this error; the queued events are discarded.
      error_ = EventStreamError::backlog(queued_bytes_);
      queue_.clear();
      queued_bytes_ = 0;
      wake = true;
    }
    ready_.store(true, std::memory_order_release);
  }
  // A consumer waits only after it found the queue empty: a signal is due
  // when the queue stops being empty, not for every event.
  if (wake) notifier_.notify_one();
}

// Leaves the queue in place, so try_next hands out the remaining events before it reports Closed.
void EventSubscriber::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.store(true, std::memory_order_release);
  }
  notifier_.notify_one();
}

std::expected<EngineEvent, EventStreamError> EventSubscriber::try_next() {
  if (!ready_.load(std::memory_order_acquire)) return std::unexpected(EventStreamError::empty());
  std::shared_ptr<EngineEvent> event;
  {
    std::lock_guard lock(mutex_);
    if (error_) return std::unexpected(*error_);
    if (queue_.empty()) {
      return std::unexpected(closed_ ? EventStreamError::closed() : EventStreamError::empty());
    }
    Entry& front = queue_.front();
    // Taken out under the lock but copied after it is released, so copying a large event does not
    // hold up a publisher.
    event = std::move(front.event);
    queued_bytes_ -= front.cost;
    queue_.pop_front();
    // After closing, the flag stays true; otherwise the check at the top would answer Empty
    // forever and Closed would never be seen.
    if (queue_.empty() && !closed_) ready_.store(false, std::memory_order_relaxed);
  }
  return own_copy(event);
}

// Loops because a wake-up does not promise an event: a kept signal may belong to one that try_next
// has already handed out, and then the wait starts again.
boost::asio::awaitable<std::expected<EngineEvent, EventStreamError>> EventSubscriber::next_event() {
  for (;;) {
    // The notifier keeps one signal given while nobody waits, so a signal
    // between this look and the wait below is not lost.
    auto next = try_next();
    if (next || next.error().kind != EventStreamError::Kind::Empty) co_return next;
    co_await notifier_.notified();
  }
}

EventStream::~EventStream() {
  std::lock_guard lock(mutex_);
  for (auto& weak : subscribers_) {
    // Locking the weak pointer keeps the subscriber alive until close returns, even if its
    // consumer drops it meanwhile.
    if (auto subscriber = weak.lock()) subscriber->close();
  }
}

std::shared_ptr<EventSubscriber> EventStream::subscribe() {
  auto subscriber = std::make_shared<EventSubscriber>();
  std::lock_guard lock(mutex_);
  // Prunes here too, so that repeated subscribing without any publishing does not pile up dead
  // entries.
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  subscribers_.push_back(subscriber);
  return subscriber;
}

std::size_t EventStream::publish(EngineEvent event) {
  // Cut once for every subscriber; each queue then holds the one event.
  event_stream::truncate_output(event);
  EventSubscriber::Published published{std::make_shared<EngineEvent>(std::move(event)), std::nullopt};
  // Held while all subscribers are served, so concurrent publishes reach every queue in the same
  // order.
  std::lock_guard lock(mutex_);
  // The predicate also delivers: it runs exactly once for each entry, so one pass both enqueues
  // the event and removes dropped subscribers.
  std::erase_if(subscribers_, [&](const auto& weak) {
    auto subscriber = weak.lock();
    if (!subscriber) return true;
    subscriber->enqueue(published);
    return false;
  });
  // Includes subscribers that have failed with Backlog, since only dropped ones are removed.
  return subscribers_.size();
}

}  // namespace kestrova::agent
