/*
 * Drives the research client against a loopback HTTP server and real shell children, and pins how
 * replies, failures, time limits and a child's first line of output become results. RpcFixture
 * reads one request per connection, records it and sends the ResearchReply its callback returns,
 * whose fields can delay the head, stall the body or spread it out. The operation tests compare
 * the client's outcome with a value or an error text, and some also the recorded request. The
 * startup test gives the read end of a child's pipe to the reader and waits on the channel they
 * share.
 */
#include "kestrova/runtime/research/research_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "../profiles/profiles_testing.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/core/records/publication_ref.hpp"
#include "kestrova/core/records/search_cursor.hpp"

// Passed to posix_spawn, so the scripts inherit the test's environment and find tools such as head
// and tr through its PATH.
extern char** environ;

namespace kestrova::runtime {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using profiles_testing::TempDir;

// What the fixture answers to one request.
struct ResearchReply {
  // Must end with a line break and carry no Content-Length: serve() appends that header, computed
  // from the body, and the blank line.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  std::string body;
  // Counted from the moment the request has been read in full, before the first byte of the
  // answer.
  std::chrono::milliseconds before_head{0};
  bool stall_body = false;  // announces the body, sends half, then waits
  std::chrono::milliseconds dribble{0};  // sends the body a byte at a time, this far apart
};

// A loopback HTTP server that answers every request with `reply(request)`,
// each connection on a thread of its own.
class RpcFixture {
 public:
  explicit RpcFixture(std::function<ResearchReply(const std::string&)> reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    // The port was left at 0, which makes the kernel pick a free one; it is read back here for
    // address(), so tests running side by side do not collide.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last in the constructor body, when the members it uses, such as the mutex and the
    // lists declared after it, are already built.
    acceptor_ = std::thread([this] {
      for (;;) {
        int client = ::accept(listener_, nullptr, nullptr);
        // accept fails once the destructor shuts the listener down, and that ends the thread.
        if (client < 0) return;
        // The check and the registration share one lock with the destructor. A connection arriving
        // during shutdown is either listed in time to be shut down there or closed here, so no
        // worker is left waiting on it.
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(client);
          return;
        }
        clients_.push_back(client);
        workers_.emplace_back([this, client] { serve(client); });
      }
    });
  }
  ~RpcFixture() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Wakes workers blocked in recv, such as one holding a stalled body. The descriptors are not
      // closed yet, since a worker may still be using them and the kernel could give a closed
      // number to something else.
      for (int client : clients_) ::shutdown(client, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The acceptor is joined before the workers, because it is the thread that adds to workers_.
    // After that the list no longer changes and can be walked without the lock.
    acceptor_.join();
    for (auto& worker : workers_) worker.join();
    for (int client : clients_) ::close(client);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rpc"; }
  // Returns a copy, because workers may append while the caller looks at it.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int client) {
    std::string request;
    char buffer[4096];
    // The full size of the request, unknown until the blank line has arrived. With the headers
    // ending at offset 120 and a Content-Length of 30, it becomes 120 + 4 + 30 = 154 bytes.
    std::size_t needed = std::string::npos;
    while (needed == std::string::npos || request.size() < needed) {
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      // The client closed the connection, or the destructor shut it down, before the request was
      // complete: it is neither recorded nor answered.
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
      auto end = request.find("\r\n\r\n");
      if (end != std::string::npos && needed == std::string::npos) {
        auto at = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: "; stoul stops at the line break after the digits.
        // A request without the header counts as having no body.
        std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
        needed = end + 4 + length;
      }
    }
    {
      // Recorded before anything is sent, so a test that has its answer also finds its request in
      // the list. The lock is released before the callback and the waits, so a slow reply does not
      // hold up other connections.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    ResearchReply reply = reply_(request);
    std::this_thread::sleep_for(reply.before_head);
    std::string head = reply.head + "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    if (reply.stall_body) {
      // The head has announced the full size, so the client keeps waiting for the rest. Of the 13
      // bytes of {"result": 1}, 6 are sent.
      head += reply.body.substr(0, reply.body.size() / 2);
      ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      char sink;
      (void)::recv(client, &sink, 1, 0);  // until the client gives up
      return;
    }
    if (reply.dribble.count() > 0) {
      ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
      for (const char c : reply.body) {
        // The pause comes before each byte, the first included, so a body of n bytes takes at
        // least n pauses.
        std::this_thread::sleep_for(reply.dribble);
        if (::send(client, &c, 1, MSG_NOSIGNAL) != 1) return;  // the client gave up
      }
      return;
    }
    // The connection stays open after the answer; the client knows the end from Content-Length,
    // and the destructor closes the descriptor.
    head += reply.body;
    ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
  }

