/*
 * Sends HTTP requests through libcurl and turns the replies into texts or user-facing errors. An
 * HttpClient holds what its transfers share, such as connections, TLS sessions, extra roots and
 * limits. perform makes one handle per request, and an Exchange carries state from the callbacks
 * to the final result. send and catalog build requests on an endpoint and map failures to
 * messages, while transfer_client builds a client from settings that loopback_transfer_settings
 * has filtered.
 */
#include "kestrova/runtime/account/account_http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <iterator>
#include <mutex>

#include "kestrova/base/json.hpp"
#include "kestrova/base/secret_text.hpp"
#include "kestrova/platform/curl_single_send.hpp"
#include "kestrova/platform/curl_sockets.hpp"
#include "kestrova/platform/whole_files.hpp"

namespace kestrova::runtime::account_http {

namespace account_http_detail {

// curl_global_init has to come before other libcurl use, so create runs it through this flag, once
// however many clients are made.
std::once_flag global_once;

// The list can carry an Authorization line, and curl_slist_free_all releases memory without
// clearing it. OPENSSL_cleanse is not optimised away as a plain memset before a free may be. A
// null list is fine.
void wipe_list(curl_slist* list) {
  for (curl_slist* entry = list; entry != nullptr; entry = entry->next) {
    if (entry->data != nullptr) OPENSSL_cleanse(entry->data, std::char_traits<char>::length(entry->data));
  }
  curl_slist_free_all(list);
}

// One transfer's state, seen by the callbacks.
struct Exchange {
  CURL* easy = nullptr;
  bool head_done = false;  // the final (non-1xx) head has ended
  long status = 0;         // its status
  // Collects refusals as well as successful replies, since error_text reads the service's code
  // from it.
  std::string body;
  // Applies to 2xx bodies; absent means no bound.
  std::optional<std::size_t> limit;
  // This flag and stopped record why a callback broke off. libcurl reports no more than a write or
  // abort error, so perform tests both flags before the result code.
  bool too_large = false;
  std::vector<std::pair<std::string, std::string>> headers;  // of the head being read
  // Borrowed from the request, which outlives the transfer. The function itself may be empty, so
  // on_body tests both pointer and function.
  const std::function<bool(const HttpClient::Chunk&)>* on_chunk = nullptr;
  bool stopped = false;
  // Null when the request cannot be cancelled; perform then installs no progress callback.
  const std::atomic<bool>* cancel = nullptr;
};

// libcurl also calls this while no data arrives, so a cancel is noticed while waiting for the
// server.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  if (exchange->cancel != nullptr && exchange->cancel->load()) {
    exchange->stopped = true;
    return 1;  // ends the transfer
  }
  return 0;
}

// libcurl passes one whole header line per call, line end included but without a terminating zero.
// Returning the full length accepts the line; another number ends the transfer. Lines after the
// final head, such as trailers, are accepted but not kept.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (!exchange->head_done && line.starts_with("HTTP/")) {
    exchange->headers.clear();  // a new head (after a 1xx one)
  } else if (!exchange->head_done) {
    // The first colon splits the line, so later ones stay in the value. Names are kept in lower
    // case for exact comparison here and in Reply::header: "Content-Length: 42" becomes
    // "content-length" and "42".
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      exchange->headers.emplace_back(std::move(name), std::string(value));
    }
  }
  // A blank line ends a head. For a 100 followed by a 200, the first blank line leaves head_done
  // false, the next status line clears the headers, and the second blank line records 200.
  if (!exchange->head_done && (line == "\r\n" || line == "\n")) {
    long code = 0;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code < 100) {
      exchange->head_done = true;
      exchange->status = code;
      // A successful reply announcing more than the limit is not read.
      if (code >= 200 && code <= 299 && exchange->limit) {
        // Refuses an oversized body before any of it is stored. With a limit of 1000, an announced
        // 1001 ends the transfer and 1000 goes on. A value that is not wholly a number is ignored,
        // as on_body still counts the bytes.
        for (const auto& [name, value] : exchange->headers) {
          if (name != "content-length") continue;
          std::uint64_t announced = 0;
          const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
          // A number too big for 64 bits leaves announced at 0, so the error itself has to count
          // as over the limit.
          if (error == std::errc::result_out_of_range ||
              (error == std::errc() && end == value.data() + value.size() && announced > *exchange->limit)) {
            exchange->too_large = true;
            return 0;  // ends the transfer with a write error
          }
        }
      }
    }
  }
  return length;
}

