// The local wire: the line reader of the desktop endpoint and of the tool
// host client, the endpoint's dispatch by plane with its capability checks,
// and the tool host's MCP conversation.

#include <kestrova/base/json_value.hpp>
#include <kestrova/runtime/tools/tool_dispatch.hpp>
#include <kestrova/tool_protocol/wire.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "fuzz_driver.hpp"
#include "mcp_session.hpp"
#include "tools/tool_testing.hpp"

namespace kestrova::fuzz::wire_targets {
namespace {

namespace asio = boost::asio;
namespace tp = tool_protocol;
using nlohmann::json;

std::uint64_t wire_hash(std::string_view input) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : input) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

// A stream of `input`: an input starting with "#" stands for a line padded
// with blanks to just under, at or just over the line limit.
std::string wire_stream(std::string_view input) {
  if (!input.starts_with("#")) return std::string(input);
  std::string body(input.substr(1));
  const auto feed = body.find('\n');
  const std::size_t first = feed == std::string::npos ? body.size() : feed;
  const std::size_t target = tp::kMaxLineBytes - 2 + wire_hash(input) % 4;  // of the line with its line feed
  const std::size_t pad = target > first + 1 ? target - first - 1 : 0;
  return std::string(pad, ' ') + body;
}

// The reading rules as a model: the first line with its line feed, if it
// fits; the end of the stream on nothing; else too long or unterminated.
tp::wire::ReadResult wire_model(std::string_view stream) {
  if (stream.empty()) return std::nullopt;
  const auto feed = stream.substr(0, tp::kMaxReadBytes).find('\n');
  if (feed == std::string_view::npos || feed + 1 > tp::kMaxLineBytes) {
    return std::unexpected(std::string(tp::kMessageTooLongOrUnterminated));
  }
  return tp::wire::parse_line(stream.substr(0, feed + 1));
}

bool same_result(const tp::wire::ReadResult& a, const tp::wire::ReadResult& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if (a->has_value() != b->has_value()) return false;
  return !a->has_value() || base::json::equal(**a, **b);
}

// Feeds `stream` to a LineReader in chunks of the sizes `step` picks.
template <class Step>
tp::wire::ReadResult wire_read(std::string_view stream, Step step) {
  tp::wire::LineReader reader;
  std::size_t offered = 0, taken = 0;
  for (;;) {
    auto buffer = reader.buffer();
    fuzz_check(offered + buffer.size() <= tp::kMaxReadBytes, "the line reader asks for more than its limit");
    const std::size_t n = std::min({buffer.size(), stream.size() - taken, step()});
    std::memcpy(buffer.data(), stream.data() + taken, n);
    taken += n;
    offered += n;
    if (reader.consume(n)) break;
  }
  return reader.result();
}

void wire_target(std::string_view input) {
  const std::string stream = wire_stream(input);
  const auto expected = wire_model(stream);
  const auto whole = wire_read(stream, [] { return std::size_t(-1); });
  fuzz_check(same_result(whole, expected), "the line reader differs from its rules (whole chunks)");
  std::uint64_t state = wire_hash(input) | 1;
  // Small pieces first, where the line feed of a short line falls, then
  // larger ones through a long line.
  std::size_t offered = 0;
  const auto pieces = wire_read(stream, [&state, &offered] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::size_t n = offered < 4096 ? 1 + (state >> 33) % 7 : 1 + (state >> 33) % 12000;
    offered += n;
    return n;
  });
  fuzz_check(same_result(pieces, expected), "the line reader's answer depends on how the bytes arrive");
}

const std::vector<std::string> kLineSeeds = {
    "{\"capability\":\"abc\",\"research\":{\"name\":\"data_catalog\"}}\n",
    "{\"capability\":\"abc\",\"open_content\":{\"target\":\"a.md\"}}\nextra\n",
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n",
    "[1,2,3]\r\n",
    "#{\"a\":1}\n",
    "#{\"a\":1}",
    "{\"unterminated\":true}",
    "\n",
    "  \"text\"  \n{}",
};

