/*
 * Starts real endpoints on the loopback address over an in-memory runtime and talks to them
 * through plain sockets. A peer sends one line and then reads until the connection closes, which
 * gives three outcomes to tell apart: a reply, a close without any bytes, and a connection still
 * open when the wait is over. The tests cover the capability, the limits on time, size and number
 * of calls, closing during a call, and running out of descriptors. Where a call has to be held
 * inside the plane, the runtime's research gate is switched on before the request is sent.
 */
#include "kestrova/runtime/tools/tool_endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/base/json.hpp"
#include "tool_testing.hpp"

namespace kestrova::runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::kCapability;
using Clock = std::chrono::steady_clock;

// The tool host's side of one call, on a plain blocking socket.
class Peer {
 public:
  explicit Peer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection as soon as the port is listening, before the endpoint
    // accepts it. A connected peer is therefore not yet a served one, which the tests with waiting
    // calls depend on.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
      // end the whole test process. One call may take only part of the bytes, hence the loop.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // A failed send is not reported here; tests judge by what until_closed() returns.
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Everything that arrives until the endpoint closes the connection, or
  // nothing when it has neither closed nor answered within `limit`.
  std::optional<std::string> until_closed(std::chrono::milliseconds limit = 5s) {
    std::string data;
    // Set once for the whole read, so data arriving in small pieces does not extend the wait.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd wait{fd_, POLLIN, 0};
      // Bytes that have already arrived are dropped when time runs out, so nothing returned means
      // "not closed" and not "no reply".
      if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buffer[65536];
      const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is the end of the stream. A negative count, such as after a reset, is treated the
      // same, so an empty string means that the connection ended without a reply.
      if (count <= 0) return data;
      data.append(buffer, static_cast<std::size_t>(count));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The newline ends the request. `name` is pasted in unescaped.
std::string research_line(const std::string& capability, const std::string& name = "data_catalog") {
  return R"({"capability":")" + capability + R"(","research":{"name":")" + name + R"("}})" + "\n";
}

// The condition is tested before the clock, so it is tried at least once. The long limit costs
// time only when a test fails; otherwise the wait ends within a few milliseconds of the condition
// coming true.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest() { runtime_->add_run("run-1", core::RunStatus::running); }
  // Runs before the members are destroyed, so the runner and the runtime that closing needs still
  // exist. It does nothing if the test has closed the endpoint itself.
  ~EndpointTest() override {
    if (endpoint_) close();
  }

  ToolEndpoint& start(EndpointOptions options = {}) {
    auto started = runner_.run(registration::start(runtime_, "run-1", options));
    // EXPECT and not ASSERT, since ASSERT can only be used in functions that return nothing.
    EXPECT_TRUE(started) << (started ? "" : started.error());
    endpoint_.emplace(std::move(*started));
    return *endpoint_;
  }

  void close() {
    ToolEndpoint endpoint = std::move(*endpoint_);
    // Emptied before closing, so the destructor does not close the same endpoint a second time.
    endpoint_.reset();
    runner_.run(registration::close(std::move(endpoint)));
  }

  // Both accessors need a started endpoint and must not be used after close(), which leaves
  // endpoint_ empty.
  std::uint16_t port() const { return endpoint_->registration().port; }
  const std::string& capability() const { return endpoint_->capability(); }

  base::WorkerPool pool_{2};
  std::shared_ptr<testing::FakeToolRuntime> runtime_ = std::make_shared<testing::FakeToolRuntime>(pool_);
  testing::AsyncRunner runner_;
  std::optional<ToolEndpoint> endpoint_;
};

TEST_F(EndpointTest, EveryStartMakesItsOwnCapabilityAndPort) {
  start();
  // Started while the first is still listening, so the two cannot be given the same port.
  auto other = runner_.run(registration::start(runtime_, "run-1"));
  ASSERT_TRUE(other);
  for (const ToolEndpoint* endpoint : {&*endpoint_, &*other}) {
    // 64 hexadecimal digits at 4 bits each hold 256 bits.
    ASSERT_EQ(endpoint->capability().size(), 64u);
    EXPECT_EQ(endpoint->capability().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(endpoint->address_text(), "127.0.0.1:" + std::to_string(endpoint->registration().port));
  }
  EXPECT_NE(endpoint_->capability(), other->capability());
  EXPECT_NE(endpoint_->registration().port, other->registration().port);
  // The fixture closes only endpoint_, so this second endpoint has to be closed here.
  runner_.run(registration::close(std::move(*other)));

  const auto unknown = runner_.run(registration::start(runtime_, "no-such-run"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "执行记录不存在");

  // Pins the defaults, because the tests below shorten the limits and would not notice a change in
  // them.
  const EndpointOptions defaults;
  EXPECT_EQ(defaults.request_read_limit, 5s);
  EXPECT_EQ(defaults.call_limit, 100s);
  EXPECT_EQ(defaults.max_connections, 4u);
}

TEST_F(EndpointTest, AnswersOneCallPerConnection) {
  start();
  // Stays connected during the whole test, so the other peer's reply also shows that a silent
  // connection does not hold up the next one.
  Peer quiet(port());  // connects and sends nothing: ends quietly
  Peer peer(port());
  peer.send(research_line(capability()));
  const auto reply = peer.until_closed();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            R"({"content":[{"text":"{\"research\":{\"name\":\"data_catalog\"},\"run\":\"run-1\"}","type":"text"}],"structuredContent":{"research":{"name":"data_catalog"},"run":"run-1"}})"
            "\n");
}