// Called once for each piece of the body, so limits and progress work on the running total.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // The limit is the successful body's: a refusal's body is read whole.
  const bool success = exchange->status >= 200 && exchange->status <= 299;
  // Tested before appending, so a successful body never grows past the limit: 900 bytes held plus
  // a piece of 200 is over 1000, and nothing is added. This covers replies that announced no
  // length.
  if (success && exchange->limit && exchange->body.size() + length > *exchange->limit) {
    exchange->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  exchange->body.append(data, length);
  if (success && exchange->on_chunk && *exchange->on_chunk) {
    HttpClient::Chunk chunk;
    chunk.status = static_cast<unsigned>(exchange->status);
    // libcurl gives -1 for an unknown length; chunk.announced is then left as constructed.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced >= 0) {
      chunk.announced = static_cast<std::uint64_t>(announced);
    }
    // Read after the append, so it includes the current piece.
    chunk.received = exchange->body.size();
    if (!(*exchange->on_chunk)(chunk)) {
      // Tells perform that the transfer was stopped on request and did not simply break.
      exchange->stopped = true;
      return 0;
    }
  }
  return length;
}

}  // namespace account_http_detail

// What the transfers of one client share. libcurl keeps this object's address as callback data, so
// it must stay in place until the handles using it are gone.
struct HttpClient::Impl {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, so a DNS lookup need not wait for a connection search.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Owned references, released in the destructor. X509_STORE_add_cert takes a reference of its
  // own, so a TLS context may outlast this list.
  std::vector<X509*> roots;
  curl_slist* connect_to = nullptr;
  std::string user_agent{kUserAgent};

  // Also clears up after a create that stopped halfway, so members may still be null or empty. The
  // share is cleaned up while the mutexes exist, because its cleanup calls the lock functions.
  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
    curl_slist_free_all(connect_to);
    for (X509* root : roots) X509_free(root);
  }

  // Takes the mutex exclusively whatever access libcurl asks for; unlock is later called with the
  // same kind of data.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  // Adds the extra roots to the store of a new TLS context, beside the
  // system's (a CA file option would replace those).
  static CURLcode add_roots(CURL*, void* ssl_ctx, void* user) {
    auto* impl = static_cast<const Impl*>(user);
    // The store is lent by the context and stays its property, so it is not freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* root : impl->roots) X509_STORE_add_cert(store, root);  // a duplicate is harmless
    return CURLE_OK;
  }
};

std::string_view method_name(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::delete_: return "DELETE";
  }
  return "GET";
}

// Returns no_certificate when the given text yields none and setup for other failures. impl owns
// the pieces as they are added, so an early return releases them.
std::expected<std::shared_ptr<const HttpClient>, HttpClient::CreateFailure> HttpClient::create(
    Limits limits, std::optional<std::string> extra_roots, std::vector<std::string> connect_to,
    std::optional<std::string> user_agent) {
  std::call_once(account_http_detail::global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_unique<Impl>();
  if (user_agent) impl->user_agent = std::move(*user_agent);
  if (extra_roots) {
    // The BIO reads the text in place, so extra_roots must stay unchanged until BIO_free. The loop
    // ends at the first read that gives no certificate: two certificates and then the end of the
    // text give two roots.
    BIO* bio = BIO_new_mem_buf(extra_roots->data(), static_cast<int>(extra_roots->size()));
    if (bio == nullptr) return std::unexpected(CreateFailure::setup);
    while (X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) impl->roots.push_back(root);
    BIO_free(bio);
    // The error queue belongs to the thread, and a leftover entry could be taken for the failure
    // of a later TLS call.
    ERR_clear_error();  // the end of the text reads as a failure
    if (impl->roots.empty()) return std::unexpected(CreateFailure::no_certificate);
  }
  for (const std::string& mapping : connect_to) {
    // On failure curl_slist_append returns null and leaves the old list valid, so impl keeps that
    // list until the result has been checked, and its destructor frees it.
    curl_slist* extended = curl_slist_append(impl->connect_to, mapping.c_str());
    if (extended == nullptr) return std::unexpected(CreateFailure::setup);
    impl->connect_to = extended;
  }
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected(CreateFailure::setup);
  // The lock functions and their data are set before anything is shared. The pointer stays valid
  // when impl is moved, as the object itself does not move.
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // A libcurl built without one of these features refuses it, and creation fails. Since perform
  // discards its handle each time, connections are reused between requests only through this
  // share.
  if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    return std::unexpected(CreateFailure::setup);
  }
  return std::shared_ptr<const HttpClient>(new HttpClient(limits, std::move(impl)));
}

