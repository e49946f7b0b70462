#pragma once

// What the gateway needs of the signed-in account to reach the hosted model
// service. The account subsystem implements it; until it does, nothing starts
// a hosted gateway (the caller checks the sign-in first).

#include <array>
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

// The user's text of a refusing service status: one of the statuses the
// gateway passes on, else kServiceUnavailable.
struct Refusal {
  unsigned status;
  std::string_view text;
};
inline constexpr std::array<Refusal, 8> kRefusals = {{
    {401, "登录已过期，请重新登录。"},
    {402, "账户模型额度不足，请补充额度或切换其他模型。"},
    {403, "账户当前无法使用 Kestrova 模型，请检查账户状态。"},
    {409, "模型请求已记录，请在账户页检查用量；本次未重复调用。"},
    {413, "模型输入内容过大，请减少上下文。"},
    {422, "Kestrova 模型暂不支持这些输入或参数。"},
    {429, "Kestrova 模型服务繁忙，请稍后重试。"},
    {503, "Kestrova 模型服务暂未启用，请选择其他模型。"},
}};
inline constexpr std::string_view kServiceUnavailable = "Kestrova 模型服务暂不可用，请检查用量记录后再重试。";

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
