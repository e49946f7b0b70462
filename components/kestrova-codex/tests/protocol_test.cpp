/*
 * Feeds raw engine lines to `handle_line` and checks where each one ends up. An answer goes
 * through the PendingTable to the receiver registered under its id, while notifications, engine
 * requests and warnings go to the EventStream's subscribers. The table also remembers the engine's
 * own open requests, so earlier lines affect later ones. The remaining tests cover removal of the
 * provider key, closing the transport, and giving up a request by dropping its guard.
 */
#include "kestrova/codex/protocol.hpp"

#include <gtest/gtest.h>

namespace kestrova::codex {
namespace {

using agent::EngineEvent;
using nlohmann::json;

// What a subscriber saw, each event as its serialized text.
std::vector<std::string> drain(agent::EventSubscriber& subscriber) {
  // Reading does not wait, so this sees only what is already published. That is enough here
  // because the events are there by the time `handle_line` or `close_transport` returns.
  std::vector<std::string> seen;
  while (auto event = subscriber.try_next()) seen.push_back(agent::serialize_event(*event).value());
  return seen;
}

// Three layers are flattened into one text: the channel (nothing yet, or the sender is gone), the
// error the request failed with, and the result. Reading takes the outcome out, so a second call
// on the same receiver gives "<dropped>".
std::string outcome_text(ReplyReceiver& receiver) {
  auto got = receiver.try_recv();
  if (!got) return got.error() == base::OneshotError::empty ? "<waiting>" : "<dropped>";
  if (!*got) return "error: " + got->error().display();
  return "result: " + got->value().dump();
}

// The lines of a case run in order against one table. Leaving out the outcome is a check too: it
// demands that request 3 is still waiting afterwards.
struct LineCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> events;
  std::string outcome_of_3 = "<waiting>";  // of the request registered under id 3
};

// A string method makes a line a notification, or a request if it also has an id; missing params
// become null. An open engine request blocks its id: the second 9 gives a warning, and after
// serverRequest/resolved 9 can be asked again. Ids compare by type as well as value, so 9, 9.0 and
// "9" can be open together.
TEST(Protocol, HandleLineRoutesEveryKindOfLine) {
  // For answers, the presence of the `error` key decides, so {"error":null,"result":1} fails the
  // request. Only an unsigned integer id can match: "3", -1 and 3.0 each give a warning and leave
  // request 3 waiting, whereas the unknown but well-formed id 4 is dropped without one.
  const std::vector<LineCase> cases = {
      {"null result", {R"({"id":3,"result":null})"}, {}, "result: null"},
      {"null error wins over a result",
       {R"({"id":3,"error":null,"result":1})"},
       {},
       "error: agent protocol returned error null: unknown protocol error"},
      {"error with code and message",
       {R"({"id":3,"error":{"code":-32600,"message":"bad"}})"},
       {},
       "error: agent protocol returned error -32600: bad"},
      {"string code", {R"({"error":{"code":"E1","message":"bad"},"id":3})"}, {},
       "error: agent protocol returned error \"E1\": bad"},
      {"neither result nor error", {R"({"id":3})"}, {},
       "error: agent protocol response was invalid: response contained neither result nor error"},
      {"string and negative ids are not ours",
       {R"({"id":"3","result":1})", R"({"id":-1,"result":1})", R"({"id":3.0,"result":1})"},
       {R"({"type":"protocol_warning","message":"unmatched app-server response"})",
        R"({"type":"protocol_warning","message":"unmatched app-server response"})",
        R"({"type":"protocol_warning","message":"unmatched app-server response"})"}},
      {"an id nobody waits for is dropped silently", {R"({"id":4,"result":1})"}, {}},
      {"null id of a request",
       {R"({"method":"item/agentMessage/delta","id":null})", R"({"method":"item/agentMessage/delta"})"},
       {R"({"type":"protocol_warning","message":"invalid server request ID"})",
        R"({"type":"notification","method":"item/agentMessage/delta","params":null})"}},
      {"duplicate, resolved, then again",
       {R"({"id":9,"method":"ask","params":{}})", R"({"id":9,"method":"ask","params":{}})",
        R"({"method":"serverRequest/resolved","params":{"requestId":9}})", R"({"id":9,"method":"ask"})"},
       {R"({"type":"server_request","id":9,"method":"ask","params":{}})",
        R"({"type":"protocol_warning","message":"duplicate server request"})",
        R"({"type":"notification","method":"serverRequest/resolved","params":{"requestId":9}})",
        R"({"type":"server_request","id":9,"method":"ask","params":null})"}},
      {"9, 9.0 and \"9\" are three requests",
       {R"({"id":9,"method":"ask"})", R"({"id":9.0,"method":"ask"})", R"({"id":"9","method":"ask"})"},
       {R"({"type":"server_request","id":9,"method":"ask","params":null})",
        R"({"type":"server_request","id":9.0,"method":"ask","params":null})",
        R"({"type":"server_request","id":"9","method":"ask","params":null})"}},
      {"a float id is kept a float", {R"({"id":2.5,"method":"ask"})"},
       {R"({"type":"server_request","id":2.5,"method":"ask","params":null})"}},
      {"array, number, empty, garbage, trailing",
       {"[1]", "7", "", "{", R"({"id":3,"result":1} x)"},
       {R"({"type":"protocol_warning","message":"unmatched app-server response"})",
        R"({"type":"protocol_warning","message":"unmatched app-server response"})",
        R"({"type":"protocol_warning","message":"invalid JSON from app-server"})",
        R"({"type":"protocol_warning","message":"invalid JSON from app-server"})",
        R"({"type":"protocol_warning","message":"invalid JSON from app-server"})"}},
      {"a non-string method is no method", {R"({"method":5,"id":3,"result":2})"}, {}, "result: 2"},
  };
  for (const auto& c : cases) {
    // A fresh table and stream per case keep open ids and events from leaking into the next one.
    PendingTable table;
    EventStream events;
    auto subscriber = events.subscribe();
    auto receiver = table.register_request(3);
    ASSERT_TRUE(receiver);
    for (const auto& line : c.lines) handle_line(line, table, events, std::nullopt);
    EXPECT_EQ(drain(*subscriber), c.events) << c.name;
    EXPECT_EQ(outcome_text(*receiver), c.outcome_of_3) << c.name;
  }
}

TEST(Protocol, TheProviderKeyNeverReachesAnEvent) {
  const std::optional<std::string> key = "sk-123";
  PendingTable table;
  EventStream events;
  auto subscriber = events.subscribe();
  // Replacement works inside string values at any depth. "xsk-123sk-123y" holds the key twice in a
  // row and each occurrence is replaced on its own; "sk-12" is only a part of the key and stays.
  handle_line(R"({"method":"warn","params":{"sk-123":["xsk-123sk-123y",{"deep":"sk-12"}]}})", table, events, key);
  EXPECT_EQ(drain(*subscriber),
            std::vector<std::string>{
                R"({"type":"notification","method":"warn","params":{"sk-123":["x[REDACTED][REDACTED]y",{"deep":"sk-12"}]}})"});

  auto receiver = table.register_request(1);
  // The key is removed from the result handed to the waiting caller as well, not just from events.
  handle_line(R"({"id":1,"result":"key sk-123"})", table, events, key);
  EXPECT_EQ(outcome_text(*receiver), "result: \"key [REDACTED]\"");

  // Without a key, or with an empty one, nothing changes.
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    json value = {{"a", "sk-123"}};
    redact_value(value, none);
    EXPECT_EQ(value["a"], "sk-123");
    EXPECT_EQ(redact_text("sk-123", none), "sk-123");
  }
  // Matches are taken from the left and do not overlap: the first two letters are replaced and the
  // third, having no partner left, stays.
  EXPECT_EQ(redact_text("aaa", std::string("aa")), "[REDACTED]a");
}

