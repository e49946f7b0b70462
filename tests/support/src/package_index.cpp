/*
 * Runs two loopback servers for tests, each on its own thread and io_context. One speaks HTTPS and
 * answers Python simple-index requests and an npm-style package document for a single fixed
 * package, noting the target of each request it reads; the other only counts connections and
 * closes them. The constructors bind the port and queue the accept loop before starting the
 * thread, so url() is usable at once. The server thread and the test share the target list under a
 * mutex and the connection count as an atomic.
 */
#include "kestrova/test_support/package_index.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "fixture_server.hpp"
#include "kestrova/base/hash.hpp"

namespace kestrova::test_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Dashes separate the fields of a wheel file name, so those inside the package name become
// underscores: "a-b" at 1.0 gives "a_b-1.0-py3-none-any.whl".
std::string wheel_name() {
  std::string name(FixturePackageIndex::kPackage);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name + "-" + std::string(FixturePackageIndex::kVersion) + "-py3-none-any.whl";
}

std::string wheel_metadata() {
  return "Metadata-Version: 2.1\nName: " + std::string(FixturePackageIndex::kPackage) +
         "\nVersion: " + std::string(FixturePackageIndex::kVersion) + "\n";
}

}  // namespace

struct FixturePackageIndex::Impl {
  fixture_server::HostCertificates certificates{"package-index", {"localhost", "127.0.0.1"}};
  // Declared before the acceptor, which is built from it and must be destroyed first.
  asio::io_context io;
  // Port 0 lets the system pick a free port; url() reads the chosen one back.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::thread thread;
  // Guards targets, which the server thread appends to while a test may be copying it.
  mutable std::mutex mutex;
  std::vector<std::string> targets;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  // The status, type and body for `target`.
  std::tuple<http::status, std::string, std::string> answer(const std::string& target) const {
    const std::string package(kPackage);
    const std::string version(kVersion);
    const std::string wheel = wheel_name();
    // Targets are matched whole, so a missing final slash or an added query falls through to the
    // 404.
    if (target == "/simple/" + package + "/") {
      // The same wheel_metadata() text is served at the ".metadata" address below, so this hash
      // matches it. The wheel itself has no answer here: a client can resolve the package from its
      // metadata, but a download of the wheel gets 404.
      const std::string metadata_hash = base::sha256_hex(wheel_metadata());
      return {http::status::ok, "text/html",
              "<!DOCTYPE html><html><body><a href=\"/files/" + wheel + "#sha256=" + base::sha256_hex(wheel) +
                  "\" data-dist-info-metadata=\"sha256=" + metadata_hash + "\" data-core-metadata=\"sha256=" +
                  metadata_hash + "\">" + wheel + "</a></body></html>\n"};
    }
    if (target == "/files/" + wheel + ".metadata") return {http::status::ok, "text/plain", wheel_metadata()};
    if (target == "/" + package) {
      return {http::status::ok, "application/json",
              "{\"name\":\"" + package + "\",\"dist-tags\":{\"latest\":\"" + version + "\"},\"versions\":{\"" +
                  version + "\":{\"name\":\"" + package + "\",\"version\":\"" + version + "\",\"dist\":{\"tarball\":\"" +
                  url() + "/" + package + "/-/" + package + "-" + version + ".tgz\"}}}}"};
    }
    return {http::status::not_found, "text/plain", "not found\n"};
  }

  // Every request of one connection, kept alive while the client asks.
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    // as_tuple turns errors into values, so a client that rejects the certificate ends only its
    // own connection.
    auto [shaken] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (shaken) co_return;
    // Lives outside the loop because a read may already take in bytes of the next request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [read_error, read] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
      if (read_error) co_return;
      const std::string target(request.target());
      {
        // The lock ends before the next co_await, and the target is noted before the answer goes
        // out: a client that has its response can already find the request in targets().
        std::lock_guard lock(mutex);
        targets.push_back(target);
      }
      auto [status, type, body] = answer(target);
      http::response<http::string_body> response{status, request.version()};
      response.set(http::field::content_type, type);
      response.body() = std::move(body);
      response.keep_alive(request.keep_alive());
      // Sets content-length from the body, so it must come after the body is in place.
      response.prepare_payload();
      auto [write_error, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (write_error || !request.keep_alive()) co_return;
    }
  }
};

FixturePackageIndex::FixturePackageIndex() : impl_(std::make_unique<Impl>()) {
  impl_->certificates.use_in(impl_->tls);
  Impl* impl = impl_.get();
  // co_spawn only queues the accept loop. It comes before the thread because run() returns at once
  // when it has no work.
  asio::co_spawn(impl->io, fixture_server::serve_each(impl->acceptor, [impl](tcp::socket socket) {
                   return impl->serve(std::move(socket));
                 }),
                 asio::detached);
  impl->thread = std::thread([impl] { impl->io.run(); });
}

FixturePackageIndex::~FixturePackageIndex() {
  // Stop comes first, as join() waits for run() to return. Only then may impl_ go, since the
  // coroutines hold a raw pointer to it.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FixturePackageIndex::url() const { return impl_->url(); }
std::filesystem::path FixturePackageIndex::ca_file() const { return impl_->certificates.ca(); }
std::vector<std::string> FixturePackageIndex::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

struct ConnectionTrap::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  std::atomic<std::size_t> connections{0};
};

ConnectionTrap::ConnectionTrap() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  asio::co_spawn(impl->io, fixture_server::serve_each(impl->acceptor, [impl](tcp::socket socket) -> asio::awaitable<void> {
                   // Counted before the close, so a client that sees its connection end is already
                   // in the number.
                   ++impl->connections;
                   socket.close();
                   co_return;
                 }),
                 asio::detached);
  impl->thread = std::thread([impl] { impl->io.run(); });
}

ConnectionTrap::~ConnectionTrap() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string ConnectionTrap::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}
std::size_t ConnectionTrap::connections() const { return impl_->connections.load(); }

}  // namespace kestrova::test_support
