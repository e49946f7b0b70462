#pragma once

// The account service client: its configuration (read once at start-up), the
// client value every account feature holds a copy of, the JSON requests and
// the stored sign-in.
//
// A client is a plain value: copies share the endpoint (with its HTTP client
// and connection pool), the proofs of pending scans and the lock that
// serialises the first creation of the client identity; they see no later
// change of another copy's scan slots. Calls named *_blocking wait for the
// network or the credential store; the awaited forms run them on a worker
// pool, so a coroutine thread never blocks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/secret_text.hpp"
#include "kestrova/runtime/account/account_http.hpp"
#include "kestrova/runtime/account/account_records.hpp"
#include "kestrova/runtime/gateway/catalog_remote.hpp"
#include "kestrova/runtime/profiles/profile_config.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::runtime {
class RuntimeProfiles;
}

namespace kestrova::runtime::credential_store {
class CredentialStore;
}

namespace kestrova::runtime::account {

// Reasons of an invalid configuration.
inline constexpr std::string_view kSettingsUnreadable = "无法读取账户配置文件";
inline constexpr std::string_view kSettingsMalformed = "账户配置文件格式错误";
inline constexpr std::string_view kSettingsRepeated = "账户配置文件存在重复变量";
inline constexpr std::string_view kAddressUnparsed = "账户服务地址无效";
inline constexpr std::string_view kAddressRefused = "账户服务需要 HTTPS 地址，本机联调可使用回环 HTTP 地址";
inline constexpr std::string_view kCertificateUnreadable = "无法读取账户服务证书";
inline constexpr std::string_view kCertificateInvalid = "账户服务证书无效";
inline constexpr std::string_view kClientFailed = "无法初始化账户连接";

// What the requests answer for a service that is not usable.
inline constexpr std::string_view kUnconfigured = "登录服务暂未配置，请稍后重试。";
inline constexpr std::string_view kInvalidConfiguration = "账户服务配置无效，请检查配置文件、服务地址和证书。";

// The stored sign-in.
inline constexpr std::string_view kCredentialsUnreadable = "无法读取登录凭据，请稍后重试。";
inline constexpr std::string_view kLocalNotSaved = "无法保存本地账号";
inline constexpr std::string_view kLocalUnreadable = "无法读取本地账号";
inline constexpr std::string_view kLocalCorrupt = "本地账号记录损坏，请重新登录";
inline constexpr std::string_view kIdentityUnreadable = "无法读取客户端标识。";
inline constexpr std::string_view kIdentityNotSaved = "无法保存客户端标识。";
inline constexpr std::string_view kScanExpired = "二维码已失效，请重新获取。";
inline constexpr std::string_view kSignedIn = "请先退出当前账号。";

inline constexpr std::string_view kSettingsFileName = "server.env";

// ---- configuration ----------------------------------------------------------

struct ServiceSettings {
  std::optional<std::string> base_address;
  std::optional<std::filesystem::path> ca_file;
  bool operator==(const ServiceSettings&) const = default;
};

struct Unconfigured {
  bool operator==(const Unconfigured&) const = default;
};
struct Invalid {
  std::string reason;
  bool operator==(const Invalid&) const = default;
};
using ServiceState = std::variant<Unconfigured, Invalid, std::shared_ptr<const ServiceEndpoint>>;

// The process environment's variables, as a settings file's "$NAME" reads them.
using EnvironmentVariables = std::map<std::string, std::string, std::less<>>;

// The settings file's two keys merged with the environment's values (the
// environment wins). `settings_file` is the file already chosen (the one
// named by KESTROVA_ENV_FILE, or "server.env" beside the program when that
// is a regular file); a relative certificate path from it is joined to its
// folder. A base address that is not valid UTF-8 counts as unset.
std::expected<ServiceSettings, std::string> resolve_service_settings(
    const std::optional<std::filesystem::path>& settings_file, const std::optional<std::string>& base_address,
    const std::optional<std::filesystem::path>& ca_file, const EnvironmentVariables& environment);

// The endpoint of a base address: HTTPS, or HTTP to exactly "localhost",
// "127.0.0.1" or "[::1]"; the root of its host; the certificate file's
// certificates trusted besides the system's.
std::expected<std::shared_ptr<const ServiceEndpoint>, std::string> service_endpoint(
    std::string_view base_address, const std::optional<std::filesystem::path>& ca_file,
    account_http::Limits limits = {});

// The settings file of the start-up: `env_file` when given, else "server.env"
// in `program_folder` when that is a regular file.
std::optional<std::filesystem::path> choose_settings_file(const std::optional<std::filesystem::path>& env_file,
                                                          const std::filesystem::path& program_folder);

// ---- the client ---------------------------------------------------------------

class AccountClient final : public runtime::AccountClient {
 public:
  // `root` is the data root's instance id; `store` answers the credential
  // calls (the process's store when null) and must outlive every copy.
  AccountClient(std::string root, ServiceState service, credential_store::CredentialStore* store = nullptr);
  AccountClient(const AccountClient&) = default;
  AccountClient& operator=(const AccountClient&) = default;

  const std::string& root() const { return root_; }
  // "Kestrova/v3/<sha256(root)>/account/<sha256(root|base address text)>".
  const std::string& credential_target() const { return credential_target_; }
  const ServiceState& service_state() const { return service_; }

  // The endpoint, or the local error of an unusable service.
  AccountResult<std::shared_ptr<const ServiceEndpoint>> service() const;

  // The stored sign-in token; none when there is no entry.
  AccountResult<std::optional<base::SecretText>> credentials_blocking() const;

  // The installation's client identity (36 characters), created and stored
  // on first need; simultaneous first calls of all copies store one.
  AccountResult<std::string> client_identity_blocking() const;

