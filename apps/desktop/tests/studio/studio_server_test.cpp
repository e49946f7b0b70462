// The studio's page server on loopback: its starts and stops, the answers to
// one table of requests, the page's policy against its own scripts, and the
// shutdown with connections open. Requests go out as raw bytes over real
// sockets, and answers are read back as they come off the wire.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <list>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/base/base64.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "studio/studio_server.hpp"
#include "../shell/shell_testing.hpp"
#include "studio_testing.hpp"

namespace kestrova::desktop::studio {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A hyphenated lower-case UUID of 36 characters. The request table derives its other spellings and
// its too short channels from it.
const std::string kChannel = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kParentQuery = "kestrova%3A%2F%2Fapp";

// One answer as it came over the wire.
struct Answer {
  // Stays 0 when no complete head arrived, which is how a connection closed without an answer
  // shows up.
  int status = 0;
  // A list of pairs keeps the order of the fields and any repeats, and the tests compare both.
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string raw;

  // Compares names exactly, although HTTP ignores their case: `content-type` and `Content-Length`
  // have to be asked for as they were sent. Of repeated fields the first is returned.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// Splits raw bytes at the first blank line. Text without one, an empty string included, gives
// status 0 with no fields and no body, so callers can pass whatever a closed connection left them.
Answer parse_answer(const std::string& raw) {
  Answer answer;
  answer.raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In `HTTP/1.1 200 OK` the version and the space take nine characters, so the three digits start
  // at index 9. The length check keeps a shorter line from reaching stoi.
  if (line.size() > 12) answer.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at the line feed and leaves the carriage return on the line. The last field
    // has none, because the head was cut just before the blank line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(": ");
    answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  // Takes all that follows the blank line without checking it against Content-Length, so surplus
  // bytes would show up in a comparison.
  answer.body = raw.substr(end + 4);
  return answer;
}

// A client connection of the test's own, with blocking calls.
class Client {
 public:
  // Blocks until connected and throws if that fails. The kernel completes the handshake by itself,
  // so a client can be connected before the server has accepted it.
  explicit Client(std::uint16_t port) : socket_(io_) { socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port)); }

  // Sends all the bytes or throws boost::system::system_error, for instance when the server has
  // already closed the connection.
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }

  // Everything until the server closes.
  std::string rest() {
    // Collects until a read fails. A normal close and a reset end it alike, so an empty result
    // means the connection ended without another byte. On a connection the server keeps open this
    // would block, hence `Connection: close` in the usual requests.
    std::string out;
    boost::system::error_code error;
    char data[8192];
    for (;;) {
      const std::size_t got = socket_.read_some(asio::buffer(data), error);
      out.append(data, got);
      if (error) return out;
    }
  }

  // One answer whose length its content-length tells.
  Answer answer() {
    // For connections that stay open, where waiting for the close would block. Reads until the
    // head is complete, then until the body has the announced length. A close before that makes
    // read_some throw.
    std::string raw;
    char data[8192];
    std::size_t end;
    while ((end = raw.find("\r\n\r\n")) == std::string::npos) {
      const std::size_t got = socket_.read_some(asio::buffer(data));
      raw.append(data, got);
    }
    Answer head = parse_answer(raw.substr(0, end + 4));
    // Without the field the length counts as 0 and the answer ends with its head.
    const std::size_t length = std::stoul(head.header("Content-Length").value_or("0"));
    // The reads for the head may already have brought part of the body. With the blank line at 200
    // and a length of 50, reading goes on until `raw` holds 254 bytes.
    while (raw.size() < end + 4 + length) {
      const std::size_t got = socket_.read_some(asio::buffer(data));
      raw.append(data, got);
    }
    return parse_answer(raw);
  }

  // The port the kernel gave this client, which picks its connection out of the kernel's table in
  // server_read_all.
  std::uint16_t local_port() const { return socket_.local_endpoint().port(); }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::socket socket_;
};

// True only for an explicit refusal. A successful connection and any other error both give false,
// so a true result means that nothing listens at that address and port.
bool refuses(const std::string& address, std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4(address), port), error);
  return error == asio::error::connection_refused;
}

