/*
 * Tests the protocol of one JSON message per line at three levels: the line reader and parsers on
 * bytes in memory, reading and writing over connected sockets, and the client operations against a
 * scripted endpoint on a thread of its own. Asynchronous operations go through run(), which blocks
 * until they end, so each test reads as plain steps. Where a peer has to act at the same time, it
 * runs in the same coroutine or on another thread, and the order of closing, draining and joining
 * decides whether a test ends at all.
 */
#include "kestrova/tool_protocol/wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/tool_protocol/client.hpp"
#include "kestrova/tool_protocol/wire_stream.hpp"

namespace kestrova::tool_protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Local = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

// Runs `op` to its end on a strand of `io` with two threads.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // The strand keeps the steps of `op` from overlapping although two threads serve `io`; either
  // thread may run the next step.
  asio::strand<asio::any_io_executor> strand(io.get_executor());
  // Only queues the operation; nothing of it runs until the threads below call io.run().
  auto done = asio::co_spawn(strand, std::move(op), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  // io.run() returns once `io` has no work left, so other work still pending on the same `io`
  // would hold up this join.
  for (auto& thread : threads) thread.join();
  // An io_context that ran out of work stays stopped. Without the restart, a later run() on it
  // would return at once and the wait for its future would never end.
  io.restart();
  // An exception thrown inside the operation comes out here, in the test's own thread.
  return done.get();
}

// A connected pair of loopback TCP sockets.
std::pair<tcp::socket, tcp::socket> tcp_pair(asio::io_context& io) {
  // Port 0 lets the system choose a free port, so tests running side by side do not collide.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  // The connect can finish before accept() is called, because the system queues connections for a
  // listening socket. That is why one thread can do both ends.
  client.connect(acceptor.local_endpoint());
  return {std::move(client), acceptor.accept()};
}

// The error of a failed outcome, empty for a success.
template <class E>
std::string error_text(const E& outcome) {
  return outcome ? std::string() : outcome.error();
}

// A JSON message whose compact text is exactly `bytes` long: one string.
nlohmann::json message_of(std::size_t bytes) { return std::string(bytes - 2, 'x'); }

// The limit is the same over both kinds of stream: the longest message goes
// out and reads back; one byte more is refused and nothing is sent.
template <class Socket>
asio::awaitable<void> check_limit(Socket writer, Socket reader) {
  // One byte of the line is left for the newline: kMaxLineBytes - 1 bytes of text plus "\n" is
  // exactly kMaxLineBytes.
  const auto longest = message_of(kMaxLineBytes - 1);
  // The line is larger than the socket buffers: written and read at once, on
  // the one strand.
  using namespace asio::experimental::awaitable_operators;
  // Awaited one after the other, the write would fill the buffers and wait for a read that had not
  // started.
  const auto [written, read] = co_await (wire::write_message(writer, longest) && wire::read_message(reader));
  EXPECT_TRUE(written) << error_text(written);
  EXPECT_TRUE(read && *read && **read == longest);

  // One byte over with its newline. The message is a temporary that is gone by the next statement,
  // while the operation starts only when awaited, so the awaitable has to hold what it needs
  // itself.
  auto too_large = wire::write_message(writer, message_of(kMaxLineBytes));
  const auto refused = co_await std::move(too_large);
  EXPECT_EQ(error_text(refused), kMessageTooLarge);
  // Closing gives the reader its end of stream. A success without a message then proves that
  // nothing was sent, as a part of a line would come back as an error.
  writer.close();
  const auto after = co_await wire::read_message(reader);
  EXPECT_TRUE(after && !*after) << "bytes reached the peer";
}

TEST(Wire, LimitOverSocketPair) {
  asio::io_context io;
  Local a(io), b(io);
  asio::local::connect_pair(a, b);
  // The sockets move into the coroutine, while `io` is declared first and so outlives them.
  run(io, check_limit(std::move(a), std::move(b)));
}

TEST(Wire, LimitOverTcp) {
  asio::io_context io;
  auto [a, b] = tcp_pair(io);
  run(io, check_limit(std::move(a), std::move(b)));
}

