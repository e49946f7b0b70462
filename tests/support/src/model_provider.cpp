/*
 * Runs an HTTP server on a thread of its own that answers model requests with prepared event
 * streams. The path picks the form of the answer and the offered tools pick its content; a path it
 * does not know gets a 404. The events leave as one body, or one by one in a chunked reply when a
 * pause is set. The request list is shared between the server's thread and the callers, under a
 * mutex, while the texts and the pause are set before the thread starts and only read after that.
 */
#include "kestrova/test_support/model_provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture_server.hpp"
#include "title_answer.hpp"

namespace kestrova::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// The event line repeats the data's "type", which must be a string. The JSON escapes line breaks
// inside texts, so the data stays on one line and the blank line ends the event.
std::string sse_event(const nlohmann::json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

std::string chat_event(const nlohmann::json& data) { return "data: " + data.dump() + "\n\n"; }

// The desktop's model test: a model that follows its instructions calls this
// tool once with this value, and answers the marker once the tool's output
// has come back.
constexpr const char* kProbeTool = "probe_echo";
constexpr const char* kProbeValue = "kestrova-probe";
constexpr const char* kProbeMarker = "KESTROVA_OK";

// One streamed answer: its events, and which of them carry text (those wait
// for the pause).
struct StreamedAnswer {
  std::vector<std::string> events;
  std::vector<bool> delta;
  // Keeps both vectors the same length: serve reads the flag of an event at the event's own index.
  void add(std::string event, bool is_delta = false) {
    events.push_back(std::move(event));
    delta.push_back(is_delta);
  }
};

bool offers_probe_tool(const nlohmann::json& body) {
  // Also turns away a body that was not JSON, since a discarded value is no object. On a const
  // value, operator[] needs an existing key, hence contains before each access.
  if (!body.is_object() || !body.contains("tools") || !body["tools"].is_array()) return false;
  for (const auto& tool : body["tools"]) {
    if (!tool.is_object()) continue;
    // Responses name a function tool at the top, Chat Completions inside "function".
    const nlohmann::json& named = tool.contains("function") && tool["function"].is_object() ? tool["function"] : tool;
    if (named.contains("name") && named["name"] == kProbeTool) return true;
  }
  return false;
}

// Whether a tool's output is among the request's input (Responses) or
// messages (Chat Completions).
bool carries_tool_output(const nlohmann::json& body) {
  for (const char* list : {"input", "messages"}) {
    if (!body.contains(list) || !body[list].is_array()) continue;
    for (const auto& item : body[list]) {
      if (!item.is_object()) continue;
      if ((item.contains("type") && item["type"] == "function_call_output") || (item.contains("role") && item["role"] == "tool")) {
        return true;
      }
    }
  }
  return false;
}

// The Responses events of an answer: the text in its pieces, or one call of
// the model test's tool.
StreamedAnswer responses_answer(const std::vector<std::string>& deltas, bool tool_call, int serial) {
  // The serial is the request's place in the record, so the ids differ from answer to answer: the
  // third request gets "resp_fixture_3".
  const std::string response_id = "resp_fixture_" + std::to_string(serial);
  const std::string created = sse_event({{"type", "response.created"}, {"response", {{"id", response_id}}}});
  const std::string completed = sse_event(
      {{"type", "response.completed"},
       {"response", {{"id", response_id}, {"usage", {{"input_tokens", 10}, {"output_tokens", 2}, {"total_tokens", 12}}}}}});
  StreamedAnswer answer;
  answer.add(created);
  if (tool_call) {
    nlohmann::json call = {{"type", "function_call"},
                           {"id", "fc_fixture_" + std::to_string(serial)},
                           {"call_id", "call_fixture_" + std::to_string(serial)},
                           {"name", kProbeTool},
                           {"arguments", ""}};
    answer.add(sse_event({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", call}}));
    // The call is sent twice, first with empty arguments and then whole. The arguments are JSON
    // inside a string, {"value":"kestrova-probe"} as text, not a nested object.
    call["arguments"] = nlohmann::json{{"value", kProbeValue}}.dump();
    call["status"] = "completed";
    answer.add(sse_event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", call}}));
    answer.add(completed);
    return answer;
  }
  const std::string item_id = "msg_fixture_" + std::to_string(serial);
  std::string text;
  // The closing item repeats the whole text, so the deltas "Hel" and "lo" end in "Hello".
  for (const auto& delta : deltas) text += delta;
  answer.add(sse_event({{"type", "response.output_item.added"},
                        {"output_index", 0},
                        {"item", {{"type", "message"}, {"id", item_id}, {"role", "assistant"}, {"content", nlohmann::json::array()}}}}));
  for (const auto& delta : deltas) {
    answer.add(sse_event({{"type", "response.output_text.delta"},
                          {"item_id", item_id},
                          {"output_index", 0},
                          {"content_index", 0},
                          {"delta", delta}}),
               true);
  }
  // The extra braces around the content make an array with one object; with one pair fewer it
  // would become a plain object.
  answer.add(sse_event({{"type", "response.output_item.done"},
                        {"output_index", 0},
                        {"item",
                         {{"type", "message"},
                          {"id", item_id},
                          {"role", "assistant"},
                          {"content", {{{"type", "output_text"}, {"text", text}}}}}}}));
  answer.add(completed);
  return answer;
}

// The same answer as Chat Completions chunks.
StreamedAnswer chat_answer(const std::vector<std::string>& deltas, bool tool_call, int serial) {
  const std::string id = "chatcmpl_fixture_" + std::to_string(serial);
  // The finish reason stays null until the last chunk, which carries an empty delta with "stop" or
  // "tool_calls".
  const auto chunk = [&](nlohmann::json delta, nlohmann::json finish = nullptr) {
    return chat_event({{"id", id},
                       {"object", "chat.completion.chunk"},
                       {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}}});
  };
  StreamedAnswer answer;
  if (tool_call) {
    const std::string call_id = "call_fixture_" + std::to_string(serial);
    answer.add(chunk({{"role", "assistant"},
                      {"tool_calls",
                       {{{"index", 0}, {"id", call_id}, {"type", "function"}, {"function", {{"name", kProbeTool}, {"arguments", ""}}}}}}}));
    // The arguments come in a chunk after the one with the call's id and name; index 0 ties the
    // two together.
    answer.add(chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", nlohmann::json{{"value", kProbeValue}}.dump()}}}}}}}));
    answer.add(chunk(nlohmann::json::object(), "tool_calls"));
  } else {
    answer.add(chunk({{"role", "assistant"}, {"content", ""}}));
    for (const auto& delta : deltas) answer.add(chunk({{"content", delta}}), true);
    answer.add(chunk(nlohmann::json::object(), "stop"));
  }
  // The end mark is bare text, not JSON, so it does not go through chat_event.
  answer.add("data: [DONE]\n\n");
  return answer;
}

// What the fixture answers a streamed request with: its text; or, when the
// request offers the model test's tool, the call of that tool, then the
// marker once the tool's output has come back, as a model following the
// test's instructions answers.
StreamedAnswer streamed_answer(const std::vector<std::string>& deltas, std::string_view body_text, bool chat, int serial) {
  // Parsing without exceptions: a body that is not JSON offers no tool and gets the plain text
  // answer.
  const auto body = nlohmann::json::parse(body_text, nullptr, false);
  bool tool_call = false;
  std::vector<std::string> text = deltas;
  if (offers_probe_tool(body)) {
    if (carries_tool_output(body)) {
      text = {kProbeMarker};
    } else {
      tool_call = true;
    }
  }
  return chat ? chat_answer(text, tool_call, serial) : responses_answer(text, tool_call, serial);
}

// One chunk of a chunked reply, its size in hexadecimal: 26 bytes of data start with "1a". The
// data must not be empty, because a chunk of size 0 ends the whole reply.
std::string model_provider_chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

}  // namespace

struct FixtureModelProvider::Impl {
  std::vector<std::string> deltas;
  std::chrono::milliseconds pause{0};
  asio::io_context io;
  // Declared after io, which it is built on and must not outlive. Port 0 lets the system choose a
  // free one, so several servers can run side by side.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;

  // Takes the text by value: the coroutine's frame then keeps it alive until the write is done. A
  // failed write answers false instead of throwing.
  static asio::awaitable<bool> write_text(beast::tcp_stream& stream, std::string text) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Outlives the loop's rounds, because a read may take in bytes of the next request on the same
    // connection.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [read_ec, read_n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (read_ec) co_return;
      int serial;
      {
        // Request and serial are taken under one lock, which is released before the next co_await.
        // Requests that end in a 404 are recorded too.
        std::lock_guard lock(mutex);
        requests.push_back({std::string(request.method_string()), std::string(request.target()),
                            std::string(request[http::field::authorization]), request.body()});
        serial = static_cast<int>(requests.size());
      }
      const std::string_view target(request.target());
      const bool chat = target.ends_with("/chat/completions");
      // Only the end of the target counts, so any prefix such as /v1 matches, while a query string
      // after the path leads to a 404.
      const bool answers = request.method() == http::verb::post && (chat || target.ends_with("/responses"));
      // A request that does not stream (a conversation's title) gets one JSON answer.
      const auto title = answers ? fixture_title_reply(request.body(), target) : std::nullopt;
      const auto answer = answers && !title ? streamed_answer(deltas, request.body(), chat, serial) : StreamedAnswer{};
      if (answers && !title && pause.count() > 0) {
        // Chunked, each piece after the pause; the connection closes after it.
        if (!co_await write_text(stream, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                         "transfer-encoding: chunked\r\nconnection: close\r\n\r\n")) {
          co_return;
        }
        asio::steady_timer timer(io);
        for (std::size_t at = 0; at < answer.events.size(); ++at) {
          // With a pause of 200 ms and three deltas the reply takes about 600 ms; the other
          // events, and tool calls, go out at once. The wait suspends only this coroutine, so the
          // thread goes on serving other connections.
          if (answer.delta[at]) {
            timer.expires_after(pause);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          if (!co_await write_text(stream, model_provider_chunk(answer.events[at]))) co_return;
        }
        (void)co_await write_text(stream, "0\r\n\r\n");
        beast::error_code ignored;
        // The error is ignored because the client may have closed its side already.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      http::response<http::string_body> response;
      response.version(request.version());
      response.keep_alive(request.keep_alive());
      if (title) {
        response.result(http::status::ok);
        response.set(http::field::content_type, "application/json");
        response.body() = *title;
      } else if (answers) {
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/event-stream");
        std::string body;
        for (const auto& event : answer.events) body += event;
        response.body() = std::move(body);
      } else {
        response.result(http::status::not_found);
      }
      // Sets the content length from the body, so it has to follow every change to it.
      response.prepare_payload();
      auto [write_ec, write_n] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (write_ec || !response.keep_alive()) co_return;
    }
  }
};

FixtureModelProvider::FixtureModelProvider(std::vector<std::string> text_deltas, std::chrono::milliseconds pause)
    : impl_(std::make_unique<Impl>()) {
  impl_->deltas = std::move(text_deltas);
  impl_->pause = pause;
  // The accept loop is queued before the thread starts, because run returns at once when there is
  // no work. It holds the acceptor and a bare pointer to the Impl, which must outlive the running
  // thread.
  asio::co_spawn(impl_->io,
                 fixture_server::serve_each(impl_->acceptor,
                                            [impl = impl_.get()](tcp::socket socket) { return impl->serve(std::move(socket)); }),
                 asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FixtureModelProvider::~FixtureModelProvider() {
  // The accept loop does not end by itself, so a join without the stop would wait forever. The
  // join comes before the members go, as the thread uses them.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FixtureModelProvider::base_url() const {
  // Reads the port the system chose from the acceptor, which is bound once the Impl exists.
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/v1";
}

std::vector<RecordedRequest> FixtureModelProvider::requests() const {
  // The copy is made under the lock, so the caller's list does not change as more requests arrive.
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace kestrova::test_support
