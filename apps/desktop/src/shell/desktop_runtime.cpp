/*
 * Runs coroutine tasks on one io_context shared by several threads, and blocking jobs on a
 * separate worker pool. The constructor starts the threads, then fills the launch context that
 * refers to both. Shutdown, explicit or by the destructor, goes through stop(), which joins the
 * threads before it waits for the pool.
 */
#include "shell/desktop_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"

namespace kestrova::desktop::shell {

namespace asio = boost::asio;

struct DesktopRuntime::Impl {
  asio::io_context io;
  // Keeps run() from returning while no task is queued; without it the threads could end right
  // after starting.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  base::WorkerPool workers;
  std::shared_ptr<codex::LaunchContext> launch;
  bool stopped = false;
  explicit Impl(std::size_t worker_count) : workers(worker_count) {}
};

DesktopRuntime::DesktopRuntime(std::size_t threads, std::size_t workers) : impl_(std::make_unique<Impl>(workers)) {
  for (std::size_t i = 0; i < threads; ++i) impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  auto launch = std::make_shared<codex::LaunchContext>();
  launch->executor = impl_->io.get_executor();
  // A plain pointer into Impl: whoever shares the context must not use it once the runtime is
  // destroyed.
  launch->workers = &impl_->workers;
  impl_->launch = std::move(launch);
}

DesktopRuntime::~DesktopRuntime() { (void)stop(); }

bool DesktopRuntime::stop() {
  impl_->work.reset();
  // Handlers still queued are not run; a thread returns after its current one, so stop() must not
  // be called from these threads.
  impl_->io.stop();
  for (auto& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
  // Only the first stop waits; a later one answers whether the work has ended by now.
  const auto limit = impl_->stopped ? std::chrono::seconds(0) : std::chrono::seconds(10);
  impl_->stopped = true;
  return impl_->workers.join_for(limit);
}

asio::any_io_executor DesktopRuntime::executor() const { return impl_->io.get_executor(); }
base::WorkerPool& DesktopRuntime::workers() const { return impl_->workers; }
std::shared_ptr<const codex::LaunchContext> DesktopRuntime::launch_context() const { return impl_->launch; }

void DesktopRuntime::spawn(base::Awaitable<void> task) const { (void)base::spawn_task(executor(), std::move(task)); }

}  // namespace kestrova::desktop::shell
