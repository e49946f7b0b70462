#pragma once

// The request path: how one message reaches the engine's standard input and,
// for a request, how its answer is awaited.
//
// Every line is serialized whole before the writer lock is taken, and once
// its write has begun it is finished even when the caller gives up (a
// deadline, a cancellation): the engine never sees half a line with the next
// one glued to it. A deadline covers taking the lock and waiting for the
// answer; the write of a line itself is never cut.
//
// Cancelling a caller from outside (Asio cancellation, a task abort) ends it
// with boost::system::system_error(operation_aborted), as every awaitable of
// the program does; the request's table entry is removed either way.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrova/base/async/mutex.hpp"
#include "kestrova/codex/protocol.hpp"
#include "kestrova/platform/process.hpp"

namespace kestrova::codex {

using Duration = std::chrono::steady_clock::duration;

class StdinPipe;

// The state of one client's request path. Shared by every request of one
// engine process; must outlive them.
class RequestPath {
 public:
  // `stdin_fd` is the engine's standard input; `request_timeout` bounds each
  // request and each answer to an engine request.
  RequestPath(const boost::asio::any_io_executor& executor, platform::UniqueFd stdin_fd, Duration request_timeout,
              std::shared_ptr<PendingTable> table);
  ~RequestPath();
  RequestPath(const RequestPath&) = delete;
  RequestPath& operator=(const RequestPath&) = delete;

  Duration request_timeout() const { return request_timeout_; }
  const std::shared_ptr<PendingTable>& pending_table() const { return pending_table_; }

  // Set by initialize while it holds initialized_lock().
  base::AsyncMutex& initialized_lock() { return initialized_lock_; }
  bool& initialized_flag() { return initialized_; }  // only with initialized_lock() held

  // Takes the engine's input away (closing it); every later write fails with
  // ProcessStopped. Waits for a line being written.
  boost::asio::awaitable<void> close_stdin();

 private:
  friend boost::asio::awaitable<EngineResult<void>> write_message_impl(RequestPath&, std::string);
  friend std::uint64_t take_request_id(RequestPath&);

  Duration request_timeout_;
  std::atomic<std::uint64_t> next_request_id_{1};
  std::shared_ptr<PendingTable> pending_table_;
  base::AsyncMutex stdin_lock_;
  std::unique_ptr<StdinPipe> stdin_;  // only with stdin_lock_ held
  base::AsyncMutex initialized_lock_;
  bool initialized_ = false;
};

namespace requests {

// A request whose line has been written: its id, the guard that removes its
// table entry, and the end on which its answer arrives.
struct BegunRequest {
  std::uint64_t id;
  PendingRequest guard;
  ReplyReceiver receiver;
};

// Refuses with NotInitialized (taking no id, writing nothing) before
// initialize has succeeded; otherwise await_response.
boost::asio::awaitable<EngineResult<nlohmann::json>> call(RequestPath& path, std::string method, nlohmann::json params);

// send_request with the client's request timeout.
boost::asio::awaitable<EngineResult<nlohmann::json>> await_response(RequestPath& path, std::string method,
                                                                    nlohmann::json params);

// begin_request then receive_response, within `deadline` when one is given
// (Timeout carrying the method name). An answer that is there when the
// deadline passes is returned; one that comes later is dropped by the reader.
boost::asio::awaitable<EngineResult<nlohmann::json>> send_request(RequestPath& path, std::string method,
                                                                  nlohmann::json params,
                                                                  std::optional<Duration> deadline);

// Takes the next id, registers its reply slot (ProcessTerminated once the
// transport is closed) and writes the request line.
boost::asio::awaitable<EngineResult<BegunRequest>> begin_request(RequestPath& path, std::string method,
                                                                 nlohmann::json params);

// Waits for the answer of a begun request.
boost::asio::awaitable<EngineResult<nlohmann::json>> receive_response(BegunRequest request);

// Writes one message as one compact line (keys in byte order).
boost::asio::awaitable<EngineResult<void>> write_message(RequestPath& path, const nlohmann::json& message);

// Writes the client's answer to an engine request, once: the id leaves the
// outstanding set first, so a second answer (or one after the engine
// withdrew the request) fails with ServerRequestGone and writes nothing.
boost::asio::awaitable<EngineResult<void>> send_server_response(RequestPath& path, RequestId id, nlohmann::json message);

}  // namespace requests

}  // namespace kestrova::codex
