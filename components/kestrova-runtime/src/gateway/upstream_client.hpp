#pragma once

// The gateway's HTTP client for upstream requests: libcurl's multi interface
// driven by one thread of its own, so a waiting or streaming request costs no
// worker thread. Each transfer reports to a channel of its request: the
// status and content type once the headers are in, then the body chunk by
// chunk. A transfer pauses while its request still holds the last chunk
// (until resume()), follows no redirect, speaks only http and https, goes
// out once (never again on a new connection), and must connect within the
// connect limit and have its headers within the header limit; it has no
// limit once the body flows. Removing a transfer (or
// dropping its handle) ends it at once and closes its connection.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "kestrova/runtime/gateway/upstream_request.hpp"

namespace kestrova::runtime::gateway_upstream {

struct UpstreamEvent {
  enum class Kind {
    headers,        // status and content_type are set
    chunk,          // data is set; resume() asks for the next one
    finished,       // the body ended normally
    failed,         // a transport failure; `connect_timeout` / `connect_failure` tell which
    timed_out,      // the headers did not come within the header limit
    cancelled,      // the gateway was released
    engine_closed,  // the engine closed its connection
  };
  Kind kind = Kind::finished;
  unsigned status = 0;
  std::string content_type;  // the first "content-type" of the final header block, may be empty
  std::string data;
  bool connect_timeout = false;
  bool connect_failure = false;
  bool before_headers = false;
};

using EventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, UpstreamEvent)>;

struct Settings {
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds header_limit{300'000};
  std::optional<std::filesystem::path> ca_file;  // else the system's roots
  // A limit from the start of connecting to the end of the body, which then
  // ends with a failure; none by default.
  std::optional<std::chrono::milliseconds> total_limit = std::nullopt;
  // Called on each new easy handle (a CURL*) before it is added.
  std::function<void(void*)> configure_easy = nullptr;
  // Connections are kept for later requests; a request is sent once all the
  // same (a kept connection that ends before any answer fails it). True
  // opens a new connection for every request and keeps none (what that
  // costs: bench/gateway_connection_bench.cpp).
  bool connection_per_request = false;
};

class Client;
struct Transfer;

// Owns one transfer; dropping it removes the transfer.
class TransferHandle {
 public:
  TransferHandle() = default;
  TransferHandle(std::shared_ptr<Client> client, std::shared_ptr<Transfer> transfer)
      : client_(std::move(client)), transfer_(std::move(transfer)) {}
  TransferHandle(TransferHandle&&) noexcept = default;
  TransferHandle& operator=(TransferHandle&& other) noexcept {
    reset();
    client_ = std::move(other.client_);
    transfer_ = std::move(other.transfer_);
    return *this;
  }
  ~TransferHandle() { reset(); }

  // The request is done with the last chunk: the next may come.
  void resume();
  void reset();

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<Transfer> transfer_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails when libcurl cannot be set up.
  static std::shared_ptr<Client> create(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts sending `request`; its events go to `channel`.
  TransferHandle start(const UpstreamRequest& request, std::shared_ptr<EventChannel> channel);

  // How many transfers the thread runs now (for tests).
  std::size_t active() const;

 private:
  friend class TransferHandle;
  struct Loop;
  explicit Client(Settings settings);
  void resume(const std::shared_ptr<Transfer>& transfer);
  void remove(const std::shared_ptr<Transfer>& transfer);

  Settings settings_;
  std::unique_ptr<Loop> loop_;
};

}  // namespace kestrova::runtime::gateway_upstream
