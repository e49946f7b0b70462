#include "kestrova/runtime/tools/tool_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/base/async/listener.hpp"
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

namespace {

// The endpoint's own io thread: the accept loop and every call run on it, so
// that a call is read, routed and answered on the thread that accepted it,
// without hopping between threads (only blocking work leaves it, for the
// runtime's workers). The thread runs while it is leased and afterwards until
// the work still under way has ended (calls aborted when the loop ended,
// blocking work they handed to the workers), then ends by itself.
struct IoThread {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
};

class IoThreadLease {
 public:
  // Throws std::system_error when no thread can be started.
  IoThreadLease() : shared_(std::make_shared<IoThread>()) {
    std::thread([shared = shared_] {
      for (;;) {
        try {
          shared->io.run();
          return;
        } catch (...) {  // a handler that threw: the others run on
        }
      }
    }).detach();
  }
  ~IoThreadLease() {
    if (shared_) shared_->work.reset();
  }
  IoThreadLease(IoThreadLease&&) noexcept = default;
  IoThreadLease& operator=(IoThreadLease&&) = delete;
  IoThreadLease(const IoThreadLease&) = delete;
  IoThreadLease& operator=(const IoThreadLease&) = delete;

  asio::any_io_executor executor() const { return shared_->io.get_executor(); }

 private:
  std::shared_ptr<IoThread> shared_;
};

}  // namespace

struct AcceptLoop {
  IoThreadLease thread;  // released after the task's handle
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

using Clock = std::chrono::steady_clock;

// `now` plus `limit`, or the end of time when that is beyond it.
Clock::time_point deadline_after(Clock::time_point now, std::chrono::milliseconds limit) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (limit >= left) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// One call: its task, which the accept loop spawns and the watch over the
// call's limits aborts, and the request read that the read limit cuts off.
// The deadline may pass before the loop has handed the task over: the abort
// then waits for it.
class Call : public std::enable_shared_from_this<Call> {
 public:
  Call(Clock::time_point read_deadline, Clock::time_point call_deadline)
      : read_deadline_(read_deadline), call_deadline_(call_deadline) {}

  Clock::time_point read_deadline() const { return read_deadline_; }
  Clock::time_point call_deadline() const { return call_deadline_; }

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
  bool abort_requested() {
    std::lock_guard lock(mutex_);
    return abort_requested_;
  }
  // The call was aborted before its task started: it ends as if it had run.
  void drop() {
    std::lock_guard lock(mutex_);
    dropped_ = true;
  }
  bool is_finished() {
    std::lock_guard lock(mutex_);
    return dropped_ || (task_ && task_->is_finished());
  }

  // The request read, from the call's own strand: while it lasts, the read
  // limit cancels the socket on that strand.
  class Reading {
   public:
    Reading(Call& call, asio::any_io_executor strand, tcp::socket& socket) : call_(call) {
      std::lock_guard lock(call_.mutex_);
      call_.read_strand_ = std::move(strand);
      call_.read_socket_ = &socket;
      if (call_.read_expired_) call_.post_cut();
    }
    ~Reading() {
      std::lock_guard lock(call_.mutex_);
      call_.read_over_ = true;
      call_.read_socket_ = nullptr;
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

    // Whether the read limit cancelled the read.
    bool cut() {
      std::lock_guard lock(call_.mutex_);
      return call_.read_cut_;
    }

   private:
    Call& call_;
  };

  // Whether the read limit still has to be watched.
  bool read_pending() {
    std::lock_guard lock(mutex_);
    return !read_over_ && !read_expired_;
  }
  // The read limit has passed: a read still waiting is cancelled.
  void expire_read() {
    std::lock_guard lock(mutex_);
    if (read_over_ || read_expired_) return;
    read_expired_ = true;
    if (read_socket_) post_cut();
  }

