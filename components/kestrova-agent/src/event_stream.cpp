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

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A missing member counts as null.
const nlohmann::json& member_or_null(const nlohmann::json& object, const char* key) {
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
  std::size_t cut = kCommandOutputCap;
  while (cut > 0 && is_continuation_byte(text[cut])) --cut;
  text.resize(cut);
  params[kOutputTruncatedFlag] = true;
}

std::optional<std::uint64_t> merge_delta(EngineEvent& last, const EngineEvent& next) {
  auto* l = std::get_if<Notification>(&last);
  auto* n = std::get_if<Notification>(&next);
  if (l == nullptr || n == nullptr || l->method != n->method) return std::nullopt;
  const bool output = n->method == kCommandOutputDelta;
  if (!output && n->method != kAgentMessageDelta && n->method != kReasoningSummaryDelta) return std::nullopt;
  for (const char* key : {"threadId", "turnId", "itemId", "summaryIndex"}) {
    if (!base::json::equal(member_or_null(l->params, key), member_or_null(n->params, key))) return std::nullopt;
  }
  const auto& next_delta = member_or_null(n->params, "delta");
  auto& last_params = l->params;  // an object: member_or_null found a string in it below
  if (!next_delta.is_string() || !member_or_null(last_params, "delta").is_string()) return std::nullopt;
  auto& last_text = last_params["delta"].get_ref<std::string&>();
  const auto& next_text = next_delta.get_ref<const std::string&>();

  if (output) {
    if (flagged(last_params)) return 0;
    std::size_t room = last_text.size() >= kCommandOutputCap ? 0 : kCommandOutputCap - last_text.size();
    std::size_t take = std::min(room, next_text.size());
    while (take > 0 && take < next_text.size() && is_continuation_byte(next_text[take])) --take;
    last_text.append(next_text, 0, take);
    std::uint64_t cost = kCostPerMergedByte * take;
    if (take < next_text.size() || flagged(n->params)) {
      last_params[kOutputTruncatedFlag] = true;
      cost += kFlagCost;
    }
    return cost;
  }
  if (last_text.size() + next_text.size() > kTextDeltaMergeLimit) return std::nullopt;
  last_text += next_text;
  return kCostPerMergedByte * next_text.size();
}

}  // namespace event_stream

void EventSubscriber::enqueue(const EngineEvent& event) {
  {
    std::lock_guard lock(mutex_);
    if (error_ || closed_) return;
    std::optional<std::uint64_t> merged;
    if (!queue_.empty()) merged = event_stream::merge_delta(queue_.back().event, event);
    if (merged) {
      queue_.back().cost += *merged;
      queued_bytes_ += *merged;
    } else {
      EngineEvent copy = event;
      event_stream::truncate_output(copy);
      std::uint64_t cost = event_stream::event_cost(copy);
      queue_.push_back(Entry{std::move(copy), cost});
      queued_bytes_ += cost;
    }
    if (queued_bytes_ > event_stream::kBacklogLimit) {
      error_ = EventStreamError::backlog(queued_bytes_);
      queue_.clear();
      queued_bytes_ = 0;
    }
  }
  notifier_.notify_one();
}

void EventSubscriber::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  notifier_.notify_one();
}

std::expected<EngineEvent, EventStreamError> EventSubscriber::try_next() {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  if (!queue_.empty()) {
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= entry.cost;
    return std::move(entry.event);
  }
  return std::unexpected(closed_ ? EventStreamError::closed() : EventStreamError::empty());
}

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
    if (auto subscriber = weak.lock()) subscriber->close();
  }
}

std::shared_ptr<EventSubscriber> EventStream::subscribe() {
  auto subscriber = std::make_shared<EventSubscriber>();
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  subscribers_.push_back(subscriber);
  return subscriber;
}

std::size_t EventStream::publish(EngineEvent event) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [&](const auto& weak) {
    auto subscriber = weak.lock();
    if (!subscriber) return true;
    subscriber->enqueue(event);
    return false;
  });
  return subscribers_.size();
}

}  // namespace kestrova::agent
