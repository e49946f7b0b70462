/*
 * Sorts each line from the app-server into a reply for a waiting caller, a request from the
 * server, a notification or a warning. handle_line parses and redacts the line first, so what is
 * published or handed to a waiter comes from the redacted message. The table keeps two sets under
 * separate mutexes: callers waiting by numeric id, and server requests still to be answered.
 * close_transport ends both, and its closed flag makes later registrations fail.
 */
#include "kestrova/codex/protocol.hpp"

#include <vector>

#include "kestrova/base/json_reader.hpp"

namespace kestrova::codex {

using agent::Notification;
using agent::ProtocolWarning;
using agent::ServerRequest;
using agent::TransportClosed;

namespace {

void warn(EventStream& events, const char* message) { events.publish(ProtocolWarning{message}); }

std::optional<nlohmann::json> parse_line(std::string_view line) {
  base::json::Reader reader(line);
  nlohmann::json value;
  if (!reader.read_value(value) || !reader.finish()) return std::nullopt;
  return value;
}

// The mere presence of "error" decides, so it wins over a "result" beside it. An error that is not
// an object, or whose message is not a string, keeps the default text; code stays null and data
// stays empty when they are absent.
ReplyOutcome outcome_of(const nlohmann::json& response) {
  if (auto error = response.find("error"); error != response.end()) {
    std::string message = "unknown protocol error";
    nlohmann::json code;
    std::optional<nlohmann::json> data;
    if (error->is_object()) {
      if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
      if (auto c = error->find("code"); c != error->end()) code = *c;
      if (auto d = error->find("data"); d != error->end()) data = *d;
    }
    return std::unexpected(AgentError::rpc(std::move(message), std::move(code), std::move(data)));
  }
  if (auto result = response.find("result"); result != response.end()) return *result;
  return std::unexpected(AgentError::invalid_response("response contained neither result nor error"));
}

}  // namespace

EngineResult<ReplyReceiver> PendingTable::register_request(std::uint64_t id) {
  auto [sender, receiver] = base::make_oneshot<ReplyOutcome>();
  std::optional<ReplySender> replaced;  // dropped outside the lock
  {
    std::lock_guard lock(pending_mutex_);
    // Checked under the lock that close_transport takes after setting the flag: a registration
    // that still sees false is in the map before the swap and is told of the close, and a later
    // one is refused here.
    if (closed_.load()) return std::unexpected(AgentError::process_terminated());
    // try_emplace leaves its argument unmoved when the key exists, so sender can still be used for
    // the replacement below.
    auto [it, inserted] = pending_.try_emplace(id, std::move(sender));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(sender);
    }
  }
  return std::move(receiver);
}

// Finding and erasing happen under one lock, so of two callers with the same id one gets the
// sender and the other gets nothing. That keeps a reply from being sent twice.
std::optional<ReplySender> PendingTable::take_request(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  ReplySender sender = std::move(it->second);
  pending_.erase(it);
  return sender;
}

void PendingTable::remove_request(std::uint64_t id) { (void)take_request(id); }

std::size_t PendingTable::pending_count() {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

bool PendingTable::insert_server_request(const RequestId& id) {
  std::lock_guard lock(server_mutex_);
  return server_requests_.insert(id).second;
}

bool PendingTable::remove_server_request(const RequestId& id) {
  std::lock_guard lock(server_mutex_);
  return server_requests_.erase(id) > 0;
}

std::string redact_text(std::string_view text, const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // Matches are taken from left to right without overlap, and the inserted marker is not searched
  // again. With secret "aa", the text "aaab" has a match at 0, start becomes 2, and the output is
  // the marker followed by "ab".
  for (std::size_t found; (found = text.find(*secret, start)) != std::string_view::npos;) {
    out.append(text, start, found - start);
    out += kRedacted;
    start = found + secret->size();
  }
  out.append(text, start);
  return out;
}

void redact_value(nlohmann::json& value, const std::optional<std::string>& secret) {
  if (!secret || secret->empty()) return;
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.find(*secret) != std::string::npos) text = redact_text(text, secret);
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) redact_value(element, secret);  // object iteration yields values
  }
}

void handle_line(std::string_view line, PendingTable& table, EventStream& events,
                 const std::optional<std::string>& secret) {
  auto parsed = parse_line(line);
  if (!parsed) return warn(events, "invalid JSON from app-server");
  nlohmann::json& message = *parsed;
  redact_value(message, secret);
  if (!message.is_object()) return warn(events, "unmatched app-server response");

  auto method = message.find("method");
  if (method != message.end() && method->is_string()) {
    std::string name = method->get<std::string>();
    nlohmann::json params;
    if (auto p = message.find("params"); p != message.end()) params = std::move(*p);
    // A method together with an id is a request that expects an answer; a method without one is a
    // notification.
    if (auto id_member = message.find("id"); id_member != message.end()) {
      auto id = RequestId::from_json(*id_member);
      if (!id) return warn(events, "invalid server request ID");
      if (!table.insert_server_request(*id)) return warn(events, "duplicate server request");
      events.publish(ServerRequest{std::move(*id), std::move(name), std::move(params)});
      return;
    }
    // The server has settled this request itself, so its id is forgotten and a later
    // send_server_response for it is refused. The notification is still published below.
    if (name == "serverRequest/resolved" && params.is_object()) {
      if (auto resolved = params.find("requestId"); resolved != params.end()) {
        if (auto id = RequestId::from_json(*resolved)) table.remove_server_request(*id);
      }
    }
    events.publish(Notification{std::move(name), std::move(params)});
    return;
  }

  auto id = message.find("id");
  // Replies match on non-negative integers, the form in which ids are sent: 7 is looked up, while
  // -1 and "7" end in the warning. The sign is tested before the conversion to unsigned, which
  // would turn -1 into a huge id.
  if (id != message.end() && (id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0))) {
    auto sender = table.take_request(id->get<std::uint64_t>());
    if (!sender) return;  // the waiter gave up, or an id never sent
    sender->send(outcome_of(message));
    return;
  }
  warn(events, "unmatched app-server response");
}

void close_transport(const std::shared_ptr<PendingTable>& table, EventStream& events) {
  // The exchange lets the first caller through and turns the others away, so waiters are failed
  // and TransportClosed is published once.
  if (table->closed_.exchange(true)) return;
  std::map<std::uint64_t, ReplySender> waiting;
  {
    std::lock_guard lock(table->pending_mutex_);
    // Taking the whole map out lets the senders be completed without holding the mutex, so a woken
    // waiter can use the table at once.
    waiting.swap(table->pending_);
  }
  for (auto& [id, sender] : waiting) sender.send(std::unexpected(AgentError::process_terminated()));
  {
    std::lock_guard lock(table->server_mutex_);
    table->server_requests_.clear();
  }
  events.publish(TransportClosed{});
}

}  // namespace kestrova::codex