TEST_F(EndpointTest, WrongCapabilityGetsNoReplyFromResearchAndAnErrorFromOpenContent) {
  start();
  std::string wrong = capability();
  // Changes the last digit to one that surely differs: 0 becomes 1, any other becomes 0. Length
  // and alphabet stay right, so only the comparison can fail.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  Peer research(port());
  research.send(research_line(wrong));
  EXPECT_EQ(research.until_closed(), "");
  Peer open(port());
  open.send(R"({"capability":")" + wrong + R"(","open_content":{"target":"a.md"}})" + "\n");
  EXPECT_EQ(open.until_closed(), R"({"content":[{"text":"展示凭证无效","type":"text"}],"isError":true})"
                                 "\n");
  // Neither call got as far as the research step.
  EXPECT_EQ(runtime_->research_entered, 0);
}

TEST_F(EndpointTest, HalfALineIsClosedAfterTheReadLimit) {
  EndpointOptions options;
  options.request_read_limit = 300ms;
  start(options);
  Peer peer(port());
  const auto sent = Clock::now();
  // No newline follows, so the endpoint keeps waiting for the rest of the line.
  peer.send(R"({"capability":")");
  EXPECT_EQ(peer.until_closed(3s), "");
  // 50 ms below the limit, because the peer was connected before `sent` was taken and the endpoint
  // may have begun to count earlier.
  EXPECT_GE(Clock::now() - sent, 250ms);
}

TEST_F(EndpointTest, OversizeReplyIsNotSent) {
  start();
  Peer peer(port());
  // The reply holds the arguments twice (text and structured content).
  peer.send(research_line(capability(), std::string(150000, 'x')));
  // Two copies of 150,000 characters make over 300,000 bytes. The peer gets nothing at all, not a
  // shortened line.
  EXPECT_EQ(peer.until_closed(), "");
}

TEST_F(EndpointTest, FifthCallWaitsUntilOneOfFourEnds) {
  runtime_->gate_research = true;
  start();
  // Held by pointer because a Peer can be neither copied nor moved.
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(peers.back()->connected());
    peers.back()->send(research_line(capability()));
  }
  ASSERT_TRUE(eventually([&] { return runtime_->research_entered == 4; }));
  // The fifth peer is connected and has sent its request, yet it sees neither a reply nor a close,
  // and the count of entered calls stays at four.
  EXPECT_EQ(peers[4]->until_closed(300ms), std::nullopt);
  EXPECT_EQ(runtime_->research_entered, 4);

  runtime_->research_gate.notify_one();
  ASSERT_TRUE(eventually([&] { return runtime_->research_entered == 5; }));
  // One of the five calls has been let go, so four are left. Each round first waits for a call to
  // stand at the gate, so that the notification does not come before there is anyone to receive
  // it.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(eventually([&] { return runtime_->research_gate.waiting() > 0; }));
    runtime_->research_gate.notify_one();
  }
  for (auto& peer : peers) {
    const auto reply = peer->until_closed();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(R"({"content":)")) << *reply;
  }
}