TEST(Wire, EndlessLineIsRefusedAfterAtMostTheLimitPlusOneByte) {
  asio::io_context io;
  Local writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  const std::size_t total = 1 << 20;
  // A blocking write of 1 MiB returns only when the other side has taken enough of it, so it needs
  // its own thread. Closing afterwards is what ends the draining loop below.
  std::thread sender([&] {
    boost::system::error_code error;
    asio::write(writer, asio::buffer(std::string(total, 'x')), error);
    writer.close();
  });
  const auto read = run(io, wire::read_message(reader));
  EXPECT_EQ(error_text(read), kMessageTooLongOrUnterminated);
  // Counts what read_message left unread in the socket. Draining also frees the sender, so it has
  // to come before the join, which could otherwise wait for a write that is stuck on full buffers.
  std::size_t left = 0;
  std::vector<char> chunk(65536);
  boost::system::error_code error;
  while (!error) left += reader.read_some(asio::buffer(chunk), error);
  sender.join();
  // What was sent less what was left is what read_message took from the socket.
  EXPECT_LE(total - left, kMaxReadBytes);
}

// Feeds `bytes` to a LineReader in pieces of at most `piece` bytes, then
// the end of the stream.
wire::ReadResult read_bytes(std::string_view bytes, std::size_t piece = 7) {
  wire::LineReader reader;
  for (;;) {
    // The reader offers space, the caller fills some of it and reports how much. A count of 0
    // means the end of the stream. The 8 bytes of {"a":1} and its newline arrive as 7 and 1;
    // without the newline they arrive as 7 and 0, which is the unterminated case.
    const auto buffer = reader.buffer();
    const std::size_t count = std::min({buffer.size(), piece, bytes.size()});
    std::copy_n(bytes.begin(), count, buffer.begin());
    bytes.remove_prefix(count);
    // True means that the reader has its outcome; bytes after the first newline are never looked
    // at.
    if (reader.consume(count)) return reader.result();
  }
}

// nested(2) is "[[]]". The table below accepts a depth of 127 and refuses 128.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Wire, LineRules) {
  const std::string malformed(kMessageMalformed);
  const std::string unterminated(kMessageTooLongOrUnterminated);
  // A stream with no bytes is "nothing", but a lone newline is a malformed message. In the last
  // two rows the quotes and the newline take 3 bytes, so kMaxLineBytes - 3 letters fill the line
  // exactly and one more letter is too many. The line of spaces keeps to the limit and fails only
  // because it holds no value.
  const struct {
    std::string bytes;
    std::string expected;  // the value read as compact text, "nothing", or the error
  } cases[] = {
      {"", "nothing"},
      {"{\"a\":1}\n", R"({"a":1})"},
      {"{\"a\":1}\r\n", R"({"a":1})"},
      {" \t[1] \n", "[1]"},
      {"{\"a\":1}\nrest is never read", R"({"a":1})"},
      {"{\"capability\":\"x\",\"capability\":\"y\"}\n", R"({"capability":"y"})"},
      {"\n", malformed},
      {"1 2\n", malformed},
      {"\"\xff\"\n", malformed},
      {"{\"a\":1}", unterminated},
      {"{\"a\":", unterminated},
      {nested(127) + "\n", nested(127)},
      {nested(128) + "\n", malformed},
      {std::string(kMaxLineBytes - 1, ' ') + "\n", malformed},
      {"\"" + std::string(kMaxLineBytes - 3, 'x') + "\"\n", "\"" + std::string(kMaxLineBytes - 3, 'x') + "\""},
      {"\"" + std::string(kMaxLineBytes - 2, 'x') + "\"\n", unterminated},
  };
  for (const auto& c : cases) {
    // The outcome must not depend on how the bytes arrive: pieces of 7 split tokens in the middle,
    // the other size follows the reader's own chunk.
    for (const std::size_t piece : {std::size_t{7}, kReadChunkBytes}) {
      const auto read = read_bytes(c.bytes, piece);
      const std::string outcome = !read ? read.error() : !*read ? "nothing" : base::json::to_string(**read);
      // The text is cut for the failure report, since some rows are as long as the limit.
      EXPECT_EQ(outcome, c.expected) << c.bytes.substr(0, 40);
    }
  }
}

