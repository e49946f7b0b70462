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

std::string sse_event(const nlohmann::json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// The events of one answer; the text deltas are the events that
// model_provider_is_delta marks.
std::vector<std::string> streamed_events(const std::vector<std::string>& deltas, int serial) {
  const std::string response_id = "resp_fixture_" + std::to_string(serial);
  const std::string item_id = "msg_fixture_" + std::to_string(serial);
  std::string text;
  for (const auto& delta : deltas) text += delta;
  std::vector<std::string> events;
  events.push_back(sse_event({{"type", "response.created"}, {"response", {{"id", response_id}}}}));
  events.push_back(sse_event({{"type", "response.output_item.added"},
                     {"output_index", 0},
                     {"item", {{"type", "message"}, {"id", item_id}, {"role", "assistant"}, {"content", nlohmann::json::array()}}}}));
  for (const auto& delta : deltas) {
    events.push_back(sse_event({{"type", "response.output_text.delta"},
                                {"item_id", item_id},
                                {"output_index", 0},
                                {"content_index", 0},
                                {"delta", delta}}));
  }
  events.push_back(sse_event({{"type", "response.output_item.done"},
                     {"output_index", 0},
                     {"item",
                      {{"type", "message"},
                       {"id", item_id},
                       {"role", "assistant"},
                       {"content", {{{"type", "output_text"}, {"text", text}}}}}}}));
  events.push_back(sse_event({{"type", "response.completed"},
                              {"response",
                               {{"id", response_id},
                                {"usage", {{"input_tokens", 10}, {"output_tokens", 2}, {"total_tokens", 12}}}}}}));
  return events;
}

bool model_provider_is_delta(const std::string& event) { return event.starts_with("event: response.output_text.delta\n"); }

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
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;

  static asio::awaitable<bool> write_text(beast::tcp_stream& stream, std::string text) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [read_ec, read_n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (read_ec) co_return;
      int serial;
      {
        std::lock_guard lock(mutex);
        requests.push_back({std::string(request.method_string()), std::string(request.target()),
                            std::string(request[http::field::authorization]), request.body()});
        serial = static_cast<int>(requests.size());
      }
      const bool answers = request.method() == http::verb::post && std::string_view(request.target()).ends_with("/responses");
      // A request that does not stream (a conversation's title) gets one JSON answer.
      const auto title = answers ? fixture_title_reply(request.body(), request.target()) : std::nullopt;
      if (answers && !title && pause.count() > 0) {
        // Chunked, each piece after the pause; the connection closes after it.
        if (!co_await write_text(stream, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                         "transfer-encoding: chunked\r\nconnection: close\r\n\r\n")) {
          co_return;
        }
        asio::steady_timer timer(io);
        for (const auto& event : streamed_events(deltas, serial)) {
          if (model_provider_is_delta(event)) {
            timer.expires_after(pause);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          if (!co_await write_text(stream, model_provider_chunk(event))) co_return;
        }
        (void)co_await write_text(stream, "0\r\n\r\n");
        beast::error_code ignored;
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
        for (const auto& event : streamed_events(deltas, serial)) body += event;
        response.body() = std::move(body);
      } else {
        response.result(http::status::not_found);
      }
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
  asio::co_spawn(impl_->io,
                 fixture_server::serve_each(impl_->acceptor,
                                            [impl = impl_.get()](tcp::socket socket) { return impl->serve(std::move(socket)); }),
                 asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FixtureModelProvider::~FixtureModelProvider() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FixtureModelProvider::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/v1";
}

std::vector<RecordedRequest> FixtureModelProvider::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace kestrova::test_support
