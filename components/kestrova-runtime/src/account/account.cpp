/*
 * Turns a settings file, call arguments and an environment into an AccountClient, then runs its
 * HTTP requests and its credential store reads and writes. load_service_config resolves the
 * address, builds the endpoint and leaves the client unconfigured, invalid or with a shared
 * endpoint; service() later turns the first two into errors. Stored items hang off one target name
 * derived from the root and the normalised address. The blocking functions do the work, and their
 * coroutine counterparts move it to a WorkerPool with the arguments owned by the closure.
 */
#include "kestrova/runtime/account/account.hpp"

#include <boost/asio/awaitable.hpp>
#include <iterator>
#include <sstream>
#include <system_error>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/base/dotenv.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/install/credentials.hpp"
#include "kestrova/platform/whole_files.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/runtime/profiles/profiles.hpp"

namespace kestrova::runtime::account {

namespace account_config {

// Other keys may appear in the settings file, even repeatedly; the code below passes over them.
constexpr std::string_view kUrlKey = "KESTROVA_SERVER_URL";
constexpr std::string_view kCaKey = "KESTROVA_SERVER_CA_FILE";

// The whole content of a regular file; none when it cannot be opened or read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // The error code keeps is_directory from throwing. A path that cannot be examined counts as no
  // directory and goes on to read_file, whose failure gives none as well.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return std::nullopt;
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// True when either kept key is assigned twice, whatever the values: two equal addresses count as a
// repeat too.
bool repeats_kept_key(const std::vector<base::dotenv::Assignment>& assignments) {
  bool url = false;
  bool ca = false;
  for (const auto& assignment : assignments) {
    // Points at the flag for this key, or at nothing for a key that is not kept. For address, CA
    // file, address, the first two entries set their flags and the third finds its flag set.
    bool* seen = assignment.key == kUrlKey ? &url : assignment.key == kCaKey ? &ca : nullptr;
    if (seen == nullptr) continue;
    if (*seen) return true;
    *seen = true;
  }
  return false;
}

// What the file assigned, before trimming. An absent member means the key was not there; a blank
// text means it was, and resolve_service_settings turns that into no setting.
struct FileValues {
  std::optional<std::string> url;
  std::optional<std::string> ca;
};

// Reads the file and keeps the two assignments, or returns the message for unreadable, malformed
// or repeated. The text must be valid UTF-8 as a whole, so one bad byte in an unrelated line
// refuses the file.
std::expected<FileValues, std::string> read_settings_file(const std::filesystem::path& path,
                                                          const EnvironmentVariables& environment) {
  auto text = read_regular_file(path);
  if (!text) return std::unexpected(std::string(kSettingsUnreadable));
  if (!base::is_valid_utf8(*text)) return std::unexpected(std::string(kSettingsMalformed));
  auto read = base::dotenv::read_text(*text, environment);
  if (!read) {
    // A repeat before the malformed entry stopped the reading first.
    if (repeats_kept_key(read.error().preceding)) return std::unexpected(std::string(kSettingsRepeated));
    return std::unexpected(std::string(kSettingsMalformed));
  }
  // Without this test the loop below would silently let the last assignment win.
  if (repeats_kept_key(*read)) return std::unexpected(std::string(kSettingsRepeated));
  FileValues values;
  for (auto& assignment : *read) {
    if (assignment.key == kUrlKey) values.url = std::move(assignment.value);
    if (assignment.key == kCaKey) values.ca = std::move(assignment.value);
  }
  return values;
}

// Blank text counts as absent: white space alone gives none, while " ca.pem " gives "ca.pem".
std::optional<std::string> non_empty_trimmed(std::string_view text) {
  const auto trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Names the credential entry by a prefix for the root, "account/" and the SHA-256 of root, "|" and
// address. Another root or address gives another name, so their sign-ins stay apart. Entries
// stored earlier are found only while this recipe stays the same.
std::string target_of(std::string_view root, std::string_view base_text) {
  return install::credentials::credential_target_prefix(root) + "account/" +
         base::sha256_hex(std::string(root) + "|" + std::string(base_text));
}

// Hosts for which service_endpoint accepts plain http. The comparison is exact, and the IPv6 form
// carries its brackets.
bool loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// Null selects the process-wide store. A given store is borrowed, so it must outlive the clients
// that hold its pointer.
credential_store::CredentialStore& store_of(credential_store::CredentialStore* store) {
  return store != nullptr ? *store : credential_store::process_store();
}

}  // namespace account_config

// ---- configuration ------------------------------------------------------------

std::expected<ServiceSettings, std::string> resolve_service_settings(
    const std::optional<std::filesystem::path>& settings_file, const std::optional<std::string>& base_address,
    const std::optional<std::filesystem::path>& ca_file, const EnvironmentVariables& environment) {
  // The file is read first even when both arguments are given, so a bad file fails the whole
  // resolution. With no file named, both values stay absent.
  account_config::FileValues file;
  if (settings_file) {
    auto read = account_config::read_settings_file(*settings_file, environment);
    if (!read) return std::unexpected(std::move(read.error()));
    file = std::move(*read);
  }
  ServiceSettings settings;
  // A valid argument wins over the file even when it is blank: the result is then no address, not
  // the file's. An argument that is not valid UTF-8 is passed over as if it had not been given.
  if (base_address && base::is_valid_utf8(*base_address)) {
    settings.base_address = account_config::non_empty_trimmed(*base_address);
  } else if (file.url) {
    settings.base_address = account_config::non_empty_trimmed(*file.url);
  }
  // The argument wins here too, and an empty path means no CA file even if the settings file names
  // one. A given path is taken as it stands, while one from the file is resolved below.
  if (ca_file) {
    if (!ca_file->empty()) settings.ca_file = *ca_file;
  } else if (file.ca) {
    if (auto path = account_config::non_empty_trimmed(*file.ca)) {
      std::filesystem::path ca(*path);
      // A relative path starts from the settings file's folder: conf/server.env naming ca.pem
      // gives conf/ca.pem. file.ca is set only after settings_file was read, so the dereference
      // holds. A settings file named without a folder leaves the path as written.
      const auto folder = settings_file->parent_path();
      if (ca.is_relative() && !folder.empty()) ca = folder / ca;
      settings.ca_file = std::move(ca);
    }
  }
  return settings;
}

// Checks the address before it reads the certificate file and builds the HTTP client, so a refused
// address touches no file.
std::expected<std::shared_ptr<const ServiceEndpoint>, std::string> service_endpoint(
    std::string_view base_address, const std::optional<std::filesystem::path>& ca_file, account_http::Limits limits) {
  auto url = base::parse_url(base_address);
  if (!url) return std::unexpected(std::string(kAddressUnparsed));
  const bool scheme_ok =
      url->scheme == "https" || (url->scheme == "http" && url->host && account_config::loopback_host(*url->host));
  // Only a bare origin passes; an address ending in /api is refused because its path is not "/".
  // resolve() relies on this, since it appends request paths straight to the base text.
  const bool root_only = url->username.empty() && url->password.empty() && !url->query && !url->fragment &&
                         !url->opaque_path && url->path == "/";
  if (!scheme_ok || !root_only) return std::unexpected(std::string(kAddressRefused));
  std::optional<std::string> roots;
  // An unreadable file fails here; a readable one without a certificate fails in create as
  // no_certificate. Without a file no extra roots are added.
  if (ca_file) {
    roots = account_config::read_regular_file(*ca_file);
    if (!roots) return std::unexpected(std::string(kCertificateUnreadable));
  }
  auto http = account_http::HttpClient::create(limits, std::move(roots));
  if (!http) {
    return std::unexpected(std::string(
        http.error() == account_http::HttpClient::CreateFailure::no_certificate ? kCertificateInvalid : kClientFailed));
  }
  auto endpoint = std::make_shared<ServiceEndpoint>();
  // Must come before the move on the next line, as href() still needs url. The credential name is
  // hashed from this normalised text, so two spellings that parse to the same address share one
  // stored sign-in.
  endpoint->base_text = url->href();
  endpoint->base_url = std::move(*url);
  endpoint->http = std::move(*http);
  return endpoint;
}

// A named file is returned without a check that it exists, so a wrong name shows up later as
// unreadable settings. The file beside the program is optional: if it is missing or cannot be
// examined, there is simply no settings file.
std::optional<std::filesystem::path> choose_settings_file(const std::optional<std::filesystem::path>& env_file,
                                                          const std::filesystem::path& program_folder) {
  if (env_file) return env_file;
  const auto beside = program_folder / kSettingsFileName;
  std::error_code error;
  if (std::filesystem::is_regular_file(beside, error)) return beside;
  return std::nullopt;
}

// Does not report failure to its caller: a configuration error is kept in the client as Invalid
// and surfaces when service() is called.
AccountClient load_service_config(std::string root, const std::optional<std::filesystem::path>& settings_file,
                                  const std::optional<std::string>& base_address,
                                  const std::optional<std::filesystem::path>& ca_file,
                                  const EnvironmentVariables& environment, credential_store::CredentialStore* store,
                                  account_http::Limits limits) {
  auto settings = resolve_service_settings(settings_file, base_address, ca_file, environment);
  if (!settings) {
    // As for no address (the target names the empty address), but invalid.
    return AccountClient(std::move(root), Invalid{std::move(settings.error())}, store);
  }
  // Having no address is an ordinary state, not an error. A CA file set without an address is not
  // even opened.
  if (!settings->base_address) return AccountClient(std::move(root), Unconfigured{}, store);
  auto endpoint = service_endpoint(*settings->base_address, settings->ca_file, limits);
  if (!endpoint) return AccountClient(std::move(root), Invalid{std::move(endpoint.error())}, store);
  return AccountClient(std::move(root), std::move(*endpoint), store);
}

// ---- the client ---------------------------------------------------------------------

AccountClient::AccountClient(std::string root, ServiceState service, credential_store::CredentialStore* store)
    : root_(std::move(root)),
      service_(std::move(service)),
      store_(store),
      identity_lock_(std::make_shared<std::mutex>()) {
  // Unconfigured and invalid clients of one root get the same target, as neither has an address to
  // hash. The identity lock sits behind a shared pointer, so copies of that pointer all refer to
  // one mutex.
  const auto* endpoint = std::get_if<std::shared_ptr<const ServiceEndpoint>>(&service_);
  credential_target_ =
      account_config::target_of(root_, endpoint != nullptr && *endpoint ? (*endpoint)->base_text : std::string());
}

credential_store::CredentialStore& AccountClient::store() const { return account_config::store_of(store_); }

// The endpoint is shared, so a caller may keep it after the client is gone. An Invalid client
// gives a general message here; the specific one stays in service_.
AccountResult<std::shared_ptr<const ServiceEndpoint>> AccountClient::service() const {
  if (std::holds_alternative<Unconfigured>(service_)) {
    return std::unexpected(AccountError::local(std::string(kUnconfigured)));
  }
  if (std::holds_alternative<Invalid>(service_)) {
    return std::unexpected(AccountError::local(std::string(kInvalidConfiguration)));
  }
  // Holds because the two other states have returned above; a further alternative would need its
  // own branch.
  return std::get<std::shared_ptr<const ServiceEndpoint>>(service_);
}

// Nothing stored is a success with an empty optional, which request_text_blocking turns into a
// request without a token. Only a failing store is an error.
AccountResult<std::optional<base::SecretText>> AccountClient::credentials_blocking() const {
  auto read = store().read(credential_target_);
  if (!read) return std::unexpected(AccountError::local(std::string(kCredentialsUnreadable)));
  return std::move(*read);
}

// Returns the stored identity, or makes a UUID and stores it. A new one is returned only after its
// write succeeded; otherwise the caller would use an identity that the next call could not find.
AccountResult<std::string> AccountClient::client_identity_blocking() const {
  const std::string target = credential_target_ + "/installation";
  // Held across the read and the write, so two first calls store one identity.
  std::lock_guard lock(*identity_lock_);
  auto read = store().read(target);
  if (!read) return std::unexpected(AccountError::local(std::string(kIdentityUnreadable)));
  if (*read) return std::string((*read)->view());
  std::string identity = base::new_uuid_v4();
  if (!store().write(target, identity)) return std::unexpected(AccountError::local(std::string(kIdentityNotSaved)));
  return identity;
}

namespace account_config {

// The slot holds one scan at most, so an id that was replaced fails just like an empty slot. The
// proof is shared and stays alive for the caller when the slot is overwritten.
AccountResult<std::shared_ptr<const base::SecretText>> scan_proof(const std::optional<CreatedScan>& slot,
                                                                  std::string_view id) {
  if (!slot || slot->scan.id != id) return std::unexpected(AccountError::local(std::string(kScanExpired)));
  return slot->proof;
}

}  // namespace account_config

// Sign-in and binding scans have separate slots; an id held in one is not looked for in the other.
AccountResult<std::shared_ptr<const base::SecretText>> AccountClient::sign_in_scan_proof(std::string_view id) const {
  return account_config::scan_proof(sign_in_scan_, id);
}

AccountResult<std::shared_ptr<const base::SecretText>> AccountClient::binding_scan_proof(std::string_view id) const {
  return account_config::scan_proof(binding_scan_, id);
}

// ---- requests ---------------------------------------------------------------------------

AccountResult<std::string> request_text_blocking(const AccountClient& client, Method method, std::string_view path,
                                                 const std::optional<nlohmann::json>& body) {
  // The token is read before the endpoint is checked, so an unreadable store is reported even for
  // an unconfigured client.
  auto token = client.credentials_blocking();
  if (!token) return std::unexpected(std::move(token.error()));
  auto endpoint = client.service();
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // The view points into the secret held by token, which therefore has to stay in scope until send
  // returns.
  std::optional<std::string_view> bearer;
  if (*token) bearer = (*token)->view();
  return account_http::send(**endpoint, method, path, bearer, body);
}

// Reads no stored sign-in: the caller supplies the endpoint and, despite the name, may supply a
// token.
AccountResult<std::string> request_anonymous_blocking(const ServiceEndpoint& endpoint,
                                                      std::optional<std::string_view> token, Method method,
                                                      std::string_view path,
                                                      const std::optional<nlohmann::json>& body) {
  return account_http::send(endpoint, method, path, token, body);
}

// The text "null", which send returns for status 204, is valid JSON, so a reply without content
// can take this path too.
AccountResult<nlohmann::json> read_json_reply(std::string_view body) {
  return read_reply<nlohmann::json>(body, [](std::string_view text) -> std::optional<nlohmann::json> {
    auto value = base::json::read<nlohmann::json>(text);
    if (!value) return std::nullopt;
    return std::move(*value);
  });
}

// The parameters are taken by value and moved into the closure, because the worker runs apart from
// the caller's own arguments. Both the store read and the transfer block, so both happen on the
// pool.
boost::asio::awaitable<AccountResult<std::string>> request_text(base::WorkerPool& pool, AccountClient client,
                                                                Method method, std::string path,
                                                                std::optional<nlohmann::json> body) {
  auto work = [client = std::move(client), method, path = std::move(path), body = std::move(body)] {
    return request_text_blocking(client, method, path, body);
  };
  co_return co_await pool.run_blocking(std::move(work));
}

boost::asio::awaitable<AccountResult<nlohmann::json>> request_json(base::WorkerPool& pool, AccountClient client,
                                                                   Method method, std::string path,
                                                                   std::optional<nlohmann::json> body) {
  auto text = co_await request_text(pool, std::move(client), method, std::move(path), std::move(body));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return read_json_reply(*text);
}

// The endpoint must not be null, since the work dereferences it.
boost::asio::awaitable<AccountResult<std::string>> request_anonymous(base::WorkerPool& pool,
                                                                     std::shared_ptr<const ServiceEndpoint> endpoint,
                                                                     std::optional<base::SecretText> token,
                                                                     Method method, std::string path,
                                                                     std::optional<nlohmann::json> body) {
  auto work = [endpoint = std::move(endpoint), token = std::move(token), method, path = std::move(path),
               body = std::move(body)] {
    // Built inside the work so that the view refers to the closure's token, not to the moved-from
    // parameter.
    std::optional<std::string_view> bearer;
    if (token) bearer = token->view();
    return request_anonymous_blocking(*endpoint, bearer, method, path, body);
  };
  co_return co_await pool.run_blocking(std::move(work));
}

// The endpoint is checked before work is queued, and an AccountError is reduced to its message.
boost::asio::awaitable<std::expected<std::string, std::string>> catalog(base::WorkerPool& pool, AccountClient client) {
  auto endpoint = client.service();
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error().message));
  auto work = [endpoint = std::move(*endpoint)] { return account_http::catalog(*endpoint); };
  co_return co_await pool.run_blocking(std::move(work));
}

