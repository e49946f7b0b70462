// The gateway on real loopback sockets, in front of the scripted upstream:
// admission, the upstream exchange and its failures, streaming, redaction,
// release and the hosted service.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>

#include "gateway_testing.hpp"
#include "kestrova/runtime/gateway/provider_gateway.hpp"
#include "kestrova/test_support/closing_front.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::runtime {
namespace {

using nlohmann::json;
using test_support::ScriptedUpstream;
using test_support::UpstreamScript;
using test_support::UpstreamStep;
using testing::HttpConnection;
using testing::post_request;

constexpr std::string_view kKey = "sk-test-key-0042/1";

std::string request_body(const std::string& model = "test-model") {
  return json{{"model", model}, {"input", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", true}}.dump();
}

std::string completed_event() { return R"({"type":"response.completed","response":{"id":"r"}})"; }

class GatewayServer : public ::testing::Test {
 protected:
  ProviderGateway start(core::ModelConfig config, std::uint64_t limit = provider_gateway::kNoLimit,
                        provider_gateway::GatewayOptions options = {}, std::string credential = std::string(kKey),
                        std::shared_ptr<account_model::HostedModelAccount> account = nullptr) {
    auto gateway = provider_gateway::start(io_.io(), std::move(config), base::SecretText(std::move(credential)),
                                           std::move(account), limit, std::move(options));
    if (!gateway) throw std::runtime_error(gateway.error());
    return std::move(*gateway);
  }

  std::optional<testing::HttpReply> post(const ProviderGateway& gateway, const std::string& body = request_body(),
                                         const std::vector<std::string>& headers = {}) {
    return testing::exchange(gateway.port(), post_request(gateway.access_token(), body, headers));
  }

  static std::string message_of(const testing::HttpReply& reply) {
    return json::parse(reply.body)["error"]["message"].get<std::string>();
  }

  testing::IoThreads io_;
  ScriptedUpstream upstream_;
};

TEST_F(GatewayServer, AStreamedReplyPassesWithItsHeadersAndTheRequestGoesUpstream) {
  upstream_.push(UpstreamScript::events({R"({"type":"response.created"})", completed_event()}));
  auto config = testing::model_config(upstream_.base_url());
  config.fast = true;
  auto gateway = start(config);
  EXPECT_EQ(gateway.base_url(), "http://127.0.0.1:" + std::to_string(gateway.port()) + "/v1");
  EXPECT_EQ(gateway.access_token().size(), 36u);
  auto reply = post(gateway);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->header("content-type"), "text/event-stream");
  EXPECT_EQ(reply->header("cache-control"), "no-store");
  EXPECT_TRUE(reply->complete);
  EXPECT_EQ(reply->body, "data: {\"type\":\"response.created\"}\n\ndata: " + completed_event() + "\n\n");
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/responses");
  EXPECT_EQ(requests[0].headers.find("authorization")->second, "Bearer " + std::string(kKey));
  const json sent = json::parse(requests[0].body);
  EXPECT_EQ(sent["service_tier"], "priority");
  EXPECT_EQ(sent["model"], "test-model");
  EXPECT_EQ(gateway.last_error(), std::nullopt);
}

TEST_F(GatewayServer, AuthenticationRefusalsAreNeverRecordedOrCounted) {
  auto gateway = start(testing::model_config(upstream_.base_url()), 2);
  auto mismatch = post(gateway, request_body("other"));
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->status, 400u);
  const auto recorded = gateway.last_error();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, std::string(provider_gateway::kModelMismatch) + "（HTTP 400）");

