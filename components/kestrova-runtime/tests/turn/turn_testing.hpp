#pragma once

// What the tests of the turn's event intake share: a runtime over a real
// conversation store with one run running in its engine turn, the turn's
// state, readers of what the store holds for the run, a counter of the
// revisions published, and a driver that takes a JSONL recording of the
// engine's output through the engine client's line handling and event
// stream and applies the events as the turn loop does (a flush before every
// event that is not a delta).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/agent/event_stream.hpp"
#include "kestrova/codex/protocol.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/profiles/profile_runtime_async.hpp"
#include "kestrova/runtime/turn/events.hpp"
#include "kestrova/runtime/turn/native_events.hpp"
#include "kestrova/runtime/turn/public_events.hpp"
#include "kestrova/runtime/turn/turn_state.hpp"
#include "../conversation/conversation_testing.hpp"

namespace kestrova::runtime::turn_testing {

using nlohmann::json;

// A conversation item as stored.
struct StoredItem {
  std::string source_id;
  std::string kind;
  std::optional<std::string> phase;
  std::string content;
  std::optional<std::string> status;
  std::int64_t revision = 0;
};

// The secret the start-up model hands the engine; redaction removes it.
inline constexpr std::string_view kSecret = "sk-turn-0123456789abcdef0123456789abcdef";

class TurnTest : public conversation_testing::ConversationTest {
 protected:
  TurnTest() {
    ProfileConfig with_key = config();
    with_key.startup_model->api_key = std::string(kSecret);
    open(std::move(with_key));
    run = running();
    state.emplace(run.id, "engine-" + run.thread_id, "turn-" + run.id);
    changes.emplace(subscribe_changes(*runtime));
  }

  execute::TurnState& turn() { return *state; }

  // Params with the turn's thread and turn ids and `extra`'s members.
  json own(json extra = json::object()) const {
    extra["threadId"] = state->thread_id;
    extra["turnId"] = state->turn_id;
    return extra;
  }

  TextResult<std::optional<core::RunStatus>> apply(std::string_view method, const json& params) {
    return events::apply_event(*state, *runtime, method, params);
  }
  // apply() that must not fail.
  std::optional<core::RunStatus> apply_ok(std::string_view method, const json& params) {
    auto outcome = apply(method, params);
    if (!outcome) ADD_FAILURE() << method << ": " << outcome.error();
    return outcome ? *outcome : std::nullopt;
  }
  void flush_ok() {
    auto flushed = native_events::flush_pending(*state, *runtime);
    if (!flushed) ADD_FAILURE() << "flush: " << flushed.error();
  }

  // The run's conversation items other than tool items, in sequence order.
  std::vector<StoredItem> items() {
    return store([&](core::Store& s) {
      return conversation_testing::ok(s.connection().query_all(
          "SELECT source_id,kind,phase,content,status,revision FROM conversation_items "
          "WHERE run_id=?1 AND kind<>'tool' ORDER BY sequence",
          [](const core::Row& row) -> core::StoreResult<StoredItem> {
            return StoredItem{*row.text(0), *row.text(1), *row.optional_text(2),
                              *row.text(3), *row.optional_text(4), *row.integer(5)};
          },
          run.id));
    });
  }
  // The item of buffer `key` ("message/<id>", ...).
  std::optional<StoredItem> item(std::string_view key) {
    for (auto& stored : items()) {
      if (stored.source_id == state->turn_id + "/" + std::string(key)) return stored;
    }
    return std::nullopt;
  }
  std::optional<core::ToolCall> tool_call(std::string_view call_id) {
    return store([&](core::Store& s) {
      return conversation_testing::ok(s.connection().query_optional(
          "SELECT run_id,call_id,name,arguments,result,error,status FROM tool_calls WHERE run_id=?1 AND call_id=?2",
          [](const core::Row& row) { return core::tool_call_from_row(row); }, run.id, call_id));
    });
  }
  std::string assistant_message() {
    return text("SELECT content FROM messages WHERE run_id=?1 AND role='assistant'", run.id);
  }
  std::int64_t count(std::string_view table) {
    return number("SELECT count(*) FROM " + std::string(table) + " WHERE run_id=?1", run.id);
  }

  // How many revisions were published since the last call.
  int published() {
    int count = 0;
    while (auto received = changes->try_recv()) {
      if (received->index() != 0) break;
      ++count;
    }
    return count;
  }

  // Reads a recording under tests/turn/fixtures, with "$THREAD" and "$TURN"
  // standing for the turn's ids, and drives it through the engine client's
  // line handling and event stream into intake, as the turn loop does:
  // deltas at once, every other notification after a flush. Stops at the
  // first error, at the end of the turn or at the end of the recording, and
  // flushes once more; answers what intake answered last.
  TextResult<std::optional<core::RunStatus>> drive(std::string_view fixture) {
    const char* source = std::getenv("KESTROVA_SOURCE_DIR");
    const std::string path = std::string(source ? source : ".") +
                             "/components/kestrova-runtime/tests/turn/fixtures/" + std::string(fixture);
    std::ifstream in(path);
    if (!in) return std::unexpected("no fixture " + path);
    auto table = std::make_shared<codex::PendingTable>();
    agent::EventStream stream;
    auto subscriber = stream.subscribe();
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      for (auto [from, to] : {std::pair<std::string, std::string>{"$THREAD", state->thread_id},
                              std::pair<std::string, std::string>{"$TURN", state->turn_id}}) {
        for (std::size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, from.size(), to);
      }
      codex::handle_line(line, *table, stream, std::nullopt);
    }
    TextResult<std::optional<core::RunStatus>> last = std::nullopt;
    while (true) {
      auto event = subscriber->try_next();
      if (!event) break;
      auto* notification = std::get_if<agent::Notification>(&*event);
      if (!notification) continue;
      if (!events::is_delta_method(notification->method)) {
        if (auto flushed = native_events::flush_pending(*state, *runtime); !flushed) {
          last = std::unexpected(flushed.error());
          break;
        }
      }
      last = events::apply_event(*state, *runtime, notification->method, notification->params);
      if (!last || *last) break;
    }
    if (auto flushed = native_events::flush_pending(*state, *runtime); !flushed && last) {
      last = std::unexpected(flushed.error());
    }
    return last;
  }

  core::Run run;
  std::optional<execute::TurnState> state;
  std::optional<base::Broadcast<std::uint64_t>::Receiver> changes;
};

}  // namespace kestrova::runtime::turn_testing
