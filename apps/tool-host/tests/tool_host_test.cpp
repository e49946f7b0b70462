// The tool host driven two ways: its tool calls in-process against a fake
// desktop endpoint on a loopback socket, and the built program as a child
// process speaking MCP over pipes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "kestrova/test_support/real_engine.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrova/base/json.hpp"
#include "kestrova/tool_protocol/client.hpp"
#include "service.hpp"

extern char** environ;

namespace kestrova::tool_host {
namespace {

namespace asio = boost::asio;
namespace tp = tool_protocol;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Has the length the program accepts: the environment test below has 63 and 65 characters refused.
const std::string kCapability(64, 'c');

// A desktop endpoint on 127.0.0.1: every connection's request line is kept,
// then `respond` decides what happens (write a reply, close, stay silent).
class FakeEndpoint {
 public:
  using Respond = std::function<void(tcp::socket&)>;

  // Port 0 lets the system choose a free port, which port() reads back. The acceptor listens
  // before the thread starts, so a client may connect as soon as the constructor has returned.
  explicit FakeEndpoint(Respond respond = reply_with("{\"ok\":true}\n"))
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), respond_(std::move(respond)) {
    thread_ = std::thread([this] { serve(); });
  }
  // The thread blocks in accept, so the flag alone would not end it; one throwaway connection
  // wakes it. The flag must be set first: serve checks it right after accept and returns before
  // recording, which keeps the wake-up out of the requests. The join also waits for a respond
  // function that is still running.
  ~FakeEndpoint() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  // The bytes go out as given, so the caller supplies the line feed that ends a reply.
  static Respond reply_with(std::string bytes) {
    return [bytes](tcp::socket& socket) { asio::write(socket, asio::buffer(bytes)); };
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  tp::ToolRegistration registration() const { return {kCapability, port()}; }
  // Returns a copy made under the lock, because the serving thread may be appending at the same
  // time.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Connections are handled one after another on a single thread, and the socket closes when its
  // pass ends, after respond_ has returned.
  void serve() {
    while (true) {
      boost::system::error_code error;
      tcp::socket socket = acceptor_.accept(error);
      if (stopping_ || error) return;
      asio::streambuf line;
      asio::read_until(socket, line, '\n', error);
      {
        // The request is stored before respond_ runs, so a client that has its reply can read the
        // list without waiting. The lock is released first, so a respond function that blocks does
        // not block requests(). Whatever arrived is kept, including bytes after the line feed, so
        // a comparison with one expected line would also notice extra output.
        std::lock_guard lock(mutex_);
        requests_.emplace_back(asio::buffers_begin(line.data()), asio::buffers_end(line.data()));
      }
      respond_(socket);
    }
  }

  // The order of the members matters: acceptor_ is built from io_, and the thread starts in the
  // constructor's body, when all the others exist.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Respond respond_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

template <class T>
T run(asio::awaitable<T> op) {
  // The awaitable runs on the calling thread. io.run() returns when no work is left, so get()
  // finds the result ready; an exception thrown in the coroutine comes out of get() and fails the
  // test.
  asio::io_context io;
  auto done = asio::co_spawn(asio::make_strand(io), std::move(op), asio::use_future);
  io.run();
  return done.get();
}

ToolOutcome call_tool(const nlohmann::json& request, const tp::ToolRegistration& registration) {
  // run blocks until the call has completed, which keeps both references alive for as long as
  // serve_tool_call needs them.
  return run(serve_tool_call(request, registration));
}

// The text must be valid JSON, since the read result is dereferenced without a check.
nlohmann::json parse(std::string_view text) { return base::json::to_value(*base::json::read<nlohmann::json>(text)); }

// Puts both kinds of outcome into one string, so one table column can expect either: a result as
// compact JSON, or an error text behind "error: ".
std::string text_of(const ToolOutcome& outcome) {
  return outcome ? base::json::to_string(*outcome) : "error: " + outcome.error();
}

// ---------------------------------------------------------------------------
// Tool call dispatch

struct DispatchCase {
  const char* request;        // the whole tools/call request
  const char* sent;           // the request line after the capability member, or nullptr: nothing sent
  const char* outcome;        // the tool result as compact JSON, or "error: <text>"
};

TEST(Dispatch, ToolArgumentsAndIdsBecomeRequestLinesOrRefusals) {
  const std::string reply = R"({"ok":true})";
  // Three things to know when adding a row. Missing arguments are sent as null. A web search goes
  // out with its defaults filled in, so a query alone is sent with max_results 5, fresh false,
  // time_range "any" and null dates. A string id keeps its quotes in the call key, so id "a7"
  // gives mcp:"a7", which appears in the request line with the quotes escaped.
  const DispatchCase cases[] = {
      {R"({"id":1,"params":{"name":"data_catalog"}})", R"("research":{"arguments":null,"name":"data_catalog"}})",
       R"({"ok":true})"},
      {R"({"id":1,"params":{"name":"activate_research","arguments":{"request_id":"r"}}})",
       R"("research":{"arguments":{"request_id":"r"},"name":"activate_research"}})", R"({"ok":true})"},
      {R"({"id":-3,"params":{"name":"request_user_input_async","arguments":{"questions":[]}}})",
       R"("call_key":"question:-3","questions":{"questions":[]}})", R"({"ok":true})"},
      {R"({"id":12,"params":{"name":"web_search","arguments":{"query":"铜价"}}})",
       R"("call_key":"mcp:12","search":{"query":"铜价","max_results":5,"fresh":false,"time_range":"any","start_date":null,"end_date":null}})",
       R"({"ok":true})"},
      {R"({"id":"a7","params":{"name":"web_search","arguments":{"query":"q","time_range":"week"}}})",
       R"("call_key":"mcp:\"a7\"","search":{"query":"q","max_results":5,"fresh":false,"time_range":"week","start_date":null,"end_date":null}})",
       R"({"ok":true})"},
      {R"({"id":1,"params":{"name":"get_goal","arguments":{}}})", R"("goal":{"action":"get"}})", R"({"ok":true})"},
      {R"({"id":1,"params":{"name":"update_goal","arguments":{"goal_id":"g","revision":2,"status":"complete","reason":""}}})",
       R"("goal":{"action":"update","goal_id":"g","revision":2,"status":"complete","reason":""}})", R"({"ok":true})"},
      {R"({"id":1,"params":{"name":"open_content","arguments":{"target":"a.md"}}})",
       R"("open_content":{"target":"a.md"}})", R"({"ok":true})"},
      // Refused by the tool host: nothing reaches the desktop.
      {R"({"id":1})", nullptr, "error: Unsupported tool"},
      {R"({"id":1,"params":{"name":"Web_search"}})", nullptr, "error: Unsupported tool"},
      {R"({"id":1,"params":{"name":7}})", nullptr, "error: Unsupported tool"},
      {R"({"id":1,"params":{"name":"get_goal"}})", nullptr, "error: 目标参数无效"},
      {R"({"id":1,"params":{"name":"get_goal","arguments":[]}})", nullptr, "error: 目标参数无效"},
      {R"({"id":1,"params":{"name":"update_goal","arguments":{"action":"update","goal_id":"g","revision":2,"status":"s","reason":""}}})",
       nullptr, "error: 目标参数包含额外字段"},
      {R"({"id":1,"params":{"name":"update_goal","arguments":{"revision":2,"status":"s","reason":""}}})", nullptr,
       "error: 目标参数无效"},
      {R"({"id":1,"params":{"name":"open_content","arguments":{"target":1}}})", nullptr, "error: 展示参数无效"},
      {R"({"id":1,"params":{"name":"web_search","arguments":{"q":"x"}}})", nullptr, "error: 搜索参数无效"},
      {R"({"id":1,"params":{"name":"web_search","arguments":{"query":"q","time_range":"day","start_date":"2024-01-01"}}})",
       nullptr, R"({"content":[{"text":"起止日期与相对时间范围不能同时使用。","type":"text"}],"isError":true})"},
  };
  for (const auto& c : cases) {
    // A new endpoint for each row, so the list of requests holds what this row sent and nothing
    // from earlier ones.
    FakeEndpoint endpoint(FakeEndpoint::reply_with(reply + "\n"));
    const auto outcome = call_tool(parse(c.request), endpoint.registration());
    EXPECT_EQ(text_of(outcome), c.outcome) << c.request;
    const auto requests = endpoint.requests();
    if (c.sent == nullptr) {
      EXPECT_TRUE(requests.empty()) << c.request;
    } else {
      ASSERT_EQ(requests.size(), 1u) << c.request;
      // The capability comes first in the line, so `sent` is the rest, including the closing
      // brace. Comparing the raw text also fixes the order of the members and the absence of
      // spaces.
      EXPECT_EQ(requests[0], R"({"capability":")" + kCapability + "\"," + c.sent + "\n") << c.request;
    }
  }
}

