// The cost of the local model gateway on a streamed reply: the same upstream
// events reach a client directly and through a gateway (Responses with
// redaction, and Chat Completions translated into Responses events), in one
// run. Reported as gateway/direct ratios of the latency each event gains
// (median and p99, events spaced apart) and of events per second (a burst).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_support.hpp"
#include "kestrova/runtime/gateway/provider_gateway.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Every reply carries this many stamped events, so with the 300 us sleep before each one a spaced
// reply takes at least 200 * 300 us = 60 ms.
constexpr int kEvents = 200;
constexpr std::string_view kKey = "sk-bench-secret-key";

// Stamps and arrival times both come from this one monotonic clock in one process, so they can be
// subtracted directly and a change of the wall clock does not disturb them.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

bool bench_send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, so the loop drops what was accepted and goes on with
    // the rest. MSG_NOSIGNAL turns a peer that has closed into an error return; without it SIGPIPE
    // would end the process.
    const auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Binds to port 0 on loopback, so the kernel picks a free port; getsockname then reads that port
// back for the caller.
int bench_listen(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 64);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// The provider: answers every request with kEvents text events, each stamped
// with the time it is written, spaced apart or in one burst ("?burst" in the
// target, or "burst" in the body). The key is echoed in every event, so the
// gateway has something to redact.
class BenchUpstream {
 public:
  BenchUpstream() : listener_(bench_listen(&port_)), thread_([this] { serve(); }) {}
  ~BenchUpstream() {
    // The flag is set before the shutdown, which wakes the accept that serve() is blocked in;
    // accept then fails, serve() returns and the join can finish.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // Without TCP_NODELAY the kernel could hold a small event back to join it with later ones,
      // and that wait would show up as latency.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Each connection gets its own thread, so accepting goes on while a reply is being written.
      // The thread holds only the descriptor and answer() is static, so it uses no member of this
      // object.
      std::thread([fd] { answer(fd); }).detach();
    }
  }

  static void answer(int fd) {
    std::string request;
    char data[65536];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      const auto got = ::recv(fd, data, sizeof data, 0);
      if (got <= 0) return (void)::close(fd);
      request.append(data, static_cast<std::size_t>(got));
      header_end = request.find("\r\n\r\n");
    }
    std::size_t length = 0;
    // Both spellings of the header are tried because the direct client and a gateway need not
    // write it alike; 16 is the length of the name with its colon and space. With neither present
    // the length stays 0 and no body is awaited.
    if (const auto at = request.find("content-length: "); at != std::string::npos) length = std::stoul(request.substr(at + 16));
    if (const auto at = request.find("Content-Length: "); at != std::string::npos) length = std::stoul(request.substr(at + 16));
    // The whole body must be in before the reply is chosen, since the word "burst" may arrive in
    // it; the 4 skips the blank line that ends the headers.
    while (request.size() < header_end + 4 + length) {
      const auto got = ::recv(fd, data, sizeof data, 0);
      if (got <= 0) return (void)::close(fd);
      request.append(data, static_cast<std::size_t>(got));
    }
    const bool chat = request.find("/chat/completions") != std::string::npos;
    const bool burst = request.find("burst") != std::string::npos;
    bench_send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n");
    for (int i = 0; i < kEvents; ++i) {
      if (!burst) std::this_thread::sleep_for(std::chrono::microseconds(300));
      // The stamp is taken after the sleep, so the spacing does not count as latency. The space
      // after the digits marks their end for the reader.
      const std::string text = "t=" + std::to_string(now_ns()) + " " + std::string(kKey);
      std::string event = chat ? "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + text + "\"}}]}\n\n"
                               : "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":0,"
                                 "\"content_index\":0,\"delta\":\"" + text + "\"}\n\n";
      if (!bench_send_all(fd, event)) break;
    }
    if (chat) {
      bench_send_all(fd, "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
    } else {
      bench_send_all(fd, "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\"}}\n\n");
    }
    ::shutdown(fd, SHUT_WR);
    // The reply has no length, so the shutdown of the sending side is what ends it. Reading on
    // until the peer closes avoids closing with unread input, which can make TCP reset the
    // connection and lose the last events.
    while (::recv(fd, data, sizeof data, 0) > 0) {
    }
    ::close(fd);
  }

  // The order of the members matters: port_ must be initialized before bench_listen writes to it,
  // or its initializer would put 0 back, and the listener and the flag must exist before the
  // thread that reads them starts.
  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct StreamResult {
  std::vector<double> latencies_us;
  double events_per_second = 0;
};