  std::function<ResearchReply(const std::string&)> reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

TEST(ResearchOperationTest, RepliesBecomeResultsOrFailures) {
  struct Row {
    std::string head;
    std::string body;
    // json(nullptr) is a result that is present and null; std::nullopt means the operation must
    // fail.
    std::optional<json> result;  // none: the failure below
    std::string failure;
  };
  std::string address;
  // An "error" that is a string fails the operation, even an empty one and even beside a result;
  // null or an object there does not. JSON without a result gives null, and a body that is not
  // JSON is a decoding error. A 4xx or 5xx status decides before the body is looked at, and the
  // message uses the standard reason phrase, not the server's words.
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 OK\r\n", R"({"result": {"rows": 3}})", json{{"rows", 3}}, ""},
      {"HTTP/1.1 200 OK\r\n", R"({"error": "x", "result": 1})", std::nullopt, "x"},
      {"HTTP/1.1 200 OK\r\n", R"({"error": null, "result": 1})", json(1), ""},
      {"HTTP/1.1 200 OK\r\n", R"({"error": {"message": "x"}})", json(nullptr), ""},
      {"HTTP/1.1 200 OK\r\n", "{}", json(nullptr), ""},
      {"HTTP/1.1 200 OK\r\n", "[]", json(nullptr), ""},
      {"HTTP/1.1 200 OK\r\n", "\"text\"", json(nullptr), ""},
      {"HTTP/1.1 200 OK\r\n", R"({"error": ""})", std::nullopt, ""},
      {"HTTP/1.1 200 OK\r\n", "not json", std::nullopt, "error decoding response body"},
      {"HTTP/1.1 200 OK\r\n", "", std::nullopt, "error decoding response body"},
      {"HTTP/1.1 500 Whatever The Server Says\r\n", R"({"error": "x"})", std::nullopt,
       "HTTP status server error (500 Internal Server Error) for url (@)"},
      {"HTTP/1.1 404 Nope\r\n", "{}", std::nullopt, "HTTP status client error (404 Not Found) for url (@)"},
  };
  // Atomic because the server's workers read it while the test thread moves it on. The requests go
  // out one after another, so the index belongs to the request being answered.
  std::atomic<std::size_t> current{0};
  RpcFixture server([&](const std::string&) {
    const Row& row = rows[current.load()];
    return ResearchReply{row.head, row.body};
  });
  address = server.address();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    current = i;
    auto outcome = research_service::execute_on_thread(address, "token-1", research_service::operation_body("q", json()));
    if (rows[i].result) {
      ASSERT_TRUE(outcome) << i << ": " << outcome.error();
      EXPECT_EQ(*outcome, *rows[i].result) << i;
    } else {
      std::string expected = rows[i].failure;
      // The port is known only once the server runs, so the rows write "@" where the address
      // belongs.
      if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, address);
      ASSERT_FALSE(outcome) << i;
      EXPECT_EQ(outcome.error(), expected) << i;
    }
  }
  // The request: POST, bearer token, compact JSON, the operation before its arguments.
  const std::string first = server.requests().front();
  EXPECT_TRUE(first.starts_with("POST /rpc HTTP/1.1\r\n")) << first;
  EXPECT_NE(first.find("Authorization: Bearer token-1\r\n"), std::string::npos);
  EXPECT_NE(first.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(first.find("Accept: */*\r\n"), std::string::npos);
  EXPECT_TRUE(first.ends_with(R"({"operation":"q","args":null})")) << first;
  // Arguments written as a record keep its members' order; a free object's are sorted.
  const struct {
    // The order is checked on the text that was sent, as parsed JSON would hide it. Sorting would
    // put "cursor" before "generation" and "id" before "kind".
    json args;
    std::string sent;
  } bodies[] = {
      {base::json::to_written_value(core::SearchCursor{"g1", 2}), R"({"operation":"q","args":{"generation":"g1","cursor":2}})"},
      {json{{"path", "a"}, {"reference", base::json::to_written_value(core::PublicationRef{core::PublicationKind::run, "r", "1"})}},
       R"({"operation":"q","args":{"path":"a","reference":{"kind":"run","id":"r","version":"1"}}})"},
  };
  for (const auto& b : bodies) {
    // Back to the first row, which answers with a success.
    current = 0;
    ASSERT_TRUE(research_service::execute_on_thread(address, "token-1", research_service::operation_body("q", b.args)));
    EXPECT_TRUE(server.requests().back().ends_with(b.sent)) << server.requests().back();
  }
}

