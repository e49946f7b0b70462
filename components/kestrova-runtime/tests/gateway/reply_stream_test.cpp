// The reply side without sockets: cutting server-sent events, the Chat
// Completions translator and the reading of a whole reply.

#include <gtest/gtest.h>

#include "kestrova/runtime/gateway/provider_output.hpp"
#include "kestrova/runtime/gateway/redaction.hpp"

namespace kestrova::runtime {
namespace {

using nlohmann::json;
using provider_output::EventBuffer;
using provider_output::ReplyReader;

// Feeds hand-written bytes and JSON chunks to the reply code and compares the payloads, frames and
// errors that come out. The tests climb through the layers: split_events cuts bytes into payloads,
// ChatStream turns Chat Completions chunks into numbered Responses events, and ReplyReader joins
// cutting, translation and redaction behind start, feed and end. An EventBuffer or a stream
// carries state from call to call, so the order of calls within a test matters. The helpers here
// unpack payloads, parse frames and drive a reader through its life.
std::vector<std::string> split_all(EventBuffer& buffer, std::string_view chunk) {
  auto payloads = provider_output::split_events(buffer, chunk);
  EXPECT_TRUE(payloads);
  return payloads ? *payloads : std::vector<std::string>{};
}

TEST(SplitEvents, CutsEventsAndKeepsTheRest) {
  // One buffer serves the whole test, so each expectation also depends on the bytes that the call
  // before left behind.
  EventBuffer buffer;
  // The event line yields nothing, only the data does. The second event has no blank line yet, so
  // its bytes wait in the buffer.
  EXPECT_EQ(split_all(buffer, "event: a\ndata: {\"x\":1}\n\ndata:  two"), (std::vector<std::string>{"{\"x\":1}"}));
  // This chunk completes the waiting event. Its two data lines are trimmed at the front and joined
  // with a newline, which gives "two\nlines".
  EXPECT_EQ(split_all(buffer, "\ndata:\tlines\n\n"), (std::vector<std::string>{"two\nlines"}));
  // A block with only a comment and an id ends without a payload, and a data line needs no space
  // after its colon.
  EXPECT_EQ(split_all(buffer, ": comment\nid: 4\n\ndata:x\r\n\r\n"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(split_all(buffer, "data: a\r\ndata: b\r\n\r\n"), (std::vector<std::string>{"a\nb"}));
  // The earlier separator ends the event, whichever it is.
  EXPECT_EQ(split_all(buffer, "data: p\r\n\r\ndata: q\n\n"), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(split_all(buffer, "data: r\n\ndata: s\r\n\r\n"), (std::vector<std::string>{"r", "s"}));
  // After a chunk that ends on a separator, nothing may stay behind to leak into the next event.
  EXPECT_TRUE(buffer.bytes.empty());
  EXPECT_EQ(split_all(buffer, "data: \xe3\x80\x80spaced\n\n"), (std::vector<std::string>{"spaced"}));  // U+3000 is white space
  // The byte 0xff cannot occur in UTF-8, so the event is refused rather than passed on.
  EXPECT_FALSE(provider_output::split_events(buffer, "data: \xff\n\n"));
}

TEST(SplitEvents, EventsBeforeAnInvalidOneAreAnsweredWhateverTheCuts) {
  const std::string bytes = "data: a\n\ndata: b\n\ndata: \xff\n\ndata: c\n\n";
  EventBuffer whole;
  // The call that meets the bad event still returns the payloads before it. The failure shows on
  // the next call, even one with an empty chunk, and "c" is not delivered.
  EXPECT_EQ(split_all(whole, bytes), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(provider_output::split_events(whole, ""));  // and nothing after it
  EventBuffer cut;
  // The first event takes 9 bytes, so a cut at 10 returns "a" and leaves the single letter "d" of
  // the next event in the buffer.
  EXPECT_EQ(split_all(cut, bytes.substr(0, 10)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(split_all(cut, bytes.substr(10)), (std::vector<std::string>{"b"}));
  // The new event is valid in itself, but a buffer that has met invalid bytes keeps failing.
  EXPECT_FALSE(provider_output::split_events(cut, "data: d\n\n"));

  // The reader writes the complete events, then ends with the error, at any cut.
  const SecretPatterns patterns{Credentials()};
  // Both ends are included, so one of the two chunks is empty at the extremes. With at = 0 the
  // second feed gets all the bytes and no feed follows, so the frames and the error must come in
  // the same step.
  for (std::size_t at = 0; at <= bytes.size(); ++at) {
    ReplyReader reader(core::ModelProtocol::responses, {}, false, patterns);
    std::string frames;
    std::optional<std::string_view> error;
    for (const std::string_view chunk : {std::string_view(bytes).substr(0, at), std::string_view(bytes).substr(at)}) {
      auto step = reader.feed(chunk);
      // The frames are collected before the error is looked at, because a failing step can carry
      // both.
      for (auto& frame : step.frames) frames += frame;
      if (step.error) {
        error = step.error;
        break;
      }
    }
    EXPECT_EQ(frames, "data: a\n\ndata: b\n\n") << at;
    EXPECT_EQ(error, provider_output::kEventsInvalid) << at;
  }
}

TEST(SplitEvents, TheBufferLimitCountsEveryByteHeld) {
  EventBuffer buffer;
  // "data: " takes 6 bytes, so this filler brings the buffer to exactly the limit, and the single
  // byte after it is one too many.
  const std::string big(provider_output::kEventBufferLimit - 6, 'x');
  EXPECT_TRUE(provider_output::split_events(buffer, "data: "));
  EXPECT_TRUE(provider_output::split_events(buffer, big));  // exactly the limit
  EXPECT_FALSE(provider_output::split_events(buffer, "x"));
  EventBuffer whole;
  // The prefix of 6 bytes and the separator of 2 count as well: 6 + (limit - 8) + 2 is the limit,
  // so the event just fits and its payload is 8 bytes shorter.
  auto payloads = provider_output::split_events(whole, "data: " + std::string(provider_output::kEventBufferLimit - 8, 'y') + "\n\n");
  ASSERT_TRUE(payloads);
  EXPECT_EQ(payloads->at(0).size(), provider_output::kEventBufferLimit - 8);
}

// The JSON of each frame, checked to be "event: <type>\ndata: <json>\n\n".
std::vector<json> events_of(const std::vector<std::string>& frames) {
  std::vector<json> events;
  for (const auto& frame : frames) {
    const auto newline = frame.find('\n');
    EXPECT_TRUE(frame.starts_with("event: ")) << frame;
    EXPECT_TRUE(frame.ends_with("\n\n")) << frame;
    // The offset 7 skips the newline and "data: ", and the 9 in the length also takes off the two
    // closing newlines. For "event: x\ndata: {}\n\n" the newline is at 8 and the size is 19, so 2
    // characters are read from position 15.
    json event = json::parse(frame.substr(newline + 7, frame.size() - newline - 9));
    // The type is stated twice, on the event line and inside the JSON, and the two must agree.
    EXPECT_EQ(frame.substr(7, newline - 7), event["type"].get<std::string>());
    events.push_back(std::move(event));
  }
  return events;
}

// In nlohmann's brace syntax a list made up of pairs that start with a string becomes an object,
// and other lists become arrays. The extra pair of braces around "delta" is what makes choices an
// array of one object.
json text_chunk(const std::string& text) { return {{"choices", {{{"delta", {{"content", text}}}}}}}; }

TEST(ChatStream, ThreeTextChunksNumberTheirEventsFromZeroToSeven) {
  ChatStream stream({});
  // created_event() takes sequence number 0, so it has to be called before the chunks are
  // translated.
  std::vector<std::string> frames = {stream.created_event()};
  for (const char* piece : {"Hel", "lo", "!"}) {
    auto more = stream.translate_chunk(text_chunk(piece));
    ASSERT_TRUE(more);
    frames.insert(frames.end(), more->begin(), more->end());
  }
  // A finish reason gives no frames by itself. The closing events come from finish(), since more
  // chunks, such as one with usage, may still follow.
  auto last = stream.translate_chunk({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}});
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->empty());
  auto done = stream.finish();
  ASSERT_TRUE(done);
  frames.insert(frames.end(), done->begin(), done->end());
  const auto events = events_of(frames);
  const std::vector<std::string> types = {"response.created", "response.output_item.added", "response.content_part.added",
                                          "response.output_text.delta", "response.output_text.delta",
                                          "response.output_text.delta", "response.output_item.done", "response.completed"};
  ASSERT_EQ(events.size(), types.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], types[i]);
    // One counter runs through created_event(), translate_chunk() and finish(): 1 created, 2
    // opening events, 3 deltas and 2 closing events make the numbers 0 to 7.
    EXPECT_EQ(events[i]["sequence_number"], i);
  }
  EXPECT_EQ(events[0]["response"]["output"], json::array());
  EXPECT_TRUE(events[0]["response"]["id"].get<std::string>().starts_with("resp_"));
  // The prefix "resp_" has 5 characters and 32 follow it; without_ids below relies on that same
  // 32.
  EXPECT_EQ(events[0]["response"]["id"].get<std::string>().size(), 37u);
  EXPECT_EQ(events[6]["item"]["content"][0]["text"], "Hello!");
  EXPECT_EQ(events[6]["item"]["status"], "completed");
  // No chunk carried usage, so the member is null rather than zero counts.
  EXPECT_EQ(events[7]["response"]["usage"], nullptr);
  // A record exists even when no reasoning came, with an empty string in it.
  EXPECT_EQ(stream.reasoning_record(), R"({"reasoning_content":""})");
}

TEST(ChatStream, InterleavedToolCallsRestoreNamespacesAndKeepReasoning) {
  // The map leads from the flat name sent to the provider to the namespace and the name that the
  // engine knows.
  ToolNameMap names = {{"kv_ns_flat_read", {"mcp__files", "read"}}};
  ChatStream stream(std::move(names));
  // The pieces of two calls are mixed on purpose, and only the index tells them apart. Call 0 gets
  // its name as "she" and "ll" and its arguments as "", "{\"a\":" and "1}"; call 1 gets a flat
  // name and "{}". The last chunk has empty choices and brings usage after the finish reason.
  const std::vector<json> chunks = {
      {{"choices", {{{"delta", {{"reasoning_content", "think "}, {"reasoning_details", {{{"type", "t"}, {"text", "A"}}}}}}}}}},
      {{"choices", {{{"delta", {{"content", "Let me"}, {"reasoning_details", {{{"type", "t"}, {"text", "AB"}}, {{"text", "x"}}}}}}}}}},
      {{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", "call_0"}, {"function", {{"name", "she"}, {"arguments", ""}}}}}}}}}}}},
      {{"choices", {{{"delta", {{"tool_calls", {{{"index", 1}, {"id", "call_1"}, {"function", {{"name", "kv_ns_flat_read"}}}}}}}}}}}},
      {{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"name", "ll"}, {"arguments", "{\"a\":"}}}}}},
                                                {"reasoning_details", {json::object(), {{"text", "y"}}}}}}}}}},
      {{"choices", {{{"delta", {{"content", " look"}, {"tool_calls", {{{"index", 1}, {"function", {{"arguments", "{}"}}}}, {{"index", 0}, {"function", {{"arguments", "1}"}}}}}}}}}}}},
      {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}},
      {{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}},
  };
  std::vector<std::string> frames;
  for (const auto& chunk : chunks) {
    auto more = stream.translate_chunk(chunk);
    ASSERT_TRUE(more) << chunk.dump();
    frames.insert(frames.end(), more->begin(), more->end());
  }
  auto done = stream.finish();
  ASSERT_TRUE(done);
  frames.insert(frames.end(), done->begin(), done->end());
  const auto events = events_of(frames);
  std::vector<json> added, deltas;
  json completed;
  for (const auto& event : events) {
    if (event["type"] == "response.output_item.added") added.push_back(event);
    if (event["type"] == "response.function_call_arguments.delta") deltas.push_back(event);
    if (event["type"] == "response.completed") completed = event;
  }
  // Output places follow the order of appearance: the message, then call_0, then call_1.
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0]["output_index"], 0);  // the message
  EXPECT_EQ(added[1]["output_index"], 1);
  // The provider had sent "she" by then, but a name can still grow, so the added event leaves it
  // empty and the full name appears in the final output.
  EXPECT_EQ(added[1]["item"]["name"], "");
  EXPECT_EQ(added[2]["output_index"], 2);
  // An empty arguments string makes a delta of its own, while call_1's first chunk, which has no
  // arguments member, makes none.
  ASSERT_EQ(deltas.size(), 4u);  // "", "{\"a\":", "{}", "1}"
  EXPECT_EQ(deltas[0]["delta"], "");
  const json output = completed["response"]["output"];
  EXPECT_EQ(output[0]["content"][0]["text"], "Let me look");
  EXPECT_EQ(output[1]["name"], "shell");
  EXPECT_EQ(output[1]["arguments"], "{\"a\":1}");
  // "shell" is not in the name map, so it passes through without a namespace; the flat name of the
  // other call is turned back into both parts.
  EXPECT_FALSE(output[1].contains("namespace"));
  EXPECT_EQ(output[2]["name"], "read");
  EXPECT_EQ(output[2]["namespace"], "mcp__files");
  // The three counts arrive under the provider's names and leave under the Responses names, for
  // example prompt_tokens as input_tokens.
  EXPECT_EQ(completed["response"]["usage"], (json{{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 15}}));
  EXPECT_EQ(stream.call_ids(), (std::vector<std::string>{"call_0", "call_1"}));
  // Reasoning details are merged by position. At place 0 "A" followed by "AB" gives "AB" and not
  // "AAB"; at place 1 "x" followed by "y" gives "xy". The empty object at place 0 in the fifth
  // chunk takes the type away but leaves the text.
  EXPECT_EQ(json::parse(stream.reasoning_record()),
            (json{{"reasoning_content", "think "},
                  {"reasoning_details", {{{"text", "AB"}}, {{"text", "xy"}}}}}));  // the later entry replaces the earlier
}

