/*
 * Sends a model request to the hosted service with the account's token and hands the reply back
 * one chunk at a time. bearer() reads the token on a worker thread, starts the transfer on the
 * endpoint's shared streaming client and waits for the reply headers before it returns a
 * HostedReply. next() then pulls the body from the same event channel and resumes the transfer
 * between chunks. ClientAccount gives the gateway a blocking variant that only prepares the URL
 * and the authorization header.
 */
#include "kestrova/runtime/account/account_model.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../gateway/upstream_client.hpp"
#include "kestrova/base/async/worker_pool.hpp"

namespace kestrova::runtime::account_model {

namespace asio = boost::asio;
using account::AccountResult;
using gateway_upstream::EventChannel;
using gateway_upstream::UpstreamEvent;

// Created in bearer(), which fills in the status and content type only after a 2xx header event.
// The flags have no lock, so calls to next() on one reply must not overlap.
struct HostedReply::State {
  unsigned status = 0;
  std::string content_type;
  std::shared_ptr<EventChannel> channel;
  gateway_upstream::TransferHandle transfer;
  bool holding = false;  // a chunk was handed out and the transfer waits for resume()
  // Set by the last event, good or bad. A failure is therefore reported once, and later calls to
  // next() return an empty optional instead of waiting on the channel.
  bool ended = false;
};

namespace account_model_detail {

// The endpoint's streaming client, made on first use.
std::shared_ptr<gateway_upstream::Client> streaming_client(const account::ServiceEndpoint& endpoint) {
  // Held through the creation, so two first callers cannot each make a client. A null client is
  // stored as null, and the next call tries again.
  std::lock_guard lock(endpoint.hosted->mutex);
  // The cast is unchecked, so nothing but a gateway_upstream::Client may be stored in this slot.
  if (endpoint.hosted->value) return std::static_pointer_cast<gateway_upstream::Client>(endpoint.hosted->value);
  const auto& limits = endpoint.http->limits();
  gateway_upstream::Settings settings;
  settings.connect_limit = limits.connect;
  settings.header_limit = limits.hosted;
  settings.total_limit = limits.hosted;
  // The client is kept alive by the endpoint, which holds this client.
  const account_http::HttpClient* http = endpoint.http.get();
  settings.configure_easy = [http](void* easy) { http->trust_extra_roots(easy); };
  auto client = gateway_upstream::Client::create(std::move(settings));
  endpoint.hosted->value = client;
  return client;
}

// Turns a channel error into a failed event, so callers only have to look at the kind. as_tuple
// delivers the error as a value where the plain awaitable would throw.
asio::awaitable<UpstreamEvent> next_event(EventChannel& channel) {
  auto [error, event] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) {
    UpstreamEvent closed;
    closed.kind = UpstreamEvent::Kind::failed;
    co_return closed;
  }
  co_return std::move(event);
}

account::AccountError lost() { return account::AccountError::local(std::string(kConnectionLost)); }

}  // namespace account_model_detail

// A body with a "messages" key goes to the chat completions path; anything else, a non-object
// included, goes to the responses path.
std::string_view path_for(const nlohmann::json& body) {
  if (body.is_object() && body.contains("messages")) return kChatCompletionsPath;
  return kResponsesPath;
}

// The status goes into the code, so 402 gives "model_http_402" whether or not kRefusals lists it.
// A status without its own text keeps the general unavailable message.
account::AccountError refusal(unsigned status) {
  std::string_view text = kServiceUnavailable;
  for (const auto& known : kRefusals) {
    if (known.status == status) text = known.text;
  }
  return account::AccountError{"model_http_" + std::to_string(status), std::string(text), 0};
}

unsigned HostedReply::status() const { return state_->status; }

const std::string& HostedReply::content_type() const { return state_->content_type; }

asio::awaitable<std::expected<std::optional<std::string>, std::string>> HostedReply::next() {
  State& state = *state_;
  if (state.ended) co_return std::optional<std::string>();
  // The transfer must be resumed before the wait below, since a paused transfer would send no
  // further event to wake it.
  if (state.holding) {
    state.holding = false;
    state.transfer.resume();
  }
  UpstreamEvent event = co_await account_model_detail::next_event(*state.channel);
  switch (event.kind) {
    case UpstreamEvent::Kind::chunk: state.holding = true; co_return std::optional<std::string>(std::move(event.data));
    case UpstreamEvent::Kind::finished:
      state.ended = true;
      state.transfer.reset();
      co_return std::optional<std::string>();
    default:
      // Any other kind, a second headers event included, counts as a lost connection, so a cut-off
      // body is not taken for a complete one.
      state.ended = true;
      state.transfer.reset();
      co_return std::unexpected(std::string(kConnectionLost));
  }
}