TEST_F(EndpointTest, CallOverTheLimitIsClosedWithoutReply) {
  runtime_->gate_research = true;
  EndpointOptions options;
  options.call_limit = 300ms;
  start(options);
  Peer peer(port());
  peer.send(research_line(capability()));
  // The gate is never opened, so only the call limit can end this call. The 3 s wait is far below
  // the default of 100 s, which shows that the option took effect.
  EXPECT_EQ(peer.until_closed(3s), "");
}

TEST_F(EndpointTest, CloseDuringACallGivesThePeerEndOfStream) {
  runtime_->gate_research = true;
  start();
  // Copied now because port() can no longer be used after close().
  const std::uint16_t listening = port();
  Peer peer(listening);
  peer.send(research_line(capability()));
  // Makes sure that the call is inside the plane; otherwise close() could come before the request
  // is even read.
  ASSERT_TRUE(eventually([&] { return runtime_->research_entered == 1; }));
  close();
  EXPECT_EQ(peer.until_closed(3s), "");
  // The listening socket is gone too, so a new connection is refused.
  EXPECT_FALSE(Peer(listening).connected());
}

TEST_F(EndpointTest, AcceptSurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers open pipes of their own to check memory; with no
  // descriptor left they report faults that are not there.
  GTEST_SKIP() << "needs a process whose runtime opens no descriptors of its own";
#endif
  EndpointOptions options;
  // A short pause, so that the endpoint tries to accept again soon after descriptors are free.
  options.accept_retry_pause = 20ms;
  start(options);
  // One attempt: the table filled but for the peer's socket, a request sent,
  // then eight descriptors given back. Another thread of this process may
  // take the peer's descriptor first, or give one back and let the endpoint
  // accept early; such an attempt proves nothing and is made again.
  struct Attempt {
    bool connected = false;
    std::optional<std::string> while_full;
    std::optional<std::string> after;
    // An attempt counts only if the peer got its socket and saw nothing while the table was full.
    bool valid() const { return connected && !while_full; }
  };
  auto attempt = [&] {
    Attempt seen;
    rlimit old{};
    if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return seen;
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit low = old;
    // The probe has the lowest free number, so with probe 10 the numbers up to 41 stay usable.
    // Lowering the soft limit this way keeps the filling below to a few dozen descriptors.
    low.rlim_cur = static_cast<rlim_t>(probe) + 32;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return seen;
    std::vector<int> held;
    // Each duplicate takes the lowest free number; the loop ends when fcntl fails because none is
    // left below the limit.
    for (int fd; (fd = ::fcntl(probe, F_DUPFD_CLOEXEC, 0)) >= 0;) held.push_back(fd);
    ::close(held.back());  // the one the peer's socket takes
    held.pop_back();
    {
      Peer peer(port());
      seen.connected = peer.connected();
      peer.send(research_line(capability()));
      seen.while_full = peer.until_closed(300ms);  // the endpoint cannot accept yet
      // Eight are given back, although accepting takes one, to leave room for other threads of the
      // process.
      for (int i = 0; i < 8; ++i) {
        ::close(held.back());
        held.pop_back();
      }
      seen.after = peer.until_closed();
    }
    // The peer's scope has ended by now, so its socket is closed before the table is emptied and
    // the old limit restored.
    for (const int fd : held) ::close(fd);
    ::close(probe);
    ::setrlimit(RLIMIT_NOFILE, &old);
    return seen;
  };
  Attempt seen = attempt();
  // Up to five attempts in all; the checks below look at the last one made.
  for (int again = 0; again < 4 && !seen.valid(); ++again) seen = attempt();

  ASSERT_TRUE(seen.connected);
  EXPECT_EQ(seen.while_full, std::nullopt);
  ASSERT_TRUE(seen.after);
  EXPECT_TRUE(seen.after->starts_with(R"({"content":)")) << *seen.after;
}

}  // namespace
}  // namespace kestrova::runtime
