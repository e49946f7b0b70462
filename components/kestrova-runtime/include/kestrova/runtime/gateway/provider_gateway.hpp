#pragma once

// The local model gateway: the engine's only model provider. Each model
// connection (a turn, a fork, a model probe) starts its own gateway on
// 127.0.0.1 with a port the system chooses, a fresh access token and a
// request limit, serving exactly one model configuration. The engine POSTs
// its Responses requests to base_url() + "/responses" with
// "authorization: Bearer <token>"; the gateway checks them, relays them to
// the configured provider (or the hosted model service) and streams the
// answer back as Responses events with the credential's secrets removed.
//
// The server runs on the caller's io_context; the upstream requests run on a
// libcurl thread of the gateway's own. Releasing the handle cancels every
// request still waiting upstream (408 "模型连接已取消"), ends running reply
// streams quietly at their next read, and closes the listener. The last
// failure stays readable on the handle.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/secret_text.hpp"
#include "kestrova/core/records/model_config.hpp"
#include "kestrova/runtime/gateway/account_model.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"

namespace boost::asio {
class io_context;
}

namespace kestrova::runtime {

namespace provider_gateway {

inline constexpr std::string_view kBindFailed = "无法启动本地模型连接";
inline constexpr std::string_view kAddressFailed = "无法获取本地连接地址";
inline constexpr std::string_view kClientFailed = "无法初始化安全模型连接";
inline constexpr std::string_view kAuthFailed = "本地连接认证失败";
inline constexpr std::string_view kLimitReached = "单模型测试已达到请求次数上限";
inline constexpr std::string_view kSingleShotUsed = "预测请求不自动重试或继续工具调用";
inline constexpr std::string_view kModelMismatch =
    "模型请求与当前配置不一致，本次请求未发送到模型服务。请重新选择模型后重试";
inline constexpr std::string_view kCancelled = "模型连接已取消";
inline constexpr std::string_view kNotEventStream = "模型服务没有返回流式事件，请检查协议";
inline constexpr std::string_view kHeadersTimedOut = "等待模型服务响应超时（5 分钟），请稍后重试";
inline constexpr std::string_view kConnectTimedOut = "连接模型服务超时（10 秒），请检查服务地址与网络";
inline constexpr std::string_view kConnectFailed = "无法连接模型服务，请检查服务地址与网络";
inline constexpr std::string_view kInterruptedBeforeReply = "模型连接在收到响应前中断，请稍后重试";

// The request limit of turns and forks: none.
inline constexpr std::uint64_t kNoLimit = UINT64_MAX;
// The request limit of a model probe.
inline constexpr std::uint64_t kProbeLimit = 60;

struct GatewayOptions {
  // Upstream: to establish a connection, and from sending to the reply's
  // headers. A streaming body has no limit here (the engine ends silent ones).
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds header_limit{300'000};
  // Extra certificate authorities for HTTPS providers; else the system's roots.
  std::optional<std::filesystem::path> ca_file;
  // The largest request body the server reads.
  std::size_t body_limit = 83'886'080;
  // A new upstream connection for every request instead of kept ones (what
  // a kept connection saves: bench/gateway_connection_bench.cpp).
  bool upstream_connection_per_request = false;
};

}  // namespace provider_gateway

namespace gateway_detail {
struct Gateway;
}

// The handle of one running gateway. Move-only; its destruction releases the
// gateway (see above).
class ProviderGateway final : public ModelGateway {
 public:
  ProviderGateway(ProviderGateway&&) noexcept;
  ProviderGateway& operator=(ProviderGateway&&) noexcept;
  ~ProviderGateway() override;

  // "http://127.0.0.1:<port>/v1"
  const std::string& base_url() const override;
  // A random version-4 UUID, 36 characters; the engine's provider key.
  const std::string& access_token() const override;
  std::uint16_t port() const override;

  // The record of the last failure reply ("<text>（HTTP <status>）", or the
  // plain transport text of an interrupted stream); none after an accepted
  // request until the next failure.
  std::optional<std::string> last_error() const override;

  // The text of the last failure (without its status) when the gateway
  // refused that request itself and sent nothing upstream: the hosted model
  // without a usable sign-in. Such a refusal reaches the engine as a 502
  // like an upstream failure; the turn must not take it for a transient
  // one. None when the last failure came from upstream, or there is none.
  std::optional<std::string> last_refusal() const override;

  // Releases the gateway now (as destruction would); the handle stays for
  // last_error(). Releasing twice does nothing.
  void release() override;

  // Makes this a single-request gateway: from now on exactly one more
  // request is admitted (a prediction).
  void arm_single_shot() override;

 private:
  friend std::expected<ProviderGateway, std::string> start_gateway(boost::asio::io_context&, core::ModelConfig,
                                                                   base::SecretText,
                                                                   std::shared_ptr<account_model::HostedModelAccount>,
                                                                   std::uint64_t, provider_gateway::GatewayOptions);
  explicit ProviderGateway(std::shared_ptr<gateway_detail::Gateway> gateway);

  std::shared_ptr<gateway_detail::Gateway> gateway_;
  bool released_ = false;
};

std::expected<ProviderGateway, std::string> start_gateway(boost::asio::io_context& io, core::ModelConfig config,
                                                          base::SecretText credential,
                                                          std::shared_ptr<account_model::HostedModelAccount> account,
                                                          std::uint64_t request_limit,
                                                          provider_gateway::GatewayOptions options);

namespace provider_gateway {

// Starts a gateway for `config`. An outside provider gets its stored
// credential and no account; the hosted model service an empty credential
// and the account. Fails with kBindFailed, kAddressFailed or kClientFailed.
inline std::expected<ProviderGateway, std::string> start(boost::asio::io_context& io, core::ModelConfig config,
                                                         base::SecretText credential,
                                                         std::shared_ptr<account_model::HostedModelAccount> account,
                                                         std::uint64_t request_limit, GatewayOptions options = {}) {
  return start_gateway(io, std::move(config), std::move(credential), std::move(account), request_limit,
                       std::move(options));
}

inline std::optional<std::string> last_error(const ProviderGateway& gateway) { return gateway.last_error(); }

}  // namespace provider_gateway
}  // namespace kestrova::runtime