 private:
  // Under the mutex, with the read begun.
  void post_cut() {
    asio::post(read_strand_, [call = shared_from_this()] {
      std::lock_guard lock(call->mutex_);
      if (!call->read_socket_) return;
      call->read_cut_ = true;
      boost::system::error_code ignored;
      call->read_socket_->cancel(ignored);
    });
  }

  const Clock::time_point read_deadline_;
  const Clock::time_point call_deadline_;
  std::mutex mutex_;
  std::optional<base::TaskHandle<void>> task_;
  bool abort_requested_ = false;
  bool dropped_ = false;
  asio::any_io_executor read_strand_;
  tcp::socket* read_socket_ = nullptr;  // while the read lasts
  bool read_over_ = false;
  bool read_expired_ = false;
  bool read_cut_ = false;
};

// The running calls of one accept loop and the one timer that watches their
// limits, both on the loop's strand: a call costs no timer of its own, and
// the timer is set again only when a limit comes due before the one it waits
// for. When the loop ends, however it ends, every call still running is
// cancelled.
class CallWatch : public std::enable_shared_from_this<CallWatch> {
 public:
  explicit CallWatch(asio::any_io_executor strand) : timer_(std::move(strand)) {}
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;
  ~CallWatch() {
    for (auto& call : calls_) call->abort();
  }

  void add(std::shared_ptr<Call> call) {
    const auto due = std::min(call->read_deadline(), call->call_deadline());
    calls_.push_back(std::move(call));
    if (due < armed_) arm(due);
  }

  void drop_finished() { std::erase_if(calls_, [](const auto& call) { return call->is_finished(); }); }

 private:
  void arm(Clock::time_point due) {
    armed_ = due;
    timer_.expires_at(due);
    timer_.async_wait([watch = weak_from_this()](const boost::system::error_code& error) {
      if (error) return;  // set again, or the loop has ended
      if (const auto self = watch.lock()) self->check();
    });
  }

  void check() {
    armed_ = Clock::time_point::max();
    drop_finished();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (const auto& call : calls_) {
      if (call->read_pending()) {
        if (now >= call->read_deadline()) {
          call->expire_read();
        } else {
          next = std::min(next, call->read_deadline());
        }
      }
      if (!call->abort_requested()) {
        if (now >= call->call_deadline()) {
          call->abort();
        } else {
          next = std::min(next, call->call_deadline());
        }
      }
    }
    if (next != Clock::time_point::max()) arm(next);
  }