TEST(ChatStream, FailuresOfChunksAndOfTheFinish) {
  // In turn: a provider error, a call without an index, a negative index, a fractional index, a
  // new call without an id, and a finish reason that says the output was cut off.
  const std::vector<json> failing_chunks = {
      {{"error", {{"message", "boom"}}}},
      {{"choices", {{{"delta", {{"tool_calls", {{{"id", "c"}}}}}}}}}},
      {{"choices", {{{"delta", {{"tool_calls", {{{"index", -1}, {"id", "c"}}}}}}}}}},
      {{"choices", {{{"delta", {{"tool_calls", {{{"index", 0.5}, {"id", "c"}}}}}}}}}},
      {{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}}}}}}}}}},
      {{"choices", {{{"delta", json::object()}, {"finish_reason", "length"}}}}},
  };
  for (const auto& chunk : failing_chunks) {
    // Every chunk gets a fresh stream, so a refusal comes from that chunk and not from state left
    // by another.
    ChatStream stream({});
    EXPECT_FALSE(stream.translate_chunk(chunk)) << chunk.dump();
  }
  {
    ChatStream stream({});
    // A null error counts as no error, and an empty text opens no message item, so no frames come
    // out.
    EXPECT_TRUE(stream.translate_chunk({{"error", nullptr}, {"choices", {{{"delta", {{"content", ""}}}}}}})->empty());
    EXPECT_FALSE(stream.finish());  // no finish reason
  }
  {
    ChatStream stream({});
    // The chunk itself is accepted. Arguments can arrive in pieces, so they are judged only when
    // the stream finishes.
    ASSERT_TRUE(stream.translate_chunk({{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "f"}}}}}}}}, {"finish_reason", "tool_calls"}}}}}));
    EXPECT_FALSE(stream.finish());  // empty arguments are no JSON value
  }
  {
    ChatStream stream({});
    // The indexes 0 to 127 open 128 calls and all pass; one more new call is then refused.
    for (std::uint64_t i = 0; i < 128; ++i) {
      ASSERT_TRUE(stream.translate_chunk({{"choices", {{{"delta", {{"tool_calls", {{{"index", i}, {"id", "c" + std::to_string(i)}}}}}}}}}}));
    }
    EXPECT_FALSE(stream.translate_chunk({{"choices", {{{"delta", {{"tool_calls", {{{"index", 999}, {"id", "x"}}}}}}}}}}));
  }
  {
    ChatStream stream({});
    const std::string piece(1 << 20, 'z');
    bool failed = false;
    // Eight pieces of 1 MiB reach the 8 MiB bound and the ninth goes past it, so nine rounds are
    // enough. The loop stops at the first refusal.
    for (int i = 0; i < 9 && !failed; ++i) failed = !stream.translate_chunk(text_chunk(piece));
    EXPECT_TRUE(failed);  // past 8 MiB of output
  }
}

