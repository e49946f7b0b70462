#include "kestrova/runtime/tools/tool_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/async/task.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/runtime/tools/tool_dispatch.hpp"
#include "kestrova/tool_protocol/wire_stream.hpp"

namespace kestrova::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace registration {

struct AcceptLoop {
  base::TaskHandle<void> task;
};

namespace {

// How many connection tasks run, and the signal that one has ended. Shared
// with the tasks, which may end a moment after the accept loop.
struct ConnectionSlots {
  std::atomic<std::size_t> active{0};
  base::Notify freed;
};

// Gives the slot back however the connection task ends.
struct SlotRelease {
  std::shared_ptr<ConnectionSlots> slots;
  ~SlotRelease() {
    slots->active.fetch_sub(1);
    slots->freed.notify_one();
  }
};

// The task of one call, shared by the accept loop, which spawns it, and the
// call's deadline, which aborts it. The deadline may pass before the loop has
// handed the task over: the abort then waits for it.
class CallTask {
 public:
  void hand_over(base::TaskHandle<void> task) {
    std::lock_guard lock(mutex_);
    task_.emplace(std::move(task));
    if (abort_requested_) task_->abort();
  }
  void abort() {
    std::lock_guard lock(mutex_);
    abort_requested_ = true;
    if (task_) task_->abort();
  }
  bool is_finished() {
    std::lock_guard lock(mutex_);
    return task_ && task_->is_finished();
  }

 private:
  std::mutex mutex_;
  std::optional<base::TaskHandle<void>> task_;
  bool abort_requested_ = false;
};

// The connection tasks of one accept loop; when the loop ends, however it
// ends, every task still running is cancelled.
struct ConnectionSet {
  std::vector<std::shared_ptr<CallTask>> tasks;

  ConnectionSet() = default;
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;
  ~ConnectionSet() {
    for (auto& task : tasks) task->abort();
  }

