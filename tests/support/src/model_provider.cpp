#include "kestrova/test_support/model_provider.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace kestrova::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

std::string sse_event(const nlohmann::json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

std::string streamed_answer(const std::vector<std::string>& deltas, int serial) {
  const std::string response_id = "resp_fixture_" + std::to_string(serial);
  const std::string item_id = "msg_fixture_" + std::to_string(serial);
  std::string text;
  for (const auto& delta : deltas) text += delta;
  std::string body = sse_event({{"type", "response.created"}, {"response", {{"id", response_id}}}});
  body += sse_event({{"type", "response.output_item.added"},
                     {"output_index", 0},
                     {"item", {{"type", "message"}, {"id", item_id}, {"role", "assistant"}, {"content", nlohmann::json::array()}}}});
  for (const auto& delta : deltas) {
    body += sse_event({{"type", "response.output_text.delta"},
                       {"item_id", item_id},
                       {"output_index", 0},
                       {"content_index", 0},
                       {"delta", delta}});
  }
  body += sse_event({{"type", "response.output_item.done"},
                     {"output_index", 0},
                     {"item",
                      {{"type", "message"},
                       {"id", item_id},
                       {"role", "assistant"},
                       {"content", {{{"type", "output_text"}, {"text", text}}}}}}});
  body += sse_event({{"type", "response.completed"},
                     {"response",
                      {{"id", response_id},
                       {"usage", {{"input_tokens", 10}, {"output_tokens", 2}, {"total_tokens", 12}}}}}});
  return body;
}

}  // namespace

struct FixtureModelProvider::Impl {
  std::vector<std::string> deltas;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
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
      http::response<http::string_body> response;
      response.version(request.version());
      response.keep_alive(request.keep_alive());
      if (request.method() == http::verb::post && std::string_view(request.target()).ends_with("/responses")) {
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/event-stream");
        response.body() = streamed_answer(deltas, serial);
      } else {
        response.result(http::status::not_found);
      }
      response.prepare_payload();
      auto [write_ec, write_n] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (write_ec || !response.keep_alive()) co_return;
    }
  }
};

FixtureModelProvider::FixtureModelProvider(std::vector<std::string> text_deltas) : impl_(std::make_unique<Impl>()) {
  impl_->deltas = std::move(text_deltas);
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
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