struct ReaderCase {
  core::ModelProtocol route;
  bool prediction = false;
};

// Takes a reader through its life: the start frames, each chunk, and end() only if no step has
// already reported an error or done. Both out values are written on either way out, and the frames
// of the final step are included even when it failed.
std::string run_reader(ReplyReader& reader, const std::vector<std::string>& chunks, std::optional<std::string_view>* error,
                       bool* done) {
  std::string out;
  for (auto& frame : reader.start()) out += frame;
  for (const auto& chunk : chunks) {
    auto step = reader.feed(chunk);
    for (auto& frame : step.frames) out += frame;
    if (step.error || step.done) {
      *error = step.error;
      *done = step.done;
      return out;
    }
  }
  // Reached only when the input ran out before an end was reported. Here a reply without a
  // "[DONE]" event is either finished or found incomplete.
  auto step = reader.end();
  for (auto& frame : step.frames) out += frame;
  *error = step.error;
  *done = step.done;
  return out;
}

// The Chat frames carry random ids: compare them with the ids taken out.
std::string without_ids(std::string text) {
  for (const char* prefix : {"\"resp_", "\"msg_", "\"fc_"}) {
    // The prefix stays in the text and only the 32 characters after it go. Searching on from at +
    // 1 therefore finds the next id and not the same one again.
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      const std::size_t start = at + std::strlen(prefix);
      text.erase(start, 32);
    }
  }
  return text;
}

