/*
 * Applies one engine notification at a time to a running turn, writing what it means into the
 * run's stored state. apply_event drops notifications that name another thread or turn and picks a
 * handler by method name; item notifications then pass through a fixed chain of steps, where a
 * failing step ends the chain with its text. A handler answers an error text, an empty optional
 * while the turn goes on, or, for the turn's completion, the run's final status. The TurnState
 * handed in carries ids, collected items, pending questions and the notice from call to call, so a
 * turn needs the same state throughout.
 */
#include "kestrova/runtime/turn/events.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/base/text.hpp"
#include "kestrova/core/context_usage.hpp"
#include "kestrova/core/goal_runs.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/runtime/conversation/followups.hpp"
#include "kestrova/runtime/conversation/questions.hpp"
#include "kestrova/runtime/conversation/synchronous_questions.hpp"
#include "kestrova/runtime/conversation/tool_results.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/account/account_http.hpp"
#include "kestrova/runtime/gateway/account_model.hpp"
#include "kestrova/runtime/gateway/provider_gateway.hpp"
#include "kestrova/runtime/gateway/provider_input.hpp"
#include "kestrova/runtime/gateway/provider_startup.hpp"
#include "kestrova/runtime/gateway/provider_tools.hpp"
#include "kestrova/runtime/gateway/upstream_request.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/services/reconnect.hpp"
#include "kestrova/runtime/turn/item_redaction.hpp"
#include "kestrova/runtime/turn/native_events.hpp"
#include "kestrova/runtime/turn/public_events.hpp"