  auto other = start(testing::model_config(upstream_.base_url()));
  const std::string token = gateway.access_token();
  const std::vector<std::string> refused = {
      "authorization: bearer " + token, "authorization: Bearer " + token + " ", "authorization: " + token,
      "authorization: Bearer " + other.access_token(), "authorization: Bearer",
  };
  for (const auto& header : refused) {
    auto reply = testing::exchange(gateway.port(), post_request("", request_body(), {header}));
    ASSERT_TRUE(reply) << header;
    EXPECT_EQ(reply->status, 401u) << header;
    EXPECT_EQ(message_of(*reply), provider_gateway::kAuthFailed);
  }
  for (const std::string origin : {"origin: http://evil.test", "origin:"}) {
    auto reply = post(gateway, request_body(), {origin});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401u) << origin;
  }
  auto missing = testing::exchange(gateway.port(), post_request("", request_body()));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 401u);
  EXPECT_EQ(gateway.last_error(), recorded);

  // The server's own refusals are not recorded either.
  for (const auto& [request, status] : std::vector<std::pair<std::string, unsigned>>{
           {post_request(token, request_body(), {}, "/v1/chat/completions"), 404},
           {post_request(token, "", {}, "/v1/responses", "GET"), 405},
           {"POST /v1/responses HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + token + "\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n\r\n{}", 415},
           {post_request(token, "{not json"), 400}}) {
    auto reply = testing::exchange(gateway.port(), request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
  }
  EXPECT_EQ(gateway.last_error(), recorded);
  // Only the mismatch counted: one more is admitted, the next is over the limit.
  EXPECT_EQ(post(gateway, request_body("other"))->status, 400u);
  EXPECT_EQ(post(gateway, request_body("other"))->status, 429u);
}

TEST_F(GatewayServer, AWrongTokenIsRefusedBeforeTheBodyIsSent) {
  auto gateway = start(testing::model_config(upstream_.base_url()));
  HttpConnection connection(gateway.port());
  ASSERT_TRUE(connection.send_all("POST /v1/responses HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                                  "authorization: Bearer 00000000-0000-4000-8000-000000000000\r\ncontent-length: 83886080\r\n\r\n"));
  auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401u);
  EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(GatewayServer, AProbeGatewayAdmitsSixtyRequests) {
  auto gateway = start(testing::model_config(upstream_.base_url()), provider_gateway::kProbeLimit);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::exchange(gateway.port(), post_request("", request_body()))->status, 401u);
  for (int i = 0; i < 60; ++i) {
    auto reply = post(gateway, json{{"model", 7}}.dump());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 400u) << i;
    EXPECT_EQ(message_of(*reply), provider_gateway::kModelMismatch);
  }
  for (int i = 0; i < 2; ++i) {
    auto reply = post(gateway);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 429u);
    EXPECT_EQ(message_of(*reply), "单模型测试已达到请求次数上限");
  }
  EXPECT_EQ(gateway.last_error(), "单模型测试已达到请求次数上限（HTTP 429）");
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(GatewayServer, ASingleShotGatewayForwardsOneOfTwoRequestsArrivingTogether) {
  UpstreamScript held = UpstreamScript::events({});
  held.body = {UpstreamStep::wait_gate(1), UpstreamStep::send("data: " + completed_event() + "\n\n")};
  upstream_.push(held);
  auto gateway = start(testing::model_config(upstream_.base_url()));
  gateway.arm_single_shot();
  auto first = std::async(std::launch::async, [&] { return post(gateway); });
  auto second = std::async(std::launch::async, [&] { return post(gateway); });
  ASSERT_TRUE(upstream_.wait_for_requests(1, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  upstream_.open_gate(1);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::min(a->status, b->status), 200u);
  const auto& refused = a->status == 200 ? *b : *a;
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(message_of(refused), provider_gateway::kSingleShotUsed);
  EXPECT_EQ(upstream_.requests().size(), 1u);
  const json sent = json::parse(upstream_.requests()[0].body);
  EXPECT_EQ(sent["tool_choice"], "none");
  EXPECT_EQ(sent["max_output_tokens"], 1024);
}

TEST_F(GatewayServer, TheBodyLimitIsEightyMebibytes) {
  auto gateway = start(testing::model_config(upstream_.base_url()));
  const std::string head = R"({"model":1,"pad":")";
  const std::string tail = R"("})";
  std::string body = head + std::string(83'886'080 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), 83'886'080u);
  auto passes = post(gateway, body);
  ASSERT_TRUE(passes);
  EXPECT_EQ(passes->status, 400u);  // read whole, then refused for its model
  EXPECT_EQ(message_of(*passes), provider_gateway::kModelMismatch);
  // One byte more is refused from its declared length, before the body is sent.
  HttpConnection connection(gateway.port());
  ASSERT_TRUE(connection.send_all("POST /v1/responses HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                                  "authorization: Bearer " + gateway.access_token() + "\r\ncontent-length: 83886081\r\n\r\n"));
  auto refused = connection.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413u);
  // Sent without a declared length, the body is cut off at the limit.
  HttpConnection chunked(gateway.port());
  body.insert(head.size(), "a");
  std::string request = "POST /v1/responses HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\nauthorization: Bearer " +
                        gateway.access_token() + "\r\ntransfer-encoding: chunked\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  request += size + body + "\r\n0\r\n\r\n";
  std::thread sender([&] { chunked.send_all(request); });
  auto cut = chunked.read_reply();
  sender.join();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 413u);
}