TEST(Dispatch, FailedCallsAreErrorResultsExceptForTheResearchTools) {
  FakeEndpoint endpoint(FakeEndpoint::reply_with(R"({"content":[],"isError":true})" "\n"));
  // A desktop reply that is itself an error result passes unchanged.
  EXPECT_EQ(text_of(call_tool(parse(R"({"id":1,"params":{"name":"get_goal","arguments":{}}})"),
                              endpoint.registration())),
            R"({"content":[],"isError":true})");

  // Declared outside the block so that the address survives the endpoint.
  tp::ToolRegistration closed_port;
  {
    // This endpoint is gone at the end of the block, which leaves a port with no listener: a
    // connection to it fails at once and does not run into the deadline.
    FakeEndpoint gone;
    closed_port = gone.registration();
  }
  // The same failure to connect comes back in two forms: as an error for prepare_research and as a
  // tool result with isError for open_content.
  EXPECT_EQ(text_of(call_tool(parse(R"({"id":1,"params":{"name":"prepare_research"}})"), closed_port)),
            "error: 无法连接研究控制面");
  EXPECT_EQ(text_of(call_tool(parse(R"({"id":1,"params":{"name":"open_content","arguments":{"target":"x"}}})"),
                              closed_port)),
            R"({"content":[{"text":"无法连接内容面板","type":"text"}],"isError":true})");
}

