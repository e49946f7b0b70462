// What a new upstream connection for every model request would cost: the
// same short model requests through two gateways to one TLS upstream on
// loopback that keeps its connections (the test support's front, answering
// a short Responses stream itself). One gateway keeps its upstream
// connection from request to request, as the product does; the other opens
// a new one (TCP and a full TLS handshake) for each. The engine's side opens
// a connection to the gateway for each request in both.

#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_support.hpp"
#include "kestrova/runtime/gateway/provider_gateway.hpp"
#include "kestrova/test_support/closing_front.hpp"

namespace kestrova::bench {
namespace {

constexpr std::string_view kKey = "sk-bench-secret-key";

std::string connection_bench_stream() {
  return "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}\n\n"
         "data: {\"type\":\"response.output_text.delta\",\"item_id\":\"m\",\"output_index\":0,\"content_index\":0,"
         "\"delta\":\"好的\"}\n\n"
         "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\"}}\n\n";
}

// One model request as the engine sends it, on a connection of its own; true
// when the reply is the whole stream.
bool connection_bench_request(std::uint16_t port, const std::string& token) {
  const std::string body = R"({"model":"bench-model","input":[{"role":"user","content":"你好"}],"stream":true})";
  const std::string request = "POST /v1/responses HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                              "authorization: Bearer " + token + "\r\nconnection: close\r\ncontent-length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = loopback_connect(port);
  bool sent = fd >= 0;
  for (std::string_view left = request; sent && !left.empty();) {
    const auto written = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    sent = written > 0;
    if (sent) left.remove_prefix(static_cast<std::size_t>(written));
  }
  std::string reply;
  char data[16384];
  while (sent) {
    const auto got = ::recv(fd, data, sizeof data, 0);
    if (got <= 0) break;
    reply.append(data, static_cast<std::size_t>(got));
  }
  if (fd >= 0) ::close(fd);
  return reply.starts_with("HTTP/1.1 200") && reply.find("response.completed") != std::string::npos;
}

struct ConnectionBenchSetup {
  ConnectionBenchSetup() {
    front = std::make_unique<test_support::ClosingFront>(test_support::ClosingFront::Options{
        0, "text/event-stream", connection_bench_stream(), test_support::ClosingFront::Framing::length, &certificate});
    for (const bool fresh : {false, true}) {
      core::ModelConfig config;
      config.model = "bench-model";
      config.protocol = core::ModelProtocol::responses;
      config.base_url = front->base_url() + "v1";
      config.auth = true;
      runtime::provider_gateway::GatewayOptions options;
      options.ca_file = certificate.certificate();
      options.upstream_connection_per_request = fresh;
      auto gateway = runtime::provider_gateway::start(io, std::move(config), base::SecretText(kKey), nullptr,
                                                       runtime::provider_gateway::kNoLimit, std::move(options));
      if (gateway) (fresh ? fresh_gateway : kept_gateway) = std::make_unique<runtime::ProviderGateway>(std::move(*gateway));
    }
  }
  ~ConnectionBenchSetup() {
    kept_gateway.reset();
    fresh_gateway.reset();
    guard.reset();
    io.stop();
    thread.join();
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  test_support::TestCertificate certificate{"IP:127.0.0.1"};
  std::unique_ptr<test_support::ClosingFront> front;
  std::unique_ptr<runtime::ProviderGateway> kept_gateway;
  std::unique_ptr<runtime::ProviderGateway> fresh_gateway;
};

ConnectionBenchSetup& connection_bench_setup() {
  static ConnectionBenchSetup setup;
  return setup;
}

void connection_bench_run(benchmark::State& state, bool fresh) {
  auto& setup = connection_bench_setup();
  const auto& gateway = fresh ? setup.fresh_gateway : setup.kept_gateway;
  if (!gateway) {
    state.SkipWithError("the gateway did not start");
    return;
  }
  const int requests = sized(2, 100);
  // The first request opens the kept connection: it is not measured.
  if (!connection_bench_request(gateway->port(), gateway->access_token())) {
    state.SkipWithError("the model request failed");
    return;
  }
  const std::size_t seen = setup.front->requests().size();
  for (auto _ : state) {
    for (int i = 0; i < requests; ++i) {
      if (!connection_bench_request(gateway->port(), gateway->access_token())) {
        state.SkipWithError("the model request failed");
        return;
      }
    }
  }
  // The upstream connections the measured requests came on, as the front saw them.
  const auto upstream = setup.front->requests();
  std::set<std::size_t> connections;
  for (std::size_t i = seen; i < upstream.size(); ++i) connections.insert(upstream[i].connection);
  state.counters["requests"] = requests;
  state.counters["upstream_connections_per_request"] =
      static_cast<double>(connections.size()) / static_cast<double>(upstream.size() - seen);
}

void register_all() {
  add("fresh_connection/project", [](benchmark::State& state) { connection_bench_run(state, true); });
  add("fresh_connection/baseline_kept", [](benchmark::State& state) { connection_bench_run(state, false); });
}

}  // namespace
}  // namespace kestrova::bench

int main(int argc, char** argv) { return kestrova::bench::run_main(argc, argv, kestrova::bench::register_all); }
