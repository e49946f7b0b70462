/*
 * Serves HTTP, or HTTPS when a certificate is given, on a loopback port from a thread of its own,
 * and can be told to drop a connection where an answer was due. A connection passes from the
 * accept loop to serve_connection, which settles TLS, and then to serve, which reads requests in
 * turn, logs them and gets answers from answer_of. Test threads reach in through the request log
 * and through the armed loss, which a mutex guards.
 */
#include "kestrova/test_support/closing_front.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fixture_server.hpp"

namespace kestrova::test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct ClosingFront::Impl {
  using Request = http::request<http::string_body>;
  using Answer = http::response<http::string_body>;

  explicit Impl(Options given) : options(std::move(given)) {}

  Options options;
  asio::io_context io;
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor is built from
  // `io`, so it has to be declared after it.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Null means plain HTTP. It is read without the mutex, so it must be settled before the thread
  // starts.
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;
  fixture_server::RequestLog<FrontRequest> log;
  std::mutex mutex;  // `armed`, `armed_target`, `connections`
  std::optional<Loss> armed;
  std::string armed_target;
  std::size_t connections = 0;

  asio::awaitable<void> serve_connection(tcp::socket socket) {
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex);
      number = ++connections;
    }
    // As a service's front does: a small write (the end of a handshake, an
    // answer's head) leaves at once instead of waiting for the peer's ACK.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!tls) {
      co_await serve(socket, socket, number);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // A client that fails the handshake still uses up a connection number but leaves no request
    // record.
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (!error) co_await serve(stream, stream.next_layer(), number);
  }

  // `raw` is the TCP socket beneath `stream`, or the same object on plain HTTP, so that a loss can
  // close it without a TLS goodbye.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& raw, std::size_t connection) {
    // Kept across requests, because one read may already take in the start of the next request.
    boost::beast::flat_buffer buffer;
    for (std::size_t ordinal = 1;; ++ordinal) {
      http::request_parser<http::string_body> parser;
      // Beast otherwise refuses request bodies above its default limit.
      parser.body_limit(boost::none);
      auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (read_error) co_return;
      Request request = parser.release();
      std::optional<Loss> loss;
      // Only a reused connection can lose an answer. With a loss armed for "/a", a first request
      // for "/a" is answered and the loss stays armed; a second one on that connection takes it.
      if (ordinal > 1) {
        std::lock_guard lock(mutex);
        // An empty target matches whatever comes. The exchange disarms under the lock, so one
        // arming costs one answer even with several connections open.
        if (armed_target.empty() || armed_target == request.target()) loss = std::exchange(armed, std::nullopt);
      }
      FrontRequest record;
      record.connection = connection;
      record.ordinal = ordinal;
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      record.headers = fixture_server::lowered_headers(request);
      record.body = request.body();
      record.lost = loss.has_value();
      // Logged before the answer is produced, so a client that has its answer will find its
      // request in the log.
      log.add(std::move(record));

      // Must be read before the request is moved away below.
      const bool keep_alive = request.keep_alive();
      Answer answer = co_await answer_of(std::move(request));
      // The loss comes after answer_of, so a backend has already been sent the request when its
      // answer is dropped.
      if (loss) {
        end(raw, *loss);
        co_return;
      }
      answer.keep_alive(keep_alive);
      if (options.framing == Framing::chunked) {
        answer.chunked(true);
      } else {
        answer.prepare_payload();
      }
      auto [write_error, written] = co_await http::async_write(stream, answer, asio::as_tuple(asio::use_awaitable));
      if (write_error || !keep_alive) co_return;
    }
  }

  // The service's answer (read whole on a connection of its own), or the
  // front's own.
  asio::awaitable<Answer> answer_of(Request request) {
    Answer answer{http::status::ok, 11};
    if (options.backend == 0) {
      answer.set(http::field::content_type, options.answer_type);
      answer.body() = options.answer_body;
      co_return answer;
    }
    tcp::socket service(io);
    auto [connect_error] = co_await service.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.backend), asio::as_tuple(asio::use_awaitable));
    // Set ahead of the connect, so that each early return below carries a 502.
    answer.result(http::status::bad_gateway);
    if (connect_error) co_return answer;
    // The backend connection serves a single request; the client's own keep-alive wish was saved
    // by serve.
    request.keep_alive(false);
    request.prepare_payload();
    auto [write_error, written] = co_await http::async_write(service, request, asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return answer;
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [read_error, read] = co_await http::async_read(service, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return answer;
    const Answer& got = parser.get();
    answer.result(got.result_int());
    for (const auto& field : got) {
      // These fields describe the backend's connection and framing, and serve sets its own for the
      // client.
      switch (field.name()) {
        case http::field::content_length:
        case http::field::transfer_encoding:
        case http::field::connection:
        case http::field::keep_alive: break;
        // insert, unlike set, keeps repeated fields such as Set-Cookie.
        default: answer.insert(field.name_string(), field.value());
      }
    }
    answer.body() = got.body();
    co_return answer;
  }

  // Without a word: the whole request was read, so a close sends only its end.
  static void end(tcp::socket& raw, Loss loss) {
    boost::system::error_code ignored;
    // A zero linger turns the close into a TCP reset; otherwise the peer sees an ordinary end of
    // stream.
    if (loss == Loss::reset) raw.set_option(asio::socket_base::linger(true, 0), ignored);
    raw.close(ignored);
  }
};

ClosingFront::ClosingFront(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.certificate != nullptr) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.certificate->certificate().string());
    impl_->tls->use_private_key_file(impl_->options.certificate->key().string(), asio::ssl::context::pem);
  }
  // Spawned before the thread runs, because io.run() returns at once when there is no work.
  asio::co_spawn(impl_->io,
                 fixture_server::serve_each(impl_->acceptor,
                                            [impl = impl_.get()](tcp::socket socket) {
                                              return impl->serve_connection(std::move(socket));
                                            }),
                 asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ClosingFront::~ClosingFront() {
  // The join would wait on the pending accept without the stop, and destroying an unjoined thread
  // terminates the process.
  impl_->io.stop();
  impl_->thread.join();
}

void ClosingFront::lose_next_answer(Loss loss, std::string target) {
  std::lock_guard lock(impl_->mutex);
  // There is one slot, not a queue: a second call replaces a loss that is still waiting.
  impl_->armed = loss;
  impl_->armed_target = std::move(target);
}

std::uint16_t ClosingFront::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ClosingFront::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/";
}

std::vector<FrontRequest> ClosingFront::requests() const { return impl_->log.records(); }

std::size_t ClosingFront::count(const std::string& target) const {
  std::size_t n = 0;
  // Targets are compared whole, query string included, and requests whose answer was lost count
  // too.
  for (const auto& request : impl_->log.records()) n += request.target == target ? 1 : 0;
  return n;
}

}  // namespace kestrova::test_support