TEST(Dispatch, SilentDesktopGivesTheTimeOutResultAfterTenSeconds) {
  // The endpoint's thread waits on this promise with the socket open, so the client gets neither
  // bytes nor a close, and its own deadline has to end the call. The future is shared because
  // std::function needs a callable that can be copied, and a plain future cannot be.
  std::promise<void> release;
  auto released = release.get_future().share();
  FakeEndpoint endpoint([released](tcp::socket&) { released.wait(); });
  const auto started = std::chrono::steady_clock::now();
  const auto outcome =
      call_tool(parse(R"({"id":1,"params":{"name":"open_content","arguments":{"target":"x"}}})"), endpoint.registration());
  const auto waited = std::chrono::steady_clock::now() - started;
  // Must happen before the endpoint is destroyed, because its destructor joins the thread that is
  // waiting for this.
  release.set_value();
  EXPECT_EQ(text_of(outcome), R"({"content":[{"text":"展示请求超时","type":"text"}],"isError":true})");
  // The lower bound sits 100 ms under ten seconds to allow for timer rounding, and the upper bound
  // leaves two seconds for a slow machine.
  EXPECT_GE(waited, 9900ms);
  EXPECT_LT(waited, 12s);
}

TEST(Dispatch, ToolsListAdvertisesTheEightToolsInOrder) {
  std::vector<std::string> names;
  const auto list = tools_list();
  for (const auto& tool : list.at("tools")) names.push_back(tool.at("name").get<std::string>());
  // The vectors are compared element by element, so a changed order in the catalog fails here even
  // if the set of tools is the same.
  EXPECT_EQ(names, (std::vector<std::string>{"data_catalog", "prepare_research", "activate_research", "web_search",
                                             "get_goal", "update_goal", "open_content", "request_user_input_async"}));
}

// ---------------------------------------------------------------------------
// Wire client: each plane's texts and the reply limit

TEST(WireClient, EachPlaneHasItsClosedAndCannotConnectTexts) {
  using Send = std::function<asio::awaitable<tp::ClientResult>(const tp::ToolRegistration&)>;
  // One kind of request with its two error texts. `send` makes a new awaitable on each call,
  // because an awaitable can be run once and the loop sends twice.
  struct Plane {
    Send send;
    const char* cannot_connect;
    const char* closed;
  };
  // Lives outside the table because the search row captures it by reference and uses it later, in
  // the loop.
  tp::WebSearchInput search;
  search.query = "q";
  const Plane planes[] = {
      {[](auto& r) { return tp::wire::send_presentation_request(r, tp::OpenContentInput{"x"}); }, "无法连接内容面板",
       "内容面板连接已关闭"},
      {[](auto& r) { return tp::wire::send_question_request(r, "question:1", nullptr); }, "无法连接提问控制面",
       "提问连接已关闭"},
      {[](auto& r) { return tp::wire::send_goal_request(r, tp::GoalInput{}); }, "无法连接目标控制面",
       "目标连接已关闭"},
      {[&](auto& r) { return tp::wire::send_search_request(r, "mcp:1", search); }, "无法连接搜索控制面",
       "搜索连接已关闭"},
      {[](auto& r) { return tp::wire::send_research_request(r, "data_catalog", nullptr); }, "无法连接研究控制面",
       "研究连接已关闭"},
  };
  for (const auto& plane : planes) {
    tp::ToolRegistration registration;
    {
      // The endpoint reads the request and hangs up without a reply. The connection itself
      // succeeded, so the text must be the one for a closed connection.
      FakeEndpoint closing([](tcp::socket& socket) { socket.close(); });
      registration = closing.registration();
      const auto closed = run(plane.send(registration));
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().message, plane.closed);
    }
    // The endpoint has been destroyed, but the registration still names its port, so the same
    // request now fails while connecting.
    const auto refused = run(plane.send(registration));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, plane.cannot_connect);
  }
}

