#pragma once

// Requests to the product's hosted model service with the signed-in account:
// the service path chosen by the body's shape, the sign-in token as bearer,
// the caller's idempotency key, and a refusal turned into the user's text by
// its HTTP status. A successful reply comes back with its body unread, to be
// streamed.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/gateway/account_model.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime::account_model {

inline constexpr std::string_view kSignInRequired = "使用 Kestrova 模型需要先登录。";
inline constexpr std::string_view kChatCompletionsPath = "model/v1/chat/completions";
inline constexpr std::string_view kResponsesPath = "model/v1/responses";

// "model/v1/chat/completions" for an object with a top-level "messages",
// else "model/v1/responses".
std::string_view path_for(const nlohmann::json& body);

// The error of a refusing status: code "model_http_<status>", the status's text.
account::AccountError refusal(unsigned status);

// A hosted reply with status 200 to 299 whose body has not been read yet.
// Dropping it ends the transfer and closes its connection.
class HostedReply {
 public:
  struct State;
  HostedReply() = default;  // holds no reply; only for containers and futures
  explicit HostedReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  unsigned status() const;
  const std::string& content_type() const;
  // The next piece of the body; none at its normal end; the connection-lost
  // text when it broke off (the time limit included).
  base::Awaitable<std::expected<std::optional<std::string>, std::string>> next();

 private:
  std::shared_ptr<State> state_;
};

// Sends one hosted model request. The token is read on `pool`; the transfer
// runs on the endpoint's streaming client (connection limit and total limit
// of the endpoint's Limits: 5 s and 720 s).
base::Awaitable<account::AccountResult<HostedReply>> bearer(base::WorkerPool& pool, account::AccountClient client,
                                                            nlohmann::json body, std::string idempotency_key);

// The gateway's view of the signed-in account, over a copy of `client`. Its
// bearer reads the stored token (a short wait for the credential store).
std::shared_ptr<HostedModelAccount> hosted_account(account::AccountClient client);

}  // namespace kestrova::runtime::account_model