  void drop_finished() { std::erase_if(tasks, [](const auto& task) { return task->is_finished(); }); }
};

// Accept failures that pass: a connection aborted before it was taken, or
// descriptors or memory running out for a moment.
bool transient(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// The executor the endpoint's tasks go on: the caller's, without the strand
// of the caller's own task, so that connection tasks run in parallel.
asio::any_io_executor task_executor(asio::any_io_executor executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

// Whether the request read of one call still waits, and whether its limit
// has cut it off; shared by the call and its read timer.
struct ReadDeadline {
  bool waiting = true;
  bool fired = false;
  // Marks the read as over however the call's frame ends.
  struct Guard {
    std::shared_ptr<ReadDeadline> deadline;
    ~Guard() { deadline->waiting = false; }
  };
};

// Reads the request (within the read limit), routes it and writes the reply.
// An error text ends the call without a reply.
asio::awaitable<std::expected<void, std::string>> dispatch_request(tcp::socket& socket,
                                                                   std::shared_ptr<ToolRuntime> runtime,
                                                                   std::string run_id, std::string capability,
                                                                   EndpointOptions options) {
  // Every awaitable is made in a statement of its own: GCC 12 destroys
  // temporaries of a co_await expression twice.
  //
  // The read limit is a timer on this call's strand that cancels the read,
  // not a spawned time-out: the call pays for one timer and no extra task.
  // The shared flag tells the timer, on the same strand, whether the read is
  // still waiting (and the socket still there).
  const auto read_deadline = std::make_shared<ReadDeadline>();
  const ReadDeadline::Guard guard{read_deadline};
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, options.request_read_limit);
  timer.async_wait([read_deadline, &socket](const boost::system::error_code& error) {
    if (error || !read_deadline->waiting) return;
    read_deadline->fired = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  std::optional<tool_protocol::wire::ReadResult> read;
  try {
    auto reading = tool_protocol::wire::read_message(socket);
    read.emplace(co_await std::move(reading));
  } catch (const boost::system::system_error& error) {
    if (!read_deadline->fired || error.code() != asio::error::operation_aborted) throw;
  }
  read_deadline->waiting = false;
  timer.cancel();
  if (!read) co_return std::unexpected(std::string(kRequestTimedOut));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  if (!**read) co_return std::expected<void, std::string>{};  // closed before sending anything
  auto routing = route_request(std::move(runtime), std::move(run_id), std::move(capability), std::move(***read));
  auto reply = co_await std::move(routing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto writing = tool_protocol::wire::write_message(socket, std::move(*reply));
  co_return co_await std::move(writing);
}

// One call, on its own task. The call limit is one timer on the task's strand
// that aborts the task where it waits, not a spawned time-out around the call.
// The outcome, an abort included, is discarded; the socket closes with this
// frame, and the timer with it.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ConnectionSlots> slots,
                                       std::shared_ptr<CallTask> task, std::shared_ptr<ToolRuntime> runtime,
                                       std::string run_id, std::string capability, EndpointOptions options) {
  const SlotRelease release{std::move(slots)};
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, options.call_limit);
  deadline.async_wait([task = std::move(task)](const boost::system::error_code& error) {
    if (!error) task->abort();
  });
  auto call = dispatch_request(socket, std::move(runtime), std::move(run_id), std::move(capability), options);
  co_await std::move(call);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, asio::any_io_executor executor,
                                  std::shared_ptr<ToolRuntime> runtime, std::string run_id, std::string capability,
                                  EndpointOptions options) {
  const auto slots = std::make_shared<ConnectionSlots>();
  ConnectionSet connections;
  for (;;) {
    connections.drop_finished();
    if (slots->active.load() >= options.max_connections) {
      co_await slots->freed.notified();
      continue;
    }
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (!transient(error)) co_return;
      asio::steady_timer pause(executor, options.accept_retry_pause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    slots->active.fetch_add(1);
    auto task = std::make_shared<CallTask>();
    task->hand_over(base::spawn_task(
        executor, serve_connection(std::move(socket), slots, task, runtime, run_id, capability, options)));
    connections.tasks.push_back(std::move(task));
  }
}

// Two random version-4 UUIDs, each as 32 lower-case hexadecimal digits.
std::string new_capability() {
  std::string capability;
  for (int i = 0; i < 2; ++i) {
    std::string uuid = base::new_uuid_v4();
    std::erase(uuid, '-');
    capability += uuid;
  }
  return capability;
}

}  // namespace

asio::awaitable<std::expected<ToolEndpoint, std::string>> start(std::shared_ptr<ToolRuntime> runtime,
                                                                std::string run_id, EndpointOptions options) {
  auto loading = runtime->workers().run_blocking([runtime, run_id] {
    std::optional<std::string> failure;
    runtime->with_store([&](ToolStore& store) {
      if (const auto run = store.load_run(run_id); !run) failure = run.error().display();
    });
    return failure;
  });
  const auto load_failure = co_await std::move(loading);
  if (load_failure) co_return std::unexpected(*load_failure);

  const auto executor = task_executor(co_await asio::this_coro::executor);
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  if (!error) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return std::unexpected(std::string(kEndpointBindFailed));

  std::string capability = new_capability();
  const auto local = acceptor.local_endpoint(error);
  if (error) co_return std::unexpected(std::string(kEndpointAddressFailed));
  auto registration = tool_protocol::parse_registration(
      local.address().to_string() + ":" + std::to_string(local.port()), capability);
  if (!registration) co_return std::unexpected(std::move(registration.error()));

  auto loop = std::make_unique<AcceptLoop>(AcceptLoop{base::spawn_task(
      executor, accept_loop(std::move(acceptor), executor, std::move(runtime), std::move(run_id),
                            std::move(capability), options))});
  co_return ToolEndpoint(std::move(*registration), std::move(loop));
}

asio::awaitable<void> close(ToolEndpoint endpoint) {
  const auto loop = std::move(endpoint.loop_);
  if (!loop) co_return;
  loop->task.abort();
  (void)co_await loop->task.join();
}

}  // namespace registration

ToolEndpoint::ToolEndpoint(tool_protocol::ToolRegistration registration,
                           std::unique_ptr<registration::AcceptLoop> loop)
    : registration_(std::move(registration)), loop_(std::move(loop)) {}

ToolEndpoint::ToolEndpoint(ToolEndpoint&&) noexcept = default;

ToolEndpoint& ToolEndpoint::operator=(ToolEndpoint&& other) noexcept {
  if (this != &other) {
    if (loop_) loop_->task.abort();
    registration_ = std::move(other.registration_);
    loop_ = std::move(other.loop_);
  }
  return *this;
}

ToolEndpoint::~ToolEndpoint() {
  if (loop_) loop_->task.abort();
}

}  // namespace kestrova::runtime
