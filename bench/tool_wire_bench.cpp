// The tool endpoint against a raw loopback TCP echo that answers lines of the
// same sizes, both with one connection per call as the tool host makes them:
//   tool_wire_sequential   requests one after another from one client; the
//                          second baseline sends them all over one connection,
//                          the echo's cost without connecting
//   tool_wire_concurrent   the same number spread over 64 clients at once
// The endpoint checks the capability and dispatches to a research plane that
// answers at once; the echo server serves four connections at a time, as the
// endpoint does.

#include <kestrova/base/async/worker_pool.hpp>
#include <kestrova/runtime/tools/tool_endpoint.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace kestrova::bench {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A profile runtime with one running run and a research plane that answers at once.
class InstantRuntime final : public runtime::ToolRuntime, public runtime::ToolStore {
 public:
  // The pool is kept by reference, so it must outlive this object; the fixture declares its pool
  // ahead of the runtime for that reason.
  explicit InstantRuntime(base::WorkerPool& pool) : pool_(pool) {}

  base::WorkerPool& workers() override { return pool_; }
  // One object plays both roles: the steps run inline on the calling thread with this same object
  // as the store, so no lock or database adds to the cost of a call.
  void with_store(const std::function<void(runtime::ToolStore&)>& steps) override { steps(*this); }
  std::string redact_secrets(std::string_view text) override { return std::string(text); }
  void publish_revision() override {}
  std::expected<runtime::AcceptedPresentation, std::string> present(std::string_view,
                                                                    const tool_protocol::OpenContentInput&) override {
    return std::unexpected(std::string("不在测量范围内"));
  }
  // The reply repeats the requested name and the run id, so its length depends on the request. The
  // benchmark sends one fixed line throughout, which is what lets a reply be judged by its byte
  // count alone. Both parameters are taken by value, so the coroutine frame owns them.
  asio::awaitable<std::expected<json, std::string>> research(std::string run_id, json research) override {
    co_return json{{"catalog", json::array({"沪深300", "中证500", "创业板指"})}, {"name", research["name"]},
                   {"run", run_id}};
  }
  asio::awaitable<std::expected<json, std::string>> web_search(std::string,
                                                               tool_protocol::WebSearchRequest) override {
    co_return std::unexpected(std::string("不在测量范围内"));
  }

  // Any id is found and reported as running, on one fixed thread, so a lookup here cannot turn a
  // call away.
  core::StoreResult<core::Run> load_run(std::string_view run_id) override {
    core::Run run;
    run.id = std::string(run_id);
    run.thread_id = "thread-1";
    run.status = core::RunStatus::running;
    return run;
  }
  core::StoreResult<std::vector<core::Goal>> thread_goals(std::string_view) override {
    return std::vector<core::Goal>();
  }
  core::StoreResult<void> agent_update_goal(std::string_view, std::string_view, std::int64_t, std::string_view,
                                            std::string_view) override {
    return std::unexpected(core::StoreError::message("不在测量范围内"));
  }
  core::StoreResult<std::string> run_engine_turn(std::string_view) override { return std::string("turn-1"); }
  core::StoreResult<void> record_request(std::string_view, std::string_view, std::string_view,
                                         const json&) override {
    return std::unexpected(core::StoreError::message("不在测量范围内"));
  }

 private:
  base::WorkerPool& pool_;
};

// A blocking socket connected to 127.0.0.1:`port`.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the descriptor is closed here before the throw; on success it passes to the caller,
  // who must close it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// The tool host's side of one call on a blocking socket: connect, send the