TEST(Wire, RequestRecordsRefuseWhatTheyDoNotName) {
  // The record passed in serves only for its type. The texts have to be valid JSON, so that false
  // means that the record refused the value, not that the parser did.
  const auto reads = [](auto record, const char* text) {
    return base::json::from_value<decltype(record)>(*wire::parse_line(text)).has_value();
  };
  const std::string cap(64, 'a');
  EXPECT_TRUE(reads(GoalRequest{}, R"({"capability":"c","goal":{"action":"get"}})"));
  EXPECT_FALSE(reads(GoalRequest{}, R"({"capability":"c","goal":{"action":"get"},"search":{"query":"q"}})"));
  EXPECT_FALSE(reads(GoalRequest{}, R"({"capability":1,"goal":{"action":"get"}})"));
  EXPECT_TRUE(reads(WebSearchRequest{}, R"({"capability":"c","call_key":"mcp:1","search":{"query":"q"}})"));
  EXPECT_FALSE(reads(WebSearchRequest{}, R"({"capability":"c","search":{"query":"q"}})"));
  EXPECT_TRUE(reads(OpenContentRequest{}, R"({"capability":"c","open_content":["a.md"]})"));
  EXPECT_FALSE(reads(OpenContentRequest{}, R"({"capability":"c","open_content":{"target":"a"},"call_key":"k"})"));
  // The questions may be any JSON here, even a string, but the call key is required.
  EXPECT_TRUE(reads(QuestionRequest{}, R"({"capability":"c","call_key":"question:1","questions":"anything"})"));
  EXPECT_FALSE(reads(QuestionRequest{}, R"({"capability":"c","questions":[]})"));
  // A repeated key is read once, with its last value.
  const auto twice = base::json::from_value<GoalRequest>(
      *wire::parse_line(R"({"capability":"old","goal":{"action":"get"},"capability":"new"})"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->capability, "new");
}

TEST(Wire, ReplyShapes) {
  // Keys come out sorted whatever order they are given in, and 1.0 keeps its fraction. A result
  // carries the value twice, as escaped text and as structured content; an error has only the text
  // and its flag.
  const nlohmann::json value = {{"b", "研究"}, {"a", 1.0}};
  EXPECT_EQ(base::json::to_string(tool_result(value)),
            R"({"content":[{"text":"{\"a\":1.0,\"b\":\"研究\"}","type":"text"}],"structuredContent":{"a":1.0,"b":"研究"}})");
  EXPECT_EQ(base::json::to_string(tool_error("失败")), R"({"content":[{"text":"失败","type":"text"}],"isError":true})");
}

TEST(Wire, Registration) {
  const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string address_invalid(kRegistrationAddressInvalid);
  const std::string config_invalid(kRegistrationConfigInvalid);
  const struct {
    std::string address;
    std::string capability;
    std::string expected;  // the address text, or the error
  } cases[] = {
      {"127.0.0.1:40000", lower, "127.0.0.1:40000"},
      {"127.0.0.1:40000", upper, "127.0.0.1:40000"},
      {"127.0.0.1:040000", lower, "127.0.0.1:40000"},
      {"127.0.0.1:40000", lower.substr(1), config_invalid},
      {"127.0.0.1:40000", lower + "a", config_invalid},
      {"127.0.0.1:40000", lower.substr(1) + "g", config_invalid},
      {"127.0.0.1:40000", lower.substr(1) + " ", config_invalid},
      {"localhost:40000", lower, address_invalid},
      {"127.0.0.1", lower, address_invalid},
      {"127.0.0.1:65536", lower, address_invalid},
      {"127.0.0.01:40000", lower, address_invalid},
      {"[::1]", lower, address_invalid},
      {"127.0.0.1:0", lower, config_invalid},
      {"127.0.0.2:40000", lower, config_invalid},
      {"0.0.0.0:40000", lower, config_invalid},
      {"[::1]:40000", lower, config_invalid},
      {"[::ffff:127.0.0.1]:40000", lower, config_invalid},
  };
  for (const auto& c : cases) {
    const auto registration = parse_registration(c.address, c.capability);
    EXPECT_EQ(registration ? registration->address_text() : registration.error(), c.expected) << c.address;
  }
}

TEST(Wire, ConstantTimeEquality) {
  const std::string capability = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string last_changed = capability;
  // A difference in the very last byte must still count, so a comparison that stops early fails
  // here. The cases below add letter case and a shorter prefix.
  last_changed.back() = 'e';
  std::string upper = capability;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(constant_time_eq(capability, capability));
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_FALSE(constant_time_eq(capability, last_changed));
  EXPECT_FALSE(constant_time_eq(capability, upper));
  EXPECT_FALSE(constant_time_eq(capability, capability.substr(0, 63)));
}