namespace account_config {

// Presents an account client as a CatalogSource. The client is held by value but the pool by
// reference, so the pool must outlive this object.
class ClientCatalogSource final : public catalog_remote::CatalogSource {
 public:
  ClientCatalogSource(AccountClient client, base::WorkerPool& pool) : client_(std::move(client)), pool_(pool) {}

  catalog_remote::Endpoint catalog_endpoint() const override {
    const auto& state = client_.service_state();
    if (std::holds_alternative<Unconfigured>(state)) return catalog_remote::EndpointNotConfigured{};
    if (std::holds_alternative<Invalid>(state)) return catalog_remote::EndpointInvalid{};
    return catalog_remote::EndpointAddress{std::get<std::shared_ptr<const ServiceEndpoint>>(state)->base_text};
  }

  boost::asio::awaitable<core::TextResult<std::string>> download_catalog() const override {
    // The configuration error is replaced by the general catalog message, whereas the free
    // function catalog() passes the account's own message on.
    auto endpoint = client_.service();
    if (!endpoint) co_return std::unexpected(std::string(account_http::kCatalogUnavailable));
    // The work owns the endpoint: it may run on after the refresh stops waiting.
    auto work = [endpoint = std::move(*endpoint)] { return account_http::catalog(*endpoint); };
    co_return co_await pool_.run_blocking(std::move(work));
  }

