// The engine operations against the real engine: thread start, a turn with the
// client tool list, steering while the answer streams, interrupting, fork and
// read. The engine's model provider is a loopback fixture whose answers can be
// held half-way, and its MCP server "kestrova" is the scripted fake engine
// offering the desktop tool catalog. Nothing here reaches the internet.

#include <gtest/gtest.h>

#include "kestrova/test_support/real_engine.hpp"
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "kestrova/codex/engine.hpp"
#include "kestrova/codex/turn_ops.hpp"
#include "kestrova/tool_protocol/tool_catalog.hpp"
#include "operations_fixture.hpp"

namespace kestrova::codex {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using nlohmann::json;

// A Responses provider on 127.0.0.1 that streams each answer in two parts:
// the start with the first text delta at once, the rest only once the
// answer is let go. While holding is off, answers go through whole.
class HeldProvider {
 public:
  // Port 0 lets the system pick a free port. The socket is bound before the constructor returns,
  // so base_url() can be used at once, and the thread starts in the body, when all members it
  // touches exist.
  HeldProvider() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accepting_ = std::thread([this] { accept_loop(); });
  }
  // Shuts down in a fixed order: set the flags, wake the held answers, wake the accept loop, then
  // join. The lock must be given up before the joins, because the accept loop and the serving
  // threads both take it.
  ~HeldProvider() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Without this, an answer still held would wait for ever and the join of its thread would
      // never return.
      holding_ = false;
    }
    changed_.notify_all();
    asio::io_context wake;
    // The accept loop blocks in accept() and cannot see stopping_ there. A throwaway connection to
    // its own port makes accept() return, after which the loop reads the flag and ends.
    tcp::socket knock(wake);
    boost::system::error_code ignored;
    knock.connect(acceptor_.local_endpoint(), ignored);
    // The accept loop has to end first: it is the one that appends to connections_, so after this
    // join the vector no longer changes and can be walked without the lock.
    accepting_.join();
    for (auto& connection : connections_) connection.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1"; }

  // Letting go wakes every answer that waits half-way. Switching holding on affects only answers
  // that have not yet passed their wait, so do it before starting the turn that should be held.
  void hold(bool holding) {
    {
      std::lock_guard lock(mutex_);
      holding_ = holding;
    }
    changed_.notify_all();
  }

  // Returns a copy made under the lock, since serving threads may append while the test looks at
  // it.
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      // Taken only after accept() returns, so the blocking wait never keeps other threads from the
      // mutex. It then covers both the stopping_ check and the append to connections_.
      std::lock_guard lock(mutex_);
      if (stopping_ || error) return;
      // The thread owns its socket. The lambda is mutable because it moves the captured socket on
      // into serve().
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  // Frames one server-sent event. The event name repeats the "type" of the data, and the blank
  // line ends the event: {"type":"x"} becomes "event: x", then "data: {"type":"x"}", then an empty
  // line. dump() without an indent stays on one line, so one data field is enough.
  static std::string event(const json& data) {
    return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
  }

  // Reads one HTTP request and returns its body, or nullopt if the connection fails before the
  // announced length has arrived.
  static std::optional<std::string> read_request(tcp::socket& socket) {
    asio::streambuf buffer;
    boost::system::error_code error;
    // read_until may take in more than the head; head_size counts only up to and including the
    // blank line. What is left after consume() is the start of the body.
    const std::size_t head_size = asio::read_until(socket, buffer, "\r\n\r\n", error);
    if (error) return std::nullopt;
    std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
    buffer.consume(head_size);
    // Header names are case-insensitive, so the search runs on a lowered copy.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    // 15 is the length of "content-length:". stoul skips the space after it and stops at the line
    // end. With no such header the length stays 0 and the body is empty.
    if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
    // Only the missing bytes are read: with a length of 1000 and 300 bytes already buffered, 700
    // more. Asking for the full length again would block on bytes the client never sends.
    if (buffer.size() < length) asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()), error);
    if (error) return std::nullopt;
    return std::string(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
  }

  // Answers one request on one connection, on its own thread. The request is recorded before
  // anything is written, so once a test has seen a delta, bodies() already contains the request
  // that caused it.
  void serve(tcp::socket socket) {
    auto body = read_request(socket);
    if (!body) return;
    int serial;
    {
      std::lock_guard lock(mutex_);
      bodies_.push_back(*body);
      // The count after the append, so the first request gets 1 and yields "resp_1", "msg_1" and
      // "Part one of 1. ". Taken under the same lock as the append, it is unique to each request.
      serial = static_cast<int>(bodies_.size());
    }
    const std::string response = "resp_" + std::to_string(serial);
    const std::string item = "msg_" + std::to_string(serial);
    const std::string first = "Part one of " + std::to_string(serial) + ". ";
    const std::string second = "Part two.";
    // There is no Content-Length, because the stream is written in two parts; the client learns
    // the end of the body from the closed connection.
    std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    start += event({{"type", "response.created"}, {"response", {{"id", response}}}});
    start += event({{"type", "response.output_item.added"},
                    {"output_index", 0},
                    {"item", {{"type", "message"}, {"id", item}, {"role", "assistant"}, {"content", json::array()}}}});
    start += event({{"type", "response.output_text.delta"}, {"item_id", item}, {"output_index", 0},
                    {"content_index", 0}, {"delta", first}});
    boost::system::error_code error;
    asio::write(socket, asio::buffer(start), error);
    if (error) return;
    {
      // The wait gives up the mutex, so other requests can be recorded and hold() can be called
      // meanwhile. If holding is off already, the predicate is true at once and the answer goes on
      // without a pause.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !holding_; });
    }
    std::string rest = event({{"type", "response.output_text.delta"}, {"item_id", item}, {"output_index", 0},
                              {"content_index", 0}, {"delta", second}});
    // The finished item repeats the whole text, so it must stay equal to the two deltas joined
    // together.
    rest += event({{"type", "response.output_item.done"},
                   {"output_index", 0},
                   {"item",
                    {{"type", "message"},
                     {"id", item},
                     {"role", "assistant"},
                     {"content", {{{"type", "output_text"}, {"text", first + second}}}}}}});
    rest += event({{"type", "response.completed"},
                   {"response", {{"id", response}, {"usage", {{"input_tokens", 10}, {"output_tokens", 4}, {"total_tokens", 14}}}}}});
    asio::write(socket, asio::buffer(rest), error);
    // Ends the response body. Errors here and in the write above are ignored, since an interrupted
    // client may have gone away.
    socket.shutdown(tcp::socket::shutdown_both, error);
  }

  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Holding is on from the start, so the first turn of a test is held without a call to hold().
  bool holding_ = true;
  bool stopping_ = false;
  std::vector<std::string> bodies_;
  std::thread accepting_;
  std::vector<std::thread> connections_;  // only with mutex_ held, until the accept loop ends
};