HttpClient::HttpClient(Limits limits, std::unique_ptr<Impl> impl) : limits_(limits), impl_(std::move(impl)) {}

// Defined where Impl is complete, which unique_ptr needs in order to delete it.
HttpClient::~HttpClient() = default;

// Sets the options common to this client's transfers; perform calls it first and then adds or
// overrides its own. The handle borrows the share, mappings and roots, so the client must outlive
// it.
void HttpClient::configure(void* handle, platform::SingleSend* once) const {
  CURL* easy = static_cast<CURL*>(handle);
  platform::open_private_sockets(easy);
  if (once != nullptr) platform::send_once(easy, once);
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, impl_->user_agent.c_str());
  // A 3xx reply comes back as it is, and send reports it as an error. A redirect therefore does
  // not carry the Authorization header on to another address.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.total.count()));
  // Keeps libcurl from using signals for timeouts, which do not work well with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (impl_->connect_to != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, impl_->connect_to);
  trust_extra_roots(easy);
}

// Without extra roots the callback is left off and libcurl's own trust setup stands unchanged.
void HttpClient::trust_extra_roots(void* easy) const {
  if (impl_->roots.empty()) return;
  curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_SSL_CTX_FUNCTION, &Impl::add_roots);
  curl_easy_setopt(static_cast<CURL*>(easy), CURLOPT_SSL_CTX_DATA, impl_.get());
}

// Runs one blocking transfer on a handle of its own. A complete reply is returned whatever its
// status, 404 included; a Failure means the exchange itself did not finish.
std::expected<HttpClient::Reply, HttpClient::Failure> HttpClient::perform(const Request& request) const {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return std::unexpected(Failure::no_reply);
  account_http_detail::Exchange exchange;
  exchange.easy = easy;
  exchange.limit = request.body_limit;
  exchange.on_chunk = &request.on_chunk;
  exchange.cancel = request.cancel.get();
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // libcurl wants "Name;" for a header with an empty value; "Name:" would remove the header
    // instead of sending it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
    // The list holds its own copy of the line, so this one, which may contain the token, can be
    // wiped. wipe_list clears the other after the transfer.
    base::wipe(line);
  }
  // libcurl's own "Accept", "Expect" and form content type are not sent.
  headers = curl_slist_append(headers, "Accept:");
  // Nothing after the colon tells libcurl to leave its own header out. With "Expect" in place, a
  // larger upload could wait for a 100 reply first.
  headers = curl_slist_append(headers, "Expect:");
  // Callers may write the name in any letter case, so it is lowered before the comparison.
  const bool typed = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
    std::string name = header.first;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "content-type";
  });
  if (!typed) headers = curl_slist_append(headers, "Content-Type:");
  platform::SingleSend once;  // a refused resend ends as no reply
  configure(easy, request.resend_allowed ? nullptr : &once);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  switch (request.method) {
    case Method::get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case Method::post: curl_easy_setopt(easy, CURLOPT_POST, 1L); break;
    case Method::put:
    case Method::delete_:
      // This changes only the name of the method; a body, if there is one, is set below. libcurl
      // copies the text, so the temporary string may end here.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method)).c_str());
      break;
  }
  if (request.body || request.method == Method::post) {
    // Never a null pointer: libcurl would then read the body from a callback.
    const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
    // The size must come before the body: COPYPOSTFIELDS copies that many bytes at once, and
    // without a size it would stop at the first zero byte. A post without a body sends one of
    // length 0.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.data());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Replaces the total time set by configure when the request brings its own.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total.value_or(limits_.total).count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, account_http_detail::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, account_http_detail::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  // libcurl keeps progress reports off by default, so on_progress is called only once NOPROGRESS
  // is cleared.
  if (exchange.cancel != nullptr) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, account_http_detail::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  // Read before the cleanup frees the handle. The header list is freed after that, because the
  // handle refers to it while it lives.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  account_http_detail::wipe_list(headers);
  // The flags come before the curl code, since a callback that broke off leaves an error code as
  // well. After them, head_done tells a server that gave no final head from a reply that broke off
  // in its body.
  if (exchange.too_large) return std::unexpected(Failure::too_large);
  if (exchange.stopped) return std::unexpected(Failure::stopped);
  if (code != CURLE_OK) return std::unexpected(exchange.head_done ? Failure::interrupted : Failure::no_reply);
  if (!exchange.head_done) return std::unexpected(Failure::no_reply);
  return Reply{static_cast<unsigned>(status), std::move(exchange.body), std::move(exchange.headers)};
}