const bool wire_registered = register_target({
    "wire_line",
    wire_target,
    kLineSeeds,
    {"\n", "\r\n", "{", "}", "\"", ":", ",", "null", "\"capability\":", "\\u0000", "#", " "},
});

// ---------------------------------------------------------------------------
// The dispatch: a request whose capability is not the registered one never
// changes anything.

class CountingRuntime : public runtime::testing::FakeToolRuntime {
 public:
  using FakeToolRuntime::FakeToolRuntime;
  std::atomic<int> searches{0};
  asio::awaitable<std::expected<json, std::string>> web_search(std::string run_id,
                                                               tp::WebSearchRequest request) override {
    ++searches;
    co_return co_await FakeToolRuntime::web_search(std::move(run_id), std::move(request));
  }
};

void dispatch_target(std::string_view input) {
  auto request = tp::wire::parse_line(input);
  if (!request) return;
  // A pool of its own: its threads end with the input (the crypto library's
  // state of a thread is freed only when that thread ends).
  base::WorkerPool pool(1);
  auto fake = std::make_shared<CountingRuntime>(pool);
  fake->add_run("run-1", core::RunStatus::running);
  fake->add_goal("thread-1", "goal-1");
  const std::string& capability = runtime::testing::kCapability;
  const bool right = request->is_object() && request->contains("capability") &&
                     (*request)["capability"].is_string() && (*request)["capability"].get<std::string>() == capability;
  asio::io_context io;
  auto done = asio::co_spawn(io, runtime::registration::route_request(fake, "run-1", capability, *request),
                             asio::use_future);
  io.run();
  const auto answer = done.get();
  if (right) return;
  fuzz_check(fake->presented.empty() && fake->question_calls.empty() && fake->publishes == 0 &&
                 fake->research_entered == 0 && fake->searches == 0,
             "a request with a wrong capability reached a plane");
  fuzz_check(fake->goals["thread-1"].size() == 1 && fake->goals["thread-1"][0].status == "active" &&
                 fake->goals["thread-1"][0].revision == 1,
             "a request with a wrong capability changed a goal");
}

std::vector<std::string> dispatch_seeds() {
  const std::string cap = runtime::testing::kCapability;
  const std::string wrong = std::string(63, 'a') + "b";
  std::vector<std::string> seeds;
  for (const std::string& c : {cap, wrong, cap.substr(1), std::string()}) {
    seeds.push_back(R"({"capability":")" + c + R"(","research":{"name":"data_catalog"}})");
    seeds.push_back(R"({"capability":")" + c + R"(","open_content":{"target":"a.md"}})");
    seeds.push_back(R"({"capability":")" + c +
                    R"(","call_key":"question:1","questions":{"questions":[{"title":"哪个市场？","options":["A股","基金"]}]}})");
    seeds.push_back(R"({"capability":")" + c +
                    R"(","goal":{"action":"update","goal_id":"goal-1","revision":1,"status":"complete","reason":"完成"}})");
    seeds.push_back(R"({"capability":")" + c + R"(","goal":{"action":"get"}})");
    seeds.push_back(R"({"capability":")" + c + R"(","call_key":"mcp:1","search":{"query":"沪深300"}})");
    seeds.push_back(R"({"capability":")" + c + R"(","source":{}})");
  }
  seeds.push_back(R"({"capability":7,"research":{}})");
  return seeds;
}

const bool dispatch_registered = register_target({
    "tool_dispatch",
    dispatch_target,
    dispatch_seeds(),
    {"\"capability\":", "\"research\":", "\"open_content\":", "\"questions\":", "\"goal\":", "\"search\":",
     "\"source\":", "\"run_id\":\"run-1\"", "\"a\"", "null", "{}", "[]", ","},
});

