#include "kestrova/runtime/gateway/provider_gateway.hpp"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kestrova/base/async/listener.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/json_reader.hpp"
#include "kestrova/base/json_writer.hpp"
#include "kestrova/runtime/gateway/provider_output.hpp"
#include "kestrova/runtime/gateway/provider_tools.hpp"
#include "kestrova/runtime/gateway/redaction.hpp"
#include "kestrova/runtime/gateway/upstream_request.hpp"
#include "kestrova/runtime/models/model_credentials.hpp"
#include "upstream_client.hpp"

namespace kestrova::runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;
using gateway_upstream::EventChannel;
using gateway_upstream::UpstreamEvent;
using GatewayEventKind = gateway_upstream::UpstreamEvent::Kind;

namespace gateway_detail {

// The shared state of one gateway: the server's accept loop, every request in
// flight and every reply stream hold it; it goes with the last of them.
struct Gateway {
  Gateway(asio::io_context& io, core::ModelConfig config, base::SecretText credential)
      : io(io),
        config(std::move(config)),
        credential(std::move(credential)),
        credentials(model_credentials::decode(this->credential.view())),
        patterns(credentials),
        acceptor(io) {}

  asio::io_context& io;
  const core::ModelConfig config;
  const base::SecretText credential;
  const Credentials credentials;
  const SecretPatterns patterns;
  std::string access_token;
  std::string base_url;
  std::uint16_t port = 0;
  std::shared_ptr<account_model::HostedModelAccount> account;
  std::shared_ptr<gateway_upstream::Client> client;
  provider_gateway::GatewayOptions options;
  std::uint64_t request_limit = provider_gateway::kNoLimit;

  std::atomic<std::uint64_t> request_count{0};
  std::atomic<std::uint64_t> single_shot{0};

  std::mutex failure_mutex;
  std::optional<std::string> last_failure;
  // The text of last_failure when the gateway refused the request itself,
  // before anything went upstream; none for every other failure.
  std::optional<std::string> last_refusal;

  std::mutex records_mutex;
  ReasoningRecords records;

  std::mutex idempotency_mutex;
  std::map<std::string, std::string> idempotency;

  // The cancellation signal: set once by the handle's release, which also
  // tells every request channel registered here.
  std::mutex cancel_mutex;
  bool cancelled = false;
  std::vector<std::weak_ptr<EventChannel>> listening;

  // Calls on the acceptor are made under this mutex: the release closes it
  // from the owner's thread while the accept loop runs on the io_context.
  std::mutex acceptor_mutex;
  tcp::acceptor acceptor;

  bool is_cancelled() {
    std::lock_guard lock(cancel_mutex);
    return cancelled;
  }

  // Registers a request's channel for the cancellation; false once cancelled.
  bool listen(const std::shared_ptr<EventChannel>& channel) {
    std::lock_guard lock(cancel_mutex);
    if (cancelled) return false;
    std::erase_if(listening, [](const std::weak_ptr<EventChannel>& weak) { return weak.expired(); });
    listening.push_back(channel);
    return true;
  }

  void cancel() {
    std::vector<std::weak_ptr<EventChannel>> channels;
    {
      std::lock_guard lock(cancel_mutex);
      cancelled = true;
      channels.swap(listening);
    }
    for (auto& weak : channels) {
      if (auto channel = weak.lock()) {
        UpstreamEvent event;
        event.kind = GatewayEventKind::cancelled;
        channel->try_send(boost::system::error_code(), std::move(event));
      }
    }
  }

  void record_failure(std::string text, std::optional<std::string> refusal = std::nullopt) {
    std::lock_guard lock(failure_mutex);
    last_failure = std::move(text);
    last_refusal = std::move(refusal);
  }
};

}  // namespace gateway_detail

namespace {

using gateway_detail::Gateway;

// The largest body a refused request may have and still keep its connection.
constexpr std::uint64_t kGatewayDrainedBodyLimit = 1 << 20;
constexpr std::size_t kGatewayHeaderLimit = 1 << 20;

// The value of the first field `name` in a raw header block (lines ending in
// CRLF), with the white space after the colon skipped and everything else
// kept as sent.
std::string_view gateway_raw_field(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && beast::iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return value;
    }
    at = end;
  }
  return {};
}

// A finished reply of the gateway's own: status, JSON body.
struct GatewayJsonReply {
  unsigned status = 0;
  std::string body;
};