TEST_F(GatewayServer, RefusingStatusesAndWrongContentTypes) {
  struct Case {
    UpstreamScript script;
    unsigned status;
    std::string text;
  };
  auto with_status = [](unsigned status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    UpstreamScript script;
    script.status = status;
    script.headers = std::move(headers);
    script.body = {UpstreamStep::send("{\"error\":\"no\"}")};
    return script;
  };
  const std::vector<Case> cases = {
      {with_status(401), 401, "认证失败，请检查 API Key 和模型权限"},
      {with_status(404), 404, "模型或协议地址不存在，请检查模型名称与 Base URL"},
      {with_status(418), 418, "模型服务拒绝请求，请检查协议及模型参数"},
      {with_status(503), 503, "上游模型服务异常，请稍后重试"},
      {with_status(302, {{"location", "/v1/elsewhere"}}), 302, "模型服务要求跳转，请直接填写最终服务地址"},
      {with_status(200, {{"content-type", "application/json"}}), 502, "模型服务没有返回流式事件，请检查协议"},
      {with_status(200, {{"content-type", "Text/Event-Stream"}}), 502, "模型服务没有返回流式事件，请检查协议"},
  };
  auto gateway = start(testing::model_config(upstream_.base_url()));
  for (const auto& c : cases) upstream_.push(c.script);
  for (const auto& c : cases) {
    auto reply = post(gateway);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << c.text;
    EXPECT_EQ(message_of(*reply), c.text);
    EXPECT_EQ(gateway.last_error(), c.text + "（HTTP " + std::to_string(c.status) + "）");
  }
  EXPECT_EQ(upstream_.requests().size(), cases.size());  // the redirect was not followed

  UpstreamScript charset = UpstreamScript::events({completed_event()});
  charset.headers = {{"content-type", "text/event-stream; charset=utf-8"}};
  upstream_.push(charset);
  auto passes = post(gateway);
  ASSERT_TRUE(passes);
  EXPECT_EQ(passes->status, 200u);
  EXPECT_EQ(gateway.last_error(), std::nullopt);
}

TEST_F(GatewayServer, ConnectionFailuresAndTimeLimits) {
  provider_gateway::GatewayOptions short_limits;
  short_limits.connect_limit = std::chrono::milliseconds(300);
  short_limits.header_limit = std::chrono::milliseconds(300);

  std::uint16_t closed_port;
  {
    ScriptedUpstream gone;
    closed_port = gone.port();
  }
  auto refused = start(testing::model_config("http://127.0.0.1:" + std::to_string(closed_port) + "/v1"), provider_gateway::kNoLimit, short_limits);
  const auto began = std::chrono::steady_clock::now();
  auto reply = post(refused);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502u);
  EXPECT_EQ(message_of(*reply), provider_gateway::kConnectFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));  // no connect time-out was waited for

  UpstreamScript silent;
  silent.silent = true;
  upstream_.push(silent);
  auto waiting = start(testing::model_config(upstream_.base_url()), provider_gateway::kNoLimit, short_limits);
  reply = post(waiting);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 504u);
  EXPECT_EQ(message_of(*reply), "等待模型服务响应超时（5 分钟），请稍后重试");
  EXPECT_TRUE(upstream_.wait_for_closed_by_peer(1, std::chrono::seconds(5)));  // the transfer was removed

  // A listener whose backlog is full never completes a connection.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);  // in progress, or queued
    fillers.push_back(filler);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  provider_gateway::GatewayOptions short_connect = short_limits;
  short_connect.header_limit = std::chrono::seconds(5);  // the connect limit must be the one that ends it
  auto backlog = start(testing::model_config("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1"),
                       provider_gateway::kNoLimit, short_connect);
  reply = post(backlog);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 504u);
  EXPECT_EQ(message_of(*reply), "连接模型服务超时（10 秒），请检查服务地址与网络");
  for (const int filler : fillers) ::close(filler);
  ::close(listener);
}

