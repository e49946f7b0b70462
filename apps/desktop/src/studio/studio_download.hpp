#pragma once

// Official research releases before they become a studio build: the release
// records the account service relays ("research/releases"), the choice of the
// release to update to, the check of its package asset, the download client
// with its redirect rule, the unpacking of a package under fixed limits and
// the reading of an unpacked release's "release.json". Every failure is one
// text, shown or stored unchanged by the callers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/base/json.hpp"
#include "kestrova/base/semver.hpp"
#include "studio/studio_release.hpp"

namespace kestrova::runtime::account {
class AccountClient;
struct ServiceEndpoint;
}
namespace kestrova::runtime::account_http {
class HttpClient;
}

namespace kestrova::desktop::studio {

// One file attached to a release.
struct Asset {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> digest;  // "sha256:" and 64 hexadecimal digits
  std::string browser_download_url;
  bool operator==(const Asset&) const = default;
};

// One release as the hosting service describes it.
struct GithubRelease {
  std::string tag_name;  // "v" and the package version
  bool draft = false;
  bool prerelease = false;
  std::optional<std::string> body;  // release notes
  std::vector<Asset> assets;
  bool operator==(const GithubRelease&) const = default;
};

}  // namespace kestrova::desktop::studio

template <>
struct kestrova::base::json::Describe<kestrova::desktop::studio::Asset> {
  using T = kestrova::desktop::studio::Asset;
  static constexpr std::string_view name = "Asset";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("size", &T::size),
                                            field("digest", &T::digest),
                                            field("browser_download_url", &T::browser_download_url)};
};

template <>
struct kestrova::base::json::Describe<kestrova::desktop::studio::GithubRelease> {
  using T = kestrova::desktop::studio::GithubRelease;
  static constexpr std::string_view name = "GithubRelease";
  static constexpr auto fields = std::tuple{field("tag_name", &T::tag_name), field("draft", &T::draft),
                                            field("prerelease", &T::prerelease), field("body", &T::body),
                                            field("assets", &T::assets)};
};