// Posts one request and reads the reply to its end, timing every stamped event.
StreamResult bench_stream(std::uint16_t port, const std::string& target, const std::string& token, bool burst) {
  // The mode travels as the user's message, so it reaches the upstream through a gateway as well
  // as directly. No other part of the request may contain "burst", because the upstream searches
  // all of it.
  const std::string body = std::string("{\"model\":\"bench-model\",\"input\":[{\"role\":\"user\",\"content\":\"") +
                           (burst ? "burst" : "spaced") + "\"}],\"stream\":true}";
  std::string request = "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n";
  if (!token.empty()) request += "authorization: Bearer " + token + "\r\n";
  request += "connection: close\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = kestrova::bench::loopback_connect(port);
  bench_send_all(fd, request);
  StreamResult result;
  std::string pending;
  std::unordered_set<std::string> seen;
  char data[65536];
  Clock::time_point first{}, last{};
  for (;;) {
    const auto got = ::recv(fd, data, sizeof data, 0);
    if (got <= 0) break;
    // Taken once per read, before any parsing: events that arrive together share one arrival time,
    // and the parsing below is not charged to them.
    const std::int64_t received = now_ns();
    pending.append(data, static_cast<std::size_t>(got));
    std::size_t at = 0;
    for (;;) {
      const auto mark = pending.find("t=", at);
      if (mark == std::string::npos) break;
      const auto end = pending.find_first_not_of("0123456789", mark + 2);
      if (end == std::string::npos) break;  // the stamp may continue in the next read
      // The closing events of a translated reply repeat every stamp in the whole text: only the first counts.
      if (end > mark + 2 && seen.insert(pending.substr(mark + 2, end - mark - 2)).second) {
        result.latencies_us.push_back(static_cast<double>(received - std::stoll(pending.substr(mark + 2, end - mark - 2))) / 1000.0);
        if (first == Clock::time_point{}) first = Clock::now();
        last = Clock::now();
      }
      at = end;
    }
    // Drops only what is parsed. If one read ends in "t=17" and the next begins with "34 ", the
    // first part stays here and the stamp is read once, as 1734.
    pending.erase(0, at);
  }
  ::close(fd);
  // n events span n - 1 gaps: 200 events over 10 ms give 199 / 0.01 = 19900 per second. With no
  // event both times are equal, so the result is 0 and size() - 1 is not evaluated, which would
  // wrap.
  const double seconds = std::chrono::duration<double>(last - first).count();
  result.events_per_second = seconds > 0 ? static_cast<double>(result.latencies_us.size() - 1) / seconds : 0;
  return result;
}

// Takes a copy because it sorts. The index is the fraction of the size, rounded down and capped at
// the last element: of 600 values the median is index 300 and the p99 index 594, and of 3 rates
// the median is index 1.
double bench_percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