TEST(ReplyReader, EveryCutOfATranscriptGivesTheSameEngineBytes) {
  // Only the Responses transcript contains this key, so it is the one that must show a redaction.
  const Credentials credentials("sk-secret-0123456789", {});
  const SecretPatterns patterns(credentials);
  const std::string responses_transcript =
      "event: response.created\ndata: {\"type\":\"response.created\"}\n\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"\xe4\xbd\xa0\xe5\xa5\xbd sk-secret-0123456789\"}\r\n\r\n"
      ": keep-alive\n\n"
      "data: {\"type\":\"response.completed\"}\n\n";
  const std::string chat_transcript =
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xe4\xbd\xa0\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xe5\xa5\xbd\"},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n";
  for (const auto& [route, transcript] : std::vector<std::pair<core::ModelProtocol, std::string>>{
           {core::ModelProtocol::responses, responses_transcript}, {core::ModelProtocol::chat_completions, chat_transcript}}) {
    std::optional<std::string_view> error;
    bool done = false;
    ReplyReader whole_reader(route, {}, false, patterns);
    const std::string whole = without_ids(run_reader(whole_reader, {transcript}, &error, &done));
    ASSERT_FALSE(error);
    // Reads as: the marker was found, or this is the Chat route. The Chat transcript has nothing
    // to redact.
    ASSERT_NE(whole.find("[REDACTED]") != std::string::npos || route == core::ModelProtocol::chat_completions, false);
    EXPECT_EQ(whole.find("sk-secret"), std::string::npos);
    // A cut at each byte position falls inside multi-byte characters, inside the key, between "\r"
    // and "\n" and between two separators. The ends give an empty chunk before or after the whole
    // transcript.
    for (std::size_t cut = 0; cut <= transcript.size(); ++cut) {
      ReplyReader reader(route, {}, false, patterns);
      // Each Chat reader makes its own ids, so both sides are compared without them.
      const std::string split = without_ids(run_reader(reader, {transcript.substr(0, cut), transcript.substr(cut)}, &error, &done));
      EXPECT_FALSE(error) << cut;
      EXPECT_EQ(split, whole) << "cut at " << cut;
    }
  }
}

