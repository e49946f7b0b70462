/*
 * Builds the HTTP client for the update endpoint and performs the two blocking requests made with
 * it: the release check and the package transfer. Settings come from a registered object or from
 * development variables, and together with the release configuration they give the endpoint, extra
 * roots, mappings and limits of an `Updater`. The check is wrapped in a coroutine that prepares a
 * fresh updater on a worker and raises a shared cancel flag when its frame ends. Detailed causes
 * are mostly folded into a few user-facing texts, so callers tell a result from a failure, not one
 * network error from another.
 */
#include "update/update_request.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/host.hpp"
#include "update/update_candidate.hpp"
#include "update/update_commands.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::update {

namespace http = runtime::account_http;


namespace update_request_detail {

// The configuration's certificate file and the development one, as PEM text.
core::TextResult<std::optional<std::string>> extra_roots(const ReleaseConfig& config, const UpdaterSettings& settings) {
  // Stays empty when neither file is set, which differs from an empty text.
  std::optional<std::string> roots;
  std::vector<std::filesystem::path> files;
  if (config.ca_file) files.push_back(*config.ca_file);
  if (settings.ca_file) files.push_back(*settings.ca_file);
  for (const auto& file : files) {
    auto text = core::project_files::read_source_file(file.parent_path(), file.filename().string());
    if (!text) return std::unexpected(std::string(kCertificateUnreadable));
    // At least one PEM certificate.
    BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
    if (bio == nullptr) return std::unexpected(std::string(kUpdaterUnavailable));
    // Parsing the first certificate proves that the file holds one; the whole text is passed on,
    // including any further certificates.
    X509* first = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A failed parse leaves entries in this thread's OpenSSL error queue, where a later TLS call
    // on the same worker could take them for its own.
    ERR_clear_error();
    if (first == nullptr) return std::unexpected(std::string(kCertificateInvalid));
    X509_free(first);
    // The added newline keeps the END line of one file from running into the BEGIN line of the
    // next.
    roots = roots.value_or("") + *text + "\n";
  }
  return roots;
}

// Empty entries are dropped and nothing is trimmed: "a,,b" gives "a" and "b", and an empty text
// gives no mappings.
std::vector<std::string> split_mappings(std::string_view text) {
  std::vector<std::string> mappings;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (comma != 0) mappings.emplace_back(text.substr(0, comma));
    // The npos case needs its own branch: npos + 1 wraps to 0, so the substring would be the whole
    // text again and the loop would not end.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return mappings;
}




}  // namespace update_request_detail

UpdaterSettings updater_settings(const window::AppHandle& app) {
  // A registered object is returned unchanged, without the loopback filter applied to the
  // variables below.
  if (auto registered = app.state<UpdaterSettings>()) return *registered;
  UpdaterSettings settings;
  if (auto host = app.state<shell::DesktopHost>(); host && host->variable) {
    http::TransferSettings development;
    if (auto ca = host->variable("KESTROVA_RELEASE_CA_FILE"); ca && !ca->empty()) development.ca_file = *ca;
    development.connect_to = host->variable("KESTROVA_RELEASE_CONNECT_TO");
    // Both settings are copied from the filtered result, not from `development`, so values the
    // filter drops do not reach the client.
    const http::TransferSettings kept = http::loopback_transfer_settings(development);
    settings.ca_file = kept.ca_file;
    settings.connect_to = kept.connect_to;
  }
  return settings;
}