// The name must be in lower case, as on_header stores it so. Of repeated fields the first is
// returned.
std::optional<std::string> HttpClient::Reply::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field == name) return value;
  }
  return std::nullopt;
}

// ---- errors -------------------------------------------------------------------

namespace account_http_detail {

struct CodeText {
  std::string_view code;
  std::string_view message;
};

// Texts shown for the service's codes. error_text takes an exact match from the front, so order
// has no effect while codes are unique. A new entry needs the array size raised with it; too high
// a size would leave empty entries.
constexpr std::array<CodeText, 30> kServiceCodes{{
    {"invalid_code", "验证码错误或已过期，请重新获取。"},
    {"invalid_scan", "二维码已失效，请重新获取。"},
    {"phone_in_use", "该手机号已注册，请使用其他手机号。"},
    {"order_closed", "订单已关闭，请重新下单。"},
    {"wechat_in_use", "该手机号账户已绑定其他微信，请更换手机号。"},
    {"invalid_range", "请选择完整自然月。"},
    {"price_changed", "套餐信息已更新，请重新确认价格。"},
    {"order_missing", "订单不存在。"},
    {"sms_rate_limit", "发送过于频繁，请稍后重试。"},
    {"phone_required", "请绑定手机号或选择暂不绑定。"},
    {"data_forbidden", "所选数据需要有效订阅，已下载的数据仍然保留。"},
    {"invalid_avatar", "请选择有效的静态头像图片。"},
    {"order_conflict", "购买请求与已有订单不符，请刷新后重试。"},
    {"invalid_request", "请检查填写内容的格式。"},
    {"sms_unavailable", "短信发送失败，请稍后重试。"},
    {"release_changed", "可用数据版本已变化，请重新检查更新。"},
    {"invalid_dataset", "所选数据集暂不可用。"},
    {"payment_invalid", "无法核验支付信息，请刷新订单。"},
    {"account_disabled", "账户已停用，请联系支持。"},
    {"auth_unavailable", "登录服务暂未启用，请稍后重试。"},
    {"data_unavailable", "数据服务暂不可用，请稍后重试。"},
    {"search_rate_limit", "搜索过于频繁，请稍后重试。"},
    {"wechat_rate_limit", "二维码获取过于频繁，请稍后重试。"},
    {"avatar_rate_limit", "每天最多更换3次头像，请明天再试（北京时间）。"},
    {"wechat_unavailable", "微信登录暂不可用，请稍后重试或使用手机登录。"},
    {"phone_already_bound", "该账户已经绑定手机号。"},
    {"payment_unavailable", "支付服务暂未启用。"},
    {"wechat_already_bound", "该账户已经绑定微信。"},
    {"purchase_unavailable", "该套餐暂不可购买。"},
    {"wechat_bound_elsewhere", "该微信已绑定其他账户，请使用其他微信扫码。"},
}};

// In seconds, so one hour at most: a service that asks for 7200 is held to 3600.
constexpr std::uint64_t kRetryCap = 3600;

}  // namespace account_http_detail