TEST(ReplyReader, ErrorsOfTheStream) {
  const SecretPatterns patterns{Credentials()};
  // An absent error means that the reply must end normally; frames_before then counts the frames
  // of the whole reply.
  struct Case {
    core::ModelProtocol route;
    bool prediction;
    std::vector<std::string> chunks;
    std::optional<std::string_view> error;
    std::size_t frames_before;  // frames written before the error
  };
  using P = core::ModelProtocol;
  // The Chat route writes its created event at the start, so even a first event that fails leaves
  // 1 frame; a text delta adds two opening events and itself, which makes 4. The Responses route
  // writes nothing first and can stay at 0. With prediction set, an empty tool_calls list, an
  // output item without a type and an event that is not JSON all count as a tool call, while a
  // reasoning item and "[DONE]" pass.
  const std::vector<Case> cases = {
      // the complete event before the invalid one still passes
      {P::responses, false, {"data: ok\n\ndata: \xff\xfe\n\n"}, provider_output::kEventsInvalid, 1},
      {P::chat_completions, false, {"data: not json\n\n"}, provider_output::kProtocolMismatch, 1},
      {P::chat_completions, false, {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"}, provider_output::kStreamIncomplete, 4},
      {P::chat_completions, true, {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[]}}]}\n\n"}, provider_output::kPredictionToolCall, 1},
      {P::chat_completions, true, {"data: {\"choices\":[{\"finish_reason\":\"function_call\",\"delta\":{}}]}\n\n"}, provider_output::kPredictionToolCall, 1},
      {P::responses, true, {"data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"function_call\"}}\n\n"}, provider_output::kPredictionToolCall, 0},
      {P::responses, true, {"data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"type\":\"message\"},{}]}}\n\n"}, provider_output::kPredictionToolCall, 0},
      {P::responses, true, {"data: {\"type\":\"x\"}\n\ndata: oops\n\n"}, provider_output::kPredictionToolCall, 1},
      {P::responses, true, {"data: {\"item\":{\"type\":\"reasoning\"}}\n\ndata: [DONE]\n\n"}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    ReplyReader reader(c.route, {}, c.prediction, patterns);
    std::optional<std::string_view> error;
    bool done = false;
    const std::string out = run_reader(reader, c.chunks, &error, &done);
    EXPECT_EQ(error, c.error) << c.chunks[0];
    std::size_t frames = 0;
    // A frame ends with a blank line, so counting those counts the frames. The step of 2 moves
    // past the separator just found.
    for (std::size_t at = out.find("\n\n"); at != std::string::npos; at = out.find("\n\n", at + 2)) ++frames;
    EXPECT_EQ(frames, c.frames_before) << c.chunks[0] << "\n" << out;
  }
}

TEST(ReplyReader, DoneFinishesAtOnceAndKeepsTheReasoningUnderEveryCall) {
  const SecretPatterns patterns{Credentials()};
  ReplyReader reader(core::ModelProtocol::chat_completions, {}, false, patterns);
  reader.start();
  // One feed holds everything: the reasoning, two complete calls, the finish reason, "[DONE]" and
  // an event after it. The step must report done straight away and drop the late event.
  auto step = reader.feed(
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\",\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}},"
      "{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"g\",\"arguments\":\"[]\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: [DONE]\n\ndata: {\"ignored\":true}\n\n");
  EXPECT_FALSE(step.error);
  EXPECT_TRUE(step.done);
  // There is one record for each call id and both hold the same reasoning, so a later request can
  // find it through either call.
  ASSERT_EQ(step.records.size(), 2u);
  EXPECT_EQ(step.records[0], (std::pair<std::string, std::string>("a", R"({"reasoning_content":"r"})")));
  EXPECT_EQ(step.records[1].first, "b");
  EXPECT_EQ(step.records[1].second, step.records[0].second);
  EXPECT_NE(step.frames.back().find("response.completed"), std::string::npos);
}

TEST(ReplyReader, ChatRepliesEchoingTheKeyAreRedacted) {
  const Credentials credentials("sk-\"q-0123456789ab", {{"x-h-token", "hv-0123456789abcdef"}});
  const SecretPatterns patterns(credentials);
  ReplyReader reader(core::ModelProtocol::chat_completions, {}, false, patterns);
  std::optional<std::string_view> error;
  bool done = false;
  const std::string out = run_reader(reader,
                                     {"data: {\"choices\":[{\"delta\":{\"content\":\"sk-\\u0022q-0123456789ab and h\"}}]}\n\n",
                                      "data: {\"choices\":[{\"delta\":{\"content\":\"v-0123456789abcdef\"},\"finish_reason\":\"stop\"}]}\n\n"},
                                     &error, &done);
  ASSERT_FALSE(error);
  EXPECT_EQ(out.find("sk-"), std::string::npos);
  EXPECT_EQ(out.find("hv"), std::string::npos) << out;  // the header value came in two pieces; the done event has it whole
  // The key is replaced inside its delta, while the lone "h" stays, as a single letter is not yet
  // the header value.
  EXPECT_NE(out.find("[REDACTED] and h"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::runtime