namespace kestrova::runtime::events {

namespace {

using nlohmann::json;
using Outcome = TextResult<std::optional<core::RunStatus>>;

// Answers null both for a missing key and for a value that is not an object, so lookups can be
// chained on any JSON without throwing. A key holding JSON null still gives a non-null pointer.
// The pointer refers into value and must not outlive it.
const json* events_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const std::string* events_text(const json& value, std::string_view key) {
  const json* member = events_member(value, key);
  return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

bool events_is(const json& value, std::string_view key, std::string_view expected) {
  const std::string* text = events_text(value, key);
  return text && *text == expected;
}

// Just the JSON literal true counts; 1, "true" and a missing key all read as false.
bool events_true(const json& value, std::string_view key) {
  const json* member = events_member(value, key);
  return member && member->is_boolean() && member->get<bool>();
}

std::optional<std::uint64_t> events_count(const json& value, std::string_view key) {
  const json* member = events_member(value, key);
  if (!member) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart, so both kinds are accepted: 12
  // stored either way gives 12, while -1, 12.0 and "12" give nothing.
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(member->get<std::int64_t>());
  }
  return std::nullopt;
}

// Every text a failure reply of the model gateway carries: its own refusals,
// the outside provider's statuses, the requests it cannot translate, and the
// hosted route's sign-in, connection and service statuses.
bool events_gateway_text(std::string_view text) {
  // Built once, on the first call. The entries are views that own nothing, so each text put in
  // needs storage that lasts as long as the list.
  static const std::vector<std::string_view> texts = [] {
    std::vector<std::string_view> all = {
        provider_gateway::kAuthFailed, provider_gateway::kLimitReached, provider_gateway::kSingleShotUsed,
        provider_gateway::kModelMismatch, provider_gateway::kCancelled, provider_gateway::kNotEventStream,
        provider_gateway::kHeadersTimedOut, provider_gateway::kConnectTimedOut, provider_gateway::kConnectFailed,
        provider_gateway::kInterruptedBeforeReply,
        provider_input::kRoleUnsupported, provider_input::kAttachmentUnsupported,
        provider_input::kContentUnsupported, provider_input::kToolCallNameInvalid,
        provider_input::kInputNotMessages, provider_input::kInputUnsupported, provider_input::kRequestInvalid,
        provider_input::kHostedBodyTooLarge,
        provider_tools::kFunctionToolsOnly, provider_tools::kToolNameInvalid,
        provider_tools::kFunctionsAndNamespacesOnly, provider_tools::kNamespaceInvalid,
        provider_tools::kNamespaceEmpty, provider_tools::kToolNamesClash,
        account_model::kConnectionLost, account_model::kServiceUnavailable, provider_startup::kSignInRequired,
        account::kUnconfigured, account::kInvalidConfiguration, account::kCredentialsUnreadable,
        account_http::kAddressInvalid,
    };
    for (unsigned status : {301U, 400U, 401U, 404U, 429U, 500U}) all.push_back(provider_gateway::status_text(status));
    for (const auto& refusal : account_model::kRefusals) all.push_back(refusal.text);
    return all;
  }();
  // The whole text must be equal; a known text with words added before or after it does not match.
  return std::ranges::find(texts, text) != texts.end();
}

// The engine's report of a refused model request: "unexpected status 409
// Conflict: " + the reply's message + ", url: " + the address it asked
// (and any ids the reply named). Answers the message when the address is the
// gateway's loopback endpoint and the message one of the gateway's texts.
std::optional<std::string_view> events_gateway_reply(std::string_view message) {
  constexpr std::string_view prefix = "unexpected status ";
  constexpr std::string_view address = ", url: http://127.0.0.1:";
  if (!message.starts_with(prefix)) return std::nullopt;
  std::string_view rest = message.substr(prefix.size());
  // The first ": " ends the status, since the message after it may contain more of them; the
  // address is searched from the end for the same reason. With "409 Conflict: " and a
  // ten-character message, reason_end is 12 and address_at is 24, so the message is the 10
  // characters from 14.
  const auto reason_end = rest.find(": ");
  const auto address_at = rest.rfind(address);
  // The address marker holds a ": " of its own, so a report without a message finds reason_end
  // inside the marker, after address_at, and is turned away here. Past this check address_at is at
  // least reason_end + 2, which keeps the length computed for inner from wrapping below zero.
  if (reason_end == std::string_view::npos || address_at == std::string_view::npos || address_at < reason_end) {
    return std::nullopt;
  }
  const std::string_view status = rest.substr(0, reason_end);
  // The size test has to come first, as it makes begin() + 3 valid. The reason phrase after the
  // digits is not checked.
  if (status.size() < 3 || !std::all_of(status.begin(), status.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::string_view target = rest.substr(address_at + address.size());
  if (target.find("/v1/responses") == std::string_view::npos) return std::nullopt;
  const std::string_view inner = rest.substr(reason_end + 2, address_at - reason_end - 2);
  if (!events_gateway_text(inner)) return std::nullopt;
  // A view into the caller's message, to be copied before that text goes away.
  return inner;
}

// Both ids present as texts and the turn's own.
bool events_own_turn(const execute::TurnState& state, const json& params) {
  // Stricter than the test in apply_event, which lets a notification without ids pass: here a
  // missing id means the notification is not the turn's.
  const std::string* thread = events_text(params, "threadId");
  const std::string* turn = events_text(params, "turnId");
  return thread && turn && *thread == state.thread_id && *turn == state.turn_id;
}

// Whether an item notification shows the engine producing output again.
bool events_clears_reconnect(std::string_view method, const json& params) {
  if (method == "item/agentMessage/delta" || method == "item/reasoning/summaryTextDelta") return true;
  const json* item = events_member(params, "item");
  const std::string* type = item ? events_text(*item, "type") : nullptr;
  if (!type) return false;
  if (method == "item/started") {
    return *type == "webSearch" || *type == "fileChange" || *type == "mcpToolCall" ||
           *type == "commandExecution" || *type == "reasoning" || *type == "agentMessage";
  }
  // A finished tool item clears nothing, although its start does; on completion, just reasoning
  // and agent messages count as renewed output.
  if (method == "item/completed") return *type == "reasoning" || *type == "agentMessage";
  return false;
}

// The revision is published after a successful write, so a failed one announces no change.
TextResult<> events_publish_after(ProfileRuntime& runtime, core::StoreResult<void> stored) {
  if (!stored) return std::unexpected(stored.error().display());
  runtime.publish_revision();
  return {};
}

// The engine's MCP tool call as a tool call of the run.
TextResult<> events_record_mcp_call(ProfileRuntime& runtime, std::string_view run_id, const json& item) {
  if (!events_is(item, "type", "mcpToolCall")) return {};
  if (events_is(item, "server", "kestrova") && events_is(item, "tool", "request_user_input_async")) return {};
  // Everything stored below, the id included, is read from this redacted copy; reading from item
  // instead would put unredacted text in the store.
  const json redacted = item_redaction::redact_value(runtime, item);
  const std::string* id = events_text(redacted, "id");
  if (!id) return std::unexpected(std::string(kToolWithoutId));

  const json* result = events_member(redacted, "result");
  const bool is_error = result && events_true(*result, "isError");
  // The fallback for any status other than "completed" and "inProgress", for a missing one, and
  // for a completed call whose result has isError true.
  std::string status = "failed";
  if (events_is(redacted, "status", "completed")) {
    if (!is_error) {
      // Checked before anything is written: a result that fails the check ends the event with an
      // error and leaves this call's record as it was.
      if (auto checked = tool_results::check_tool_result(runtime, run_id, redacted); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
      status = "completed";
    }
  } else if (events_is(redacted, "status", "inProgress")) {
    status = "running";
  }

  const std::string* tool = events_text(redacted, "tool");
  const json* arguments = events_member(redacted, "arguments");
  const json* content = result ? events_member(*result, "content") : nullptr;
  const json* error = events_member(redacted, "error");
  // A result flagged isError is stored whole as the result, and its content is stored again as the
  // error. Otherwise the error is the item's own member. Absent parts become JSON null, as when a
  // call has just started and has no result.
  core::ToolCall call{std::string(run_id),
                      *id,
                      tool ? *tool : std::string(kDataQueryTool),
                      arguments ? *arguments : json(nullptr),
                      result ? *result : json(nullptr),
                      is_error ? (content ? *content : json(nullptr)) : (error ? *error : json(nullptr)),
                      std::move(status)};
  auto stored = runtime.with_store([&](core::Store& store) -> core::StoreResult<void> {
    auto written = core::record_tool_call(store, call);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  });
  return events_publish_after(runtime, std::move(stored));
}

Outcome events_item(execute::TurnState& state, ProfileRuntime& runtime, std::string_view method,
                    const json& params) {
  if (!events_own_turn(state, params)) return std::nullopt;
  // Comes before the run's status is looked at, so a reconnect notice is cleared even when the run
  // has already ended.
  if (events_clears_reconnect(method, params)) {
    if (auto cleared = reconnect::record_reconnect(runtime, state.run_id, std::nullopt); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  auto run = runtime.with_store([&](core::Store& store) { return core::load_run_row(store.connection(), state.run_id); });
  if (!run) return std::unexpected(run.error().display());
  // A cancelling run still takes items, so what the engine reports while it is being stopped is
  // recorded; a run in any other state ignores them.
  if (run->status != core::RunStatus::queued && run->status != core::RunStatus::running &&
      run->status != core::RunStatus::cancelling) {
    return std::nullopt;
  }

  const bool whole_item = method == "item/started" || method == "item/completed";
  // Gives item something lasting to refer to when the notification has no "item"; the readers
  // above treat this null as having no members.
  static const json kNoItem;
  const json* found = events_member(params, "item");
  const json& item = found ? *found : kNoItem;
  if (whole_item) {
    auto taken = questions::register_questions(runtime, state.run_id, state.turn_id, item);
    if (!taken) return std::unexpected(std::move(taken.error()));
    // An item taken as a question stops here and reaches none of the later steps, so it is neither
    // shown as a public item nor recorded as a tool call.
    if (*taken) return std::nullopt;
  }
  if (auto applied =
          public_events::apply_public_event(state.public_items, runtime, state.run_id, state.turn_id, method, params);
      !applied) {
    return std::unexpected(std::move(applied.error()));
  }

  // Command output arrives in pieces without a whole item, so it needs the native step but must
  // skip the item steps below.
  if (method == "item/commandExecution/outputDelta") {
    if (auto applied = native_events::apply_native_event(state.native, runtime, state.run_id, method, params);
        !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    return std::nullopt;
  }
  if (!whole_item) return std::nullopt;

  if (auto marked = mark_goal_progress(runtime, state.run_id, method, item); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  if (auto delivered = followups::mark_delivered(runtime, state.run_id, state.turn_id, item); !delivered) {
    return std::unexpected(std::move(delivered.error()));
  }
  if (auto applied = native_events::apply_native_event(state.native, runtime, state.run_id, method, params);
      !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  if (auto recorded = events_record_mcp_call(runtime, state.run_id, item); !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  return std::nullopt;
}

// Never ends the turn by itself. With willRetry true the text becomes the run's reconnect notice;
// otherwise, also when willRetry is missing, that notice is cleared and the redacted text is kept
// in state.notice, where a later error replaces it.
Outcome events_error(execute::TurnState& state, ProfileRuntime& runtime, const json& params) {
  const json* error = events_member(params, "error");
  const std::string text = error_message(error ? *error : json(nullptr));
  if (events_true(params, "willRetry")) {
    if (auto recorded = reconnect::record_reconnect(runtime, state.run_id, text); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return std::nullopt;
  }
  if (auto cleared = reconnect::record_reconnect(runtime, state.run_id, std::nullopt); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  state.notice = models::redact_secrets(runtime, text);
  return std::nullopt;
}

Outcome events_turn_completed(execute::TurnState& state, ProfileRuntime& runtime, const json& params) {
  const json* turn = events_member(params, "turn");
  // The id sits inside "turn" here, not in a top-level "turnId", so the test in apply_event does
  // not cover it.
  if (!turn || !events_is(*turn, "id", state.turn_id)) return std::nullopt;
  if (auto cleared = reconnect::record_reconnect(runtime, state.run_id, std::nullopt); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  auto status = native_events::turn_outcome(state, runtime, params);
  if (!status) return std::unexpected(std::move(status.error()));
  return std::optional<core::RunStatus>(*status);
}

Outcome events_token_usage(execute::TurnState& state, ProfileRuntime& runtime, const json& params) {
  if (!events_own_turn(state, params)) return std::nullopt;
  const json* usage = events_member(params, "tokenUsage");
  const json* last = usage ? events_member(*usage, "last") : nullptr;
  // Taken from the "last" member of the usage; without a readable total nothing is saved or
  // published.
  const auto total = last ? events_count(*last, "totalTokens") : std::nullopt;
  if (!total) return std::nullopt;
  // Here usage cannot be null, because total was read through it. The window may be missing and is
  // then passed on as empty.
  const auto window = events_count(*usage, "modelContextWindow");
  auto saved = runtime.with_store(
      [&](core::Store& store) { return core::save_context_usage(store, state.run_id, *total, window); });
  if (auto published = events_publish_after(runtime, std::move(saved)); !published) {
    return std::unexpected(std::move(published.error()));
  }
  return std::nullopt;
}

}  // namespace

bool is_delta_method(std::string_view method) {
  return method == "item/agentMessage/delta" || method == "item/reasoning/summaryTextDelta" ||
         method == "item/commandExecution/outputDelta";
}

// Takes the "message" member, else the error itself when it is a bare string, else kModelFailed. A
// gateway report is cut down to its inner message, without status and address; any other text is
// returned unchanged, even an empty one.
std::string error_message(const json& error) {
  const std::string* text = events_text(error, "message");
  if (!text && error.is_string()) text = &error.get_ref<const std::string&>();
  if (!text) return std::string(kModelFailed);
  if (auto reply = events_gateway_reply(*text)) return std::string(*reply);
  return *text;
}

// Completed items alone can count, so an item is not marked at its start. Types not named below,
// such as reasoning, are no progress.
TextResult<> mark_goal_progress(ProfileRuntime& runtime, std::string_view run_id, std::string_view method,
                                const json& item) {
  if (method != "item/completed") return {};
  const std::string* type = events_text(item, "type");
  if (!type) return {};
  bool progressed = false;
  if (*type == "fileChange" || *type == "commandExecution") {
    progressed = events_is(item, "status", "completed");
  } else if (*type == "mcpToolCall") {
    // The result must be present and not flagged isError. Calls that read or update the goal
    // itself are left out, or a run could show progress by just handling its goal.
    const json* result = events_member(item, "result");
    progressed = events_is(item, "status", "completed") && result && !events_true(*result, "isError") &&
                 !events_is(item, "tool", "update_goal") && !events_is(item, "tool", "get_goal");
  } else if (*type == "agentMessage") {
    const std::string* text = events_text(item, "text");
    // An agent message of nothing but whitespace does not count.
    progressed = text && !base::is_blank(*text);
  }
  if (!progressed) return {};
  auto marked = runtime.with_store([&](core::Store& store) { return core::goals::mark_progressed(store, run_id); });
  if (!marked) return std::unexpected(marked.error().display());
  return {};
}

// An id that is missing passes this first test, since some methods carry none at the top level;
// handlers that need both ids check again. Unknown methods are ignored without an error.
TextResult<std::optional<core::RunStatus>> apply_event(execute::TurnState& state, ProfileRuntime& runtime,
                                                        std::string_view method, const json& params) {
  const std::string* thread = events_text(params, "threadId");
  const std::string* turn = events_text(params, "turnId");
  if ((thread && *thread != state.thread_id) || (turn && *turn != state.turn_id)) return std::nullopt;

  if (method.starts_with("item/")) return events_item(state, runtime, method, params);
  if (method == "error") return events_error(state, runtime, params);
  if (method == "turn/completed") return events_turn_completed(state, runtime, params);
  if (method == "serverRequest/resolved") {
    // Without a thread id the answer cannot be tied to this turn's thread, so it is dropped; a
    // missing turn id is accepted.
    if (!thread) return std::nullopt;
    if (auto recorded = synchronous_questions::record_answer(runtime, state.pending_questions, state.run_id,
                                                             state.turn_id, params);
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    return std::nullopt;
  }
  if (method == "thread/tokenUsage/updated") return events_token_usage(state, runtime, params);
  return std::nullopt;
}

}  // namespace kestrova::runtime::events