AccountError connection_failed(std::string message) { return AccountError{"connection_failed", std::move(message), 0}; }

// The service's code selects a text from the table, and its own wording is not shown. A body
// without a readable error gives a general text and a retry time of 0.
AccountError error_text(std::uint16_t status, std::string_view body) {
  // Settled by the status alone, before the body is looked at, so a 401 with an empty body gives
  // the same result.
  if (status == 401) return AccountError{"session_expired", std::string(kSessionExpired), 0};
  const auto service = account::read_account_error(body);
  std::optional<std::string_view> known;
  if (service) {
    const auto found =
        std::find_if(account_http_detail::kServiceCodes.begin(), account_http_detail::kServiceCodes.end(),
                     [&](const account_http_detail::CodeText& entry) { return entry.code == service->code; });
    if (found != account_http_detail::kServiceCodes.end()) known = found->message;
  }
  // A listed code wins over the status: a 413 gets the upload text only when its body names no
  // listed code.
  std::string message(known ? *known : (status == 413 ? kUploadTooLarge : kServiceUnavailable));
  // invalid_scan is the one service code passed on to callers; the others become request_failed
  // and differ by message.
  std::string code = service && service->code == "invalid_scan" ? "invalid_scan" : "request_failed";
  const std::uint64_t retry = service ? std::min(service->retry_after_seconds, account_http_detail::kRetryCap) : 0;
  return AccountError{std::move(code), std::move(message), retry};
}

// ---- requests ------------------------------------------------------------------

std::optional<std::string> resolve(const account::ServiceEndpoint& endpoint, std::string_view path) {
  // The base always ends in "/", so the reference is the base followed by
  // the path; the parser then normalises it as a browser would.
  auto url = base::parse_url(endpoint.base_text + std::string(path));
  // Paths come without a leading slash: "models/catalog" follows the base's "/", while
  // "/models/catalog" would double it.
  if (!url) return std::nullopt;
  return url->href();
}

// Blocks until the transfer ends and returns the body of a 2xx reply; other statuses go through
// error_text.
AccountResult<std::string> send(const account::ServiceEndpoint& endpoint, Method method, std::string_view path,
                                std::optional<std::string_view> token, const std::optional<nlohmann::json>& body) {
  auto url = resolve(endpoint, path);
  if (!url) return std::unexpected(AccountError::local(std::string(kAddressInvalid)));
  HttpClient::Request request;
  request.method = method;
  request.url = std::move(*url);
  if (token) request.headers.emplace_back("Authorization", "Bearer " + std::string(*token));
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // Our writer: a body whose members go in their record's order is a written text inside it.
    request.body = base::json::to_string(*body);
  }
  auto reply = endpoint.http->perform(request);
  // The request's own header values include the token, so they are wiped before the outcome is
  // tested and the error returns are covered too.
  for (auto& [name, value] : request.headers) base::wipe(value);
  if (!reply) {
    return std::unexpected(connection_failed(
        std::string(reply.error() == HttpClient::Failure::no_reply ? kConnectFailed : kReplyInterrupted)));
  }
  if (reply->status >= 200 && reply->status <= 299) {
    // A 204 has no body, and "null" gives callers that parse JSON a valid text.
    if (reply->status == 204) return std::string("null");
    return std::move(reply->body);
  }
  // The minimum keeps the narrowing to 16 bits from wrapping: 65937 would otherwise turn into 401.
  return std::unexpected(error_text(static_cast<std::uint16_t>(std::min(reply->status, 65535u)), reply->body));
}