TEST_F(GatewayServer, HttpsTrustsTheConfiguredAuthorityAndChecksTheHost) {
  test_support::TestCertificate good("IP:127.0.0.1");
  test_support::TestCertificate other_host("DNS:other.test");
  for (const auto* certificate : {&good, &other_host}) {
    ScriptedUpstream secure(certificate);
    secure.push(UpstreamScript::events({completed_event()}));
    provider_gateway::GatewayOptions options;
    options.ca_file = certificate->certificate();
    auto gateway = start(testing::model_config(secure.base_url()), provider_gateway::kNoLimit, options);
    auto reply = post(gateway);
    ASSERT_TRUE(reply);
    if (certificate == &good) {
      EXPECT_EQ(reply->status, 200u);
      EXPECT_TRUE(reply->complete);
    } else {
      EXPECT_EQ(reply->status, 502u);
      EXPECT_EQ(message_of(*reply), provider_gateway::kConnectFailed);
    }
  }
}

TEST_F(GatewayServer, ReleaseWhileWaitingAnswers408AtOnceKeepsTheRecordAndClosesThePort) {
  UpstreamScript silent;
  silent.silent = true;
  upstream_.push(silent);
  auto gateway = start(testing::model_config(upstream_.base_url()));
  const auto port = gateway.port();
  HttpConnection connection(port);
  ASSERT_TRUE(connection.send_all(post_request(gateway.access_token(), request_body())));
  ASSERT_TRUE(upstream_.wait_for_requests(1, std::chrono::seconds(5)));
  const auto released = std::chrono::steady_clock::now();
  gateway.release();
  auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408u);
  EXPECT_EQ(message_of(*reply), "模型连接已取消");
  EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(2));
  EXPECT_EQ(gateway.last_error(), "模型连接已取消（HTTP 408）");
  EXPECT_TRUE(upstream_.wait_for_closed_by_peer(1, std::chrono::seconds(5)));
  HttpConnection after(port);
  EXPECT_FALSE(after.connected());
}

TEST_F(GatewayServer, ARequestOnAnOpenConnectionAfterTheReleaseIsCancelled) {
  auto gateway = start(testing::model_config(upstream_.base_url()));
  HttpConnection connection(gateway.port());
  ASSERT_TRUE(connection.send_all(post_request(gateway.access_token(), request_body("other"))));
  ASSERT_EQ(connection.read_reply()->status, 400u);
  gateway.release();
  ASSERT_TRUE(connection.send_all(post_request(gateway.access_token(), request_body())));
  auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 408u);
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(GatewayServer, AClosedEngineConnectionRemovesItsTransferAtOnce) {
  UpstreamScript silent;
  silent.silent = true;
  upstream_.push(silent);
  UpstreamScript holding = UpstreamScript::events({R"({"type":"response.created"})"});
  holding.body.push_back(UpstreamStep::hold());
  upstream_.push(holding);
  auto gateway = start(testing::model_config(upstream_.base_url()));
  {
    HttpConnection connection(gateway.port());
    ASSERT_TRUE(connection.send_all(post_request(gateway.access_token(), request_body())));
    ASSERT_TRUE(upstream_.wait_for_requests(1, std::chrono::seconds(5)));
  }
  EXPECT_TRUE(upstream_.wait_for_closed_by_peer(1, std::chrono::seconds(2)));
  {
    HttpConnection connection(gateway.port());
    ASSERT_TRUE(connection.send_all(post_request(gateway.access_token(), request_body())));
    auto head = connection.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200u);
    EXPECT_TRUE(connection.read_chunk());
  }
  EXPECT_TRUE(upstream_.wait_for_closed_by_peer(2, std::chrono::seconds(2)));
}

TEST_F(GatewayServer, EventsPassOneByOneAndAResetInterruptsTheBody) {
  UpstreamScript script = UpstreamScript::events({R"({"type":"one"})"});
  script.body.push_back(UpstreamStep::wait_gate(7));
  script.body.push_back(UpstreamStep::send("data: {\"type\":\"two\"}\n\n"));
  script.body.push_back(UpstreamStep::reset());
  upstream_.push(script);
  auto gateway = start(testing::model_config(upstream_.base_url()));
  HttpConnection connection(gateway.port());
  ASSERT_TRUE(connection.send_all(post_request(gateway.access_token(), request_body())));
  auto head = connection.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(connection.read_chunk(), "data: {\"type\":\"one\"}\n\n");  // before the fixture sends event two
  upstream_.open_gate(7);
  EXPECT_EQ(connection.read_chunk(), "data: {\"type\":\"two\"}\n\n");
  EXPECT_EQ(connection.read_chunk(), std::nullopt);  // no last chunk: the body is broken off
  EXPECT_EQ(gateway.last_error(), "模型响应传输中断，请稍后重试");
}

