#pragma once

// The asynchronous runtime of the desktop: the threads that run every task
// (start-up, exit, revision listeners, commands) and the worker pool for
// blocking work. Owned by `main` for the life of the process and registered
// as an application state object; destroying it stops its threads.

#include <cstddef>
#include <memory>

#include "kestrova/base/async/awaitable_fwd.hpp"

namespace boost::asio {
class any_io_executor;
}

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::codex {
struct LaunchContext;
}

namespace kestrova::desktop::shell {

class DesktopRuntime {
 public:
  DesktopRuntime(std::size_t threads, std::size_t workers);
  ~DesktopRuntime();
  DesktopRuntime(const DesktopRuntime&) = delete;
  DesktopRuntime& operator=(const DesktopRuntime&) = delete;

  boost::asio::any_io_executor executor() const;
  base::WorkerPool& workers() const;
  // How the runtimes launch engines: this runtime's executor and workers and
  // the program's environment.
  std::shared_ptr<const codex::LaunchContext> launch_context() const;

  // Stops the threads (waiting for them), then waits at most 10 s for the
  // blocking work still on the workers (a start-up step cancelled by an exit
  // goes on there); what is suspended stays so until the runtime is
  // destroyed. False when some work still ran then: the process must end
  // without its static destructors (std::_Exit). Idempotent: a later call
  // does not wait again and answers whether that work has ended since.
  bool stop();

  // Runs `task` detached on a strand of its own.
  void spawn(base::Awaitable<void> task) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::desktop::shell