// ---- the tool host's operations against a scripted endpoint --------------

class ClientTest : public ::testing::Test {
 protected:
  // acceptor_ is built on io_, so io_ has to stay declared before it. The listener is open before
  // any test body runs, so a client can connect even if the server thread has not reached accept()
  // yet.
  ClientTest() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    registration_.capability = std::string(64, 'c');
    registration_.port = acceptor_.local_endpoint().port();
  }

  // Serves one connection on a thread: reads the request line, then does `then`.
  void serve_one(std::function<void(tcp::socket&)> then) {
    server_ = std::thread([this, then = std::move(then)] {
      tcp::socket socket = acceptor_.accept();
      asio::streambuf line;
      boost::system::error_code error;
      // The error form is used because an exception leaving this thread would end the whole test
      // program.
      asio::read_until(socket, line, '\n', error);
      // Copies whatever was received, including bytes after the newline, so a request with extra
      // data would fail the comparison.
      request_ = std::string(asio::buffers_begin(line.data()), asio::buffers_end(line.data()));
      then(socket);
    });
  }

  ClientResult call(asio::awaitable<ClientResult> op) {
    auto result = run(io_, std::move(op));
    // The join comes before the result is returned, so the test may read request_ without a lock.
    // It is skipped when a test started no server.
    if (server_.joinable()) server_.join();
    return result;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  ToolRegistration registration_;
  std::thread server_;
  std::string request_;
};

TEST_F(ClientTest, GoalRequestIsWrittenInRecordOrderAndTheReplyReturned) {
  serve_one([](tcp::socket& socket) { asio::write(socket, asio::buffer(std::string("{\"ok\":true}\n"))); });
  const GoalInput input{GoalInput::Update{"g", 3, "blocked", "需要数据"}};
  const auto result = call(wire::send_goal_request(registration_, input));
  ASSERT_TRUE(result);
  EXPECT_EQ(base::json::to_string(*result), R"({"ok":true})");
  EXPECT_EQ(request_, R"({"capability":")" + registration_.capability +
                          R"(","goal":{"action":"update","goal_id":"g","revision":3,"status":"blocked","reason":"需要数据"}})" +
                          "\n");
}

TEST_F(ClientTest, EndpointClosingWithoutReplyGivesTheClosedText) {
  // The request has been read by now, so the client meets an end of stream while it waits for the
  // reply.
  serve_one([](tcp::socket& socket) { socket.close(); });
  const auto result = call(wire::send_goal_request(registration_, GoalInput{}));
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().timed_out);
  EXPECT_EQ(result.error().message, kGoalOperation.closed);
}

TEST_F(ClientTest, NoEndpointGivesTheConnectionText) {
  // With the listener closed, nothing accepts on the registered port and the connect itself fails.
  acceptor_.close();
  const auto result = call(questions::send_questions_request(registration_, "question:1", nlohmann::json::object()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, kQuestionsOperation.connection_failed);
}

TEST_F(ClientTest, SilentEndpointTimesOutWithTheOperationsText) {
  std::promise<void> finished;
  // Holds the connection open without a reply. If this function returned, the socket would close
  // and the client would report a closed connection instead of a timeout.
  serve_one([&](tcp::socket&) { finished.get_future().wait(); });
  // A copy with a shorter deadline but the same texts, so the message can still be compared with
  // that of kSearchOperation.
  ClientOperation quick = kSearchOperation;
  quick.deadline = 200ms;
  WebSearchInput search;
  search.query = "q";
  const auto line = wire::encode_message(WebSearchRequest{registration_.capability, "mcp:1", search});
  // Calls run() and not call(), because call() joins the server before it returns, and the server
  // waits for `finished`, which is set only after the result is in.
  auto pending = std::async(std::launch::async, [&] { return run(io_, exchange(registration_, *line, quick)); });
  const auto result = pending.get();
  // Releases the server before the join; the other way round, the join would never end.
  finished.set_value();
  server_.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().timed_out);
  EXPECT_EQ(result.error().message, kSearchOperation.timed_out);
}

}  // namespace
}  // namespace kestrova::tool_protocol