TEST_F(GatewayServer, SecretsEchoedRawOrEscapedArriveRedacted) {
  const std::string credential =
      R"(kestrova-credentials-v1:{"key":"sk-test-key-0042/1","headers":{"x-org-token":"org-\"secret\"-token"}})";
  upstream_.push(UpstreamScript::events({
      R"({"type":"error","message":"bad key sk-test-key-0042/1"})",
      R"({"type":"error","message":"bad key sk-test-key-0042\/1"})",
      R"({"type":"error","message":"org org-\"secret\"-token and \u006frg-\u0022secret\u0022-token"})",
  }));
  auto gateway = start(testing::model_config(upstream_.base_url()), provider_gateway::kNoLimit, {}, credential);
  auto reply = post(gateway);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body.find("sk-test-key"), std::string::npos) << reply->body;
  EXPECT_EQ(reply->body.find("secret"), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("bad key [REDACTED]"), std::string::npos);
  EXPECT_EQ(upstream_.requests()[0].headers.find("x-org-token")->second, "org-\"secret\"-token");
}

// The payloads an event-stream reader makes of `body`: the values of each
// event's "data:" lines joined with line feeds. A line of any other kind
// would be dropped by the engine, so none may be there.
std::vector<std::string> engine_payloads(std::string_view body) {
  std::vector<std::string> payloads;
  while (!body.empty()) {
    const std::size_t end = body.find("\n\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "an unfinished event: " << body;
      break;
    }
    std::string payload;
    std::string_view event = body.substr(0, end + 1);
    for (bool first = true; !event.empty(); first = false) {
      const std::string_view line = event.substr(0, event.find('\n'));
      event.remove_prefix(line.size() + 1);
      EXPECT_TRUE(line.starts_with("data: ")) << "a line the engine would drop: " << line;
      if (!first) payload += '\n';
      payload += line.substr(std::min<std::size_t>(6, line.size()));
    }
    payloads.push_back(std::move(payload));
    body.remove_prefix(end + 2);
  }
  return payloads;
}

