#pragma once

// Which copy of the provider catalog is used, in this order: the local
// override "provider-catalog.json" in the data root, the catalog the account
// service publishes ("models/catalog", downloaded within a limit), the last
// download that passed every check (the offline cache
// "provider-catalog-{digest}.json", one per service address), the built-in
// catalog. The refresh never fails as a whole: what went wrong becomes a
// notice and a fallback, or the local file's own error text.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/gateway/provider_catalog.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::runtime::catalog_remote {

// The account service's catalog endpoint, as the account client holds it.
struct EndpointNotConfigured {};
struct EndpointInvalid {};
struct EndpointAddress {
  std::string base_url;  // the parsed address's normalised text
};
using Endpoint = std::variant<EndpointNotConfigured, EndpointInvalid, EndpointAddress>;

// What the refresh needs of the account service client. The account client
// implements it; until then unconfigured_source() stands in.
class CatalogSource {
 public:
  virtual ~CatalogSource() = default;
  virtual Endpoint catalog_endpoint() const = 0;
  // The body bytes of GET "models/catalog" relative to the base address, or
  // its failure text ("目录服务地址无效", "目录服务不可用", "目录下载中断",
  // "目录响应过大" above 524,288 bytes). The refresh stops waiting at its
  // limit; the transfer may run on and its outcome is dropped.
  virtual base::Awaitable<core::TextResult<std::string>> download_catalog() const = 0;
};

// The account client without a service address: no catalog endpoint.
std::shared_ptr<const CatalogSource> unconfigured_source();

inline constexpr std::chrono::milliseconds kDownloadLimit{3000};

inline constexpr std::string_view kLocalNotice = "正在使用本机指定的模型目录。";
inline constexpr std::string_view kInvalidServiceNotice = "模型目录服务配置无效，正在使用内置目录。";
inline constexpr std::string_view kCacheNotWrittenNotice = "模型目录已更新，但无法保存离线副本。";
inline constexpr std::string_view kCachedNotice = "暂时无法更新模型目录，正在使用上次成功下载的目录。";
inline constexpr std::string_view kBuiltinNotice = "暂时无法更新模型目录，正在使用内置目录。";

// Chooses the catalog for `data_root`. Only the download is awaited; the
// file checks, reads and the cache write run inline. `source` must outlive
// the refresh.
base::Awaitable<CatalogRefresh> refresh(const CatalogSource& source, std::filesystem::path data_root,
                                        std::chrono::steady_clock::duration limit = kDownloadLimit);

// Makes a refreshed catalog the runtime's catalog, when the outcome is
// authoritative and holds providers and the stored provider connections
// could be brought in line with it (under the execution gate, then the store
// mutex); then publishes a new store revision. Otherwise the catalog in use
// stays. Answers whether it was replaced. The caller serialises refreshes.
bool adopt(ProfileRuntime& runtime, const CatalogRefresh& refresh);

// "provider-catalog-" + SHA-256 hex of the base address + ".json" in `directory`.
std::filesystem::path cache_path(const std::filesystem::path& directory, std::string_view base_url);

// Bytes of a download or cache file: at most 524,288 ("模型目录过大"), UTF-8
// ("模型目录编码无效"), then the catalog parser.
core::TextResult<std::vector<CatalogProvider>> parse_cache(std::string_view bytes);
// The cache file read ("无法读取模型目录缓存" when it cannot be) and parsed.
core::TextResult<std::vector<CatalogProvider>> read_cache(const std::filesystem::path& path);
// Replaces the cache file atomically through a temporary file beside it; on
// failure the earlier file stays as it was.
core::TextResult<> write_cache(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrova::runtime::catalog_remote