  asio::steady_timer timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  std::vector<std::shared_ptr<Call>> calls_;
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

// Reads the request (within the read limit), routes it and writes the reply.
// An error text ends the call without a reply.
asio::awaitable<std::expected<void, std::string>> dispatch_request(tcp::socket& socket, std::shared_ptr<Call> call,
                                                                   std::shared_ptr<ToolRuntime> runtime,
                                                                   std::string run_id, std::string capability) {
  // Every awaitable is made in a statement of its own: GCC 12 destroys
  // temporaries of a co_await expression twice.
  const auto executor = co_await asio::this_coro::executor;
  std::optional<tool_protocol::wire::ReadResult> read;
  {
    Call::Reading reading(*call, executor, socket);
    try {
      auto line = tool_protocol::wire::read_socket_message(socket);
      read.emplace(co_await std::move(line));
    } catch (const boost::system::system_error& error) {
      if (!reading.cut() || error.code() != asio::error::operation_aborted) throw;
    }
  }
  if (!read) co_return std::unexpected(std::string(kRequestTimedOut));
  if (!*read) co_return std::unexpected(std::move(read->error()));
  if (!**read) co_return std::expected<void, std::string>{};  // closed before sending anything
  auto routing = route_request(std::move(runtime), std::move(run_id), std::move(capability), std::move(***read));
  auto reply = co_await std::move(routing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto writing =
      tool_protocol::wire::write_socket_message(socket, std::move(*reply), tool_protocol::wire::AfterLine::end);
  auto written = co_await std::move(writing);
  // The caller reads to the end of the stream: it ends with the reply, in
  // the reply's segment, not once the call's frames have unwound. A late end
  // lets the caller wake on the reply first, and the end then waits on the
  // caller's socket.
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return written;
}

// One call, on its own task. Its limits are watched by the accept loop's
// CallWatch. The outcome, an abort included, is discarded; the socket closes
// with this frame.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ConnectionSlots> slots,
                                       std::shared_ptr<Call> call, std::shared_ptr<ToolRuntime> runtime,
                                       std::string run_id, std::string capability) {
  const SlotRelease release{std::move(slots)};
  // Resumes at once, here: a call that then answers without waiting counts as
  // having waited, so that its task's end is not posted to another thread.
  co_await asio::dispatch(asio::use_awaitable);
  auto serving =
      dispatch_request(socket, std::move(call), std::move(runtime), std::move(run_id), std::move(capability));
  co_await std::move(serving);
}

// Starts the task of one call. A call aborted before it starts (the loop has
// ended) only closes its connection.
void start_call(const asio::any_io_executor& executor, std::shared_ptr<Call> call, tcp::socket socket,
                std::shared_ptr<ConnectionSlots> slots, std::shared_ptr<ToolRuntime> runtime, std::string run_id,
                std::string capability) {
  if (call->abort_requested()) {
    call->drop();
    const SlotRelease release{std::move(slots)};
    return;
  }
  call->hand_over(base::spawn_task(executor, serve_connection(std::move(socket), std::move(slots), call,
                                                              std::move(runtime), std::move(run_id),
                                                              std::move(capability))));
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, asio::any_io_executor executor,
                                  std::shared_ptr<ToolRuntime> runtime, std::string run_id, std::string capability,
                                  EndpointOptions options) {
  const auto slots = std::make_shared<ConnectionSlots>();
  const auto calls = std::make_shared<CallWatch>(co_await asio::this_coro::executor);
  for (;;) {
    calls->drop_finished();
    if (slots->active.load() >= options.max_connections) {
      co_await slots->freed.notified();
      continue;
    }
    // A connection already waiting is taken without a trip through the
    // queue; the descriptor is never inherited by a child.
    base::listener::Accepted accepted = co_await base::listener::accept(acceptor, executor);
    if (accepted.error) {
      if (!transient(accepted.error)) co_return;
      asio::steady_timer pause(executor, options.accept_retry_pause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    slots->active.fetch_add(1);
    const auto now = Clock::now();
    auto call = std::make_shared<Call>(deadline_after(now, options.request_read_limit),
                                       deadline_after(now, options.call_limit));
    calls->add(call);
    // Served here at once, up to the call's first wait: an answer that is
    // ready costs no trip through the queue.
    start_call(executor, std::move(call), std::move(accepted.socket), slots, runtime, run_id, capability);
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

  std::optional<IoThreadLease> thread;
  try {
    thread.emplace();
  } catch (const std::system_error&) {
    co_return std::unexpected(std::string(kEndpointBindFailed));
  }
  const auto executor = thread->executor();
  tcp::acceptor acceptor(executor);
  boost::system::error_code error = base::listener::listen(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (error) co_return std::unexpected(std::string(kEndpointBindFailed));

  std::string capability = new_capability();
  const auto local = acceptor.local_endpoint(error);
  if (error) co_return std::unexpected(std::string(kEndpointAddressFailed));
  auto registration = tool_protocol::parse_registration(
      local.address().to_string() + ":" + std::to_string(local.port()), capability);
  if (!registration) co_return std::unexpected(std::move(registration.error()));

  auto loop = std::make_unique<AcceptLoop>(AcceptLoop{
      std::move(*thread), base::spawn_task(executor, accept_loop(std::move(acceptor), executor, std::move(runtime),
                                                                 std::move(run_id), std::move(capability), options))});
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