TEST_F(GatewayServer, APayloadOfSeveralDataLinesReachesTheEngineWholeAndRedacted) {
  struct Case {
    std::string name;
    std::string upstream;  // the provider's bytes
    std::vector<std::string> engine;
  };
  const std::vector<Case> cases = {
      {"two lines", "data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}"}},
      {"three lines, other fields and spacing",
       "event: response.created\r\ndata:{\"type\":\r\ndata:   \"response.created\",\r\nid: 7\r\ndata: \"n\":1}\r\n\r\n",
       {"{\"type\":\n\"response.created\",\n\"n\":1}"}},
      {"the key on a later line", "data: {\"type\":\"error\",\ndata: \"message\":\"bad key sk-test-key-0042/1\"}\n\n",
       {"{\"type\":\"error\",\n\"message\":\"bad key [REDACTED]\"}"}},
      // Found only by reading the JSON: the payload is written anew, on one line.
      {"the key escaped on a later line", "data: {\"type\":\"error\",\ndata: \"message\":\"\\u0073k-test-key-0042/1\"}\n\n",
       {"{\"message\":\"[REDACTED]\",\"type\":\"error\"}"}},
      // Cut inside the key, each line holds only a piece of it, and so does the engine's text.
      {"the key cut across two lines", "data: {\"message\":\"bad key sk-test-\ndata: key-0042/1\"}\n\n",
       {"{\"message\":\"bad key sk-test-\nkey-0042/1\"}"}},
      {"an empty line among them", "data: a\ndata:\ndata: b\n\ndata: [DONE]\n\n", {"a\n\nb", "[DONE]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamScript script;
    script.body = {UpstreamStep::send(c.upstream)};
    upstream_.push(script);
    auto gateway = start(testing::model_config(upstream_.base_url()));
    auto reply = post(gateway);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_TRUE(reply->complete);
    EXPECT_EQ(engine_payloads(reply->body), c.engine) << reply->body;
    EXPECT_EQ(reply->body.find("sk-test-key-0042/1"), std::string::npos) << reply->body;
  }
}

TEST_F(GatewayServer, APredictionGatewayAbortsOnToolCalls) {
  const std::vector<std::pair<core::ModelProtocol, std::string>> cases = {
      {core::ModelProtocol::responses, R"({"type":"response.output_item.added","item":{"type":"function_call","name":"f"}})"},
      {core::ModelProtocol::chat_completions, R"({"choices":[{"delta":{"tool_calls":[]}}]})"},
  };
  for (const auto& [protocol, event] : cases) {
    ScriptedUpstream upstream;
    upstream.push(UpstreamScript::events({event}));
    auto gateway = start(testing::model_config(upstream.base_url(), protocol));
    gateway.arm_single_shot();
    auto reply = post(gateway);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_FALSE(reply->complete);
    const json sent = json::parse(upstream.requests().at(0).body);
    EXPECT_EQ(sent["tool_choice"], "none");
    EXPECT_EQ(sent.value(protocol == core::ModelProtocol::chat_completions ? "max_tokens" : "max_output_tokens", json()), 1024);
  }
}

TEST_F(GatewayServer, ChatRepliesAreTranslatedAndTheirReasoningGoesBackWithTheNextRequest) {
  upstream_.push(UpstreamScript::events({
      R"({"choices":[{"delta":{"reasoning_content":"I should call it"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"probe_echo","arguments":"{\"v\":1}"}}]},"finish_reason":"tool_calls"}]})",
      "[DONE]",
  }));
  upstream_.push(UpstreamScript::events({R"({"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})", "[DONE]"}));
  auto gateway = start(testing::model_config(upstream_.base_url(), core::ModelProtocol::chat_completions));
  const json tools = {{{"type", "function"}, {"name", "probe_echo"}, {"parameters", {{"type", "object"}}}}};
  auto first = post(gateway, json{{"model", "test-model"}, {"input", {{{"role", "user"}, {"content", "go"}}}}, {"tools", tools}}.dump());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200u);
  EXPECT_TRUE(first->complete);
  EXPECT_NE(first->body.find("event: response.completed"), std::string::npos);
  EXPECT_NE(first->body.find("\"call_id\":\"call_1\""), std::string::npos);
  const json second_request = {{"model", "test-model"},
                               {"input",
                                {{{"role", "user"}, {"content", "go"}},
                                 {{"type", "function_call"}, {"call_id", "call_1"}, {"name", "probe_echo"}, {"arguments", "{\"v\":1}"}},
                                 {{"type", "function_call_output"}, {"call_id", "call_1"}, {"output", "1"}}}},
                               {"tools", tools}};
  auto second = post(gateway, second_request.dump());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->complete);
  const json sent = json::parse(upstream_.requests().at(1).body);
  EXPECT_EQ(upstream_.requests().at(1).target, "/v1/chat/completions");
  EXPECT_EQ(sent["messages"][1]["reasoning_content"], "I should call it");
  EXPECT_EQ(sent["messages"][2]["role"], "tool");

  auto web_search = post(gateway, json{{"model", "test-model"}, {"input", json::array()}, {"tools", {{{"type", "web_search"}}}}}.dump());
  ASSERT_TRUE(web_search);
  EXPECT_EQ(web_search->status, 400u);
  EXPECT_EQ(message_of(*web_search), "当前兼容模式仅支持函数工具及函数命名空间");
  EXPECT_EQ(upstream_.requests().size(), 2u);
}

// The hosted service's account as a test fills it: the scripted upstream
// plays the service.
class TestAccount : public account_model::HostedModelAccount {
 public:
  explicit TestAccount(std::string base) : base_(std::move(base)) {}
  std::expected<account_model::HostedRequest, account_model::AccountError> bearer(core::ModelProtocol protocol) override {
    if (!signed_in) return std::unexpected(account_model::AccountError{"not_signed_in", "使用 Kestrova 模型需要先登录。"});
    return account_model::HostedRequest{
        base_ + (protocol == core::ModelProtocol::responses ? "/model/v1/responses" : "/model/v1/chat/completions"),
        {{"authorization", "Bearer account-session"}}};
  }
  account_model::AccountError refusal(unsigned status) override {
    return {"model_http_" + std::to_string(status), "托管服务拒绝（" + std::to_string(status) + "）"};
  }
  std::atomic<bool> signed_in{true};

 private:
  std::string base_;
};