void BM_GatewayStreaming(benchmark::State& state) {
  boost::asio::io_context io;
  // Keeps io.run() from returning while the gateways have nothing to do.
  auto guard = boost::asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  BenchUpstream upstream;
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1";

  auto config = [&](kestrova::core::ModelProtocol protocol) {
    kestrova::core::ModelConfig c;
    c.model = "bench-model";
    c.protocol = protocol;
    c.base_url = base;
    c.auth = true;
    return c;
  };
  auto responses = kestrova::runtime::provider_gateway::start(io, config(kestrova::core::ModelProtocol::responses),
                                                               kestrova::base::SecretText(std::string_view(kKey)), nullptr,
                                                               kestrova::runtime::provider_gateway::kNoLimit);
  auto chat = kestrova::runtime::provider_gateway::start(io, config(kestrova::core::ModelProtocol::chat_completions),
                                                          kestrova::base::SecretText(std::string_view(kKey)), nullptr,
                                                          kestrova::runtime::provider_gateway::kNoLimit);
  if (!responses || !chat) {
    state.SkipWithError("the gateway did not start");
    guard.reset();
    io.stop();
    // A thread must be joined before its destructor runs, or the program terminates, so this early
    // return stops the loop just as the normal end does.
    io_thread.join();
    return;
  }

  struct Mode {
    const char* name;
    std::uint16_t port;
    std::string target;
    std::string token;
    std::vector<double> latencies;
    std::vector<double> rates;
  };
  // The ratios below pick these entries by position, so a gateway mode and its direct one must
  // keep their places. The chat gateway is still asked for /v1/responses: the client side speaks
  // Responses and only its upstream side speaks Chat Completions.
  std::vector<Mode> modes = {
      {"direct_responses", upstream.port(), "/v1/responses", "", {}, {}},
      {"gateway_responses", responses->port(), "/v1/responses", responses->access_token(), {}, {}},
      {"direct_chat", upstream.port(), "/v1/chat/completions", "", {}, {}},
      {"gateway_chat", chat->port(), "/v1/responses", chat->access_token(), {}, {}},
  };
  for (auto _ : state) {
    // The four modes take turns within each iteration, so a slow spell of the machine is not borne
    // by one mode alone. Latency comes from the spaced reply and the rate from the burst.
    for (auto& mode : modes) {
      auto spaced = bench_stream(mode.port, mode.target, mode.token, false);
      mode.latencies.insert(mode.latencies.end(), spaced.latencies_us.begin(), spaced.latencies_us.end());
      mode.rates.push_back(bench_stream(mode.port, mode.target, mode.token, true).events_per_second);
    }
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  // Each pair is gateway first, then direct. Medians of 150 us and 100 us give 1.5, so a costlier
  // gateway shows as a latency ratio above 1 but an events ratio below 1.
  for (const auto& [gateway_mode, direct_mode, label] : {std::tuple{1, 0, "responses"}, std::tuple{3, 2, "chat"}}) {
    const Mode& g = modes[gateway_mode];
    const Mode& d = modes[direct_mode];
    const double g_median = bench_percentile(g.latencies, 0.5), d_median = bench_percentile(d.latencies, 0.5);
    const double g_p99 = bench_percentile(g.latencies, 0.99), d_p99 = bench_percentile(d.latencies, 0.99);
    const double g_rate = bench_percentile(g.rates, 0.5), d_rate = bench_percentile(d.rates, 0.5);
    state.counters[std::string(label) + "_latency_median_ratio"] = ratio(g_median, d_median);
    state.counters[std::string(label) + "_latency_p99_ratio"] = ratio(g_p99, d_p99);
    state.counters[std::string(label) + "_events_per_s_ratio"] = ratio(g_rate, d_rate);
    std::printf("%s: latency median %.1f us (direct %.1f us), p99 %.1f us (direct %.1f us); %.0f events/s (direct %.0f)\n",
                label, g_median, d_median, g_p99, d_p99, g_rate, d_rate);
  }
  // The gateways are released while the io thread still runs; only then is the loop stopped and
  // joined.
  responses->release();
  chat->release();
  guard.reset();
  io.stop();
  io_thread.join();
}

// The fixed count sets the sample size: 3 iterations give each mode up to 600 latencies and
// exactly 3 burst rates.
BENCHMARK(BM_GatewayStreaming)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