GatewayJsonReply gateway_error_reply(unsigned status, std::string_view text) {
  return {status, provider_gateway::error_body(text)};
}

// Redacts, records, replies. `refused`: the gateway's own refusal, nothing
// was sent upstream.
GatewayJsonReply gateway_failure_reply(Gateway& gateway, unsigned status, std::string_view text, bool refused = false) {
  std::string redacted = redact_known_values(gateway.credentials, text);
  gateway.record_failure(provider_gateway::failure_record(redacted, status),
                         refused ? std::optional<std::string>(redacted) : std::nullopt);
  if (gateway.account && status == 402) return {429, provider_gateway::quota_body(redacted)};
  return {status, provider_gateway::error_body(redacted)};
}

bool gateway_printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

bool gateway_token_matches(const Gateway& gateway, std::string_view authorization) {
  if (!gateway_printable(authorization)) return false;
  const std::string expected = "Bearer " + gateway.access_token;
  if (authorization.size() != expected.size()) return false;
  return CRYPTO_memcmp(authorization.data(), expected.data(), expected.size()) == 0;
}

bool gateway_json_content_type(std::string_view value) {
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return beast::iequals(type, "application/json");
}

std::string gateway_compact(const json& value) {
  std::string out;
  base::json::Writer writer(out);
  writer.write_value(value);
  return out;
}

struct GatewayConnection {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  unsigned version = 11;
  bool keep_alive = true;

  explicit GatewayConnection(tcp::socket socket) : stream(std::move(socket)) {}

  void abort() {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }
};

asio::awaitable<bool> gateway_write_json(GatewayConnection& connection, GatewayJsonReply reply, bool keep_alive) {
  http::response<http::string_body> response;
  response.version(connection.version);
  response.result(reply.status);
  response.set(http::field::content_type, "application/json");
  response.body() = reply.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  auto [error, written] = co_await http::async_write(connection.stream, response, asio::as_tuple(asio::use_awaitable));
  co_return !error && keep_alive;
}