TEST(WireClient, ReplyOfTheFullLineIsAcceptedAndOneByteMoreRefused) {
  // text_bytes counts the two quotes but not the line feed. With 10 the result is 8 times x, two
  // quotes and a line feed, 11 bytes in all.
  const auto reply_of = [](std::size_t text_bytes) { return "\"" + std::string(text_bytes - 2, 'x') + "\"\n"; };
  {
    // kMaxLineBytes - 1 bytes and the line feed make a line of exactly kMaxLineBytes, the longest
    // one accepted. Without its quotes the string has kMaxLineBytes - 3 characters, which the last
    // check of this block expects.
    FakeEndpoint endpoint(FakeEndpoint::reply_with(reply_of(tp::kMaxLineBytes - 1)));
    const auto result = run(tp::wire::send_goal_request(endpoint.registration(), tp::GoalInput{}));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get<std::string>().size(), tp::kMaxLineBytes - 3);
  }
  // One more x brings the line to kMaxLineBytes + 1 bytes with its line feed, just over the limit.
  FakeEndpoint endpoint(FakeEndpoint::reply_with(reply_of(tp::kMaxLineBytes)));
  const auto result = run(tp::wire::send_goal_request(endpoint.registration(), tp::GoalInput{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, tp::kMessageTooLongOrUnterminated);
}

// ---------------------------------------------------------------------------
// The program over pipes

struct Exit {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the tool host with exactly `environment`, feeds it `input`, closes its
// standard input and collects what it writes until it exits.
Exit run_program(const std::vector<std::string>& environment, const std::string& input,
                 const std::vector<std::string>& arguments = {}) {
  // O_CLOEXEC closes these descriptors in the child when it starts the program, while the copies
  // made on 0, 1 and 2 lose the flag and stay open. If the child kept the writing end of its own
  // input, it would not see that input end.
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> args{KESTROVA_TOOL_HOST_PATH};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // posix_spawn takes arrays of writable char pointers that end with a null. The pointers refer
  // into args and env, so neither vector may change after they have been collected.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A program that refuses to serve may exit before it reads its input: the
  // write below then fails with EPIPE instead of ending this test with
  // SIGPIPE. The program itself keeps the default action.
  static const bool tool_host_sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  EXPECT_TRUE(tool_host_sigpipe_ignored);
  // An ignored signal stays ignored in a program started from here, so SIGPIPE is put back to its
  // default action for the child explicitly.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up the child's ends. While it held out[1] or err[1], reading would not
  // reach the end after the child has exited; while it held in[0], writing to a child that has
  // gone would not fail.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  // A program that refuses to serve ends before it reads its input: the write
  // then fails with EPIPE instead of killing the test.
  std::signal(SIGPIPE, SIG_IGN);
  Exit exit;
  std::size_t sent = 0;
  bool input_open = true;
  // Without input there is nothing to write, so the pipe is closed at once and the program meets
  // the end of its input straight away.
  if (input.empty()) close(in[1]), input_open = false;
  int open_outputs = 2;
  // Both outputs are drained in one loop, so a child that fills one pipe is not stuck while the
  // test waits on the other.
  while (open_outputs > 0) {
    // Rebuilt on each pass, because an output becomes -1 when it ends and the input is left out
    // once it is closed. The outputs keep positions 0 and 1, so the input, when present, is at 2.
    std::vector<pollfd> fds{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (input_open) fds.push_back({in[1], POLLOUT, 0});
    // Thirty seconds without any event, or a failing poll, ends the collecting; what has been read
    // so far is kept.
    if (poll(fds.data(), fds.size(), 30000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also counts as readable: bytes still in the pipe are delivered first, and then
      // read returns 0, which marks the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        --open_outputs;
        // The variable becomes -1 so that the next poll skips this output; the number itself is
        // still in fds[i].fd for the close below.
        if (i == 0) out[0] = -1;
        else err[0] = -1;
        close(fds[i].fd);
      } else {
        (i == 0 ? exit.out : exit.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
    // POLLERR means that the child no longer reads. It is let through so that the write fails and
    // the input is closed instead of being polled again and again.
    if (input_open && fds.size() == 3 && (fds[2].revents & (POLLOUT | POLLERR))) {
      const ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // Closing after the last byte is what ends the program's standard input and lets it finish
      // with 0.
      if (n <= 0 || sent == input.size()) close(in[1]), input_open = false;
    }
    // poll ignores negative descriptors, but the loop above indexes by position.
    if (out[0] < 0 && err[0] < 0) break;
  }
  // Reached with the input still open when the outputs ended before all of it was taken, or when
  // the poll gave up. It is closed before the wait so that a child which is still reading sees the
  // end.
  if (input_open) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal is reported the way a shell does it: signal 9 gives 137. It
  // therefore cannot pass for the exit codes 0 and 1 that the tests expect.
  exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit;
}

// The variables that point the tool host at the endpoint on `port`.
std::vector<std::pair<std::string, std::string>> tool_host_environment(std::uint16_t port) {
  return {{"KESTROVA_TOOL_ENDPOINT", "127.0.0.1:" + std::to_string(port)},
          {"KESTROVA_TOOL_CAPABILITY", kCapability}};
}

// Joins the pairs into the NAME=value strings that a process environment consists of; the engine's
// configuration further down takes the pairs themselves.
std::vector<std::string> environment_of(std::uint16_t port) {
  std::vector<std::string> environment;
  for (const auto& [name, value] : tool_host_environment(port)) environment.push_back(name + "=" + value);
  return environment;
}

// The request starts with jsonrpc but the reply starts with id, because nlohmann's default object
// keeps its keys sorted. Expected lines in these tests must follow that order.
constexpr const char* kPing = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n";
constexpr const char* kPong = "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n";

TEST(Program, EnvironmentDecidesWhetherItServes) {
  // Nothing has to listen on this port. A ping is answered without the desktop, so a pong and exit
  // code 0 show that the environment was accepted.
  const std::string endpoint = "KESTROVA_TOOL_ENDPOINT=127.0.0.1:5000";
  const std::string capability = "KESTROVA_TOOL_CAPABILITY=" + kCapability;
  struct Case {
    std::vector<std::string> environment;
    bool serves;
  };
  // An empty GH_TOKEN refuses as well, since presence alone counts. The capability rows differ
  // from the good one by a single property: one character fewer, one more, a letter past f, a
  // trailing space or a byte that is not UTF-8. The endpoint rows do the same with a host name, a
  // missing or zero port, another address and a leading space.
  const Case cases[] = {
      {{endpoint, capability}, true},
      {{endpoint, "KESTROVA_TOOL_CAPABILITY=" + std::string(64, 'F')}, true},
      {{endpoint, capability, "GH_TOKEN="}, false},
      {{endpoint, capability, "OPENAI_API_KEY=sk", "CODEX_API_KEY=x"}, false},
      {{endpoint, capability, "KESTROVA_PROVIDER_API_KEY=x"}, false},
      {{endpoint, capability, "CODEX_ACCESS_TOKEN=x"}, false},
      {{endpoint, capability, "GITHUB_TOKEN=x"}, false},
      {{}, false},
      {{capability}, false},
      {{endpoint}, false},
      {{"KESTROVA_TOOL_ENDPOINT=localhost:5000", capability}, false},
      {{"KESTROVA_TOOL_ENDPOINT=127.0.0.1", capability}, false},
      {{"KESTROVA_TOOL_ENDPOINT=", capability}, false},
      {{"KESTROVA_TOOL_ENDPOINT=[::1]:5", capability}, false},
      {{"KESTROVA_TOOL_ENDPOINT=10.0.0.1:5000", capability}, false},
      {{"KESTROVA_TOOL_ENDPOINT=127.0.0.1:0", capability}, false},
      {{"KESTROVA_TOOL_ENDPOINT= 127.0.0.1:5000", capability}, false},
      {{endpoint, "KESTROVA_TOOL_CAPABILITY=" + std::string(63, 'c')}, false},
      {{endpoint, "KESTROVA_TOOL_CAPABILITY=" + std::string(65, 'c')}, false},
      {{endpoint, "KESTROVA_TOOL_CAPABILITY=" + std::string(63, 'c') + "g"}, false},
      {{endpoint, capability + " "}, false},
      {{endpoint, "KESTROVA_TOOL_CAPABILITY=\xff" + std::string(63, 'c')}, false},
  };
  for (const auto& c : cases) {
    const auto exit = run_program(c.environment, kPing);
    const std::string label = ::testing::PrintToString(c.environment);
    EXPECT_EQ(exit.code, c.serves ? 0 : 1) << label;
    EXPECT_EQ(exit.out, c.serves ? kPong : "") << label;
    // A refusal leaves no text on either output, so the exit code is the one sign of it that a
    // caller gets.
    EXPECT_EQ(exit.err, "") << label;
  }
  // Arguments change nothing.
  EXPECT_EQ(run_program({endpoint, capability}, kPing, {"--version", "x"}).out, kPong);
}

TEST(Program, AnswersRequestsInOrderAndEndsOnBadInput) {
  // The server names its own protocol version whatever the client asks for: the request below says
  // 2024-11-05 and still gets 2025-06-18.
  const std::string initialize =
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"kestrova-tool-host","version":"0.1.0"}}})"
      "\n";
  const std::string unsupported = R"({"error":{"code":-32602,"message":"Unsupported MCP method"},"id":1,"jsonrpc":"2.0"})" "\n";
  // The code is 0 when the input simply ends and 1 when a line ends the conversation early. A
  // request answered with an error, such as an unknown method, still leaves it at 0.
  struct Case {
    std::string input;
    std::string output;
    int code;
  };
  // 18446744073709551615 is the largest unsigned 64-bit integer, so 18446744073709551616 is the
  // first that no longer fits, and -9223372036854775809 is one below the smallest signed one. They
  // must come back digit for digit, which a conversion to double would not manage. Numbers written
  // as 1e30 or 1.0 are not integers here and end the program. So do an empty line, text after the
  // object and a last line without a line feed, although a carriage return before the line feed is
  // accepted.
  const Case cases[] = {
      {"", "", 0},
      {kPing, kPong, 0},
      {R"({"id":"7","method":"ping"})" "\n{\"id\":-3,\"method\":\"ping\"}\n{\"id\":\"\",\"method\":\"ping\"}\n",
       "{\"id\":\"7\",\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":-3,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
       "{\"id\":\"\",\"jsonrpc\":\"2.0\",\"result\":{}}\n",
       0},
      // Integers beyond 64 bits keep their digits.
      {"{\"id\":123456789012345678901234567890,\"method\":\"ping\"}\n{\"id\":18446744073709551616,\"method\":\"ping\"}\n"
       "{\"id\":-9223372036854775809,\"method\":\"ping\"}\n{\"id\":18446744073709551615,\"method\":\"ping\"}\n",
       "{\"id\":123456789012345678901234567890,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
       "{\"id\":18446744073709551616,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
       "{\"id\":-9223372036854775809,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
       "{\"id\":18446744073709551615,\"jsonrpc\":\"2.0\",\"result\":{}}\n",
       0},
      {"{\"id\":1e30,\"method\":\"ping\"}\n", "", 1},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})" "\n", initialize, 0},
      {R"({"id":1,"method":"Initialize"})" "\n", unsupported, 0},
      {R"({"id":1})" "\n", unsupported, 0},
      {R"({"id":1,"method":"prompts/list"})" "\n" R"({"id":1,"method":"resources/list"})" "\n"
       R"({"id":1,"method":"resources/templates/list"})" "\n",
       R"({"id":1,"jsonrpc":"2.0","result":{"prompts":[]}})" "\n" R"({"id":1,"jsonrpc":"2.0","result":{"resources":[]}})" "\n"
       R"({"id":1,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})" "\n",
       0},
      // Notifications, stray responses and batches are ignored.
      {std::string(R"({"method":"tools/call","params":{"name":"data_catalog"}})" "\n" R"({"result":{}})" "\n"
                   R"([{"id":2,"method":"ping"}])" "\n") + kPing,
       kPong, 0},
      {"{\"id\":7,\"method\":\"ping\"}\r\n", kPong, 0},
      {R"({"id":1,"method":"tools/call","params":{"name":"nope"}})" "\n",
       R"({"error":{"code":-32602,"message":"Unsupported tool"},"id":1,"jsonrpc":"2.0"})" "\n", 0},
      // Fatal: the replies before the bad line stay written.
      {std::string(kPing) + "{\"id\":null,\"method\":\"ping\"}\n" + kPing, kPong, 1},
      {"{\"id\":1.0,\"method\":\"ping\"}\n", "", 1},
      {"{\"id\":true,\"method\":\"ping\"}\n", "", 1},
      {std::string(kPing) + "\n", kPong, 1},
      {"   \n", "", 1},
      {"{\"id\":7,\"method\":\"ping\"} {}\n", "", 1},
      {std::string(kPing) + "{\"id\":7,\"method\":\"ping\"}", kPong, 1},
      {"\"" + std::string(tp::kMaxLineBytes, 'x') + "\"\n", "", 1},
  };
  for (const auto& c : cases) {
    const auto exit = run_program(environment_of(5000), c.input);
    // Cut short because one row's input is longer than the line limit and would flood the failure
    // message.
    const std::string label = c.input.substr(0, 120);
    EXPECT_EQ(exit.code, c.code) << label;
    EXPECT_EQ(exit.out, c.output) << label;
  }
}