asio::awaitable<AccountResult<HostedReply>> bearer(base::WorkerPool& pool, account::AccountClient client,
                                                   nlohmann::json body, std::string idempotency_key) {
  // Reading the credentials blocks, so it runs on the pool. The client is copied into the task
  // because it is used again below.
  auto read_token = [client] { return client.credentials_blocking(); };
  auto token = co_await pool.run_blocking(std::move(read_token));
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The read worked but no token is stored: that is a missing sign-in, not a storage error.
  if (!*token) co_return std::unexpected(account::AccountError::local(std::string(kSignInRequired)));
  auto endpoint = client.service();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto url = account_http::resolve(**endpoint, path_for(body));
  if (!url) co_return std::unexpected(account::AccountError::local(std::string(account_http::kAddressInvalid)));
  auto upstream = account_model_detail::streaming_client(**endpoint);
  if (!upstream) co_return std::unexpected(account_model_detail::lost());

  UpstreamRequest request;
  request.url = std::move(*url);
  request.headers.emplace_back("Authorization", "Bearer " + std::string((*token)->view()));
  request.headers.emplace_back("Idempotency-Key", std::move(idempotency_key));
  request.headers.emplace_back("Content-Type", "application/json");
  // The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw out of
  // the coroutine.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (*token)->clear();

  auto state = std::make_shared<HostedReply::State>();
  // Holds at most 8 undelivered events, and completes its receives on this coroutine's executor.
  state->channel = std::make_shared<EventChannel>(co_await asio::this_coro::executor, 8);
  state->transfer = upstream->start(request, state->channel);
  // Must come after start(), which reads these strings. They would otherwise stay in the coroutine
  // frame during the wait for the headers.
  for (auto& [name, value] : request.headers) base::wipe(value);
  base::wipe(request.body);

  UpstreamEvent event = co_await account_model_detail::next_event(*state->channel);
  if (event.kind != UpstreamEvent::Kind::headers) {
    state->transfer.reset();
    co_return std::unexpected(account_model_detail::lost());
  }
  // Only 200 to 299 is a reply to stream; a 304 is refused just like a 500.
  if (event.status < 200 || event.status > 299) {
    state->transfer.reset();  // the body is not read
    co_return std::unexpected(refusal(event.status));
  }
  state->status = event.status;
  state->content_type = std::move(event.content_type);
  co_return HostedReply(std::move(state));
}

// ---- the gateway's view ------------------------------------------------------------

namespace account_model_detail {

// Everything here runs on the calling thread, including the credential read, so bearer() must not
// be called where blocking would stall an event loop. The request gets no body, content type or
// idempotency key.
class ClientAccount final : public HostedModelAccount {
 public:
  explicit ClientAccount(account::AccountClient client) : client_(std::move(client)) {}

  std::expected<HostedRequest, account_model::AccountError> bearer(core::ModelProtocol protocol) override {
    auto token = client_.credentials_blocking();
    if (!token) return std::unexpected(convert(token.error()));
    if (!*token) return std::unexpected(convert(account::AccountError::local(std::string(kSignInRequired))));
    auto endpoint = client_.service();
    if (!endpoint) return std::unexpected(convert(endpoint.error()));
    const auto path = protocol == core::ModelProtocol::chat_completions ? kChatCompletionsPath : kResponsesPath;
    auto url = account_http::resolve(**endpoint, path);
    if (!url) return std::unexpected(convert(account::AccountError::local(std::string(account_http::kAddressInvalid))));
    HostedRequest request;
    request.url = std::move(*url);
    request.headers.emplace_back("Authorization", "Bearer " + std::string((*token)->view()));
    return request;
  }

  account_model::AccountError refusal(unsigned status) override { return convert(account_model::refusal(status)); }

 private:
  // Carries over the code and message only; the retry delay is dropped.
  static account_model::AccountError convert(const account::AccountError& error) { return {error.code, error.message}; }

  account::AccountClient client_;
};

}  // namespace account_model_detail

std::shared_ptr<HostedModelAccount> hosted_account(account::AccountClient client) {
  return std::make_shared<account_model_detail::ClientAccount>(std::move(client));
}

}  // namespace kestrova::runtime::account_model
