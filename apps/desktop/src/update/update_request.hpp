#pragma once

// The desktop's updater: one HTTP client made from the release configuration (10 s to connect,
// 600 s per request body included, the configuration's certificate as an extra root, no
// redirects, a user agent of its own), the update endpoint's check request with its release
// record, and the transfer of an offered installer into memory. Every transfer runs on a worker
// and ends soon after its cancel flag is set, also while no byte arrives, so that an abandoned
// check or download never keeps a worker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/runtime/account/account_http.hpp"
#include "update/release_config.hpp"
#include "update/release_record.hpp"
#include "shell/update_checks.hpp"

namespace kestrova::base {
class WorkerPool;
}

namespace kestrova::desktop::window {
class AppHandle;
}

namespace kestrova::desktop::update {

class Updates;

inline constexpr std::string_view kCertificateUnreadable = "无法读取更新证书";
inline constexpr std::string_view kCertificateInvalid = "更新证书无效";
inline constexpr std::string_view kUpdaterUnavailable = "无法准备更新";
inline constexpr std::string_view kDownloadFailed = "更新下载或签名校验失败，请重试。";

inline constexpr std::string_view kPreviewQuery = "?channel=preview";
inline constexpr std::string_view kUpdaterAgent = "Kestrova-updater/";

// What the updater is made with. The start-up's are the defaults with the development settings of
// the program's environment; tests register their own.
struct UpdaterSettings {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{600'000};
  // The largest installer package held in memory, and the largest release record.
  std::uint64_t package_limit = 536'870'912;
  std::size_t record_limit = 1'048'576;
  // How long a check request waits for newer ones.
  std::chrono::milliseconds request_wait = update_checks::kRequestWait;
  // Development settings, kept only when every mapping leads to loopback (like the research
  // release downloads' KESTROVA_RELEASE_CA_FILE and KESTROVA_RELEASE_CONNECT_TO): a certificate
  // trusted besides the system's and the configuration's, and connect-to mappings
  // ("HOST:443:127.0.0.1:PORT", several joined by ",").
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::string> connect_to;
};

// A registered UpdaterSettings, else the defaults with the two development variables of the
// desktop's host.
UpdaterSettings updater_settings(const window::AppHandle& app);

// A prepared updater: the endpoint (with the channel's query), the verification key, the running
// version and the client every request of it goes through.
struct Updater {
  base::Url endpoint;
  std::string public_key;
  std::string version;
  std::shared_ptr<const runtime::account_http::HttpClient> client;
  std::uint64_t package_limit = 0;
  std::size_t record_limit = 0;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

namespace update_commands {

// The updater of `config` on the channel: kUpdateEndpointInvalid for an endpoint that is no
// absolute https address, kCertificateUnreadable and kCertificateInvalid for the configuration's
// (or the development setting's) certificate file, kUpdaterUnavailable when the client cannot be
// made.
core::TextResult<Updater> prepare_updater(const ReleaseConfig& config, bool preview, std::string version,
                                          const UpdaterSettings& settings);

// One check with `updater`, blocking: none for 204 or a release that is not newer; every failure
// kCheckUnavailable.
core::TextResult<std::optional<OfferedUpdate>> request_update(const Updater& updater, const CancelFlag& cancel);

// The installer of `update`, blocking: `on_piece` sees every piece's length and the announced
// length; every failure of the transfer (a status outside 2xx, a cut body, the size limit, a
// cancel) is kDownloadFailed.
core::TextResult<std::string> transfer_package(
    const Updater& updater, const OfferedUpdate& update, const CancelFlag& cancel,
    const std::function<void(std::uint64_t piece, std::optional<std::uint64_t> announced)>& on_piece);

// Runs `work` on the workers with a fresh cancel flag, which is set when the caller stops waiting
// (a newer request, an aborted task) or the work ends.
base::Awaitable<core::TextResult<std::optional<OfferedUpdate>>> on_workers(
    base::WorkerPool& workers, std::function<core::TextResult<std::optional<OfferedUpdate>>(const CancelFlag&)> work);

// Prepares the updater from the configuration of `updates` and asks the endpoint on a worker;
// without a configuration none, without any request. Dropping it abandons the request.
base::Awaitable<core::TextResult<std::optional<OfferedUpdate>>> check_update(base::WorkerPool& workers,
                                                                            const UpdaterSettings& settings,
                                                                            const Updates& updates, bool preview);
base::Awaitable<core::TextResult<std::optional<OfferedUpdate>>> check_update(window::AppHandle& app,
                                                                            const Updates& updates, bool preview);

}  // namespace update_commands
}  // namespace kestrova::desktop::update