TEST(Protocol, CloseTransportHappensOnce) {
  auto table = std::make_shared<PendingTable>();
  EventStream events;
  auto subscriber = events.subscribe();
  auto first = table->register_request(1);
  auto second = table->register_request(2);
  // Leaves a request of the engine open, so that closing has one to forget.
  handle_line(R"({"id":5,"method":"ask"})", *table, events, std::nullopt);
  close_transport(table, events);
  // The second call must change nothing: the events below contain a single transport_closed.
  close_transport(table, events);
  EXPECT_EQ(outcome_text(*first), "error: agent process terminated while a request was pending");
  EXPECT_EQ(outcome_text(*second), "error: agent process terminated while a request was pending");
  EXPECT_EQ(outcome_text(*first), "<dropped>");  // failed once: nothing more comes
  EXPECT_EQ(drain(*subscriber), (std::vector<std::string>{R"({"type":"server_request","id":5,"method":"ask","params":null})",
                                                           R"({"type":"transport_closed"})"}));
  // The engine's requests are forgotten, and nothing new can register.
  EXPECT_FALSE(table->remove_server_request(RequestId(std::uint64_t{5})));
  // Registration after the close fails at once; a receiver handed out now would wait for an answer
  // that cannot come.
  EXPECT_EQ(table->register_request(3).error().kind(), AgentError::Kind::ProcessTerminated);
}

TEST(Protocol, DroppingTheGuardRemovesTheRequest) {
  auto table = std::make_shared<PendingTable>();
  // The guard takes over an id that is already registered. Its destructor at the end of the inner
  // block removes the entry, and the receiver then finds its sender gone instead of waiting on.
  auto receiver = table->register_request(7);
  { PendingRequest guard(table, 7); }
  EXPECT_EQ(table->pending_count(), 0u);
  EXPECT_EQ(outcome_text(*receiver), "<dropped>");
}

}  // namespace
}  // namespace kestrova::codex