 private:
  AccountClient client_;
  base::WorkerPool& pool_;
};

}  // namespace account_config

std::shared_ptr<const catalog_remote::CatalogSource> catalog_source(AccountClient client, base::WorkerPool& pool) {
  return std::make_shared<account_config::ClientCatalogSource>(std::move(client), pool);
}

std::expected<std::shared_ptr<const account_http::HttpClient>, std::string> http_client(
    const account_http::TransferSettings& settings, account_http::Limits limits) {
  return account_http::transfer_client(settings, limits);
}

// ---- stored sign-in ---------------------------------------------------------------------

AccountResult<void> save_local_blocking(const AccountClient& client, const AccountSession& session) {
  std::string record = write_account_session(session);
  // The session gets an entry of its own under the target, apart from the sign-in secret and the
  // installation identity.
  auto written = client.store().write(client.credential_target() + "/profile", record);
  // The record is a plain string holding the session, so it is wiped before the result is tested;
  // the failure return is covered too.
  base::wipe(record);
  if (!written) return std::unexpected(AccountError::local(std::string(kLocalNotSaved)));
  return {};
}

// Nothing stored is success with an empty optional, while a record that does not parse is an
// error, so a caller can tell first use from a damaged entry.
AccountResult<std::optional<AccountSession>> load_local_blocking(const AccountClient& client) {
  auto read = client.store().read(client.credential_target() + "/profile");
  if (!read) return std::unexpected(AccountError::local(std::string(kLocalUnreadable)));
  if (!*read) return std::optional<AccountSession>();
  // The read bytes are a SecretText: zeroed when it goes, read or not.
  auto session = read_account_session((*read)->view());
  if (!session) return std::unexpected(AccountError::local(std::string(kLocalCorrupt)));
  return std::optional<AccountSession>(std::move(*session));
}

