#pragma once

// What the fixture servers share: the log of the requests they read with the
// waits on it, the accept loop, a test authority with a certificate for the
// hosts a server answers as, and the reading of one request over TLS.

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::test_support::fixture_server {

// The requests a server read, in order, and how many connections the peer
// closed while a reply still held them; readers wait on either.
template <class Record>
class RequestLog {
 public:
  // Answers the record's index, for update.
  std::size_t add(Record record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    changed_.notify_all();
    return records_.size() - 1;
  }
  template <class Change>
  void update(std::size_t index, Change change) {
    std::lock_guard lock(mutex_);
    change(records_[index]);
    changed_.notify_all();
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // False when `done` is still false after `limit`.
  bool wait_until(const std::function<bool(const std::vector<Record>&)>& done, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(records_); });
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_until([count](const std::vector<Record>& records) { return records.size() >= count; }, limit);
  }

  void note_closed() {
    std::lock_guard lock(mutex_);
    ++closed_;
    changed_.notify_all();
  }
  std::size_t closed_by_peer() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool wait_for_closed(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closed_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Record> records_;
  std::size_t closed_ = 0;
};

// Takes every connection until the acceptor closes and serves each in a task
// of its own: `serve(socket)` answers the task.
template <class Serve>
boost::asio::awaitable<void> serve_each(boost::asio::ip::tcp::acceptor& acceptor, Serve serve) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;
    boost::asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), boost::asio::detached);
  }
}

// The header fields of `message`, their names in lower case.
template <class Message>
std::multimap<std::string, std::string> lowered_headers(const Message& message) {
  std::multimap<std::string, std::string> headers;
  for (const auto& field : message) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    headers.emplace(std::move(name), std::string(field.value()));
  }
  return headers;
}

// A test authority "kestrova-<label>-test-ca" and a certificate it signed
// for every name of `names` (the first one its subject; "*.suffix" for every
// name below a suffix; an IPv4 address as an address), made by the openssl program in a folder of their own.
// Elliptic-curve keys: an RSA key costs the program a good part of a second.
class HostCertificates {
 public:
  HostCertificates(std::string_view label, const std::vector<std::string>& names)
      : folder_("kestrova-" + std::string(label) + "-ca") {
    const std::string name = "kestrova-" + std::string(label);
    {
      std::ofstream extensions(folder_ / "leaf.ext");
      extensions << "subjectAltName=";
      for (std::size_t i = 0; i < names.size(); ++i) {
        const bool address = names[i].find_first_not_of("0123456789.") == std::string::npos;
        extensions << (i ? "," : "") << (address ? "IP:" : "DNS:") << names[i];
      }
      extensions << "\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    const std::string f = "'" + folder_.path().string() + "/";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name + "-test-ca -addext "
        "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " + f +
        "ca.key' -out " + f + "ca.pem' >/dev/null 2>&1 && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
        names.front() + " -keyout " + f + "leaf.key' -out " + f + "leaf.csr' >/dev/null 2>&1 && openssl x509 -req -in " +
        f + "leaf.csr' -CA " + f + "ca.pem' -CAkey " + f + "ca.key' -CAcreateserial -days 2 -extfile " + f +
        "leaf.ext' -out " + f + "leaf.pem' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make the certificates");
  }
  std::filesystem::path ca() const { return folder_ / "ca.pem"; }
  std::filesystem::path leaf() const { return folder_ / "leaf.pem"; }
  std::filesystem::path key() const { return folder_ / "leaf.key"; }

  // A server context with the leaf certificate and its key.
  void use_in(boost::asio::ssl::context& tls) const {
    tls.use_certificate_chain_file(leaf().string());
    tls.use_private_key_file(key().string(), boost::asio::ssl::context::pem);
  }

 private:
  TemporaryFolder folder_;
};

// The handshake and one request of a TLS connection, as a record with the
// name the client asked for (`host`), the target and the header fields in
// lower case; nullopt when either fails.
template <class Record>
boost::asio::awaitable<std::optional<Record>> read_tls_request(
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  auto [shaken] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (shaken) co_return std::nullopt;
  Record record;
  if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) record.host = name;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> message;
  auto [read_error, read] = co_await http::async_read(stream, buffer, message, asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return std::nullopt;
  record.target = std::string(message.target());
  record.headers = lowered_headers(message);
  co_return record;
}

}  // namespace kestrova::test_support::fixture_server
