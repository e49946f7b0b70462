#pragma once

// The account service's HTTP side: the HTTP clients (libcurl, one connection
// pool per client), the one request procedure every JSON request follows,
// the mapping of a refused reply to the user's text, and the provider
// catalog download.
//
// Every call here blocks until its transfer ends: callers run it on a worker
// thread (account.hpp has the awaited forms).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/base/url.hpp"
#include "kestrova/runtime/account/account_records.hpp"

namespace kestrova::platform {
struct SingleSend;
}

namespace kestrova::runtime::account_http {

using account::AccountError;
using account::AccountResult;

inline constexpr std::string_view kUserAgent = "Kestrova/0.3.3";

inline constexpr std::string_view kConnectFailed = "无法连接账户服务，请稍后重试。";
inline constexpr std::string_view kReplyInterrupted = "账户服务响应中断，请重试。";
inline constexpr std::string_view kReplyInvalid = "账户服务响应无效，请稍后重试。";
inline constexpr std::string_view kAddressInvalid = "账户服务地址无效";
inline constexpr std::string_view kSessionExpired = "登录已过期，请重新登录。";
inline constexpr std::string_view kServiceUnavailable = "账户服务暂时不可用，请稍后重试。";
inline constexpr std::string_view kUploadTooLarge = "上传内容过大，请选择较小的头像图片。";
inline constexpr std::string_view kTransferClientFailed = "无法建立数据连接";

inline constexpr std::string_view kCatalogAddressInvalid = "目录服务地址无效";
inline constexpr std::string_view kCatalogUnavailable = "目录服务不可用";
inline constexpr std::string_view kCatalogInterrupted = "目录下载中断";
inline constexpr std::string_view kCatalogTooLarge = "目录响应过大";
inline constexpr std::size_t kCatalogLimit = 524288;

// Time limits of one client. `total` runs from the start of connecting to the
// end of the reply body.
struct Limits {
  std::chrono::milliseconds connect{5'000};
  std::chrono::milliseconds total{20'000};
  // The hosted model requests' total limit (their connection limit is `connect`).
  std::chrono::milliseconds hosted{720'000};
};

// The transfer client's limits (market-data downloads).
inline constexpr Limits kTransferLimits{std::chrono::milliseconds(10'000), std::chrono::milliseconds(180'000),
                                        std::chrono::milliseconds(180'000)};

enum class Method { get, post, put, delete_ };
std::string_view method_name(Method method);

// One HTTP client: user agent "Kestrova/0.3.3" (or its own), no redirects followed, no
// retries, the proxy variables of the environment, the system's roots plus
// the extra roots it was made with. Shared read-only by every copy of the
// account client; its connections are pooled across calls and threads. A
// request goes out once: when the kept connection it went on ends before
// any answer, it fails (Failure::no_reply) rather than going out again on a
// new one, unless it is an idempotent read that allows that.
class HttpClient {
 public:
  struct Chunk {
    unsigned status = 0;
    std::optional<std::uint64_t> announced;  // the Content-Length, when given
    std::uint64_t received = 0;              // body bytes so far
  };
  struct Request {
    Method method = Method::get;
    std::string url;
    // Sent in this order after the client's user agent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // sent as it is
    std::optional<std::chrono::milliseconds> total;  // replaces the client's
    // The reply stops beyond it; a successful head announcing more ends the
    // transfer before its body (Failure::too_large).
    std::optional<std::size_t> body_limit;
    // Called after each chunk of the final reply's body with what arrived
    // so far; false stops the transfer (Failure::stopped).
    std::function<bool(const Chunk&)> on_chunk;
    // Once set, the transfer ends within libcurl's progress period (about a
    // second), also while nothing arrives (Failure::stopped).
    std::shared_ptr<const std::atomic<bool>> cancel;
    // An idempotent read (a download, an update check): libcurl may send it
    // again on a new connection when the kept one ends before any answer.
    bool resend_allowed = false;
  };
  struct Reply {
    unsigned status = 0;
    std::string body;
    // The final head's fields in arrival order, names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    // The first value of a field (`name` in lower case).
    std::optional<std::string> header(std::string_view name) const;
  };
  enum class Failure {
    no_reply,     // nothing of a final reply head arrived
    interrupted,  // the head arrived, the body broke off
    too_large,    // the body went beyond the request's limit
    stopped,      // the request's chunk callback or its cancel flag stopped it
  };

  enum class CreateFailure { no_certificate, setup };

  // `extra_roots` holds PEM text of certificates trusted besides the
  // system's; every certificate block counts. Fails when the text holds no
  // certificate or libcurl cannot be set up.
  // `connect_to` holds libcurl connect-to mappings ("HOST:PORT:TO-HOST:TO-PORT")
  // every request of the client follows. `user_agent` replaces kUserAgent.
  static std::expected<std::shared_ptr<const HttpClient>, CreateFailure> create(
      Limits limits, std::optional<std::string> extra_roots = std::nullopt,
      std::vector<std::string> connect_to = {}, std::optional<std::string> user_agent = std::nullopt);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<Reply, Failure> perform(const Request& request) const;

  const Limits& limits() const { return limits_; }
  // Sets on a libcurl easy handle what every request of the client has: the
  // shared connections, the user agent, no redirects, HTTP(S) only, the
  // connection and total limits, the extra roots and the connect-to
  // mappings. The client must outlive the handle's transfers. With `once`
  // (which must outlive them too) the handle's request is sent once
  // (platform/curl_single_send.hpp); none is for an idempotent read, which
  // libcurl may send again.
  void configure(void* easy, platform::SingleSend* once) const;
  // Adds the extra roots to a libcurl easy handle (an SSL context callback);
  // the client must outlive the handle's transfers.
  void trust_extra_roots(void* easy) const;

  struct Impl;

 private:
  HttpClient(Limits limits, std::unique_ptr<Impl> impl);
  Limits limits_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::runtime::account_http

namespace kestrova::runtime::account {

// A configured account service: its base address (parsed, path "/") with
// the normalised text, and the account HTTP client built for it.
struct ServiceEndpoint {
  base::Url base_url;
  std::string base_text;
  std::shared_ptr<const account_http::HttpClient> http;

  // What the hosted model requests make on first use and keep for the
  // endpoint's life (their streaming client).
  struct LazySlot {
    std::mutex mutex;
    std::shared_ptr<void> value;
  };
  std::shared_ptr<LazySlot> hosted = std::make_shared<LazySlot>();
};

}  // namespace kestrova::runtime::account

namespace kestrova::runtime::account_http {

// code "connection_failed", retry delay 0.
AccountError connection_failed(std::string message);

// The error of a reply outside 200 to 299 (also of one inside, should a
// caller pass one): 401 is "session_expired"; otherwise the text of the
// service's code from the table, or the fallback; "invalid_scan" keeps its
// code, every other is "request_failed"; the retry delay capped at 3600.
AccountError error_text(std::uint16_t status, std::string_view body);

// The URL of `path` (no leading "/", may carry a query) on the endpoint.
std::optional<std::string> resolve(const account::ServiceEndpoint& endpoint, std::string_view path);

// One request: the 2xx body, or "null" for 204; every failure an
// AccountError. The token, when given, goes out as "Bearer <token>".
AccountResult<std::string> send(const account::ServiceEndpoint& endpoint, Method method, std::string_view path,
                                std::optional<std::string_view> token, const std::optional<nlohmann::json>& body);

// The provider catalog's bytes (GET "models/catalog", no token), at most
// 524288 of them, or a plain text.
std::expected<std::string, std::string> catalog(const account::ServiceEndpoint& endpoint);

// Development settings of the market-data transfer client, empty in the
// product: a certificate file trusted besides the system's roots and a
// connect-to mapping ("HOST:443:127.0.0.1:PORT", several joined by ",").
// Both are kept only when every mapping leads to a loopback address
// (loopback_transfer_settings).
struct TransferSettings {
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::string> connect_to;
  bool operator==(const TransferSettings&) const = default;
};

// The settings as given when the mapping is present and each of its entries
// has four fields, a port of its own and a target of 127.0.0.1, [::1] or
// localhost; otherwise none at all (a certificate file without such a
// mapping would let another authority speak for the real hosts).
TransferSettings loopback_transfer_settings(const TransferSettings& settings);

// The market-data transfer client: the system's roots (and the development
// settings' ones), 10 s to connect, 180 s per request unless `limits` says
// otherwise. Fails with "无法建立数据连接".
std::expected<std::shared_ptr<const HttpClient>, std::string> transfer_client(const TransferSettings& settings = {},
                                                                              Limits limits = kTransferLimits);

}  // namespace kestrova::runtime::account_http