std::expected<std::string, std::string> catalog(const account::ServiceEndpoint& endpoint) {
  auto url = resolve(endpoint, "models/catalog");
  if (!url) return std::unexpected(std::string(kCatalogAddressInvalid));
  HttpClient::Request request;
  request.url = std::move(*url);
  // Makes perform refuse an oversized catalog, either by its announced length or while it arrives.
  request.body_limit = kCatalogLimit;
  auto reply = endpoint.http->perform(request);
  if (!reply) {
    // A new Failure value needs a case of its own: falling out of this switch would read a reply
    // that is not there.
    switch (reply.error()) {
      case HttpClient::Failure::no_reply: return std::unexpected(std::string(kCatalogUnavailable));
      case HttpClient::Failure::interrupted:
      case HttpClient::Failure::stopped: return std::unexpected(std::string(kCatalogInterrupted));
      case HttpClient::Failure::too_large: return std::unexpected(std::string(kCatalogTooLarge));
    }
  }
  if (reply->status < 200 || reply->status > 299) return std::unexpected(std::string(kCatalogUnavailable));
  return std::move(reply->body);
}

namespace account_http_detail {

// Empty pieces are kept: "a,,b" gives "a", "" and "b". loopback_mapping refuses an empty piece, so
// a trailing comma voids the whole setting.
std::vector<std::string> split_mappings(std::string_view text) {
  std::vector<std::string> mappings;
  while (true) {
    const auto comma = text.find(',');
    mappings.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return mappings;
}

// Five digits at most keep the value below 100000, so it cannot overflow before the range test.
// "443" and "00080" pass; "0", "65536" and "+80" do not.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// "HOST:PORT:TO-HOST:TO-PORT" with a loopback TO-HOST (an empty HOST maps
// every host of that port).
bool loopback_mapping(std::string_view mapping) {
  std::string_view target;
  std::string_view to_port;
  const auto first = mapping.find(':');
  if (first == std::string_view::npos) return false;
  std::string_view rest = mapping.substr(first + 1);
  const auto second = rest.find(':');
  if (second == std::string_view::npos || !is_port(rest.substr(0, second))) return false;
  rest.remove_prefix(second + 1);
  // Searched from the right because an IPv6 target has colons itself: "[::1]:8443" splits into
  // "[::1]" and "8443".
  const auto last = rest.rfind(':');
  if (last == std::string_view::npos) return false;
  target = rest.substr(0, last);
  to_port = rest.substr(last + 1);
  // The split at the first colon assumes a HOST without colons of its own, so brackets, the mark
  // of an IPv6 address, are refused there.
  if (mapping.substr(0, first).find_first_of("[]") != std::string_view::npos) return false;
  return is_port(to_port) && (target == "127.0.0.1" || target == "[::1]" || target == "localhost");
}

}  // namespace account_http_detail

// All or nothing: one mapping that fails the check empties the settings, CA file included. A CA
// file without mappings is dropped too, so extra roots are kept only along with loopback mappings.
TransferSettings loopback_transfer_settings(const TransferSettings& settings) {
  if (!settings.connect_to || settings.connect_to->empty()) return {};
  for (const std::string& mapping : account_http_detail::split_mappings(*settings.connect_to)) {
    if (!account_http_detail::loopback_mapping(mapping)) return {};
  }
  return settings;
}

std::expected<std::shared_ptr<const HttpClient>, std::string> transfer_client(const TransferSettings& settings,
                                                                              Limits limits) {
  // The code below must use kept, since reading settings directly would bypass the check.
  const TransferSettings kept = loopback_transfer_settings(settings);
  std::optional<std::string> roots;
  if (kept.ca_file) {
    auto text = platform::read_file(*kept.ca_file);
    if (!text || text->empty()) return std::unexpected(std::string(kTransferClientFailed));
    roots = std::move(*text);
  }
  std::vector<std::string> mappings;
  if (kept.connect_to) mappings = account_http_detail::split_mappings(*kept.connect_to);
  // A file with text but no certificate fails here, as create is then given roots and finds none;
  // the message is the same as for an unreadable file.
  auto client = HttpClient::create(limits, std::move(roots), std::move(mappings));
  if (!client) return std::unexpected(std::string(kTransferClientFailed));
  return std::move(*client);
}

}  // namespace kestrova::runtime::account_http