// ---------------------------------------------------------------------------
// The tool host's MCP conversation, its input through a socket.

struct McpOutcome {
  std::vector<tp::wire::ReadResult> messages;  // as the tool host read them, the last one ending it
  std::vector<std::optional<json>> replies;    // of each message that was a value
  std::optional<std::string> ended_with;       // an error from respond
};

McpOutcome mcp_run(const std::string& stream) {
  int sockets[2];
  fuzz_check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0, "no socket pair");
  std::thread writer([fd = sockets[1], &stream] {
    std::size_t done = 0;
    while (done < stream.size()) {
      const ssize_t n = ::send(fd, stream.data() + done, stream.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // A registration whose endpoint refuses at once: tool calls fail quickly.
  static const auto registration = tp::parse_registration("127.0.0.1:9", std::string(64, 'c'));
  McpOutcome outcome;
  asio::io_context io;
  auto session = [&]() -> asio::awaitable<void> {
    tool_host::LineInput input(io.get_executor(), sockets[0]);
    for (;;) {
      auto message = co_await input.read_message();
      outcome.messages.push_back(message);
      if (!message || !*message) co_return;
      auto answered = co_await tool_host::respond(**message, *registration);
      if (!answered) {
        outcome.ended_with = answered.error();
        co_return;
      }
      outcome.replies.push_back(*answered);
    }
  };
  auto done = asio::co_spawn(io, session(), asio::use_future);
  io.run();
  done.get();
  writer.join();
  return outcome;
}

void mcp_target(std::string_view input) {
  const std::string stream = wire_stream(input);
  const McpOutcome outcome = mcp_run(stream);
  // Line by line, the tool host reads what the wire's rules give.
  std::string_view rest = stream;
  for (std::size_t i = 0; i < outcome.messages.size(); ++i) {
    const auto expected = wire_model(rest);
    fuzz_check(same_result(outcome.messages[i], expected), "the tool host read a line other than the wire's rules say");
    if (!expected || !*expected) {
      fuzz_check(i + 1 == outcome.messages.size(), "the tool host read on after the end or an error");
      break;
    }
    rest.remove_prefix(rest.find('\n') + 1);
  }
  fuzz_check(!outcome.messages.empty(), "the tool host read nothing");
  // One reply for each request with an identifier, under that identifier; none otherwise.
  for (std::size_t i = 0; i < outcome.replies.size(); ++i) {
    const json& message = **outcome.messages[i];
    const auto& reply = outcome.replies[i];
    const bool request = message.is_object() && message.contains("id");
    fuzz_check(request == reply.has_value(), "a reply for a notification, or none for a request");
    if (!reply) continue;
    fuzz_check(reply->is_object() && reply->value("jsonrpc", "") == "2.0", "a reply without its version");
    fuzz_check(base::json::equal((*reply)["id"], message["id"]), "a reply under another identifier");
    fuzz_check(reply->contains("result") != reply->contains("error"), "a reply with neither or both outcomes");
  }
  if (outcome.ended_with) {
    const json& last = **outcome.messages.back();
    fuzz_check(last.is_object() && last.contains("id") && !last["id"].is_string() && !last["id"].is_number_integer(),
               "the conversation ended on a valid identifier");
  }
}

const bool mcp_registered = register_target({
    "mcp",
    mcp_target,
    {
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"method\":\"tools/list\"}\n",
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"data_catalog\",\"arguments\":{}}}\n",
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n{\"id\":4.5,\"method\":\"ping\"}\n",
        "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"resources/templates/list\"}\n[{\"id\":6}]\n",
        "#{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n",
        "{\"id\":8,\"method\":\"nope\"}",
    },
    {"\n", "{", "}", "\"id\":", "\"method\":", "\"ping\"", "\"tools/call\"", "\"tools/list\"", "1", "1.0", "null",
     "\"params\":{}", ","},
});

}  // namespace
}  // namespace kestrova::fuzz::wire_targets