  const std::optional<CreatedScan>& sign_in_scan() const { return sign_in_scan_; }
  const std::optional<CreatedScan>& binding_scan() const { return binding_scan_; }
  void set_sign_in_scan(std::optional<CreatedScan> scan) { sign_in_scan_ = std::move(scan); }
  void set_binding_scan(std::optional<CreatedScan> scan) { binding_scan_ = std::move(scan); }
  // The proof of the pending scan whose id is byte for byte `id`.
  AccountResult<std::shared_ptr<const base::SecretText>> sign_in_scan_proof(std::string_view id) const;
  AccountResult<std::shared_ptr<const base::SecretText>> binding_scan_proof(std::string_view id) const;

  credential_store::CredentialStore& store() const;

  // The profiles' view: the namespace is the credential target.
  std::string account_namespace() const override { return credential_target_; }
  std::shared_ptr<runtime::AccountClient> clone() const override { return std::make_shared<AccountClient>(*this); }
  // web_search::request_blocking with its 95 s (web_search_request.cpp).
  std::expected<nlohmann::json, std::string> search_request_blocking(
      std::string_view path, const nlohmann::json& body, const std::atomic<bool>& abort) const override;

 private:
  std::string root_;
  std::string credential_target_;
  std::optional<CreatedScan> sign_in_scan_;
  std::optional<CreatedScan> binding_scan_;
  ServiceState service_;
  credential_store::CredentialStore* store_;
  std::shared_ptr<std::mutex> identity_lock_;
};

// The client of the start-up: settings resolved, endpoint built; never fails
// (a refusal is Invalid with its reason, no address Unconfigured).
AccountClient load_service_config(std::string root, const std::optional<std::filesystem::path>& settings_file,
                                  const std::optional<std::string>& base_address,
                                  const std::optional<std::filesystem::path>& ca_file,
                                  const EnvironmentVariables& environment,
                                  credential_store::CredentialStore* store = nullptr,
                                  account_http::Limits limits = {});

// ---- requests -------------------------------------------------------------------

using account_http::Method;

// One JSON request with the stored sign-in when there is one: the 2xx body
// ("null" for 204). The credential is read before the service is looked at,
// so a failing store wins over an unusable service.
AccountResult<std::string> request_text_blocking(const AccountClient& client, Method method, std::string_view path,
                                                 const std::optional<nlohmann::json>& body = std::nullopt);
// The same with the caller's token (or none) and endpoint.
AccountResult<std::string> request_anonymous_blocking(const ServiceEndpoint& endpoint,
                                                      std::optional<std::string_view> token, Method method,
                                                      std::string_view path,
                                                      const std::optional<nlohmann::json>& body = std::nullopt);

// A 2xx body read as a record, or "账户服务响应无效，请稍后重试。".
AccountResult<nlohmann::json> read_json_reply(std::string_view body);
template <class T, class Reader>
AccountResult<T> read_reply(std::string_view body, Reader reader) {
  auto record = reader(body);
  if (!record) return std::unexpected(AccountError::local(std::string(account_http::kReplyInvalid)));
  return std::move(*record);
}

base::Awaitable<AccountResult<std::string>> request_text(base::WorkerPool& pool, AccountClient client, Method method,
                                                         std::string path,
                                                         std::optional<nlohmann::json> body = std::nullopt);
// The reply as a JSON value (commerce, feedback).
base::Awaitable<AccountResult<nlohmann::json>> request_json(base::WorkerPool& pool, AccountClient client,
                                                            Method method, std::string path,
                                                            std::optional<nlohmann::json> body = std::nullopt);
base::Awaitable<AccountResult<std::string>> request_anonymous(base::WorkerPool& pool,
                                                              std::shared_ptr<const ServiceEndpoint> endpoint,
                                                              std::optional<base::SecretText> token, Method method,
                                                              std::string path,
                                                              std::optional<nlohmann::json> body = std::nullopt);

// The provider catalog of the client's service; a plain text on failure
// (the service's own text when it is not usable).
base::Awaitable<std::expected<std::string, std::string>> catalog(base::WorkerPool& pool, AccountClient client);

// The provider catalog refresh's view of the client: its endpoint and the
// download of "models/catalog" on `pool`, which must outlive the source and
// every download it starts.
std::shared_ptr<const catalog_remote::CatalogSource> catalog_source(AccountClient client, base::WorkerPool& pool);

// The market-data transfer client (account_http::transfer_client).
std::expected<std::shared_ptr<const account_http::HttpClient>, std::string> http_client(
    const account_http::TransferSettings& settings = {}, account_http::Limits limits = account_http::kTransferLimits);

// ---- stored sign-in -----------------------------------------------------------------

AccountResult<void> save_local_blocking(const AccountClient& client, const AccountSession& session);
AccountResult<std::optional<AccountSession>> load_local_blocking(const AccountClient& client);

base::Awaitable<AccountResult<std::optional<base::SecretText>>> credentials(base::WorkerPool& pool,
                                                                            AccountClient client);
base::Awaitable<AccountResult<std::string>> client_identity(base::WorkerPool& pool, AccountClient client);
base::Awaitable<AccountResult<void>> save_local(base::WorkerPool& pool, AccountClient client, AccountSession session);
base::Awaitable<AccountResult<std::optional<AccountSession>>> load_local(base::WorkerPool& pool, AccountClient client);

// Passes while the active profile is the guest's.
AccountResult<void> require_signed_out(const RuntimeProfiles& profiles);
// The same check on a scope text.
AccountResult<void> require_signed_out(std::string_view scope);

}  // namespace kestrova::runtime::account