namespace kestrova::desktop::studio::studio_download {

inline constexpr std::string_view kUserAgent = "Kestrova-research-updater";
inline constexpr std::uint64_t kMaxPackageBytes = 134'217'728;  // 128 MiB
inline constexpr std::size_t kMaxEntries = 10'000;
inline constexpr std::uint64_t kMaxEntryBytes = 33'554'432;    // 32 MiB
inline constexpr std::uint64_t kMaxTotalBytes = 268'435'456;   // 256 MiB
inline constexpr std::size_t kMaxRedirects = 5;

inline constexpr std::string_view kCheckUnavailable = "暂时无法检查研究更新，请稍后重试。";
inline constexpr std::string_view kInfoUnavailable = "研究版本信息暂不可用，请稍后重试。";
inline constexpr std::string_view kCurrentIncomparable = "当前研究版本无法比较";
inline constexpr std::string_view kTagInvalid = "官方版本标签无效";
inline constexpr std::string_view kWrongChannel = "研究版本不属于所选更新通道";
inline constexpr std::string_view kNoUniquePackage = "官方版本缺少唯一的研究发布包";
inline constexpr std::string_view kAddressOrSizeInvalid = "官方发布包地址或大小无效";
inline constexpr std::string_view kDigestMissing = "官方发布包缺少校验值";
inline constexpr std::string_view kDigestInvalid = "官方发布包校验值无效";
inline constexpr std::string_view kRedirectInvalid = "官方发布包重定向无效";
inline constexpr std::string_view kResponseTooLarge = "官方更新响应过大";
inline constexpr std::string_view kDownloadCheckFailed = "官方发布包下载校验失败";
inline constexpr std::string_view kDownloadFailed = "官方发布包下载失败";
inline constexpr std::string_view kClientFailed = "无法建立官方发布包下载连接";
inline constexpr std::string_view kTooManyEntries = "研究发布包文件过多";
inline constexpr std::string_view kUnsafePath = "研究发布包包含不安全或重复路径";
inline constexpr std::string_view kTotalOverflow = "发布包过大";
inline constexpr std::string_view kExpandsTooFar = "研究发布包展开过大";
inline constexpr std::string_view kEntryTooLarge = "研究发布包文件过大";
inline constexpr std::string_view kUnlistedFiles = "研究发布包包含清单外文件";
inline constexpr std::string_view kIncompatible = "研究发布包版本或清单不兼容";
inline constexpr std::string_view kFileScopeInvalid = "发布包文件范围无效";
inline constexpr std::string_view kDigestMismatchPrefix = "研究发布包校验失败：";

// Where the build's official releases live (release_settings.hpp).
struct ReleaseLocation {
  std::string repository;     // compared with a manifest's `repository`
  std::string download_base;  // prefix of every package address
  std::vector<std::string> redirect_hosts;
};
const ReleaseLocation& official_location();

// The package asset of a release and the release's parsed version.
struct PackageAsset {
  Asset asset;
  base::semver::Version version;
  std::string version_text;  // the tag without its "v"
};

// The release to update to from `current_version` on the channel (`preview`
// includes previews): the highest eligible version above it, the first of
// equal ones; none when there is none; the package error of that release,
// with no fallback to an older one.
std::expected<std::optional<GithubRelease>, std::string> choose_release(const std::vector<GithubRelease>& releases,
                                                                        std::string_view current_version,
                                                                        bool preview);

// Checks one release against the channel and answers its one package asset.
std::expected<PackageAsset, std::string> release_asset_url(const GithubRelease& release, bool preview);

// Asks the account service (GET "research/releases", no token) for the
// release list and chooses from it. Blocking: run it on a worker thread.
std::expected<std::optional<GithubRelease>, std::string> fetch_release_info(
    const runtime::account::AccountClient& client, std::string_view current_version, bool preview);
std::expected<std::optional<GithubRelease>, std::string> fetch_release_info(
    const runtime::account::ServiceEndpoint& service, std::string_view current_version, bool preview);

// Whether a redirect to `target` may be followed after `earlier` addresses:
// https to one of the listed hosts, and at most kMaxRedirects of them.
bool redirect_allowed(std::string_view target, std::size_t earlier,
                      const ReleaseLocation& location = official_location());

// Development settings of the download client, empty in the product (see
// account_http::loopback_transfer_settings): KESTROVA_RELEASE_CA_FILE and
// KESTROVA_RELEASE_CONNECT_TO, kept only when the mapping leads to loopback.
struct DownloadSettings {
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::string> connect_to;
};
// The two from the desktop host's variables (`variable` answers none for an
// unset one; empty values count as unset).
DownloadSettings download_settings(const std::function<std::optional<std::string>(std::string_view)>& variable);

// The client of release downloads: user agent kUserAgent, 15 s to connect,
// 180 s per request, no redirects of its own (the download follows them with
// redirect_allowed). The HTTP client's own text when it cannot be made.
std::expected<std::shared_ptr<const runtime::account_http::HttpClient>, std::string> research_http_client(
    const DownloadSettings& settings);

// Downloads the package of `asset` with `client`: GET of its address with
// the header "X-GitHub-Api-Version: 2022-11-28", redirects followed as
// redirect_allowed permits, at most kMaxPackageBytes announced or received.
// `progress` sees each chunk (bytes so far, the announced length). The bytes
// must be exactly the asset's size and their SHA-256 its digest (the
// digest's hexadecimal digits compared in either case).
std::expected<std::string, std::string> download_package(
    const runtime::account_http::HttpClient& client, const Asset& asset,
    const std::function<void(std::uint64_t received, std::optional<std::uint64_t> announced)>& progress = {},
    const ReleaseLocation& location = official_location());

// Unpacks a package's bytes into `destination` and checks it completely
// against its own manifest; what was written stays on failure.
std::expected<Release, std::string> unpack_release_package(std::string_view bytes,
                                                           const std::filesystem::path& destination);

// Reads and checks "release.json" of an unpacked release folder and every file
// it lists.
std::expected<Release, std::string> read_release_manifest(const std::filesystem::path& folder);

}  // namespace kestrova::desktop::studio::studio_download
