/*
 * Runs server code on background threads while the test thread talks to it over a loopback socket
 * and blocks on each read. A request is built as one string by post_request, written by send_all
 * and answered through read_reply, which takes the head first and then the body. The parsing
 * readers share one receive buffer and erase just what they consumed, so bytes that arrive early
 * wait for the next call. Calls must therefore follow the order of the bytes on the wire: head,
 * then chunks.
 */
#pragma once

// What the gateway's socket tests share: an io_context on threads of its
// own, model configurations, and a blocking HTTP client that plays the
// engine (reading chunked replies frame by frame).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrova/runtime/gateway/provider_gateway.hpp"

namespace kestrova::runtime::testing {

// Two threads serve one io_context, so handlers can run at the same time unless the code under
// test serialises them itself.
class IoThreads {
 public:
  IoThreads() : guard_(io_.get_executor()) {
    // The guard already exists here; without it run() would return at once on an empty queue and
    // the threads would end before a test posted work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    // Makes run() return even with operations still waiting. The joins must come before io_ is
    // destroyed, and destroying a joinable std::thread would terminate the program.
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline core::ModelConfig model_config(const std::string& base_url, core::ModelProtocol protocol = core::ModelProtocol::responses) {
  core::ModelConfig config;
  config.id = "model-1";
  config.name = "Model";
  config.preset = "custom";
  config.protocol = protocol;
  config.base_url = base_url;
  config.model = "test-model";
  config.auth = true;
  return config;
}

struct HttpReply {
  unsigned status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                                  // de-chunked
  std::vector<std::string> chunks;                   // of a chunked body
  bool complete = false;                             // the body ended properly (last chunk, or its length)

  // The name must be given in lower case. A missing header looks the same as an empty one.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// One connection to a server on 127.0.0.1, with blocking reads limited to
// `read_limit` each.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port, std::chrono::milliseconds read_limit = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A limit of 1500 ms becomes 1 second and 500000 microseconds.
    timeval tv{static_cast<time_t>(read_limit.count() / 1000), static_cast<suseconds_t>((read_limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~HttpConnection() { close(); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Lets the destructor run after an explicit close without closing a number the process may
    // have reused.
    fd_ = -1;
  }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      // send may take part of the data, so the loop drops what went out. MSG_NOSIGNAL turns a
      // closed peer into an error instead of a SIGPIPE that would end the test program.
      const auto sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads the status line and headers.
  std::optional<HttpReply> read_head() {
    const auto end = read_until("\r\n\r\n");
    if (!end) return std::nullopt;
    const std::string head = buffer_.substr(0, *end);
    buffer_.erase(0, *end + 4);
    HttpReply reply;
    // In "HTTP/1.1 200 OK" the code is the three characters from offset 9.
    reply.status = static_cast<unsigned>(std::stoul(head.substr(9, 3)));
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
      const std::size_t start = at + 2;
      // The last header has no line end, since the head was cut before it; next is then npos and
      // ends the loop.
      const std::size_t next = head.find("\r\n", start);
      const std::string line = head.substr(start, next == std::string::npos ? std::string::npos : next - start);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace(std::move(name), std::move(value));
      }
      at = next;
    }
    return reply;
  }

  // The next chunk of a chunked body; empty at the last chunk; none when the
  // connection ended first.
  std::optional<std::string> read_chunk() {
    const auto line_end = read_until("\r\n");
    if (!line_end) return std::nullopt;
    const std::size_t size = std::stoul(buffer_.substr(0, *line_end), nullptr, 16);
    buffer_.erase(0, *line_end + 2);
    // The two extra bytes are the line end after the data. At the last chunk, a "0" line and an
    // empty one, they are that empty line.
    if (!fill(size + 2)) return std::nullopt;
    std::string chunk = buffer_.substr(0, size);
    buffer_.erase(0, size + 2);
    return chunk;
  }

  std::optional<HttpReply> read_reply() {
    auto reply = read_head();
    if (!reply) return std::nullopt;
    if (reply->header("transfer-encoding") == "chunked") {
      for (;;) {
        auto chunk = read_chunk();
        if (!chunk) return reply;
        if (chunk->empty()) {
          reply->complete = true;
          return reply;
        }
        reply->body += *chunk;
        reply->chunks.push_back(std::move(*chunk));
      }
    }
    // Without a length header the body counts as empty and complete.
    const std::size_t length = std::stoul(reply->header("content-length").empty() ? "0" : reply->header("content-length"));
    reply->complete = fill(length);
    reply->body = buffer_.substr(0, std::min(length, buffer_.size()));
    buffer_.erase(0, reply->body.size());
    return reply;
  }

  // Whether the server closed the connection (reads until EOF or the limit).
  bool closed_by_server() {
    char byte;
    for (;;) {
      const auto got = ::recv(fd_, &byte, 1, 0);
      if (got == 0) return true;
      // A reset counts as closed; a read timeout does not. Bytes received on the way are thrown
      // away.
      if (got < 0) return errno == ECONNRESET;
    }
  }

 private:
  bool fill(std::size_t size) {
    while (buffer_.size() < size) {
      char data[65536];
      const auto got = ::recv(fd_, data, sizeof data, 0);
      if (got <= 0) return false;
      buffer_.append(data, static_cast<std::size_t>(got));
    }
    return true;
  }
  std::optional<std::size_t> read_until(std::string_view marker) {
    for (;;) {
      const auto at = buffer_.find(marker);
      if (at != std::string::npos) return at;
      // Asking for one byte more than is held forces a recv. The search starts over each time, so
      // a marker split between two reads is found.
      if (!fill(buffer_.size() + 1)) return std::nullopt;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

inline std::string post_request(const std::string& token, const std::string& body,
                                const std::vector<std::string>& extra_headers = {},
                                const std::string& target = "/v1/responses", const std::string& method = "POST") {
  std::string request = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n";
  if (!token.empty()) request += "authorization: Bearer " + token + "\r\n";
  for (const auto& header : extra_headers) request += header + "\r\n";
  request += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return request;
}

// A body cut short still gives a reply, with complete false; nullopt means no connection, a failed
// send or no full head.
inline std::optional<HttpReply> exchange(std::uint16_t port, const std::string& request) {
  HttpConnection connection(port);
  if (!connection.connected() || !connection.send_all(request)) return std::nullopt;
  return connection.read_reply();
}

}  // namespace kestrova::runtime::testing