TEST(Program, ToolsAreListedAndCallsReachTheDesktop) {
  FakeEndpoint endpoint(FakeEndpoint::reply_with(R"({"content":[{"text":"已打开","type":"text"}]})" "\n"));
  const auto exit = run_program(environment_of(endpoint.port()),
                                R"({"id":1,"method":"tools/list"})" "\n"
                                R"({"id":2,"method":"tools/call","params":{"name":"open_content","arguments":{"target":"a.md"}}})" "\n"
                                R"({"id":123456789012345678901234567890,"method":"tools/call","params":{"name":"web_search","arguments":{"query":"q"}}})" "\n");
  EXPECT_EQ(exit.code, 0);
  // The first line answers tools/list; what follows it are the replies to the two calls, in
  // request order.
  const auto newline = exit.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  nlohmann::json expected_list = nlohmann::json::object();
  expected_list["id"] = 1;
  expected_list["jsonrpc"] = "2.0";
  // Taken from the same function that the program uses, so this compares the envelope and the
  // transport; the names are pinned by the dispatch test above.
  expected_list["result"] = tools_list();
  EXPECT_EQ(exit.out.substr(0, newline), base::json::to_string(expected_list));
  const std::string reply = R"({"content":[{"text":"已打开","type":"text"}]})";
  EXPECT_EQ(exit.out.substr(newline + 1), R"({"id":2,"jsonrpc":"2.0","result":)" + reply + "}\n" +
                                               R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":)" + reply + "}\n");
  // An id beyond 64 bits names the search call with its own digits.
  EXPECT_EQ(endpoint.requests(),
            (std::vector<std::string>{R"({"capability":")" + kCapability + R"(","open_content":{"target":"a.md"}})" "\n",
                                      R"({"capability":")" + kCapability +
                                          R"(","call_key":"mcp:123456789012345678901234567890","search":{"query":"q","max_results":5,"fresh":false,"time_range":"any","start_date":null,"end_date":null}})" "\n"}));
}