// line, read until the peer closes. Answers the bytes received.
std::size_t call_once(std::uint16_t port, std::string_view line) {
  const int fd = connect_loopback(port);
  // A send may take only part of the line, so the rest is offered again until nothing is left.
  // MSG_NOSIGNAL makes a peer that has already closed show up as an error return, which ends the
  // loop, instead of a SIGPIPE that would end the program.
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::size_t received = 0;
  char buffer[16384];
  // The end of the reply is the peer's close, seen as a zero count, not the newline. A server that
  // keeps the connection open would leave this loop waiting for ever, so this function suits the
  // endpoint and the one-reply echo but not the kept-open one.
  for (ssize_t count; (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received += static_cast<std::size_t>(count);
  ::close(fd);
  return received;
}

// The same calls over one connection kept open: each line sent, then its
// reply read to its newline. Answers the bytes received.
std::size_t call_over_one_connection(std::uint16_t port, std::string_view line, std::size_t calls) {
  const int fd = connect_loopback(port);
  std::size_t received = 0;
  char buffer[16384];
  // Only one request is outstanding at a time: the next line goes out after the reply to the last
  // one has been read.
  for (std::size_t call = 0; call < calls; ++call) {
    for (std::string_view rest = line; !rest.empty();) {
      const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    for (ssize_t count; (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      received += static_cast<std::size_t>(count);
      // Looking at the last byte of the chunk is enough, because the server has nothing to send
      // after the newline until it gets another line. If the peer closes early, the total comes
      // out short and the caller sees the mismatch.
      if (buffer[count - 1] == '\n') break;
    }
  }
  ::close(fd);
  return received;
}

// A plain loopback server: `threads` threads take connections from one
// listener, each reads a line and writes `reply` back, then closes; or, with
// `one_reply` false, goes on answering lines until the peer closes.
class EchoServer {
 public:
  // The threads start as the last step, once the listener is bound and the port is known, because
  // they use the members at once. A failure to bind or listen throws before any thread exists.
  EchoServer(std::string reply, int threads, bool one_reply = true) : reply_(std::move(reply)), one_reply_(one_reply) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still zero, so the kernel picks a free one, and getsockname
    // writes it back into the same structure for clients to use.
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the echo server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // All threads accept from the same listener, so at most `threads` connections are served at
    // once and further ones wait in the listen backlog.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  // The flag is set before the shutdown, so a thread woken from accept finds it and leaves. The
  // listener is closed only after the joins, since its descriptor number could otherwise be reused
  // while a thread still holds it. A thread in the middle of a connection ends only when that
  // connection does, so clients should be finished by now.
  ~EchoServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    for (auto& thread : threads_) thread.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    std::string line;
    char buffer[8192];
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept, including the one caused by the shutdown, goes back to the loop
      // condition, where the stop flag is checked.
      if (fd < 0) continue;
      // The string is reused between connections to keep its memory; clearing it stops a partial
      // line from one client being joined to the next client's request.
      line.clear();
      for (bool open = true; open;) {
        std::size_t end;
        // The buffer is searched before anything is received, since an earlier recv may already
        // have brought in the next line.
        while ((end = line.find('\n')) == std::string::npos) {
          const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
          // A close or an error before the newline drops the unfinished line without a reply.
          if (count <= 0) {
            open = false;
            break;
          }
          line.append(buffer, static_cast<std::size_t>(count));
        }
        if (!open) break;
        benchmark::DoNotOptimize(line);
        // Only the answered line and its newline go; bytes beyond it stay as the start of the next
        // request.
        line.erase(0, end + 1);
        for (std::string_view rest = reply_; !rest.empty();) {
          const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (sent <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        if (one_reply_) break;
      }
      ::close(fd);
    }
  }

  std::string reply_;
  bool one_reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// The endpoint on an io_context of four threads, for the whole program.
class EndpointFixture {
 public:
  // The io threads must be running before the endpoint is started, because this thread blocks on
  // the future and cannot run the coroutine itself. The work guard keeps them from returning while
  // the context is still idle.
  EndpointFixture() {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    asio::strand<asio::any_io_executor> strand(io_.get_executor());
    auto started = *asio::co_spawn(strand, started_endpoint(runtime_), asio::use_future).get();
    if (!started) throw std::runtime_error("the endpoint did not start: " + started.error());
    endpoint_.emplace(std::move(*started));
    line_ = R"({"capability":")" + endpoint_->capability() + R"(","research":{"name":"data_catalog"}})" + "\n";
    // This untimed call checks that the endpoint answers and measures its reply; the length
    // becomes the yardstick for every later call and the size of the echo replies.
    reply_bytes_ = call_once(port(), line_);
    if (reply_bytes_ == 0) throw std::runtime_error("the endpoint did not answer");
    // The echo sends the same number of bytes as the endpoint: for a reply of 200 bytes, 199
    // fillers and a newline.
    echo_.emplace(std::string(reply_bytes_ - 1, 'x') + "\n", 4);
    // One thread is enough here, as the benchmark opens a single connection at a time.
    kept_echo_.emplace(std::string(reply_bytes_ - 1, 'x') + "\n", 1, false);
  }
  // The close is itself a coroutine, so it has to finish while the io threads still run; only then
  // is the guard dropped, the context stopped and the threads joined.
  ~EndpointFixture() {
    if (endpoint_) {
      asio::strand<asio::any_io_executor> strand(io_.get_executor());
      asio::co_spawn(strand, runtime::registration::close(std::move(*endpoint_)), asio::use_future).get();
    }
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::uint16_t port() const { return endpoint_->registration().port; }
  std::uint16_t echo_port() const { return echo_->port(); }
  std::uint16_t kept_echo_port() const { return kept_echo_->port(); }
  const std::string& line() const { return line_; }
  std::size_t reply_bytes() const { return reply_bytes_; }

 private:
  // co_spawn with use_future needs a default-constructible result.
  static asio::awaitable<std::optional<std::expected<runtime::ToolEndpoint, std::string>>> started_endpoint(
      std::shared_ptr<InstantRuntime> rt) {
    auto starting = runtime::registration::start(rt, "run-1");
    co_return co_await std::move(starting);
  }

  // The order of these members matters: the runtime refers to the pool and the guard to the
  // context, and destruction runs in reverse, so each outlives its user.
  base::WorkerPool pool_{2};
  std::shared_ptr<InstantRuntime> runtime_ = std::make_shared<InstantRuntime>(pool_);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::optional<runtime::ToolEndpoint> endpoint_;
  std::string line_;
  std::size_t reply_bytes_ = 0;
  std::optional<EchoServer> echo_;
  std::optional<EchoServer> kept_echo_;
};

// Built on first use, which falls before the timed loop of whichever benchmark runs first, so
// starting the endpoint and the echo servers is not measured.
EndpointFixture& fixture() {
  static EndpointFixture instance;
  return instance;
}

std::size_t request_count() { return sized<std::size_t>(128, 10000); }

void run_calls(benchmark::State& state, bool endpoint, int clients) {
  auto& f = fixture();
  const std::uint16_t port = endpoint ? f.port() : f.echo_port();
  const std::size_t total = request_count();
  // Atomic because up to 64 client threads count into it.
  std::atomic<std::size_t> short_replies{0};
  for (auto _ : state) {
    const auto work = [&](std::size_t calls) {
      for (std::size_t i = 0; i < calls; ++i) {
        // Any difference in length counts as a failure, a longer reply as well as a shorter one.
        if (call_once(port, f.line()) != f.reply_bytes()) ++short_replies;
      }
    };
    if (clients == 1) {
      work(total);
    } else {
      std::vector<std::thread> threads;
      // Each client gets an equal whole share and the remainder is dropped: 10000 calls over 64
      // clients are 156 each. Creating and joining the threads is part of the measured time, for
      // the endpoint and the echo alike.
      for (int c = 0; c < clients; ++c) threads.emplace_back(work, total / static_cast<std::size_t>(clients));
      for (auto& thread : threads) thread.join();
    }
  }
  // Reports the calls really made in one iteration, so 9984 for 10000 over 64 clients, while 128
  // divides evenly. The failure counter below adds up over all iterations instead.
  state.counters["calls"] = static_cast<double>(clients == 1 ? total : total / clients * clients);
  state.counters["request_bytes"] = static_cast<double>(f.line().size());
  state.counters["reply_bytes"] = static_cast<double>(f.reply_bytes());
  state.counters["failed_calls"] = static_cast<double>(short_replies.load());
}

void run_over_one_connection(benchmark::State& state) {
  auto& f = fixture();
  const std::size_t total = request_count();
  std::size_t short_replies = 0;
  for (auto _ : state) {
    // The bytes are compared for the whole batch, so a failing iteration adds one here however
    // many of its replies were wrong.
    if (call_over_one_connection(f.kept_echo_port(), f.line(), total) != total * f.reply_bytes()) ++short_replies;
  }
  state.counters["calls"] = static_cast<double>(total);
  state.counters["failed_calls"] = static_cast<double>(short_replies);
}

void register_all() {
  add("tool_wire_sequential/project", [](benchmark::State& s) { run_calls(s, true, 1); });
  add("tool_wire_sequential/baseline", [](benchmark::State& s) { run_calls(s, false, 1); });
  add("tool_wire_sequential/baseline_one_connection", run_over_one_connection);
  add("tool_wire_concurrent/project", [](benchmark::State& s) { run_calls(s, true, 64); });
  add("tool_wire_concurrent/baseline", [](benchmark::State& s) { run_calls(s, false, 64); });
}

}  // namespace
}  // namespace kestrova::bench

int main(int argc, char** argv) { return kestrova::bench::run_main(argc, argv, kestrova::bench::register_all); }
