/*
 * Polls a process job until it holds no processes: the loop lists the job's process ids, ends on
 * an empty list or a failed listing, and otherwise sleeps and lists again.
 */
#include "kestrova/codex/process_job.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrova::codex::process_job {

EngineResult<std::vector<std::uint32_t>> list_process_ids(platform::ProcessJob& job) {
  auto ids = job.list_process_ids();
  if (!ids) return std::unexpected(AgentError::transport(agent::IoError::os(ids.error())));
  return std::move(*ids);
}

boost::asio::awaitable<EngineResult<void>> wait_until_empty(platform::ProcessJob& job) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto ids = list_process_ids(job);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    if (ids->empty()) co_return EngineResult<void>();
    // The list is read before the first sleep, so a job that is already empty returns without
    // delay.
    timer.expires_after(kPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace kestrova::codex::process_job
