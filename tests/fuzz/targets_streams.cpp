// What the engine and the model provider send: the engine's protocol lines,
// the provider's server-sent events on both routes, and the translation of a
// Responses request into a Chat Completions body.

#include <kestrova/agent/event_stream.hpp>
#include <kestrova/base/json_value.hpp>
#include <kestrova/codex/protocol.hpp>
#include <kestrova/runtime/gateway/provider_input.hpp>
#include <kestrova/runtime/gateway/provider_output.hpp>
#include <kestrova/runtime/gateway/redaction.hpp>
#include <kestrova/runtime/models/model_credentials.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_driver.hpp"

namespace kestrova::fuzz::stream_targets {
namespace {

using nlohmann::json;

// Feeds engine lines, provider reply streams and Responses requests to the code that handles them.
// engine_target follows four pending requests and the events published meanwhile, sse_target reads
// one body twice with different cuts and compares the results, and chat_request_target checks the
// shape of a translated body. The first two also look for this constant in what comes out. The
// seeds and dictionaries spell the same text by hand, so a change here must be made there too, or
// the key checks would have nothing to find.
constexpr std::string_view kSecret = "sk-FUZZKEY42-secret77";

// Whether a string value (not a member name) of `value` holds the secret.
bool holds_secret(const json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(kSecret) != std::string::npos;
  if (value.is_array() || value.is_object()) {
    // Iterating a JSON object yields its values without their names, which is what leaves member
    // names out of the search.
    for (const auto& element : value) {
      if (holds_secret(element)) return true;
    }
  }
  return false;
}

// Plays the input as the engine's output, line by line, against a fresh table and event stream,
// then looks at both ends: what each request received and what the subscriber saw. Subscribing
// comes before the first line, so no event is published ahead of the subscriber.
void engine_target(std::string_view input) {
  codex::PendingTable table;
  agent::EventStream events;
  auto subscriber = events.subscribe();
  std::vector<codex::ReplyReceiver> receivers;
  // Registers ids 1 to 4, which the seeds and dictionary answer; an id such as 9 in the seeds
  // belongs to none of these requests.
  for (std::uint64_t id = 1; id <= 4; ++id) receivers.push_back(std::move(table.register_request(id).value()));
  const std::optional<std::string> secret{std::string(kSecret)};
  std::size_t start = 0;
  // The bound is inclusive so that the text after a final line feed is handled as an empty line:
  // `7` and a feed give the lines `7` and an empty one, and an empty input gives one empty line.
  while (start <= input.size()) {
    const auto feed = input.find('\n', start);
    const auto end = feed == std::string_view::npos ? input.size() : feed;
    codex::handle_line(input.substr(start, end - start), table, events, secret);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  std::size_t answered = 0;
  for (auto& receiver : receivers) {
    // Two layers: an empty `got` means no answer came, while a `*got` that tests false is an
    // answer without a value and still counts as answered.
    auto got = receiver.try_recv();
    if (!got) continue;
    ++answered;
    if (*got) fuzz_check(!holds_secret(**got), "an answer handed the provider key to its request");
    fuzz_check(!receiver.try_recv().has_value(), "a request was answered twice");
  }
  // Each request is either answered or still pending. With one answer among the four this must be
  // 1 + 3; a sum of 3 or 5 means an entry was dropped or kept after its answer.
  fuzz_check(answered + table.pending_count() == receivers.size(), "the pending table lost or kept an answered request");
  while (auto event = subscriber->try_next()) {
    const auto text = agent::serialize_event(*event);
    fuzz_check(text.has_value(), "an event that cannot be written");
    const auto value = json::parse(*text, nullptr, false);
    fuzz_check(!value.is_discarded(), "an event written as invalid JSON");
    fuzz_check(!holds_secret(value), "an event carries the provider key");
  }
}

const bool engine_registered = register_target({
    "engine_lines",
    engine_target,
    {
        "{\"id\":1,\"result\":null}\n{\"id\":2,\"error\":{\"code\":-32600,\"message\":\"bad\"}}",
        "{\"id\":3,\"error\":null,\"result\":1}\n{\"id\":3,\"result\":2}",
        "{\"method\":\"warn\",\"params\":{\"sk-FUZZKEY42-secret77\":[\"xsk-FUZZKEY42-secret77y\",{\"deep\":\"sk-FUZZ\"}]}}",
        "{\"id\":1,\"result\":\"key sk-FUZZKEY42-secret77\"}",
        "{\"id\":9,\"method\":\"ask\",\"params\":{}}\n{\"id\":9,\"method\":\"ask\"}\n"
        "{\"method\":\"serverRequest/resolved\",\"params\":{\"requestId\":9}}\n{\"id\":9,\"method\":\"ask\",\"params\":null}",
        "{\"id\":9,\"method\":\"ask\"}\n{\"id\":9.0,\"method\":\"ask\"}\n{\"id\":\"9\",\"method\":\"ask\"}",
        "[1]\n7\n\n{\n{\"id\":3,\"result\":1} x",
        "{\"method\":5,\"id\":3,\"result\":2}",
        "{\"method\":\"item/agentMessage/delta\",\"params\":{\"threadId\":\"t\",\"turnId\":\"u\",\"itemId\":\"i\",\"delta\":\"sk-FUZZKEY42-secret77\"}}",
    },
    {"{\"id\":1,", "{\"id\":2,", "\"result\":", "\"error\":", "\"method\":", "\"params\":", "sk-FUZZKEY42-secret77", "\\u0073k-FUZZKEY42-secret77",
     "\n", "null", "{}", "[]", "\"ask\"", "1.0", "\"1\""},
});

// ---------------------------------------------------------------------------
// The provider's stream: however the bytes are cut, the engine gets the same
// bytes, and never the key.

// The Chat frames carry random ids: compare them with the ids taken out.
std::string sse_without_ids(std::string text) {
  // Removes the 32 characters after each prefix and keeps the prefix, so two runs with different
  // ids compare equal. The next search starts one character further on, so the same match is not
  // found again. If fewer than 32 characters remain, erase stops at the end of the text.
  for (const char* prefix : {"\"resp_", "\"msg_", "\"fc_"}) {
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      text.erase(at + std::strlen(prefix), 32);
    }
  }
  return text;
}

// The result of one pass. The frames are joined in `out`, so two passes may split their frames
// differently and still compare equal, as long as the bytes agree.
struct SseRun {
  std::string out;
  std::optional<std::string_view> error;
  bool done = false;
};

// Runs a new reader through start, feed and end. A cut_state of 0 feeds the whole body at once;
// another value seeds the piece lengths. An empty body goes straight from start to end.
SseRun sse_read(core::ModelProtocol route, const runtime::SecretPatterns& patterns, std::string_view body,
                std::uint64_t cut_state) {
  runtime::provider_output::ReplyReader reader(route, {}, false, patterns);
  SseRun run;
  for (auto& frame : reader.start()) run.out += frame;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t n = body.size() - at;
    if (cut_state != 0) {
      // A linear congruential step, wrapping at 64 bits; its high bits choose a length from 1 to
      // 23. A shifted value of 50 gives 1 + 50 % 23 = 5 bytes. Such pieces can split a UTF-8
      // character, a line ending or the key. The length is at least 1, so the loop advances, and
      // at most what is left of the body.
      cut_state = cut_state * 6364136223846793005ULL + 1442695040888963407ULL;
      n = std::min<std::size_t>(n, 1 + (cut_state >> 33) % 23);
    }
    auto step = reader.feed(body.substr(at, n));
    at += n;
    for (auto& frame : step.frames) run.out += frame;
    // The first error or completion ends the pass: the rest of the body is not fed and end() is
    // not called.
    if (step.error || step.done) {
      run.error = step.error;
      run.done = step.done;
      return run;
    }
  }
  auto step = reader.end();
  for (auto& frame : step.frames) run.out += frame;
  run.error = step.error;
  run.done = step.done;
  return run;
}

const runtime::SecretPatterns& sse_patterns() {
  // Built on the first call and shared by later ones. The credentials are declared first and so
  // are destroyed after the patterns made from them.
  static const runtime::Credentials credentials(std::string(kSecret), {});
  static const runtime::SecretPatterns patterns(credentials);
  return patterns;
}

void sse_target(core::ModelProtocol route, std::string_view input) {
  const auto& patterns = sse_patterns();
  const SseRun whole = sse_read(route, patterns, input, 0);
  std::uint64_t state = 1469598103934665603ULL;
  // Hashes the input so that its cuts depend on its bytes alone and a kept finding is cut the same
  // way again. The unsigned char keeps bytes from 0x80 up from being sign-extended. Setting the
  // lowest bit below keeps the state from being 0, which would mean no cuts.
  for (unsigned char c : input) state = (state ^ c) * 1099511628211ULL;
  const SseRun pieces = sse_read(route, patterns, input, state | 1);
  // Printed ahead of the checks, because a failed check aborts and would leave nothing to compare.
  if (std::getenv("KESTROVA_FUZZ_VERBOSE")) {
    std::fprintf(stderr, "whole: %s\nerror %s done %d\npieces: %s\nerror %s done %d\n", whole.out.c_str(),
                 whole.error ? std::string(*whole.error).c_str() : "-", whole.done, pieces.out.c_str(),
                 pieces.error ? std::string(*pieces.error).c_str() : "-", pieces.done);
  }
  fuzz_check(whole.error == pieces.error && whole.done == pieces.done, "the stream's outcome depends on its cuts");
  fuzz_check(sse_without_ids(whole.out) == sse_without_ids(pieces.out), "the engine's bytes depend on the cuts");
  fuzz_check(whole.out.find(kSecret) == std::string::npos, "the provider key reached the engine");
  if (route == core::ModelProtocol::chat_completions) {
    // Every translated frame is "event: <type>\ndata: <json>\n\n".
    std::string_view rest = whole.out;
    while (!rest.empty()) {
      fuzz_check(rest.starts_with("event: "), "a translated frame without its event line");
      const auto data = rest.find("\ndata: ");
      const auto end = rest.find("\n\n");
      fuzz_check(data != std::string_view::npos && end != std::string_view::npos && data < end,
                 "a translated frame without its data line");
      // For `event: a`, a feed, `data: {}` and two feeds, data is 8 and end is 17, so the JSON is
      // the 2 bytes from 15 and the next frame starts at 19. The check that data comes before end
      // keeps the length from wrapping and ties the data line to this frame.
      const auto value = json::parse(rest.substr(data + 7, end - data - 7), nullptr, false);
      fuzz_check(value.is_object(), "a translated frame's data is no JSON object");
      rest.remove_prefix(end + 2);
    }
  }
}

const std::vector<std::string> kSseDictionary = {
    "data: ", "event: ", "\n\n", "\r\n\r\n", "\n", ": keep-alive\n\n", "[DONE]", "{\"choices\":[{\"delta\":",
    "\"content\":", "\"tool_calls\":[{\"index\":0,", "\"finish_reason\":\"stop\"", "\"type\":\"response.completed\"",
    "sk-FUZZKEY42-secret77", "sk-FUZZ\\u004bEY42-secret77", "\"reasoning_content\":", "}]}", "\"usage\":{"};

const bool sse_responses_registered = register_target({
    "sse_responses",
    [](std::string_view input) { sse_target(core::ModelProtocol::responses, input); },
    {
        "event: response.created\ndata: {\"type\":\"response.created\"}\n\n"
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"\xe4\xbd\xa0\xe5\xa5\xbd sk-FUZZKEY42-secret77\"}\r\n\r\n"
        ": keep-alive\n\n"
        "data: {\"type\":\"response.completed\"}\n\n",
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"sk-FUZZ\\u004bEY42-secret77\"}\n\n"
        "data: {\"type\":\"error\",\"message\":\"x\"}\n\n",
        "data: {\"type\":\"response.failed\"}\n\n",
    },
    kSseDictionary,
});

// The second seed splits a tool call's arguments over two events, `{"a":` and then `1}`; neither
// half is valid JSON alone, and together they are `{"a":1}`.
const bool sse_chat_registered = register_target({
    "sse_chat",
    [](std::string_view input) { sse_target(core::ModelProtocol::chat_completions, input); },
    {
        "data: {\"choices\":[{\"delta\":{\"content\":\"\xe4\xbd\xa0\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\"\xe5\xa5\xbd\"},\"finish_reason\":\"stop\"}]}\n\n"
        "data: [DONE]\n\n",
        "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"想\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"name\":\"f\","
        "\"arguments\":\"{\\\"a\\\":\"}}]}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"1}\"}}]},"
        "\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n"
        "data: [DONE]\n\n",
        "data: {\"error\":{\"message\":\"sk-FUZZKEY42-secret77 refused\"}}\n\n",
    },
    kSseDictionary,
});