// The server's own refusals: never recorded, plain text.
asio::awaitable<bool> gateway_write_plain(GatewayConnection& connection, http::status status, bool keep_alive) {
  http::response<http::string_body> response;
  response.version(connection.version);
  response.result(status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(http::obsolete_reason(status));
  response.keep_alive(keep_alive);
  response.prepare_payload();
  auto [error, written] = co_await http::async_write(connection.stream, response, asio::as_tuple(asio::use_awaitable));
  co_return !error && keep_alive;
}

// Tells `channel` when the engine closes its connection while the gateway
// waits upstream or streams. Ends with the next cancel() of the socket.
void gateway_watch_engine(GatewayConnection& connection, std::shared_ptr<EventChannel> channel) {
  auto& socket = connection.stream.socket();
  const int descriptor = socket.native_handle();
  socket.async_wait(tcp::socket::wait_read, [descriptor, channel](const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    bool closed = static_cast<bool>(error);
    if (!closed) {
      char byte = 0;
      const auto peeked = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      closed = peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    if (!closed) return;
    UpstreamEvent event;
    event.kind = GatewayEventKind::engine_closed;
    channel->try_send(boost::system::error_code(), std::move(event));
  });
}

asio::awaitable<UpstreamEvent> gateway_next_event(EventChannel& channel) {
  auto [error, event] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) {
    UpstreamEvent closed;
    closed.kind = GatewayEventKind::cancelled;
    co_return closed;
  }
  co_return std::move(event);
}

// The result of the upstream exchange up to the reply's headers.
struct GatewayExchange {
  std::optional<GatewayJsonReply> failure;  // recorded already
  bool engine_closed = false;
  gateway_upstream::TransferHandle transfer;
  std::string content_type;
};

std::expected<UpstreamRequest, GatewayJsonReply> gateway_hosted_request(Gateway& gateway, json body,
                                                                 const provider_gateway::TranslationContext& context) {
  auto translated = provider_gateway::translate_request(context, std::move(body));
  if (!translated) return std::unexpected(gateway_failure_reply(gateway, 400, translated.error()));
  auto prepared = provider_input::prepare_body(gateway.config, std::move(*translated));
  if (!prepared) return std::unexpected(gateway_failure_reply(gateway, 400, prepared.error()));
  UpstreamRequest request;
  request.body = gateway_compact(*prepared);
  const std::string digest = base::sha256_hex(request.body);
  std::string key;
  {
    std::lock_guard lock(gateway.idempotency_mutex);
    auto [entry, added] = gateway.idempotency.try_emplace(digest);
    if (added) entry->second = base::new_uuid_v4();
    key = entry->second;
  }
  auto hosted = gateway.account->bearer(gateway.config.protocol);
  if (!hosted) {
    // Without a usable sign-in nothing goes upstream: the engine gets the
    // status as any failure, the turn learns that the gateway refused.
    return std::unexpected(gateway_failure_reply(gateway, provider_gateway::hosted_status(hosted.error().code),
                                                 hosted.error().message, true));
  }
  request.url = std::move(hosted->url);
  request.headers = std::move(hosted->headers);
  request.headers.emplace_back("content-type", "application/json");
  request.headers.emplace_back("Idempotency-Key", key);
  return request;
}

asio::awaitable<GatewayExchange> gateway_send_upstream(Gateway& gateway, json body, std::shared_ptr<EventChannel> channel,
                                                GatewayConnection& connection) {
  GatewayExchange exchange;
  const provider_gateway::TranslationContext context{gateway.config, gateway.single_shot.load() != 0,
                                                     gateway.records_mutex, gateway.records};
  std::expected<UpstreamRequest, GatewayJsonReply> request;
  if (gateway.account) {
    request = gateway_hosted_request(gateway, std::move(body), context);
  } else {
    auto routed = provider_gateway::route_request(context, gateway.credentials, std::move(body));
    if (routed) request = std::move(*routed);
    else request = std::unexpected(gateway_failure_reply(gateway, 400, routed.error()));
  }
  if (!request) {
    exchange.failure = std::move(request.error());
    co_return exchange;
  }
  if (!gateway.listen(channel)) {
    exchange.failure = gateway_failure_reply(gateway, 408, provider_gateway::kCancelled);
    co_return exchange;
  }
  exchange.transfer = gateway.client->start(*request, channel);
  base::wipe(request->body);
  for (auto& [name, value] : request->headers) base::wipe(value);
  gateway_watch_engine(connection, channel);
  for (;;) {
    UpstreamEvent event = co_await gateway_next_event(*channel);
    switch (event.kind) {
      case GatewayEventKind::headers:
        if (event.status >= 200 && event.status <= 299) {
          exchange.content_type = std::move(event.content_type);
          co_return exchange;
        }
        exchange.transfer.reset();
        if (gateway.account) {
          auto refusal = gateway.account->refusal(event.status);
          exchange.failure =
              gateway_failure_reply(gateway, provider_gateway::hosted_status(refusal.code), refusal.message);
        } else {
          exchange.failure = gateway_failure_reply(gateway, event.status, provider_gateway::status_text(event.status));
        }
        co_return exchange;
      case GatewayEventKind::failed:
      case GatewayEventKind::finished:
        exchange.transfer.reset();
        if (gateway.account) {
          exchange.failure = gateway_failure_reply(gateway, 502, account_model::kConnectionLost);
        } else if (event.connect_timeout) {
          exchange.failure = gateway_failure_reply(gateway, 504, provider_gateway::kConnectTimedOut);
        } else if (event.connect_failure) {
          exchange.failure = gateway_failure_reply(gateway, 502, provider_gateway::kConnectFailed);
        } else {
          exchange.failure = gateway_failure_reply(gateway, 502, provider_gateway::kInterruptedBeforeReply);
        }
        co_return exchange;
      case GatewayEventKind::timed_out:
        exchange.transfer.reset();
        exchange.failure = gateway.account ? gateway_failure_reply(gateway, 502, account_model::kConnectionLost)
                                           : gateway_failure_reply(gateway, 504, provider_gateway::kHeadersTimedOut);
        co_return exchange;
      case GatewayEventKind::cancelled:
        exchange.transfer.reset();
        exchange.failure = gateway_failure_reply(gateway, 408, provider_gateway::kCancelled);
        co_return exchange;
      case GatewayEventKind::engine_closed:
        exchange.transfer.reset();
        exchange.engine_closed = true;
        co_return exchange;
      case GatewayEventKind::chunk:
        break;  // cannot come before the headers
    }
  }
}

asio::awaitable<bool> gateway_write_frames(GatewayConnection& connection, const std::vector<std::string>& frames) {
  for (const auto& frame : frames) {
    auto [error, written] = co_await asio::async_write(connection.stream, http::make_chunk(asio::buffer(frame)),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) co_return false;
  }
  co_return true;
}

void gateway_store_records(Gateway& gateway, std::vector<std::pair<std::string, std::string>>& records) {
  if (records.empty()) return;
  std::lock_guard lock(gateway.records_mutex);
  for (auto& [id, record] : records) gateway.records[id] = std::move(record);
}

// The reply stream: answers whether the connection may serve another request.
asio::awaitable<bool> gateway_stream_reply(Gateway& gateway, GatewayConnection& connection, GatewayExchange exchange,
                                           std::shared_ptr<EventChannel> channel, ToolNameMap names) {
  http::response<http::empty_body> response;
  response.version(connection.version);
  response.result(http::status::ok);
  response.set(http::field::content_type, "text/event-stream");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(connection.keep_alive);
  response.chunked(true);
  http::response_serializer<http::empty_body> serializer(response);
  auto [header_error, header_written] =
      co_await http::async_write_header(connection.stream, serializer, asio::as_tuple(asio::use_awaitable));
  if (header_error) co_return false;

  provider_output::ReplyReader reader(gateway.config.protocol, std::move(names), gateway.single_shot.load() != 0,
                                      gateway.patterns);
  if (!co_await gateway_write_frames(connection, reader.start())) co_return false;
  bool normal_end = false;
  for (;;) {
    exchange.transfer.resume();
    UpstreamEvent event = co_await gateway_next_event(*channel);
    if (event.kind == GatewayEventKind::chunk) {
      auto step = reader.feed(event.data);
      if (!co_await gateway_write_frames(connection, step.frames) || step.error) break;
      if (step.done) {
        gateway_store_records(gateway, step.records);
        normal_end = true;
        break;
      }
      continue;
    }
    if (event.kind == GatewayEventKind::finished) {
      if (gateway.is_cancelled()) {
        normal_end = true;
        break;
      }
      auto step = reader.end();
      if (!co_await gateway_write_frames(connection, step.frames) || step.error) break;
      gateway_store_records(gateway, step.records);
      normal_end = true;
      break;
    }
    if (event.kind == GatewayEventKind::cancelled) {
      normal_end = true;
      break;
    }
    if (event.kind == GatewayEventKind::failed) {
      std::lock_guard lock(gateway.failure_mutex);
      if (!gateway.last_failure) {
        gateway.last_failure = std::string(provider_output::kTransportInterrupted);
        gateway.last_refusal.reset();
      }
    }
    break;  // failed, engine_closed
  }
  exchange.transfer.reset();
  if (!normal_end) co_return false;
  auto [last_error, last_written] =
      co_await asio::async_write(connection.stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
  co_return !last_error && connection.keep_alive;
}

// Steps after the body is read: admission, forwarding, the reply.
asio::awaitable<bool> gateway_respond(std::shared_ptr<Gateway> gateway, GatewayConnection& connection, json body) {
  Gateway& g = *gateway;
  const bool keep = connection.keep_alive;
  if (g.request_count.fetch_add(1) >= g.request_limit) {
    co_return co_await gateway_write_json(connection, gateway_failure_reply(g, 429, provider_gateway::kLimitReached), keep);
  }
  if (g.single_shot.load() != 0) {
    std::uint64_t armed = 1;
    if (!g.single_shot.compare_exchange_strong(armed, 2)) {
      co_return co_await gateway_write_json(connection, gateway_failure_reply(g, 400, provider_gateway::kSingleShotUsed), keep);
    }
  }
  const auto model = body.is_object() ? body.find("model") : body.end();
  if (!body.is_object() || model == body.end() || !model->is_string() ||
      model->get_ref<const std::string&>() != g.config.model) {
    co_return co_await gateway_write_json(connection, gateway_failure_reply(g, 400, provider_gateway::kModelMismatch), keep);
  }
  {
    std::lock_guard lock(g.failure_mutex);
    g.last_failure.reset();
    g.last_refusal.reset();
  }
  ToolNameMap names;
  if (g.config.protocol == core::ModelProtocol::chat_completions) {
    auto tools = provider_tools::chat_tools(body);
    if (!tools) co_return co_await gateway_write_json(connection, gateway_failure_reply(g, 400, tools.error()), keep);
    names = std::move(tools->names);
  }
  auto channel = std::make_shared<EventChannel>(connection.stream.get_executor(), 8);
  GatewayExchange exchange = co_await gateway_send_upstream(g, std::move(body), channel, connection);
  bool keep_alive = false;
  if (exchange.engine_closed) {
    keep_alive = false;
  } else if (exchange.failure) {
    keep_alive = co_await gateway_write_json(connection, *exchange.failure, keep);
  } else {
    const std::string_view type = exchange.content_type;
    if (!gateway_printable(type) || !type.starts_with("text/event-stream")) {
      exchange.transfer.reset();
      keep_alive = co_await gateway_write_json(connection, gateway_failure_reply(g, 502, provider_gateway::kNotEventStream), keep);
    } else {
      keep_alive = co_await gateway_stream_reply(g, connection, std::move(exchange), channel, std::move(names));
    }
  }
  // Ends the watch on the engine's side of the connection.
  boost::system::error_code ignored;
  connection.stream.socket().cancel(ignored);
  co_return keep_alive;
}

// One request: the checks on its headers, its body, then gateway_respond.
asio::awaitable<bool> gateway_request(std::shared_ptr<Gateway> gateway, GatewayConnection& connection) {
  // The header block is read here and handed to the parser, so that the
  // authorization value is checked as it was sent (the parser drops
  // trailing white space).
  http::request_parser<http::string_body> parser;
  parser.header_limit(kGatewayHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked below, once the header is in
  std::string head(static_cast<const char*>(connection.buffer.data().data()), connection.buffer.size());
  connection.buffer.consume(connection.buffer.size());
  std::size_t head_end;
  while ((head_end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kGatewayHeaderLimit) co_return false;
    char data[16384];
    auto [read_error, got] = co_await connection.stream.async_read_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return false;
    head.append(data, got);
  }
  {
    beast::error_code parse_error;
    parser.put(asio::buffer(head.data(), head_end + 4), parse_error);
    if (parse_error || !parser.is_header_done()) co_return false;
    const auto rest = std::string_view(head).substr(head_end + 4);
    if (!rest.empty()) {
      auto space = connection.buffer.prepare(rest.size());
      std::memcpy(space.data(), rest.data(), rest.size());
      connection.buffer.commit(rest.size());
    }
    head.resize(head_end + 2);
  }
  const auto& request = parser.get();
  connection.version = request.version();
  connection.keep_alive = request.keep_alive();
  // A refusal before the body is read: a small body is read and dropped so
  // the connection can serve on; a large one is never read, and the
  // connection ends after the refusal.
  bool keep_if_whole = connection.keep_alive;
  if (!parser.is_done()) {
    const auto length = parser.content_length();
    keep_if_whole = keep_if_whole && length && *length <= kGatewayDrainedBodyLimit;
  }
  auto refuse = [&](auto write) -> asio::awaitable<bool> {
    if (keep_if_whole && !parser.is_done()) {
      auto [drain_error, drained] =
          co_await http::async_read(connection.stream, connection.buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (drain_error) keep_if_whole = false;
    }
    co_return co_await write(keep_if_whole);
  };

  auto plain = [&](http::status status) {
    return [&connection, status](bool keep) { return gateway_write_plain(connection, status, keep); };
  };
  auto unauthorized = [&connection](bool keep) {
    return gateway_write_json(connection, gateway_error_reply(401, provider_gateway::kAuthFailed), keep);
  };
  if (request.target() != "/v1/responses") co_return co_await refuse(plain(http::status::not_found));
  if (request.method() != http::verb::post) co_return co_await refuse(plain(http::status::method_not_allowed));
  if (request.find(http::field::origin) != request.end()) co_return co_await refuse(unauthorized);
  const auto authorization = request.find(http::field::authorization);
  if (authorization == request.end() || !gateway_token_matches(*gateway, gateway_raw_field(head, "authorization"))) {
    co_return co_await refuse(unauthorized);
  }
  if (!gateway_json_content_type(request[http::field::content_type])) {
    co_return co_await refuse(plain(http::status::unsupported_media_type));
  }
  if (const auto length = parser.content_length(); length && *length > gateway->options.body_limit) {
    co_return co_await gateway_write_plain(connection, http::status::payload_too_large, false);
  }
  parser.body_limit(gateway->options.body_limit);
  auto [body_error, body_read] =
      co_await http::async_read(connection.stream, connection.buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (body_error == http::error::body_limit) {
    co_return co_await gateway_write_plain(connection, http::status::payload_too_large, false);
  }
  if (body_error) co_return false;
  json body;
  {
    base::json::Reader reader(parser.get().body());
    if (!reader.read_value(body) || !reader.finish()) {
      co_return co_await gateway_write_plain(connection, http::status::bad_request, connection.keep_alive);
    }
  }
  parser.get().body().clear();
  parser.get().body().shrink_to_fit();
  co_return co_await gateway_respond(std::move(gateway), connection, std::move(body));
}

asio::awaitable<void> gateway_serve_connection(std::shared_ptr<Gateway> gateway, tcp::socket socket) {
  // Frames are small and must go out as they come.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  GatewayConnection connection(std::move(socket));
  while (co_await gateway_request(gateway, connection)) {
  }
  connection.abort();
}

// Waits for the next connection and takes it with a descriptor no child
// inherits; each connection is served on a strand of its own.
void gateway_accept_next(const std::shared_ptr<Gateway>& gateway) {
  std::lock_guard lock(gateway->acceptor_mutex);
  if (!gateway->acceptor.is_open()) return;
  gateway->acceptor.async_wait(tcp::acceptor::wait_read, [gateway](const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      std::optional<base::listener::Accepted> taken;
      {
        std::lock_guard lock(gateway->acceptor_mutex);
        if (!gateway->acceptor.is_open()) return;
        taken = base::listener::accept_waiting(gateway->acceptor, asio::make_strand(gateway->io));
      }
      if (taken && !taken->error) {
        auto executor = taken->socket.get_executor();
        asio::co_spawn(executor, gateway_serve_connection(gateway, std::move(taken->socket)), asio::detached);
      }
    }
    gateway_accept_next(gateway);
  });
}

}  // namespace

ProviderGateway::ProviderGateway(std::shared_ptr<gateway_detail::Gateway> gateway) : gateway_(std::move(gateway)) {}
ProviderGateway::ProviderGateway(ProviderGateway&& other) noexcept
    : gateway_(std::move(other.gateway_)), released_(other.released_) {}
ProviderGateway& ProviderGateway::operator=(ProviderGateway&& other) noexcept {
  if (this != &other) {
    release();
    gateway_ = std::move(other.gateway_);
    released_ = other.released_;
  }
  return *this;
}
ProviderGateway::~ProviderGateway() { release(); }

void ProviderGateway::release() {
  if (!gateway_ || released_) return;
  released_ = true;
  gateway_->cancel();
  {
    std::lock_guard lock(gateway_->acceptor_mutex);
    boost::system::error_code ignored;
    gateway_->acceptor.cancel(ignored);
    gateway_->acceptor.close(ignored);
  }
}

const std::string& ProviderGateway::base_url() const { return gateway_->base_url; }
const std::string& ProviderGateway::access_token() const { return gateway_->access_token; }
std::uint16_t ProviderGateway::port() const { return gateway_->port; }

std::optional<std::string> ProviderGateway::last_error() const {
  std::lock_guard lock(gateway_->failure_mutex);
  return gateway_->last_failure;
}

std::optional<std::string> ProviderGateway::last_refusal() const {
  std::lock_guard lock(gateway_->failure_mutex);
  return gateway_->last_refusal;
}

void ProviderGateway::arm_single_shot() { gateway_->single_shot.store(1); }

std::expected<ProviderGateway, std::string> start_gateway(asio::io_context& io, core::ModelConfig config,
                                                          base::SecretText credential,
                                                          std::shared_ptr<account_model::HostedModelAccount> account,
                                                          std::uint64_t request_limit,
                                                          provider_gateway::GatewayOptions options) {
  auto gateway = std::make_shared<Gateway>(io, std::move(config), std::move(credential));
  boost::system::error_code error;
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  error = base::listener::listen(gateway->acceptor, loopback);
  if (error) return std::unexpected(std::string(provider_gateway::kBindFailed));
  const tcp::endpoint bound = gateway->acceptor.local_endpoint(error);
  if (error) return std::unexpected(std::string(provider_gateway::kAddressFailed));
  gateway->port = bound.port();
  gateway->base_url = "http://127.0.0.1:" + std::to_string(gateway->port) + "/v1";
  gateway->access_token = base::new_uuid_v4();
  gateway_upstream::Settings upstream{options.connect_limit, options.header_limit, options.ca_file};
  upstream.connection_per_request = options.upstream_connection_per_request;
  gateway->client = gateway_upstream::Client::create(std::move(upstream));
  if (!gateway->client) return std::unexpected(std::string(provider_gateway::kClientFailed));
  gateway->account = std::move(account);
  gateway->options = std::move(options);
  gateway->request_limit = request_limit;
  gateway_accept_next(gateway);
  return ProviderGateway(std::move(gateway));
}

}  // namespace kestrova::runtime
