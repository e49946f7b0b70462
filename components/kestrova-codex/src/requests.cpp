/*
 * Sends JSON messages to the engine's stdin, one per line, and pairs requests with their replies.
 * A request takes an id, registers it in the pending table, writes its line and then waits on a
 * one-shot receiver that the code reading the engine's output completes. call adds an
 * initialization check and send_request a deadline, and both end in begin_request followed by
 * receive_response. Writers and close_stdin share one lock, so a close waits for a line in
 * progress.
 */
#include "kestrova/codex/requests.hpp"

#include <signal.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/json_writer.hpp"
#include "io_errors.hpp"

namespace kestrova::codex {

namespace asio = boost::asio;

// Takes the descriptor over from the UniqueFd; the stream then owns it and closes it on
// destruction.
class StdinPipe {
 public:
  StdinPipe(const asio::any_io_executor& executor, platform::UniqueFd fd) : stream_(executor, fd.release()) {}
  asio::posix::stream_descriptor& stream() { return stream_; }

 private:
  asio::posix::stream_descriptor stream_;
};

RequestPath::RequestPath(const asio::any_io_executor& executor, platform::UniqueFd stdin_fd, Duration request_timeout,
                         std::shared_ptr<PendingTable> table)
    : request_timeout_(request_timeout), pending_table_(std::move(table)) {
  // A write to an engine that has gone must fail with EPIPE, not end the program.
  static std::once_flag ignore_sigpipe;
  // The signal disposition belongs to the whole process, so setting it once covers all later
  // instances.
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  // With an invalid descriptor stdin_ stays empty, and writes then report a stopped process, just
  // as they do after close_stdin.
  if (stdin_fd.valid()) stdin_ = std::make_unique<StdinPipe>(executor, std::move(stdin_fd));
}

// Defined here because destroying the owning pointer needs the complete StdinPipe type.
RequestPath::~RequestPath() = default;

asio::awaitable<void> RequestPath::close_stdin() {
  auto guard = co_await stdin_lock_.lock();
  stdin_.reset();
}

// fetch_add returns the value before the increment in one atomic step, so concurrent callers get
// different ids without a lock.
std::uint64_t take_request_id(RequestPath& path) { return path.next_request_id_.fetch_add(1); }

// The line is taken by value so that the coroutine frame owns the bytes for as long as the write
// refers to them. Holding the lock across the write keeps lines of concurrent callers from mixing.
asio::awaitable<EngineResult<void>> write_message_impl(RequestPath& path, std::string line) {
  auto guard = co_await path.stdin_lock_.lock();
  if (!path.stdin_) co_return std::unexpected(AgentError::process_stopped());
  // Not cancellable: a line once begun is written whole.
  auto [ec, written] = co_await asio::async_write(
      path.stdin_->stream(), asio::buffer(line),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  if (ec) co_return std::unexpected(AgentError::transport(io_error_of(ec)));
  if (written != line.size()) co_return std::unexpected(AgentError::transport(agent::IoError::made("write zero")));
  co_return EngineResult<void>();
}

namespace requests {

namespace {

std::string serialize_line(const nlohmann::json& message) {
  std::string line;
  line.reserve(128);
  base::json::Writer writer(line);
  writer.write_value(message);
  line += '\n';
  return line;
}

asio::awaitable<EngineResult<nlohmann::json>> request_work(RequestPath& path, std::string method,
                                                            nlohmann::json params) {
  auto begun = co_await begin_request(path, std::move(method), std::move(params));
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  co_return co_await receive_response(std::move(*begun));
}

}  // namespace

asio::awaitable<EngineResult<nlohmann::json>> call(RequestPath& path, std::string method, nlohmann::json params) {
  // The flag is copied out and the lock released before the request starts, so the lock is not
  // held while waiting for a reply.
  bool initialized;
  {
    auto guard = co_await path.initialized_lock().lock();
    initialized = path.initialized_flag();
  }
  if (!initialized) co_return std::unexpected(AgentError::not_initialized());
  co_return co_await await_response(path, std::move(method), std::move(params));
}

// Skips the initialization check that call makes, so it also works before the flag is set.
asio::awaitable<EngineResult<nlohmann::json>> await_response(RequestPath& path, std::string method,
                                                             nlohmann::json params) {
  co_return co_await send_request(path, std::move(method), std::move(params), path.request_timeout());
}

asio::awaitable<EngineResult<nlohmann::json>> send_request(RequestPath& path, std::string method,
                                                           nlohmann::json params, std::optional<Duration> deadline) {
  if (!deadline) co_return co_await request_work(path, std::move(method), std::move(params));
  // Copied before method is moved into the request, because the timeout error below still needs
  // the name. The deadline covers writing the line and waiting for the reply together; without a
  // deadline neither is limited here.
  std::string label = method;
  auto outcome = co_await base::with_timeout(request_work(path, std::move(method), std::move(params)), *deadline);
  if (!outcome) co_return std::unexpected(AgentError::timeout(std::move(label)));
  co_return std::move(*outcome);
}

asio::awaitable<EngineResult<BegunRequest>> begin_request(RequestPath& path, std::string method,
                                                          nlohmann::json params) {
  const std::uint64_t id = take_request_id(path);
  // Registered before the line is written: a fast reply could otherwise arrive before its id is
  // known and be dropped.
  auto receiver = path.pending_table()->register_request(id);
  if (!receiver) co_return std::unexpected(std::move(receiver.error()));
  PendingRequest guard(path.pending_table(), id);
  std::string line = serialize_line(nlohmann::json{{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}});
  auto written = co_await write_message_impl(path, std::move(line));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return BegunRequest{id, std::move(guard), std::move(*receiver)};
}

// Owns the request by value, so the guard and receiver inside it live until the wait ends. An
// empty outcome means the sender went away without an answer; otherwise the outcome is the
// server's result or its error.
asio::awaitable<EngineResult<nlohmann::json>> receive_response(BegunRequest request) {
  auto outcome = co_await request.receiver.recv();
  if (!outcome) co_return std::unexpected(AgentError::process_terminated());
  co_return std::move(*outcome);
}

asio::awaitable<EngineResult<void>> write_message(RequestPath& path, const nlohmann::json& message) {
  return write_message_impl(path, serialize_line(message));
}

asio::awaitable<EngineResult<void>> send_server_response(RequestPath& path, RequestId id, nlohmann::json message) {
  // Removing the id first claims the right to answer: a second response to the same request, or
  // one after the server resolved it, fails here. The id stays removed even if the write then
  // fails.
  if (!path.pending_table()->remove_server_request(id)) co_return std::unexpected(AgentError::server_request_gone());
  auto written = co_await base::with_timeout(write_message_impl(path, serialize_line(message)), path.request_timeout());
  if (!written) co_return std::unexpected(AgentError::timeout("server/response"));
  co_return std::move(*written);
}

}  // namespace requests

}  // namespace kestrova::codex