// ---------------------------------------------------------------------------
// The request side: any Responses request either translates into a Chat
// Completions body of messages, or is refused with a text.

void chat_request_target(std::string_view input) {
  const auto request = json::parse(input, nullptr, false);
  if (request.is_discarded()) return;
  const auto body = runtime::provider_input::chat_completions_body(request, {});
  if (!body) {
    fuzz_check(!body.error().empty(), "a refusal without a text");
    return;
  }
  // The order of the tests matters: on a const JSON object, operator[] needs the member to exist,
  // so contains comes first. The role test below follows the same order.
  fuzz_check(body->is_object() && body->contains("messages") && (*body)["messages"].is_array(),
             "a Chat Completions body without its messages");
  for (const auto& message : (*body)["messages"]) {
    fuzz_check(message.is_object() && message.contains("role") && message["role"].is_string(),
               "a message without its role");
  }
  // With the replace handler, invalid UTF-8 in a string is written as the replacement character,
  // where the default handler would throw.
  fuzz_check(body->dump(-1, ' ', false, json::error_handler_t::replace).size() > 0, "a body that cannot be written");
}

// The second seed pairs a function call with its output through the call_id `c1`, and its
// arguments are JSON text held inside a JSON string.
const bool chat_request_registered = register_target({
    "chat_request",
    chat_request_target,
    {
        R"({"instructions":"","input":[{"role":"user","content":"x"}]})",
        R"({"model":"m","instructions":"你是研究助手","input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"回测"}]},{"type":"function_call","call_id":"c1","name":"shell","arguments":"{\"cmd\":\"ls\"}"},{"type":"function_call_output","call_id":"c1","output":"ok"}],"tools":[{"type":"function","name":"shell","parameters":{"type":"object"}}],"tool_choice":"auto","reasoning":{"effort":"high"},"max_output_tokens":1024,"text":{"format":{"type":"json_schema","name":"s","schema":{}}}})",
        R"({"input":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]},{"type":"reasoning","summary":[]}]})",
        R"({"input":[{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]}]})",
    },
    {"\"input\":", "\"type\":\"message\"", "\"role\":\"user\"", "\"role\":\"system\"", "\"content\":",
     "\"function_call\"", "\"function_call_output\"", "\"call_id\":", "\"tools\":", "null", "[]", "{}", "\"\""},
});

}  // namespace
}  // namespace kestrova::fuzz::stream_targets