// The MCP answers of the fake engine standing in for the tool host.
json tool_host_scenario() {
  // Builds the rule for one method: a single step that responds with the given result.
  auto answer = [](const char* method, json result) {
    return json{{"method", method}, {"steps", {{{"respond", {{"jsonrpc", "2.0"}, {"result", std::move(result)}}}}}}};
  };
  // The tool list comes from the real catalog, which is why the test can look for a desktop tool's
  // name in the model request. The last rule has no steps because a notification gets no answer.
  return {{"rules",
           {answer("initialize", {{"protocolVersion", "2025-06-18"},
                                  {"capabilities", {{"tools", json::object()}}},
                                  {"serverInfo", {{"name", "kestrova-tools"}, {"version", "1.0.0"}}}}),
            answer("tools/list", {{"tools", tool_protocol::tool_catalog::build(false)}}),
            answer("resources/list", {{"resources", json::array()}}),
            answer("resources/templates/list", {{"resourceTemplates", json::array()}}),
            answer("prompts/list", {{"prompts", json::array()}}),
            {{"method", "notifications/initialized"}, {"steps", json::array()}}}}};
}

class RealEngineOpsTest : public testing::EngineHarness {
 protected:
  // The next notification of `method` (skipping every other event).
  json await_notification(agent::EventSubscriber& events, std::string_view method) {
    // Skipped events are used up, so notifications must be awaited in the order they arrive. The
    // 60 seconds apply to each event, not to the whole wait.
    for (;;) {
      auto event = next_event(events, std::chrono::seconds(60));
      if (!event) {
        ADD_FAILURE() << "no " << method << ": " << event.error().display();
        // The null value lets the test go on: looking up keys in it gives null again, so the
        // caller's comparisons fail instead of throwing.
        return json();
      }
      if (auto* n = std::get_if<agent::Notification>(&*event)) {
        // An engine error marks the test as failed but does not stop the wait, so its text appears
        // next to whatever goes wrong later.
        if (n->method == "error") ADD_FAILURE() << n->params.dump();
        if (n->method == method) return n->params;
      }
    }
  }

  ops_testing::ScratchFolder scratch_;
};