TEST_F(GatewayServer, TheHostedServiceGetsIdempotencyKeysAndItsStatuses) {
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream_.port());
  auto account = std::make_shared<TestAccount>(base);
  auto config = testing::model_config("unused");
  config.preset = "kestrova";
  config.id = "kestrova:m";
  upstream_.push(UpstreamScript::events({completed_event()}));
  upstream_.push(UpstreamScript::events({completed_event()}));
  upstream_.push(UpstreamScript::events({completed_event()}));
  UpstreamScript payment;
  payment.status = 402;
  upstream_.push(payment);
  UpstreamScript limited;
  limited.status = 429;
  upstream_.push(limited);
  auto gateway = start(config, provider_gateway::kNoLimit, {}, "", account);
  const std::string body = json{{"model", "test-model"}, {"input", json::array()}, {"previous_response_id", "x"}}.dump();
  EXPECT_EQ(post(gateway, body)->status, 200u);
  EXPECT_EQ(post(gateway, body)->status, 200u);
  EXPECT_EQ(post(gateway, json{{"model", "test-model"}, {"input", {1}}}.dump())->status, 200u);
  auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/model/v1/responses");
  EXPECT_EQ(requests[0].headers.find("authorization")->second, "Bearer account-session");
  const std::string key = requests[0].headers.find("idempotency-key")->second;
  EXPECT_EQ(key.size(), 36u);
  EXPECT_EQ(requests[1].headers.find("idempotency-key")->second, key);
  EXPECT_NE(requests[2].headers.find("idempotency-key")->second, key);
  const json sent = json::parse(requests[0].body);
  EXPECT_FALSE(sent.contains("previous_response_id"));
  EXPECT_EQ(sent["store"], false);

  auto quota = post(gateway, body);
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->status, 429u);
  EXPECT_EQ(json::parse(quota->body)["error"]["code"], "insufficient_quota");
  EXPECT_EQ(json::parse(quota->body)["error"]["type"], "insufficient_quota");
  EXPECT_EQ(gateway.last_error(), "托管服务拒绝（402）（HTTP 402）");
  EXPECT_EQ(gateway.last_refusal(), std::nullopt);
  auto limited_reply = post(gateway, body);
  EXPECT_EQ(limited_reply->status, 429u);
  EXPECT_EQ(json::parse(limited_reply->body)["error"]["type"], "provider_error");

  // Not signed in: the engine gets a 502 like a bad gateway, the handle
  // tells the gateway's own refusal apart; the next upstream failure does
  // not count as one.
  account->signed_in = false;
  auto signed_out = post(gateway, body);
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->status, 502u);
  EXPECT_EQ(message_of(*signed_out), "使用 Kestrova 模型需要先登录。");
  EXPECT_EQ(upstream_.requests().size(), 5u);
  EXPECT_EQ(gateway.last_error(), "使用 Kestrova 模型需要先登录。（HTTP 502）");
  EXPECT_EQ(gateway.last_refusal(), "使用 Kestrova 模型需要先登录。");
  account->signed_in = true;
  UpstreamScript broken;
  broken.status = 500;
  upstream_.push(broken);
  // A status the engine does not read as the service's own answer is the
  // hosted route's failure.
  EXPECT_EQ(post(gateway, body)->status, 502u);
  EXPECT_EQ(gateway.last_error(), "托管服务拒绝（500）（HTTP 502）");
  EXPECT_EQ(gateway.last_refusal(), std::nullopt);

  auto another = start(config, provider_gateway::kNoLimit, {}, "", std::make_shared<TestAccount>(base));
  upstream_.push(UpstreamScript::events({completed_event()}));
  EXPECT_EQ(post(another, body)->status, 200u);
  EXPECT_NE(upstream_.requests().back().headers.find("idempotency-key")->second, key);
}

TEST_F(GatewayServer, TheHostedServiceUnreachableOrSilentIsOneConnectionText) {
  provider_gateway::GatewayOptions short_limits;
  short_limits.connect_limit = std::chrono::milliseconds(300);
  short_limits.header_limit = std::chrono::milliseconds(300);
  std::uint16_t closed_port;
  {
    ScriptedUpstream gone;
    closed_port = gone.port();
  }
  UpstreamScript silent;
  silent.silent = true;
  upstream_.push(silent);
  auto config = testing::model_config("unused");
  config.preset = "kestrova";
  config.id = "kestrova:m";
  for (const std::string& base : {"http://127.0.0.1:" + std::to_string(closed_port),
                                 "http://127.0.0.1:" + std::to_string(upstream_.port())}) {
    auto gateway = start(config, provider_gateway::kNoLimit, short_limits, "", std::make_shared<TestAccount>(base));
    auto reply = post(gateway, json{{"model", "test-model"}, {"input", json::array()}}.dump());
    ASSERT_TRUE(reply) << base;
    EXPECT_EQ(reply->status, 502u) << base;
    EXPECT_EQ(message_of(*reply), "Kestrova 模型连接中断，请检查用量记录后再重试。") << base;
    // Sent, or tried: an upstream failure, which a turn may retry.
    EXPECT_EQ(gateway.last_refusal(), std::nullopt) << base;
  }
}

