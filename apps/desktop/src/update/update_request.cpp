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
#include "kestrova/base/json.hpp"
#include "kestrova/base/semver.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "shell/desktop_runtime.hpp"
#include "shell/host.hpp"
#include "update/update_candidate.hpp"
#include "update/update_commands.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::update {

namespace http = runtime::account_http;

namespace update_request_detail {

struct PlatformEntry {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

struct ReleaseRecord {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

}  // namespace update_request_detail
}  // namespace kestrova::desktop::update

template <>
struct kestrova::base::json::Describe<kestrova::desktop::update::update_request_detail::PlatformEntry> {
  using T = kestrova::desktop::update::update_request_detail::PlatformEntry;
  static constexpr std::string_view name = "PlatformEntry";
  static constexpr auto fields = std::tuple{field("url", &T::url), field("signature", &T::signature)};
};

template <>
struct kestrova::base::json::Describe<kestrova::desktop::update::update_request_detail::ReleaseRecord> {
  using T = kestrova::desktop::update::update_request_detail::ReleaseRecord;
  static constexpr std::string_view name = "ReleaseRecord";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("version", &T::version),   field("notes", &T::notes), field("pub_date", &T::pub_date),
      field("platforms", &T::platforms), field("url", &T::url),   field("signature", &T::signature),
  };
};

namespace kestrova::desktop::update {

namespace update_request_detail {

// The configuration's certificate file and the development one, as PEM text.
core::TextResult<std::optional<std::string>> extra_roots(const ReleaseConfig& config, const UpdaterSettings& settings) {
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
    X509* first = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (first == nullptr) return std::unexpected(std::string(kCertificateInvalid));
    X509_free(first);
    roots = roots.value_or("") + *text + "\n";
  }
  return roots;
}

std::vector<std::string> split_mappings(std::string_view text) {
  std::vector<std::string> mappings;
  while (!text.empty()) {
    const auto comma = text.find(',');
    if (comma != 0) mappings.emplace_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return mappings;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Control characters, "+" and every byte outside ASCII percent-encoded.
std::string encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : version) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '+') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace update_request_detail

UpdaterSettings updater_settings(const window::AppHandle& app) {
  if (auto registered = app.state<UpdaterSettings>()) return *registered;
  UpdaterSettings settings;
  if (auto host = app.state<shell::DesktopHost>(); host && host->variable) {
    http::TransferSettings development;
    if (auto ca = host->variable("KESTROVA_RELEASE_CA_FILE"); ca && !ca->empty()) development.ca_file = *ca;
    development.connect_to = host->variable("KESTROVA_RELEASE_CONNECT_TO");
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
  auto client = http::HttpClient::create(limits, std::move(*roots), std::move(mappings),
                                         std::string(kUpdaterAgent) + version);
  if (!client) {
    return std::unexpected(std::string(client.error() == http::HttpClient::CreateFailure::no_certificate
                                           ? kCertificateInvalid
                                           : kUpdaterUnavailable));
  }
  return Updater{std::move(*endpoint), config.update_public_key, std::move(version), std::move(*client),
                 settings.package_limit, settings.record_limit};
}

std::optional<std::string> check_address(const base::Url& endpoint, std::string_view version) {
  std::string text = endpoint.href();
  const std::string current = detail::encode_version(version);
  const std::array<std::pair<std::string_view, std::string_view>, 4> values{{
      {"current_version", current},
      {"target", "windows"},
      {"arch", "x86_64"},
      {"bundle_type", "nsis"},
  }};
  for (const auto& [name, value] : values) {
    detail::replace_all(text, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  for (const auto& [name, value] : values) detail::replace_all(text, "{{" + std::string(name) + "}}", value);
  auto parsed = base::parse_url(text);
  if (!parsed) return std::nullopt;
  return parsed->href();
}

bool rfc3339_date_time(std::string_view text) {
  using detail::digits;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t at = 19;
  if (text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == start) return false;
  }
  if (at >= text.size()) return false;
  if (text[at] == 'Z' || text[at] == 'z') return at + 1 == text.size();
  if (text[at] != '+' && text[at] != '-') return false;
  int offset_hour = 0, offset_minute = 0;
  return at + 6 == text.size() && digits(text, at + 1, 2, offset_hour) && text[at + 3] == ':' &&
         digits(text, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

core::TextResult<std::optional<OfferedUpdate>> read_release(std::string_view body, std::string_view running) {
  const auto invalid = [] { return std::unexpected(std::string(kCheckUnavailable)); };
  auto record = base::json::read<detail::ReleaseRecord>(body);
  if (!record) return invalid();
  if (record->pub_date && !rfc3339_date_time(*record->pub_date)) return invalid();
  auto offered = base::semver::parse(record->version);
  auto current = base::semver::parse(running);
  if (!offered || !current) return invalid();
  // 1. The package of this platform.
  std::optional<std::pair<std::string, std::string>> package;
  if (record->platforms) {
    for (const std::string_view key : {"windows-x86_64-nsis", "windows-x86_64"}) {
      const auto found = record->platforms->find(std::string(key));
      if (found != record->platforms->end() && found->second.url && found->second.signature) {
        package.emplace(*found->second.url, *found->second.signature);
        break;
      }
    }
  } else if (record->url && record->signature) {
    package.emplace(*record->url, *record->signature);
  }
  if (!package) return invalid();
  // 2.
  if (base::semver::compare(*offered, *current) <= 0) return std::optional<OfferedUpdate>();
  return std::optional<OfferedUpdate>(
      OfferedUpdate{record->version, record->notes, std::move(package->first), std::move(package->second)});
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
  auto reply = updater.client->perform(request);
  if (!reply) return unavailable();
  if (reply->status == 204) return std::optional<OfferedUpdate>();
  if (reply->status < 200 || reply->status > 299) return unavailable();
  return read_release(reply->body, updater.version);
}

std::uint8_t download_progress(std::uint64_t received, std::optional<std::uint64_t> announced) {
  if (!announced || *announced == 0) return 0;
  const std::uint64_t scaled = received > UINT64_MAX / 100 ? UINT64_MAX : received * 100;
  const std::uint64_t percent = scaled / *announced;
  return static_cast<std::uint8_t>(percent > 99 ? 99 : percent);
}

core::TextResult<std::string> transfer_package(
    const Updater& updater, const OfferedUpdate& update, const CancelFlag& cancel,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& on_piece) {
  http::HttpClient::Request request;
  request.url = update.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.body_limit = static_cast<std::size_t>(updater.package_limit);
  request.cancel = cancel;
  std::uint64_t seen = 0;
  request.on_chunk = [&](const http::HttpClient::Chunk& chunk) {
    if (chunk.received > seen && on_piece) on_piece(chunk.received - seen, chunk.announced);
    seen = chunk.received;
    return !cancel->load();
  };
  auto reply = updater.client->perform(request);
  if (!reply || reply->status < 200 || reply->status > 299) return std::unexpected(std::string(kDownloadFailed));
  return std::move(reply->body);
}

boost::asio::awaitable<core::TextResult<std::optional<OfferedUpdate>>> on_workers(
    base::WorkerPool& workers, std::function<core::TextResult<std::optional<OfferedUpdate>>(const CancelFlag&)> work) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Set however this coroutine ends: its frame goes with the caller's.
  struct Raise {
    CancelFlag flag;
    ~Raise() { flag->store(true); }
  } raise{cancel};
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
  co_return co_await check_update(desktop->workers(), updater_settings(app), updates, preview);
}

}  // namespace update_commands
}  // namespace kestrova::desktop::update
