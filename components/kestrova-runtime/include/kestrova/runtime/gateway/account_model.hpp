#pragma once

// What the gateway needs of the signed-in account to reach the hosted model
// service. The account subsystem implements it; until it does, nothing starts
// a hosted gateway (the caller checks the sign-in first).

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/core/records/model_config.hpp"

namespace kestrova::runtime::account_model {

// Sending the hosted request or waiting for its reply's head failed, of
// whatever kind (connection, time-out, connection lost).
inline constexpr std::string_view kConnectionLost = "Kestrova 模型连接中断，请检查用量记录后再重试。";

// A failure of the account or of the hosted service. `code` may be
// "model_http_" followed by the HTTP status the service answered; `message`
// is the user's text.
struct AccountError {
  std::string code;
  std::string message;
};

// Where and how to send one hosted model request: the service's
// "model/v1/responses" or "model/v1/chat/completions" address and the
// headers that authorise it with the signed-in account. The gateway adds
// "content-type" and "Idempotency-Key".
struct HostedRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HostedModelAccount {
 public:
  virtual ~HostedModelAccount() = default;

  // The request for `protocol`, or why it cannot be sent (for example
  // "使用 Kestrova 模型需要先登录。" when nobody is signed in). Called on the
  // gateway's threads; must not block for long.
  virtual std::expected<HostedRequest, AccountError> bearer(core::ModelProtocol protocol) = 0;

  // The service refused with `status` (not 2xx): the error the user sees.
  virtual AccountError refusal(unsigned status) = 0;
};

}  // namespace kestrova::runtime::account_model