TEST_F(RealEngineOpsTest, ThreadAndTurnOperations) {
  const fs::path binary = test_support::real_engine_binary();
  ASSERT_TRUE(fs::exists(binary)) << "the engine is not installed at " << binary
                                  << " (scripts/setup installs it; KESTROVA_CODEX_BIN overrides)";
  // Declared before the engine handle and therefore destroyed after it, also when an assertion
  // leaves the test early.
  HeldProvider provider;
  test_support::FakeEngineScenario tools(tool_host_scenario());
  const fs::path home = scratch_.folder("home");
  const fs::path work = scratch_.folder("work");
  // The temporary stream is closed at the end of this statement, so the configuration is on disk
  // before the engine starts.
  std::ofstream(home / "config.toml") << test_support::with_tool_server(
      test_support::offline_engine_config(provider.base_url(), "KESTROVA_PROVIDER_API_KEY"),
      test_support::fake_engine_path().string(), {"mcp"}, tools.environment());

  EngineCommand command;
  command.program = binary;
  command.args = {"app-server"};
  command.working_directory = work;
  command.environment.set("CODEX_HOME", home.string());
  // Inherited proxy settings could send the loopback requests elsewhere, and an inherited key or
  // base URL could compete with the fixture's.
  for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                            "OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
    command.environment.remove(proxy);
  }
  command.environment.set("NO_PROXY", "127.0.0.1,localhost");
  command.provider_key = "sk-fixture-key";
  EngineSettings settings;
  settings.model = "kestrova-fixture";
  settings.model_catalog = json{{"models", {{{"slug", "kestrova-fixture"}, {"tool_mode", "code_mode_only"}}}}};
  settings.tool_host = ToolHostEntry{"/unused/tool-host", std::string(64, 'c'), 1, false};
  auto started = CodexEngine::start(io_.get_executor(), std::move(command), settings);
  ASSERT_TRUE(started) << started.error().display();
  auto engine = *started;
  ASSERT_TRUE(run(engine->initialize()));
  // Subscribed before the first turn starts, so the turn's early deltas can still be awaited after
  // turn_start returns.
  auto events = engine->events();

  const ThreadOptions options{work, "You are a test assistant.", "工作目录：" + work.string()};
  auto thread = run(engine->thread_start(options));
  ASSERT_TRUE(thread) << thread.error().display();
  EXPECT_FALSE(thread->thread_id.empty());
  EXPECT_EQ(thread->model, "kestrova-fixture");
  EXPECT_EQ(thread->model_provider, "kestrova");

  // A turn with the tool list; steered while its answer is half streamed.
  auto turn = run(engine->turn_start(thread->thread_id, {TextInput{"Say hello."}}));
  ASSERT_TRUE(turn) << turn.error().display();
  EXPECT_FALSE(turn->id.empty());
  // The first delta proves that the answer has begun, and the held second part keeps the turn from
  // ending before the steering arrives.
  await_notification(*events, "item/agentMessage/delta");
  auto steered = run(engine->turn_steer(thread->thread_id, turn->id, "steer-1", {TextInput{"Also say goodbye."}}));
  ASSERT_TRUE(steered) << steered.error().display();
  // Lets the first answer finish and also lets the follow-up request, which carries the steering
  // text, go through whole.
  provider.hold(false);
  json completed = await_notification(*events, "turn/completed");
  EXPECT_EQ(completed["turn"]["id"], turn->id);
  EXPECT_EQ(completed["turn"]["status"], "completed");
  auto bodies = provider.bodies();
  // The steering text came after the first request was sent, so it must be missing there and
  // present in the last one. That takes at least two requests.
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_NE(bodies.front().find("mcp__kestrova__open_content"), std::string::npos);
  EXPECT_EQ(bodies.front().find("Also say goodbye."), std::string::npos);
  EXPECT_NE(bodies.back().find("Also say goodbye."), std::string::npos);

  // A turn interrupted while its answer is held.
  provider.hold(true);
  // Holding is already on again here, so this turn cannot complete by itself and the status
  // "interrupted" can only come from the interrupt.
  const std::size_t asked = provider.bodies().size();
  auto second = run(engine->send_text(thread->thread_id, "Count slowly."));
  ASSERT_TRUE(second) << second.error().display();
  await_notification(*events, "item/agentMessage/delta");
  EXPECT_GT(provider.bodies().size(), asked);
  ASSERT_TRUE(run(engine->turn_interrupt(thread->thread_id, second->id)));
  completed = await_notification(*events, "turn/completed");
  EXPECT_EQ(completed["turn"]["id"], second->id);
  EXPECT_EQ(completed["turn"]["status"], "interrupted");
  // Frees the thread still waiting with the rest of the interrupted answer.
  provider.hold(false);

  auto fork = run(engine->thread_fork(thread->thread_id, options));
  ASSERT_TRUE(fork) << fork.error().display();
  EXPECT_NE(fork->thread_id, thread->thread_id);
  EXPECT_EQ(fork->model_provider, "kestrova");

  auto read = run(engine->thread_read(thread->thread_id));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ((*read)["thread"]["id"], thread->thread_id);
  const json& turns = (*read)["thread"]["turns"];
  ASSERT_TRUE(turns.is_array());
  // Two turns, although more requests than that may have been made: steering joined the first turn
  // instead of adding one, and the interrupted turn stays in the history.
  ASSERT_EQ(turns.size(), 2u);
  auto first_turn = read_record<EngineTurn>(turns[0]);
  auto second_turn = read_record<EngineTurn>(turns[1]);
  ASSERT_TRUE(first_turn && second_turn);
  EXPECT_EQ(first_turn->id, turn->id);
  EXPECT_EQ(second_turn->id, second->id);
  EXPECT_EQ(second_turn->status, "interrupted");

  auto stopped = run(engine->shutdown());
  EXPECT_TRUE(stopped) << stopped.error().display();
}

}  // namespace
}  // namespace kestrova::codex