// A front of the provider (or of the hosted service) answers a first model
// request on a kept-alive connection, then reads the next one whole on that
// connection, hands it on, and ends the connection without its answer: the
// engine gets the connection text of the route, and the request reached the
// front once, not again on a new connection.
TEST_F(GatewayServer, AnAnswerLostOnAKeptConnectionIsNotAskedForAgain) {
  using test_support::ClosingFront;
  upstream_.push(UpstreamScript::events({completed_event()}));  // repeats for every request
  const struct {
    bool hosted;
    ClosingFront::Framing framing;
    ClosingFront::Loss loss;
  } cases[] = {
      {false, ClosingFront::Framing::length, ClosingFront::Loss::close},
      {false, ClosingFront::Framing::chunked, ClosingFront::Loss::close},
      {false, ClosingFront::Framing::length, ClosingFront::Loss::reset},
      {false, ClosingFront::Framing::chunked, ClosingFront::Loss::reset},
      {true, ClosingFront::Framing::length, ClosingFront::Loss::close},
      {true, ClosingFront::Framing::chunked, ClosingFront::Loss::close},
      {true, ClosingFront::Framing::length, ClosingFront::Loss::reset},
      {true, ClosingFront::Framing::chunked, ClosingFront::Loss::reset},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.hosted ? "hosted" : "direct") +
                              (c.framing == ClosingFront::Framing::length ? " length" : " chunked") +
                              (c.loss == ClosingFront::Loss::close ? " close" : " reset");
    ClosingFront front({upstream_.port(), {}, {}, c.framing, nullptr});
    auto config = testing::model_config(front.base_url() + "v1");
    std::shared_ptr<account_model::HostedModelAccount> account;
    if (c.hosted) {
      config.preset = "kestrova";
      config.id = "kestrova:m";
      std::string base = front.base_url();
      base.pop_back();
      account = std::make_shared<TestAccount>(base);
    }
    auto gateway = start(config, provider_gateway::kNoLimit, {}, c.hosted ? "" : std::string(kKey), account);
    auto first = post(gateway, json{{"model", "test-model"}, {"input", {{{"role", "user"}, {"content", "first"}}}}}.dump());
    ASSERT_TRUE(first) << label;
    EXPECT_EQ(first->status, 200u) << label;
    EXPECT_TRUE(first->complete) << label;

    front.lose_next_answer(c.loss);
    auto lost = post(gateway, json{{"model", "test-model"}, {"input", {{{"role", "user"}, {"content", "second"}}}}}.dump());
    ASSERT_TRUE(lost) << label;
    EXPECT_EQ(lost->status, 502u) << label;
    if (lost->status == 502u) {
      EXPECT_EQ(message_of(*lost), c.hosted ? account_model::kConnectionLost : provider_gateway::kInterruptedBeforeReply)
          << label;
    }
    const auto seen = front.requests();
    EXPECT_EQ(seen.size(), 2u) << label;  // the first, and the second once
    ASSERT_GE(seen.size(), 2u) << label;
    EXPECT_TRUE(seen[1].lost) << label;
    EXPECT_EQ(seen[1].connection, seen[0].connection) << label;
    if (c.hosted) {
      EXPECT_EQ(seen[1].headers.count("idempotency-key"), 1u) << label;
    }
  }
}

TEST_F(GatewayServer, AnOutsideProviders402IsNoQuotaError) {
  UpstreamScript payment;
  payment.status = 402;
  upstream_.push(payment);
  auto gateway = start(testing::model_config(upstream_.base_url()));
  auto reply = post(gateway);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 402u);
  EXPECT_EQ(json::parse(reply->body)["error"]["type"], "provider_error");
}

}  // namespace
}  // namespace kestrova::runtime