namespace update_commands {

namespace detail = update_request_detail;

core::TextResult<Updater> prepare_updater(const ReleaseConfig& config, bool preview, std::string version,
                                          const UpdaterSettings& settings) {
  // 1-3.
  std::string text = config.update_endpoint;
  // Appended before parsing, so the checks below see the address with its query.
  if (preview) text += kPreviewQuery;
  auto endpoint = base::parse_url(text);
  if (!endpoint || endpoint->scheme != "https" || !endpoint->host) {
    return std::unexpected(std::string(kUpdateEndpointInvalid));
  }
  // 4.
  auto roots = detail::extra_roots(config, settings);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // 5-6.
  std::vector<std::string> mappings;
  if (settings.connect_to) mappings = detail::split_mappings(*settings.connect_to);
  const http::Limits limits{settings.connect, settings.total, settings.total};
  // The agent string is built from `version` here, before `version` is moved into the result
  // below.
  auto client = http::HttpClient::create(limits, std::move(*roots), std::move(mappings),
                                         std::string(kUpdaterAgent) + version);
  if (!client) {
    // Even a file that passed the PEM test can be refused by the client, and that is reported as a
    // certificate problem, too.
    return std::unexpected(std::string(client.error() == http::HttpClient::CreateFailure::no_certificate
                                           ? kCertificateInvalid
                                           : kUpdaterUnavailable));
  }
  return Updater{std::move(*endpoint), config.update_public_key, std::move(version), std::move(*client),
                 settings.package_limit, settings.record_limit};
}




core::TextResult<std::optional<OfferedUpdate>> request_update(const Updater& updater, const CancelFlag& cancel) {
  const auto unavailable = [] { return std::unexpected(std::string(kCheckUnavailable)); };
  auto address = check_address(updater.endpoint, updater.version);
  if (!address) return unavailable();
  http::HttpClient::Request request;
  request.url = std::move(*address);
  request.headers = {{"Accept", "application/json"}};
  request.body_limit = updater.record_limit;
  request.cancel = cancel;
  request.resend_allowed = true;  // a read: asking again changes nothing
  auto reply = updater.client->perform(request);
  if (!reply) return unavailable();
  // Must come before the range test: 204 lies within 200 to 299 and would otherwise go to
  // `read_release` as if it had a record in its body.
  if (reply->status == 204) return std::optional<OfferedUpdate>();
  if (reply->status < 200 || reply->status > 299) return unavailable();
  // The running version goes along because a release that is not newer counts as no update.
  return read_release(reply->body, updater.version);
}


core::TextResult<std::string> transfer_package(
    const Updater& updater, const OfferedUpdate& update, const CancelFlag& cancel,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_piece) {
  http::HttpClient::Request request;
  request.url = update.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.body_limit = static_cast<std::size_t>(updater.package_limit);
  request.cancel = cancel;
  request.resend_allowed = true;  // a download: asking again changes nothing
  std::uint64_t seen = 0;
  // `chunk.received` is a running total while `on_piece` wants lengths: totals of 1000, 1500 and
  // 1500 report 1000, then 500, then nothing.
  request.on_chunk = [&](const http::HttpClient::Chunk& chunk) {
    // The comparison also keeps the unsigned subtraction from wrapping when a total is lower than
    // the last one.
    if (chunk.received > seen && on_piece) on_piece(chunk.received - seen, chunk.announced);
    seen = chunk.received;
    // False once the flag is raised, so a cancel is also noticed between chunks.
    return !cancel->load();
  };
  auto reply = updater.client->perform(request);
  if (!reply || reply->status < 200 || reply->status > 299) return std::unexpected(std::string(kDownloadFailed));
  // The whole package is returned in memory, with `package_limit` as its bound; nothing is written
  // to disk here.
  return std::move(reply->body);
}

boost::asio::awaitable<core::TextResult<std::optional<OfferedUpdate>>> on_workers(
    base::WorkerPool& workers, std::function<core::TextResult<std::optional<OfferedUpdate>>(const CancelFlag&)> work) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Set however this coroutine ends: its frame goes with the caller's.
  struct Raise {
    CancelFlag flag;
    // Also runs after a normal end, where it has no effect because the work has already returned.
    ~Raise() { flag->store(true); }
  } raise{cancel};
  // The closure owns its own reference to the flag, so the work can read it after this coroutine's
  // frame is gone.
  auto run = [work = std::move(work), cancel] { return work(cancel); };
  co_return co_await workers.run_blocking(std::move(run));
}

boost::asio::awaitable<core::TextResult<std::optional<OfferedUpdate>>> check_update(base::WorkerPool& workers,
                                                                                   const UpdaterSettings& settings,
                                                                                   const Updates& updates,
                                                                                   bool preview) {
  // 1.
  if (!updates.config()) co_return std::optional<OfferedUpdate>();
  // 2-4, on a worker (the certificate file is read there).
  auto ask = [config = *updates.config(), preview, version = updates.version(),
              settings](const CancelFlag& cancel) -> core::TextResult<std::optional<OfferedUpdate>> {
    // Works on copies of the configuration, version and settings, since an abandoned request can
    // run on for a moment after the caller has gone.
    auto updater = prepare_updater(config, preview, version, settings);
    if (!updater) return std::unexpected(std::move(updater.error()));
    return request_update(*updater, cancel);
  };
  co_return co_await on_workers(workers, std::move(ask));
}

boost::asio::awaitable<core::TextResult<std::optional<OfferedUpdate>>> check_update(window::AppHandle& app,
                                                                                   const Updates& updates,
                                                                                   bool preview) {
  auto desktop = app.state<shell::DesktopRuntime>();
  if (!desktop) co_return std::unexpected(std::string(kUpdaterUnavailable));
  // The temporary settings live until this co_await completes, which the inner coroutine needs
  // because it takes them by reference.
  co_return co_await check_update(desktop->workers(), updater_settings(app), updates, preview);
}

}  // namespace update_commands
}  // namespace kestrova::desktop::update