TEST(Program, ReplyOverTheLineLimitEndsTheProgram) {
  // The desktop's reply fits its own line, but the JSON-RPC envelope around it does not.
  const std::string big = "\"" + std::string(tp::kMaxLineBytes - 3, 'x') + "\"\n";
  // The string, its quotes and the line feed come to exactly kMaxLineBytes, so the tool host
  // accepts the desktop's reply. Adding the id, jsonrpc and result members around it then exceeds
  // the limit, and writing the answer fails.
  FakeEndpoint endpoint(FakeEndpoint::reply_with(big));
  const auto exit = run_program(environment_of(endpoint.port()),
                                R"({"id":2,"method":"tools/call","params":{"name":"data_catalog"}})" "\n" + std::string(kPing));
  EXPECT_EQ(exit.code, 1);
  // No pong either: the ping that follows the call is not answered, because the failed write ended
  // the conversation.
  EXPECT_EQ(exit.out, "");
}

// ---------------------------------------------------------------------------
// The real engine as the MCP client

// A child with a line protocol on its standard input and output.
class LineChild {
 public:
  LineChild(const std::vector<std::string>& argv_in, const std::vector<std::string>& environment,
            const std::filesystem::path& cwd) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The working folder is set for the child alone; the test process stays where it is. Standard
    // error is not redirected, so the child shares the test's.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> args = argv_in, env = environment;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Without the child's ends closed here, reply() would not see the output end when the child
    // dies and would wait for its full limit.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  // Closing the input asks a child that watches it to stop, and SIGTERM covers one that does not.
  // Waiting for it leaves no zombie and means that the engine itself has ended before its folders
  // are removed.
  ~LineChild() {
    close(input_);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(output_);
  }

  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    // The line has to go out in a single write; a short one fails the test. The assertion returns
    // from this function alone, so the caller goes on.
    ASSERT_EQ(write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The reply with `id`, skipping notifications; null when none came in time.
  nlohmann::json reply(int id, std::chrono::seconds limit = 60s) {
    // Fixed once for the whole call, so a stream of notifications cannot push the time limit back.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Complete lines that are already buffered are looked at before polling. Several can arrive
      // in one read, and a reply among them would otherwise be waited for although it is here.
      for (auto newline = buffer_.find('\n'); newline != std::string::npos; newline = buffer_.find('\n')) {
        const std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        // With exceptions switched off, a line that is not JSON gives a discarded value, which is
        // no object and is skipped like a notification.
        auto message = nlohmann::json::parse(line, nullptr, false);
        // A message with this id and a method is a request from the engine and not the reply. Both
        // sides number their own requests, so the ids can coincide.
        if (message.is_object() && message.contains("id") && message["id"] == id && !message.contains("method")) {
          return message;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{output_, POLLIN, 0};
      // The remaining time is tested first, because poll takes a negative timeout as waiting
      // without limit.
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[65536];
      const ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      // A chunk may stop in the middle of a line; the rest stays in buffer_ for the next read or
      // the next call.
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

// The home and work folders of one real engine, whose MCP server is the tool
// host pointed at the endpoint on `endpoint_port` and whose model provider is
// at `base_url`; removed again with the scratch.
struct EngineScratch {
  // The process id in the folder's name keeps test runs that happen at the same time apart.
  EngineScratch(const std::string& name, std::string_view base_url, std::uint16_t endpoint_port)
      : folder(std::filesystem::temp_directory_path() / (name + std::to_string(getpid()))) {
    std::filesystem::create_directories(folder / "home");
    std::filesystem::create_directories(work());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before an engine can read it.
    std::ofstream(folder / "home" / "config.toml")
        << test_support::with_tool_server(test_support::offline_engine_config(base_url),
                                          KESTROVA_TOOL_HOST_PATH, {}, tool_host_environment(endpoint_port));
  }
  ~EngineScratch() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // A copy would remove the folder while the original still uses it.
  EngineScratch(const EngineScratch&) = delete;
  EngineScratch& operator=(const EngineScratch&) = delete;

  std::filesystem::path work() const { return folder / "work"; }
  std::vector<std::string> environment() const {
    // The engine is started with these variables and no others, so credentials or settings from
    // the tester's own environment do not reach it. NO_PROXY keeps the requests to the local
    // provider away from a proxy.
    return {"PATH=/usr/bin:/bin", "HOME=" + folder.string(), "CODEX_HOME=" + (folder / "home").string(),
            "NO_PROXY=127.0.0.1,localhost"};
  }

  std::filesystem::path folder;
};

// Runs the engine's handshake ("initialize", then "initialized").
void initialize(LineChild& engine) {
  engine.send(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"kestrova-test","version":"1"},"capabilities":{"experimentalApi":true}}})");
  // A timeout gives null, which contains nothing, so a silent engine fails here as well. The
  // handshake uses up id 1, and callers go on from 2.
  ASSERT_TRUE(engine.reply(1).contains("result"));
  engine.send(R"({"method":"initialized"})");
}

TEST(RealEngine, ListsTheToolHostsToolsThroughTheServerStatus) {
  const auto binary = test_support::real_engine_binary();
  // A machine without the engine skips the test and does not fail it.
  if (!std::filesystem::exists(binary)) GTEST_SKIP() << "the engine is not installed at " << binary;
  FakeEndpoint endpoint;
  const EngineScratch scratch("kestrova-tool-host-", "http://127.0.0.1:9/v1", endpoint.port());
  {
    LineChild engine({binary.string(), "app-server"}, scratch.environment(), scratch.work());
    // An assertion in a helper returns from the helper alone; this wrapper stops the test too when
    // the handshake failed.
    ASSERT_NO_FATAL_FAILURE(initialize(engine));
    engine.send(R"({"id":2,"method":"mcpServerStatus/list","params":{}})");
    const auto status = engine.reply(2);
    ASSERT_TRUE(status.contains("result")) << status.dump();
    // Points into `status`, which has to stay alive and unchanged while the pointer is in use.
    const nlohmann::json* server = nullptr;
    for (const auto& entry : status["result"]["data"]) {
      if (entry.value("name", "") == "kestrova") server = &entry;
    }
    ASSERT_NE(server, nullptr) << status.dump();
    EXPECT_EQ((*server)["serverInfo"]["name"], "kestrova-tool-host");
    std::vector<std::string> names;
    for (const auto& [name, tool] : (*server)["tools"].items()) names.push_back(name);
    // This test is about which tools the engine sees, so the names are sorted before the
    // comparison; their order is checked on tools_list() itself.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"activate_research", "data_catalog", "get_goal", "open_content",
                                               "prepare_research", "request_user_input_async", "update_goal",
                                               "web_search"}));
  }
}