TEST(ResearchOperationTest, SendingFailuresAndOneLimitForTheWholeRequest) {
  // Nothing listens on a port that was just closed.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  // The port is read while the socket is still bound, since the number is lost after closing.
  // Nothing ever listened on it, so a connection is refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/rpc";
  ::close(probe);
  EXPECT_EQ(research_service::send_operation(closed, "t", json::object()).error(),
            "error sending request for url (" + closed + ")");

  // The body of "dribbled" ends 300 ms + 13 x 70 ms after the request: its
  // head and its body each come within the limit, the whole not.
  const research_service::OperationLimits limits{1000ms};
  RpcFixture held([](const std::string& request) {
    ResearchReply reply{"HTTP/1.1 200 OK\r\n", R"({"result": 1})"};
    // The cases send their name as a JSON string, so the name in quotes picks the behaviour. The
    // head of "held" would come after 2000 ms, twice the limit.
    if (request.find("\"held\"") != std::string::npos) reply.before_head = 2000ms;
    if (request.find("\"stalled\"") != std::string::npos) reply.stall_body = true;
    if (request.find("\"dribbled\"") != std::string::npos) {
      reply.before_head = 300ms;
      reply.dribble = 70ms;
    }
    if (request.find("\"trickled\"") != std::string::npos) reply.dribble = 5ms;
    return reply;
  });
  struct Case {
    const char* request;
    research_service::OperationLimits limits;
    research_service::TextResult<json> expected;
  };
  // The message depends on when the time runs out: before the head it is a sending error, within
  // the body a decoding error. "trickled" needs about 13 x 5 = 65 ms and runs with the default
  // limits, which shows that a slow body alone is no failure.
  const Case cases[] = {
      {"held", limits, std::unexpected("error sending request for url (" + held.address() + ")")},
      {"stalled", limits, std::unexpected(std::string(research_service::kDecodingError))},
      {"dribbled", limits, std::unexpected(std::string(research_service::kDecodingError))},
      {"trickled", {}, json(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(research_service::send_operation(held.address(), "t", json(c.request), c.limits), c.expected)
        << c.request;
  }
}

// Checks two things at once: the proxy variables point at a port where no proxy is expected, so an
// answer shows they were ignored, and the elapsed time shows whether the calls overlapped.
// NO_PROXY is removed because an entry for the loopback address would hide the use of a proxy.
TEST(ResearchOperationTest, OperationsOverlapAndNoEnvironmentProxyIsUsed) {
  RpcFixture slow([](const std::string&) { return ResearchReply{"HTTP/1.1 200 OK\r\n", R"({"result": "ok"})", 500ms}; });
  // A proxy that does not exist: a request through it would fail.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto began = std::chrono::steady_clock::now();
  // std::launch::async forces a thread for each call; a deferred call would not start until get(),
  // and the two would run in turn.
  auto first = std::async(std::launch::async, [&] { return research_service::execute_on_thread(slow.address(), "t", 1); });
  auto second = std::async(std::launch::async, [&] { return research_service::execute_on_thread(slow.address(), "t", 2); });
  EXPECT_EQ(first.get(), json("ok"));
  EXPECT_EQ(second.get(), json("ok"));
  // Each answer is held back 500 ms, so two calls in turn need at least 1000 ms; finishing under
  // 950 is possible only if they overlap.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 950ms);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
}

// A shell script as a child whose standard output is a pipe.
struct ResearchChild {
  pid_t pid = -1;
  // The read end of the pipe. The caller passes it on to the startup reader and does not close it
  // itself.
  int out = -1;
};
ResearchChild research_spawn_script(const std::string& script) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // The child must not keep a read end of its own: the pipe would then never count as closed for
  // its writes, and the failing second write expected below could not happen.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  ResearchChild child;
  EXPECT_EQ(::posix_spawn(&child.pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end has just been closed; while it stayed open, the reader would see no end
  // of file when the child exits without a line feed.
  child.out = fds[0];
  return child;
}

TEST(ResearchStartupLineTest, TheFirstLineOnlyFromRealChildren) {
  TempDir dir;
  const std::string marker = (dir.path() / "second-write").string();
  struct Row {
    std::string script;
    research_service::StartupLine expected;
  };
  // The line keeps its ending, "\r\n" included, and stops there: "next" is not part of the
  // 10000-byte row. Output that ends without a line feed is returned as it is, no output as an
  // empty string, and a byte that is not UTF-8 as an error. The first script ignores SIGPIPE, so
  // its second printf fails with an error and the shell lives on to write down the outcome.
  const std::vector<Row> rows = {
      {"trap '' PIPE; printf 'ready 4711\\r\\n'; sleep 0.3; if printf 'more\\n'; then echo written > " + marker +
           "; else echo failed > " + marker + "; fi",
       "ready 4711\r\n"},
      {"head -c 10000 /dev/zero | tr '\\0' a; printf '\\nnext\\n'", std::string(10000, 'a') + "\n"},
      {"exit 0", std::string()},
      {"printf 'no line feed'", std::string("no line feed")},
      {"printf 'bad \\377 byte\\n'", std::unexpected(std::string(research_service::kInvalidUtf8))},
  };
  for (const auto& row : rows) {
    ResearchChild child = research_spawn_script(row.script);
    auto channel = std::make_shared<research_service::StartupChannel>();
    research_service::start_startup_reader(child.out, channel);
    auto line = channel->receive_for(10s);
    // Two levels: the outer value says that something arrived within 10 s, the inner one is the
    // line or its error. The UTF-8 row therefore passes here and is compared below.
    ASSERT_TRUE(line) << row.script;
    EXPECT_EQ(*line, row.expected) << row.script;
    // Waiting for the child's end reaps it and, for the first script, makes sure the marker file
    // is written before it is read below.
    int status = 0;
    ::waitpid(child.pid, &status, 0);
  }
  // The child's write after the first line found the pipe closed.
  std::ifstream written(marker);
  std::string outcome;
  std::getline(written, outcome);
  EXPECT_EQ(outcome, "failed");

  // Silent and alive: nothing arrives; once the child ends, the late result
  // finds no receiver.
  ResearchChild silent = research_spawn_script("exec sleep 30");
  auto channel = std::make_shared<research_service::StartupChannel>();
  research_service::start_startup_reader(silent.out, channel);
  EXPECT_FALSE(channel->receive_for(200ms));
  // Released before the kill, because it is the child's end that makes the reader deliver its late
  // result.
  channel.reset();
  ::kill(silent.pid, SIGKILL);
  ::waitpid(silent.pid, nullptr, 0);
}

}  // namespace
}  // namespace kestrova::runtime