boost::asio::awaitable<AccountResult<std::optional<base::SecretText>>> credentials(base::WorkerPool& pool,
                                                                                   AccountClient client) {
  auto work = [client = std::move(client)] { return client.credentials_blocking(); };
  co_return co_await pool.run_blocking(std::move(work));
}

boost::asio::awaitable<AccountResult<std::string>> client_identity(base::WorkerPool& pool, AccountClient client) {
  auto work = [client = std::move(client)] { return client.client_identity_blocking(); };
  co_return co_await pool.run_blocking(std::move(work));
}

// The session has been stored only once the awaited result is a success.
boost::asio::awaitable<AccountResult<void>> save_local(base::WorkerPool& pool, AccountClient client,
                                                       AccountSession session) {
  auto work = [client = std::move(client), session = std::move(session)] {
    return save_local_blocking(client, session);
  };
  co_return co_await pool.run_blocking(std::move(work));
}

boost::asio::awaitable<AccountResult<std::optional<AccountSession>>> load_local(base::WorkerPool& pool,
                                                                                AccountClient client) {
  auto work = [client = std::move(client)] { return load_local_blocking(client); };
  co_return co_await pool.run_blocking(std::move(work));
}

// Signed out means the scope is exactly "guest"; any other text, an empty one included, gives the
// error.
AccountResult<void> require_signed_out(std::string_view scope) {
  if (scope == "guest") return {};
  return std::unexpected(AccountError::local(std::string(kSignedIn)));
}

AccountResult<void> require_signed_out(const RuntimeProfiles& profiles) { return require_signed_out(profiles.scope()); }

}  // namespace kestrova::runtime::account