// Whether the server has read every byte a client sent on the connection
// from `client_port` (its receive queue in the kernel's table is empty).
bool server_read_all(std::uint16_t server_port, std::uint16_t client_port) {
  // The kernel's list of IPv4 TCP sockets on Linux. It is read anew at each call, so a polling
  // caller sees the current state.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", server_port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", client_port);
  // Skips the line with the column names.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    // Both ends are on this machine, so the connection has two rows; the one with the server's
    // port as its local end is wanted. The last field read holds the send queue and the receive
    // queue around a colon: 00000000:0000002A would mean 42 bytes not yet read.
    if (from == local && to == remote) return queues.substr(queues.find(':') + 1) == "00000000";
  }
  // A connection not found in the table counts as not read, so a waiting caller goes on polling.
  return false;
}

// Polls every 5 ms for up to 20 s. Running out of time is a fatal failure of this function, but it
// returns only from here: the calling test goes on, already marked as failed.
template <class Condition>
void wait_until(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the condition did not come true";
    std::this_thread::sleep_for(5ms);
  }
}

// A policy's sha256 source is the base64 of the digest's raw bytes, so the hex text is turned back
// into bytes first. 64 hex digits give 32 bytes and these 44 characters, the length the policy
// pattern asks for; encoding the hex text itself would give 88.
std::string digest_base64(std::string_view text) {
  const std::string hex = base::sha256_hex(text);
  std::string raw;
  for (std::size_t at = 0; at < hex.size(); at += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  return base::base64_encode(raw);
}

// Serves one build, `b1`, from a page table shared with the servers. They run on the two threads
// of `pool`, while the test thread acts as the client with blocking sockets.
class StudioServer : public ::testing::Test {
 protected:
  StudioServer() {
    // The style text is repeated word for word in the policy test, which looks for it in the
    // finished page.
    testing::write_build(folder.root / "b1", testing::script_of(140), "#root{margin:0}\n");
    auto bundle = studio_server::load_page_bundle(folder.root / "b1");
    // gtest's fatal assertions cannot be used in a constructor, so a failed load is recorded here
    // and the page table stays empty.
    EXPECT_TRUE(bundle) << bundle.error();
    if (bundle) {
      // The local result hides the member of the same name, hence `this->`. The member keeps the
      // bundle so that tests can render the page they expect themselves.
      this->bundle = *bundle;
      pages->insert("b1", *bundle);
    }
  }
  ~StudioServer() override {
    // Stops come before the join, because join waits for outstanding work and the stops themselves
    // run on the pool. A test may already have stopped a server, so this relies on a second stop
    // completing.
    for (auto& server : servers) stop(server);
    pool.join();
  }

  // Adds the server to the fixture's list, so the destructor stops it even if the test ends early.
  // Calling it again gives another server over the same page table.
  studio_server::StudioServerHandle& start(studio_server::ServerOptions options = {}) {
    auto started = studio_server::start(pool.get_executor(), pages, options);
    EXPECT_TRUE(started) << started.error();
    servers.push_back(std::move(*started));
    return servers.back();
  }
  // Starts the stop on the pool and returns at once, which lets a test use connections while the
  // stop is under way. An exception from the stop comes out of the future's `get()`. The handle
  // must stay alive until then.
  std::future<void> stop_later(studio_server::StudioServerHandle& server) {
    return asio::co_spawn(pool, server.stop(), asio::use_future);
  }
  void stop(studio_server::StudioServerHandle& server) { stop_later(server).get(); }

  static std::uint16_t port_of(const studio_server::StudioServerHandle& server) {
    return static_cast<std::uint16_t>(std::stoi(server.host().substr(server.host().find(':') + 1)));
  }
  // Builds a complete request without a body. No `host` means the server's own, while an empty one
  // leaves the field out. `Connection: close` has the server end the connection after its answer,
  // which `exchange` needs in order to return.
  static std::string request(const studio_server::StudioServerHandle& server, std::string_view method,
                             std::string_view target, std::optional<std::string> host = std::nullopt,
                             std::string_view version = "HTTP/1.1") {
    std::string text = std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\n";
    if (!host) host = server.host();
    if (!host->empty()) text += "Host: " + *host + "\r\n";
    return text + "Connection: close\r\n\r\n";
  }
  // The path is token, build and channel, with the parent in the query. By default it names the
  // page that is served.
  static std::string page_path(const studio_server::StudioServerHandle& server, std::string_view build = "b1",
                               std::string_view channel = kChannel) {
    return "/" + server.token() + "/" + std::string(build) + "/" + std::string(channel) + "?parent=" + kParentQuery;
  }
  // Opens a new connection for each request, so one case cannot affect the next.
  static Answer exchange(const studio_server::StudioServerHandle& server, const std::string& bytes) {
    Client client(port_of(server));
    client.send(bytes);
    return parse_answer(client.rest());
  }

  shell::testing::HostFolder folder;
  // The servers hold this same table, so a change made by a test applies to a server that is
  // already running.
  std::shared_ptr<PageTable> pages = std::make_shared<PageTable>();
  std::shared_ptr<const PageBundle> bundle;
  // Declared before `servers`, so the handles are destroyed while the pool still exists.
  asio::thread_pool pool{2};
  std::list<studio_server::StudioServerHandle> servers;  // kept in place: tests hold references
};

TEST_F(StudioServer, EachStartHasItsOwnTokenAndPortOnLoopbackAndAStoppedOneRefuses) {
  auto& first = start();
  auto& second = start();
  for (const auto* server : {&first, &second}) {
    EXPECT_TRUE(base::is_uuid(server->token())) << server->token();
    // Index 14 is the first digit of a UUID's third group, after 8 digits, a hyphen, 4 digits and
    // a hyphen. It holds the version, and 4 stands for random ones.
    EXPECT_EQ(server->token()[14], '4');
    EXPECT_EQ(server->url(), "http://" + server->host() + "/" + server->token());
    EXPECT_TRUE(server->host().starts_with("127.0.0.1:"));
    // Bound to the loopback address alone, not to every interface.
    EXPECT_TRUE(refuses("127.0.0.2", port_of(*server)));
    EXPECT_EQ(exchange(*server, request(*server, "GET", page_path(*server))).status, 200);
  }
  EXPECT_NE(first.token(), second.token());
  EXPECT_NE(first.host(), second.host());
  // Taken before the stop, so the check that follows uses the port the server had while it was
  // running.
  const std::uint16_t old_port = port_of(first);
  stop(first);
  EXPECT_TRUE(refuses("127.0.0.1", old_port));
  EXPECT_EQ(exchange(second, request(second, "GET", page_path(second))).status, 200);
  // A second stop completes at once.
  stop(first);
}

TEST_F(StudioServer, OneTableOfRequests) {
  auto& server = start();
  const std::string token = server.token();
  std::string other_token = token;
  // Changes the last digit to another hex digit, so the token is still a well-formed UUID and only
  // its value is wrong.
  other_token.back() = other_token.back() == '0' ? '1' : '0';
  const std::string port = server.host().substr(server.host().find(':') + 1);
  // The neighbouring port, going down instead of up at 65535 so that the number stays a valid
  // port.
  const std::string other_port = std::to_string(port_of(server) == 65535 ? 65534 : port_of(server) + 1);
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string simple = "0f8fad5bd9cb469fa16570867728950e";
  // Changes one part of the right path at a time. An empty `with_token` stands for the server's
  // own token.
  auto path = [&](std::string_view channel, std::string_view query = "?parent=kestrova%3A%2F%2Fapp",
                  std::string_view build = "b1", std::string_view with_token = "") {
    return "/" + std::string(with_token.empty() ? token : with_token) + "/" + std::string(build) + "/" +
           std::string(channel) + std::string(query);
  };
  // `channel` and `parent` are the decoded values the page should carry. They matter only to cases
  // that expect the page.
  struct Case {
    std::string label;
    std::string bytes;
    int status;
    std::string body;  // "<page>": the page for `channel`
    std::string channel = kChannel;
    std::string parent = "kestrova://app";
  };
  const std::string page = "<page>";
  // The expected answers follow a pattern: a broken escape, bytes that are not UTF-8, or a parent
  // given not exactly once is 400; a readable request that names nothing served is 404; a wrong
  // method is 405 on the page's own path but 404 elsewhere. The case with no Host uses HTTP/1.0,
  // since HTTP/1.1 requires the field.
  const std::vector<Case> cases{
      {"the right request", request(server, "GET", path(kChannel)), 200, page},
      {"the development origin", request(server, "GET", path(kChannel, "?parent=http%3A%2F%2F127.0.0.1%3A1420")), 200,
       page, kChannel, "http://127.0.0.1:1420"},
      {"an unencoded parent and another parameter", request(server, "GET", path(kChannel, "?x=1&parent=kestrova://app")),
       200, page},
      {"a token off by one character", request(server, "GET", path(kChannel, "?parent=kestrova%3A%2F%2Fapp", "b1", other_token)),
       404, ""},
      {"Host localhost", request(server, "GET", path(kChannel), "localhost:" + port), 404, ""},
      {"Host without the port", request(server, "GET", path(kChannel), "127.0.0.1"), 404, ""},
      {"Host with another port", request(server, "GET", path(kChannel), "127.0.0.1:" + other_port), 404, ""},
      {"Host with a byte beyond ASCII", request(server, "GET", path(kChannel), server.host() + "\xC2\xA0"), 404, ""},
      {"no Host", request(server, "GET", path(kChannel), "", "HTTP/1.0"), 404, ""},
      {"two Host fields",
       "GET " + path(kChannel) + " HTTP/1.1\r\nHost: " + server.host() + "\r\nHost: " + server.host() +
           "\r\nConnection: close\r\n\r\n",
       404, ""},
      // The HTTP layer refuses a control character in a field before any handler sees it.
      {"Host with a control character", request(server, "GET", path(kChannel), server.host() + "\x01"), 400,
       "Bad Request"},
      {"a channel of 32 digits", request(server, "GET", path(simple)), 200, page, simple},
      {"a channel in braces", request(server, "GET", path("%7B" + kChannel + "%7D")), 200, page, "{" + kChannel + "}"},
      {"a channel after urn:uuid:", request(server, "GET", path("urn:uuid:" + kChannel)), 200, page,
       "urn:uuid:" + kChannel},
      {"a channel in upper case", request(server, "GET", path(upper)), 200, page, upper},
      {"a channel of 8 digits", request(server, "GET", path("0f8fad5b")), 404, ""},
      {"a channel of 35 characters", request(server, "GET", path(kChannel.substr(0, 35))), 404, ""},
      {"a parent with a trailing slash", request(server, "GET", path(kChannel, "?parent=kestrova%3A%2F%2Fapp%2F")), 404,
       ""},
      {"another parent", request(server, "GET", path(kChannel, "?parent=http%3A%2F%2F127.0.0.1%3A1421")), 404, ""},
      {"an unknown build", request(server, "GET", path(kChannel, "?parent=kestrova%3A%2F%2Fapp", "b2")), 404, ""},
      {"a broken escape in the path", request(server, "GET", path(kChannel, "?parent=kestrova%3A%2F%2Fapp", "b%zz")),
       400, "Bad Request"},
      {"a broken escape in the query", request(server, "GET", path(kChannel, "?parent=kestrova%zz")), 400,
       "Bad Request"},
      {"an escape that is not UTF-8", request(server, "GET", path(kChannel, "?parent=kestrova%3A%2F%2Fapp", "b%FF")), 400,
       "Bad Request"},
      {"no parent", request(server, "GET", path(kChannel, "")), 400, "Bad Request"},
      {"two parents", request(server, "GET", path(kChannel, "?parent=kestrova%3A%2F%2Fapp&parent=kestrova%3A%2F%2Fapp")),
       400, "Bad Request"},
      {"another path", request(server, "GET", "/" + token + "/b1?parent=kestrova%3A%2F%2Fapp"), 404, ""},
      {"a fourth segment", request(server, "GET", path(kChannel + "/x")), 404, ""},
      {"a trailing slash", request(server, "GET", "/" + token + "/b1/" + kChannel + "/?parent=" + kParentQuery), 404, ""},
      {"POST", request(server, "POST", path(kChannel)), 405, "Method Not Allowed"},
      {"POST elsewhere", request(server, "POST", "/elsewhere"), 404, ""},
  };
  const std::vector<std::pair<std::string, std::string>> page_fields{
      {"content-type", "text/html; charset=utf-8"},
      {"cache-control", "no-store"},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
      {"content-security-policy",
       "sandbox allow-scripts allow-forms; form-action 'none'; frame-ancestors kestrova://app http://127.0.0.1:1420"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.label);
    const Answer answer = exchange(server, one.bytes);
    EXPECT_EQ(answer.status, one.status) << answer.raw.substr(0, 300);
    if (one.body == page) {
      // The page is rendered anew from the case's values, so it must repeat the channel in the
      // spelling of the request: braces and upper case stay, and %7B arrives as a brace.
      EXPECT_EQ(answer.body, studio_server::render_page(*bundle, one.channel, one.parent));
      // The page's fields first, in their order, then only the framing.
      ASSERT_GE(answer.headers.size(), page_fields.size());
      EXPECT_EQ(std::vector(answer.headers.begin(), answer.headers.begin() + page_fields.size()), page_fields);
      // Compares all the remaining fields, so an additional one, such as a date or a server name,
      // would fail the case.
      std::vector<std::pair<std::string, std::string>> framing(answer.headers.begin() + page_fields.size(),
                                                              answer.headers.end());
      EXPECT_EQ(framing, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Length", std::to_string(answer.body.size())}, {"Connection", "close"}}));
    } else {
      EXPECT_EQ(answer.body, one.body);
      if (one.status == 405) {
        EXPECT_EQ(answer.header("allow"), "GET, HEAD");
      }
      if (one.status == 404) {
        EXPECT_FALSE(answer.header("content-security-policy"));
      }
    }
  }

  // HEAD: GET's status and fields, its length too, and no body.
  for (const std::string& target : {path(kChannel), path(kChannel, "?parent=kestrova%3A%2F%2Fapp", "b2")}) {
    SCOPED_TRACE(target);
    const Answer get = exchange(server, request(server, "GET", target));
    const Answer head = exchange(server, request(server, "HEAD", target));
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.headers, get.headers);
    // `exchange` reads until the close, so this shows that no body was sent although
    // Content-Length gives the size GET would send.
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(StudioServer, ThePagePolicyNamesTheDigestsOfItsOwnScripts) {
  auto& server = start();
  // Braces and upper case together. The request sends the braces as %7B and %7D, and the scripts
  // must receive this decoded form.
  const std::string channel = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
  const Answer answer =
      exchange(server, request(server, "GET", "/" + server.token() + "/b1/%7B0F8FAD5B-D9CB-469F-A165-70867728950E%7D"
                                              "?parent=http%3A%2F%2F127.0.0.1%3A1420"));
  ASSERT_EQ(answer.status, 200);
  std::smatch policy;
  // The pattern spells out the whole policy, so a changed or added directive fails here. Its two
  // groups capture the digests, and the matches point into `answer.body`, which outlives them.
  ASSERT_TRUE(std::regex_search(answer.body, policy,
                                std::regex("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                                           "script-src 'sha256-([A-Za-z0-9+/=]{44})' 'sha256-([A-Za-z0-9+/=]{44})'; "
                                           "style-src 'unsafe-inline'; font-src data:; img-src data:; connect-src 'none'; "
                                           "form-action 'none'; base-uri 'none'\">")));
  // A dot does not match line breaks in this regex grammar, hence the class of all characters. The
  // match is lazy so that it ends at the first closing tag; a greedy one would take both scripts
  // as one.
  const std::regex script_element("<script data-channel=\"([^\"]*)\" data-parent=\"([^\"]*)\">([\\s\\S]*?)</script>");
  std::vector<std::smatch> scripts;
  for (auto at = std::sregex_iterator(answer.body.begin(), answer.body.end(), script_element); at != std::sregex_iterator(); ++at) {
    scripts.push_back(*at);
  }
  ASSERT_EQ(scripts.size(), 2u);
  for (const auto& script : scripts) {
    EXPECT_EQ(script[1].str(), channel);
    EXPECT_EQ(script[2].str(), "http://127.0.0.1:1420");
  }
  // The research script's digest first, then the loader's.
  EXPECT_EQ(policy[1].str(), digest_base64(scripts[1][3].str()));
  // The page has the loader first and the research script second, the reverse of the policy's
  // order, so the indexes cross. A browser runs an inline script only if its text matches a digest
  // exactly, so one changed byte would block it.
  EXPECT_EQ(policy[2].str(), digest_base64(scripts[0][3].str()));
  EXPECT_EQ(scripts[1][3].str(), bundle->script);
  EXPECT_TRUE(answer.body.starts_with("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"));
  // Fixes the order in the page: the style ends the head, and the root element comes before the
  // first script, so it already exists when the scripts run.
  EXPECT_NE(answer.body.find("<style>#root{margin:0}\n</style></head><body><div id=\"root\"></div><script"),
            std::string::npos);
}

TEST_F(StudioServer, AStopClosesIdleConnectionsAtOnceAndLetsARequestInProgressFinish) {
  // The grace is longer than the waits below, so a stop that completes in this test does so
  // because the connections ended, not because time ran out.
  auto& server = start(studio_server::ServerOptions{120s});
  const std::uint16_t port = port_of(server);
  // Has no `Connection: close`, and HTTP/1.1 then keeps the connection open after the answer. That
  // is why the idle client reads by length.
  const std::string keep_alive = "GET " + page_path(server) + " HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";

  // An idle connection kept alive after one answer.
  Client idle(port);
  idle.send(keep_alive);
  EXPECT_EQ(idle.answer().status, 200);

  // A request whose last line has not come yet, which the server has read so far.
  Client slow(port);
  slow.send("GET " + page_path(server) + " HTTP/1.1\r\nHost: " + server.host() + "\r\n");
  // Without this wait the stop could come before the server has read anything from the connection,
  // and the test would not be about a request in progress.
  wait_until([&] { return server_read_all(port, slow.local_port()); });

  // Other requests go on meanwhile.
  EXPECT_EQ(exchange(server, request(server, "GET", page_path(server))).status, 200);

  auto stopped = stop_later(server);
  // The listener closes first, and the idle connection is closed.
  wait_until([&] { return refuses("127.0.0.1", port); });
  // Returns once the server closes the connection; the empty text shows that nothing was sent on
  // it after the first answer.
  EXPECT_EQ(idle.rest(), "");
  // A wait of zero only looks: the stop must still be pending, held up by the slow request.
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  // The request in progress is answered, and its connection ends there.
  slow.send("\r\n");
  const std::string answer = slow.rest();
  EXPECT_EQ(parse_answer(answer).status, 200);
  // The request did not ask for the close; the server announces it because it is stopping.
  EXPECT_EQ(parse_answer(answer).header("Connection"), "close");
  // Well within the grace of 120 s.
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
}

TEST_F(StudioServer, ARequestWhoseFirstBytesCameBeforeTheStopIsAnsweredThoughItsConnectionHadNotWokenYet) {
  auto& server = start(studio_server::ServerOptions{120s});
  const std::uint16_t port = port_of(server);
  std::vector<std::unique_ptr<Client>> clients;
  // Forty connections make it likely that some have not been woken when the stop comes. With a
  // single one the test could pass by luck of timing.
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<Client>(port));
  // The listener accepts in order: once a later connection is answered, the
  // earlier ones are the server's.
  EXPECT_EQ(exchange(server, request(server, "GET", page_path(server))).status, 200);
  // Each request's first line is in the server's queue before the stop;
  // the stop follows at once, before most connections have woken to it.
  for (auto& client : clients) client->send("GET " + page_path(server) + " HTTP/1.1\r\nHost: " + server.host() + "\r\n");
  auto stopped = stop_later(server);
  for (auto& client : clients) {
    try {
      // Throws if the server has already closed this connection. The loop must go on to the
      // others, and a closed one shows up below as status 0.
      client->send("\r\n");
    } catch (const boost::system::system_error&) {
      // Closed unanswered: counted below.
    }
  }
  int answered = 0;
  for (auto& client : clients) {
    // An empty or reset connection parses to status 0 and is not counted, so the total shows how
    // many requests were lost.
    const Answer answer = parse_answer(client->rest());
    if (answer.status == 200) ++answered;
  }
  EXPECT_EQ(answered, 40);
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
}

TEST_F(StudioServer, ARequestThatOutlastsTheGraceIsCutOff) {
  // Short enough to run out within the test, in contrast to the 120 s used above.
  auto& server = start(studio_server::ServerOptions{200ms});
  const std::uint16_t port = port_of(server);
  Client slow(port);
  // Without a Host line or the closing blank line the request stays incomplete, and the client
  // sends nothing more.
  slow.send("GET " + page_path(server) + " HTTP/1.1\r\n");
  wait_until([&] { return server_read_all(port, slow.local_port()); });
  // Blocks until the stop is complete. That it returns at all shows that the stop does not wait
  // for the client beyond the grace.
  stop(server);
  // The connection is closed without any answer, not even an error status.
  EXPECT_EQ(slow.rest(), "");
}

TEST_F(StudioServer, AfterTheTableIsEmptiedAnAcceptedRequestIsAnswered404) {
  auto& server = start();
  // Connected before the table is emptied, while the request goes out afterwards, so the page is
  // looked up at the time of the request.
  Client accepted(port_of(server));
  // The server keeps listening and its token stays valid. The same request got the page in earlier
  // tests, so the 404 comes from the empty table.
  pages->clear();
  accepted.send(request(server, "GET", page_path(server)));
  const Answer answer = parse_answer(accepted.rest());
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "");
}

}  // namespace
}  // namespace kestrova::desktop::studio
