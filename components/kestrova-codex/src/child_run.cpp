/*
 * Runs a child program to its end under a time limit and returns its exit status with everything
 * it wrote, or waits for a child the caller already has. Both output pipes are read side by side
 * until they end, then the exit status is polled, and one limit covers both phases. Each failure
 * carries a kind that tells a failed spawn, a failed wait and a timeout apart.
 */
#include "kestrova/codex/child_run.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/codex/engine_launch.hpp"
#include "kestrova/platform/process_job.hpp"

namespace kestrova::codex {

namespace asio = boost::asio;

namespace {

constexpr auto kExitPollInterval = std::chrono::milliseconds(5);

// Everything the pipe delivers until its end (or a read error).
asio::awaitable<std::string> drain(platform::UniqueFd pipe) {
  // release() hands the descriptor to the stream, which is then its only owner and closes it when
  // this coroutine is destroyed, also on a timeout.
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, pipe.release());
  std::string collected;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Append before looking at ec: a read may report bytes and an error together. End of file also
    // arrives as an error, so it and a real read error both return what was collected.
    collected.append(buffer.data(), n);
    if (ec) co_return collected;
  }
}

asio::awaitable<std::expected<platform::ExitStatus, ChildRunFailure>> poll_exit(platform::ChildProcess& child) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto status = child.try_wait();
    if (!status) co_return std::unexpected(ChildRunFailure{ChildRunFailure::Kind::wait, status.error()});
    if (*status) co_return **status;
    timer.expires_after(kExitPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::expected<CompletedRun, ChildRunFailure>> collect(platform::SpawnedProcess& spawned) {
  using namespace asio::experimental::awaitable_operators;
  auto out_reader = drain(std::move(spawned.pipes.stdout_fd));
  auto err_reader = drain(std::move(spawned.pipes.stderr_fd));
  // Read both pipes at once: a child blocked on a full stderr pipe would never close stdout. A
  // pipe ends only when its last writer closes it, so a grandchild that keeps it open holds up
  // this line until the limit.
  auto [out, err] = co_await (std::move(out_reader) && std::move(err_reader));
  auto status = co_await poll_exit(spawned.process);
  if (!status) co_return std::unexpected(status.error());
  co_return CompletedRun{*status, std::move(out), std::move(err)};
}

}  // namespace

asio::awaitable<std::expected<CompletedRun, ChildRunFailure>> run_to_end(platform::SpawnOptions options,
                                                                         Duration limit) {
  // Whatever happens below, leaving this function kills the program and
  // every process it started.
  platform::ProcessJob job;
  auto spawned = job.spawn(options);
  if (!spawned) co_return std::unexpected(ChildRunFailure{ChildRunFailure::Kind::spawn, spawned.error()});
  // Closing the write end gives a program that reads its input an end of file at once, instead of
  // leaving it waiting until the limit.
  spawned->pipes.stdin_fd.reset();
  auto outcome = co_await base::with_timeout(collect(*spawned), limit);
  if (!outcome) co_return std::unexpected(ChildRunFailure{ChildRunFailure::Kind::timed_out, {}});
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<platform::ExitStatus, ChildRunFailure>> await_exit(platform::ChildProcess& child,
                                                                                 Duration limit) {
  // Unlike run_to_end, a timeout here ends only the waiting; the child belongs to the caller and
  // is not killed.
  auto outcome = co_await base::with_timeout(poll_exit(child), limit);
  if (!outcome) co_return std::unexpected(ChildRunFailure{ChildRunFailure::Kind::timed_out, {}});
  co_return std::move(*outcome);
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(base::trim_white_space(lossy_utf8(bytes)));
}

}  // namespace kestrova::codex
