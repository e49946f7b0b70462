#include "kestrova/runtime/gateway/catalog_remote.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kestrova/base/async/timeout.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/platform/files.hpp"
#include "kestrova/runtime/gateway/provider_connections.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::catalog_remote {

namespace {

namespace fs = std::filesystem;
using core::TextResult;

class CatalogRemoteUnconfigured final : public CatalogSource {
 public:
  Endpoint catalog_endpoint() const override { return EndpointNotConfigured{}; }
  boost::asio::awaitable<TextResult<std::string>> download_catalog() const override {
    co_return std::unexpected(std::string("目录服务不可用"));
  }
};

CatalogRefresh catalog_remote_with_notice(CatalogRefresh refresh, std::optional<std::string_view> notice,
                                          bool authoritative) {
  if (notice) refresh.notice = std::string(*notice);
  refresh.authoritative = authoritative;
  return refresh;
}

// Removes the temporary file of a failed cache write.
struct CatalogRemoteTemporary {
  fs::path path;
  bool keep = false;
  ~CatalogRemoteTemporary() {
    if (!keep && !path.empty()) (void)platform::remove_entry(path);
  }
};

// Whether `name` is that of a temporary file as earlier versions of the
// cache writer made them, without a lock: "." + a cache file's name + "." +
// six letters or digits.
bool catalog_remote_unlocked_temporary(std::string_view name) {
  constexpr std::string_view prefix = ".provider-catalog-";
  constexpr std::string_view middle = ".json.";
  if (name.size() != prefix.size() + 64 + middle.size() + 6 || !name.starts_with(prefix)) return false;
  const std::string_view digest = name.substr(prefix.size(), 64);
  const std::string_view random = name.substr(prefix.size() + 64 + middle.size());
  const auto all = [](std::string_view text, auto allowed) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return allowed(c); });
  };
  return name.substr(prefix.size() + 64, middle.size()) == middle &&
         all(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         all(random, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// Those files in `folder`: no writer makes them any longer, so each is what
// a writer killed before its rename left. Failures are ignored.
void catalog_remote_remove_unlocked_temporaries(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code status_error;
    if (!catalog_remote_unlocked_temporary(it->path().filename().native())) continue;
    if (it->is_symlink(status_error) || !it->is_regular_file(status_error)) continue;
    (void)platform::remove_entry(it->path());
  }
}

}  // namespace

std::shared_ptr<const CatalogSource> unconfigured_source() {
  static const auto source = std::make_shared<const CatalogRemoteUnconfigured>();
  return source;
}

fs::path cache_path(const fs::path& directory, std::string_view base_url) {
  return directory / ("provider-catalog-" + base::sha256_hex(base_url) + ".json");
}

TextResult<std::vector<CatalogProvider>> parse_cache(std::string_view bytes) {
  if (bytes.size() > provider_catalog::kMaxBytes) return std::unexpected(std::string("模型目录过大"));
  if (!base::is_valid_utf8(bytes)) return std::unexpected(std::string("模型目录编码无效"));
  return provider_catalog::parse(bytes);
}

TextResult<std::vector<CatalogProvider>> read_cache(const fs::path& path) {
  constexpr std::string_view kUnreadable = "无法读取模型目录缓存";
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(std::string(kUnreadable));
  std::string bytes;
  char buffer[16384];
  while (bytes.size() <= provider_catalog::kMaxBytes) {
    std::size_t want = std::min(sizeof buffer, provider_catalog::kMaxBytes + 1 - bytes.size());
    ssize_t got = ::read(file->descriptor(), buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::string(kUnreadable));
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return parse_cache(bytes);
}

TextResult<> write_cache(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return std::unexpected(std::string("目录缓存路径无效"));
  std::error_code error;
  fs::create_directories(parent, error);
  if (error) return std::unexpected(std::string("无法创建目录缓存"));
  // Held locked while it is written, so that what a writer killed before its
  // rename left is known as such and goes with a later write.
  auto temporary = core::create_temporary_file(parent);
  if (!temporary) return std::unexpected(std::string("无法创建目录缓存"));
  CatalogRemoteTemporary removed{temporary->path};
  if (!temporary->file.write_all(bytes)) return std::unexpected(std::string("无法写入目录缓存"));
  if (!temporary->file.sync()) return std::unexpected(std::string("无法保存目录缓存"));
  if (!platform::rename_replacing(temporary->path, path)) return std::unexpected(std::string("无法替换目录缓存"));
  removed.keep = true;
  temporary->file.close();
  (void)platform::sync_directory(parent);
  core::remove_leftover_temporary_files(parent);
  catalog_remote_remove_unlocked_temporaries(parent);
  return {};
}

boost::asio::awaitable<CatalogRefresh> refresh(const CatalogSource& source, fs::path data_root,
                                               std::chrono::steady_clock::duration limit) {
  // 1. A local override wins, broken or not; so does a check that fails.
  std::error_code error;
  const bool local = fs::exists(data_root / provider_catalog::kFileName, error);
  if (local || error) {
    co_return catalog_remote_with_notice(provider_catalog::load_cached(data_root), kLocalNotice, true);
  }
  // 2. and 3. No service, or one configured wrongly.
  const Endpoint endpoint = source.catalog_endpoint();
  if (std::holds_alternative<EndpointNotConfigured>(endpoint)) {
    co_return provider_catalog::load_cached(data_root);
  }
  if (std::holds_alternative<EndpointInvalid>(endpoint)) {
    co_return catalog_remote_with_notice(provider_catalog::load_cached(data_root), kInvalidServiceNotice, false);
  }
  // 4. and 5. The download, kept only once it parses.
  const fs::path cache = cache_path(data_root, std::get<EndpointAddress>(endpoint).base_url);
  std::optional<TextResult<std::string>> downloaded;
  try {
    downloaded = co_await base::with_timeout(source.download_catalog(), limit);
  } catch (const boost::system::system_error& error) {
    // The caller's cancellation ends the refresh; any other failure of the
    // download is a failed download.
    if (error.code() == boost::asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  if (downloaded && *downloaded) {
    auto parsed = parse_cache(**downloaded);
    if (parsed) {
      CatalogRefresh fresh{std::move(*parsed), std::nullopt, true};
      if (!write_cache(cache, **downloaded)) fresh.notice = std::string(kCacheNotWrittenNotice);
      co_return fresh;
    }
  }
  // 6. The last good download, else the built-in catalog. Neither the
  // download's own text nor the cache's reaches the user.
  if (auto cached = read_cache(cache)) {
    co_return CatalogRefresh{std::move(*cached), std::string(kCachedNotice), false};
  }
  co_return catalog_remote_with_notice(provider_catalog::load_cached(data_root), kBuiltinNotice, false);
}

bool adopt(ProfileRuntime& runtime, const CatalogRefresh& refresh) {
  const auto* providers = std::get_if<std::vector<CatalogProvider>>(&refresh.catalog);
  if (!refresh.authoritative || !providers) return false;
  ProviderCatalog values = provider_catalog::to_profile_catalog(refresh);
  {
    auto gate = runtime.execution_gate().lock();
    auto reconciled = runtime.with_store(
        [&](core::Store& store) { return provider_connections::reconcile_credentials(store, *providers); });
    if (!reconciled) return false;
    runtime.replace_catalog_state(CatalogState{std::move(values.providers), std::move(values.notice), values.flag});
  }
  runtime.publish_revision();
  return true;
}

}  // namespace kestrova::runtime::catalog_remote