// A Responses provider on 127.0.0.1 for one scripted turn: the first answer
// calls open_content through the tool host, every later one is plain text.
// Each request body is kept.
class ToolCallingProvider {
 public:
  ToolCallingProvider() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  // Stops the way FakeEndpoint does: the flag first, then a connection that releases accept, then
  // the join.
  ~ToolCallingProvider() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1"; }
  std::vector<std::string> bodies() {
    // The scripted turn below polls this while the serving thread adds bodies, hence the lock and
    // the copy.
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  static std::string event(const nlohmann::json& data) {
    // One server-sent event, ended by an empty line. dump() writes everything on one line and
    // escapes line feeds inside strings, so the data cannot break the event apart.
    return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
  }

  // `serial` counts requests from 1. Request 1 gets the tool call and later ones a plain message;
  // a tool call every time would keep the turn going.
  static std::string answer(std::size_t serial) {
    const std::string id = "resp_" + std::to_string(serial);
    nlohmann::json item;
    if (serial == 1) {
      // The arguments are JSON text inside a string, not an object. The namespace ends in
      // kestrova, the name under which the status test above finds the server.
      item = {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"},
              {"namespace", "mcp__kestrova"}, {"name", "open_content"}, {"arguments", R"({"target":"a.md"})"}};
    } else {
      // The extra pair of braces makes content a list that holds one object.
      item = {{"type", "message"}, {"id", "msg_" + std::to_string(serial)}, {"role", "assistant"},
              {"content", {{{"type", "output_text"}, {"text", "完成"}}}}};
    }
    return event({{"type", "response.created"}, {"response", {{"id", id}}}}) +
           event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}) +
           event({{"type", "response.completed"},
                  {"response", {{"id", id}, {"usage", {{"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}}}}}});
  }

  void serve() {
    while (true) {
      boost::system::error_code error;
      tcp::socket socket = acceptor_.accept(error);
      if (stopping_ || error) return;
      asio::streambuf buffer;
      // The read may go past the empty line that ends the header. header_end counts the bytes up
      // to and including that line; what lies beyond is the start of the body and stays in the
      // buffer after consume.
      const std::size_t header_end = asio::read_until(socket, buffer, "\r\n\r\n", error);
      // A connection that ends before its header is complete is not recorded, so it does not use
      // up the first answer.
      if (error) continue;
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + header_end);
      buffer.consume(header_end);
      std::size_t length = 0;
      // HTTP header names ignore case, so the search runs on a copy in lower case.
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // "content-length:" has 15 characters. stoul skips the space after it and stops at the
      // carriage return, so "content-length: 42" gives 42. Without the header the length stays 0.
      if (const auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
      // Reads just the part of the body that has not arrived: with a length of 500 and 200 bytes
      // buffered, 300 more.
      if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()), error);
      std::string body(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
      std::size_t serial = 0;
      {
        std::lock_guard lock(mutex_);
        // Adding the body and counting happen under one lock, so the serial belongs to this very
        // request.
        bodies_.push_back(body);
        serial = bodies_.size();
      }
      const std::string events = answer(serial);
      // The socket closes at the end of this pass, and the header announces it, so the engine
      // opens a new connection for its next request.
      const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n"
                                   "Content-Length: " + std::to_string(events.size()) + "\r\n\r\n" + events;
      asio::write(socket, asio::buffer(response), error);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

// The call makes a full circle. The engine asks the provider, whose first answer calls
// open_content; the engine passes that to the tool host, which sends it to the fake desktop; and
// the desktop's reply travels back to appear in the engine's second request to the provider.
TEST(RealEngine, AScriptedTurnsToolCallReachesTheDesktopAndItsReplyTheModel) {
  const auto binary = test_support::real_engine_binary();
  if (!std::filesystem::exists(binary)) GTEST_SKIP() << "the engine is not installed at " << binary;
  FakeEndpoint endpoint(FakeEndpoint::reply_with(R"({"content":[{"text":"已打开 a.md","type":"text"}]})" "\n"));
  ToolCallingProvider provider;
  // Comes after the endpoint and the provider because the configuration it writes needs both of
  // their ports.
  const EngineScratch scratch("kestrova-tool-host-turn-", provider.base_url(), endpoint.port());
  {
    LineChild engine({binary.string(), "app-server"}, scratch.environment(), scratch.work());
    ASSERT_NO_FATAL_FAILURE(initialize(engine));
    nlohmann::json start = {{"id", 2}, {"method", "thread/start"}, {"params", {{"cwd", scratch.work().string()}}}};
    engine.send(start.dump());
    const auto thread = engine.reply(2);
    ASSERT_TRUE(thread.contains("result")) << thread.dump();
    nlohmann::json turn = {{"id", 3},
                           {"method", "turn/start"},
                           {"params",
                            {{"threadId", thread["result"]["thread"]["id"]},
                             {"input", {{{"type", "text"}, {"text", "打开 a.md"}}}}}}};
    engine.send(turn.dump());
    ASSERT_TRUE(engine.reply(3).contains("result"));
    // The turn continues after turn/start has been answered. The provider's second request is the
    // first that can carry the tool's result, so the test waits for that one, for at most 60
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (provider.bodies().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  }
  // Compared after the block has ended the engine. The list must hold exactly one request, so a
  // repeated tool call would fail here.
  EXPECT_EQ(endpoint.requests(),
            std::vector<std::string>{R"({"capability":")" + kCapability + R"(","open_content":{"target":"a.md"}})" "\n"});
  const auto bodies = provider.bodies();
  // Has to stop the test when it fails, since bodies[1] is read next.
  ASSERT_GE(bodies.size(), 2u);
  // On failure the last 3000 bytes of the body are shown, or the whole body if it is shorter.
  EXPECT_NE(bodies[1].find("已打开 a.md"), std::string::npos) << bodies[1].substr(bodies[1].size() > 3000 ? bodies[1].size() - 3000 : 0);
}

}  // namespace
}  // namespace kestrova::tool_host
