#pragma once

// The research release online state: "state/online.json" of the research
// location, read and reconciled with the active release, the selection, the
// retention state, the settings and the studio's own status; the download
// progress written into it; the check for a newer official release and its
// download.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::desktop::studio {

struct Asset;

struct OnlineStatus {
  std::string current;   // the version of the active release
  bool preview = false;  // the channel the stored check belongs to
  std::string phase;     // "", "checking", "downloading", "waiting", "building"
  std::optional<std::uint8_t> progress;  // download progress in percent
  std::uint64_t attempted_at = 0;        // start of the last check; 0: none or abandoned
  std::optional<std::uint64_t> checked_at;
  std::optional<std::string> notes;      // at most 4000 characters
  std::optional<std::string> available;  // a newer version of the channel
  bool checked = false;
  std::optional<std::string> error;
  bool disabled = false;   // a development source folder is bound
  bool requested = false;  // a newer release is selected for installation
  std::optional<std::string> maintenance_error;

  bool operator==(const OnlineStatus&) const = default;
};

}  // namespace kestrova::desktop::studio

template <>
struct kestrova::base::json::Describe<kestrova::desktop::studio::OnlineStatus> {
  using T = kestrova::desktop::studio::OnlineStatus;
  static constexpr std::string_view name = "OnlineStatus";
  static constexpr auto fields = std::tuple{
      field("current", &T::current, with_default),
      field("preview", &T::preview, with_default),
      field("phase", &T::phase, with_default),
      field("progress", &T::progress),
      field("attempted_at", &T::attempted_at, with_default),
      field("checked_at", &T::checked_at),
      field("notes", &T::notes),
      field("available", &T::available),
      field("checked", &T::checked, with_default),
      field("error", &T::error),
      field("disabled", &T::disabled, with_default),
      field("requested", &T::requested, with_default),
      field("maintenance_error", &T::maintenance_error),
  };
};

namespace kestrova::runtime {
class ProfileRuntime;
}
namespace kestrova::window {
class AppHandle;
}

namespace kestrova::desktop::studio::studio_online {

inline constexpr std::string_view kUnfinishedUpdate = "更新暂未完成，当前版本可继续使用。";
inline constexpr std::size_t kNotesLimit = 4000;
inline constexpr std::string_view kChecksMissing = "更新检查尚未就绪";
inline constexpr std::string_view kCheckWhileDevelopment = "开发源码绑定期间不检查官方更新";
inline constexpr std::string_view kUpdateWhileDevelopment = "开发源码绑定期间不更新官方工程";
inline constexpr std::string_view kCheckAgain = "请重新检查更新";
// A state/online.json that the reader refuses (a value out of range, a key
// given twice, not JSON) and that cannot be set aside.
inline constexpr std::string_view kOnlineStateInvalid = "研究更新状态格式无效";
inline constexpr std::string_view kRetryLater = "研究更新下载或校验失败，将自动重试。";
inline constexpr std::string_view kReleaseIdInvalid = "官方版本身份无效";
inline constexpr std::string_view kVersionChanged = "版本已改变，请重新检查更新";
inline constexpr std::string_view kTagMismatch = "发布标签与包内版本不一致";
inline constexpr std::uint64_t kFreshMs = 600'000;       // a check without error stays fresh this long
inline constexpr std::uint64_t kFreshAfterErrorMs = 60'000;
// How long a newer check waits for an older one that gave way to let go of
// the update lock (it writes one state file and answers).
inline constexpr std::chrono::seconds kGivingWayWait{30};

// The key under which a package's failed download is remembered.
std::string package_key(const Asset& asset);

// Whether the stored check still stands for `preview` at `now`.
bool is_fresh(const OnlineStatus& status, bool preview, std::uint64_t now);

// The check for a newer official release: waits its turn among check
// requests (`wait`), answers the stored state unchecked when superseded or,
// unless forced, when it is fresh; else asks the account service and records
// the answer in "state/online.json" (and the release in
// "state/available-release.json"), emitting "studio-online-changed".
boost::asio::awaitable<core::TextResult<OnlineStatus>> check_release(
    window::AppHandle& app, runtime::ProfileRuntime& runtime, bool force,
    std::chrono::milliseconds wait = std::chrono::milliseconds(500));

// Downloads, checks and stores the release of `version` that the last check
// offered, and selects it; any failure after the start is recorded as the
// retry text. Answers the state as read at the end.
boost::asio::awaitable<core::TextResult<OnlineStatus>> download_release(window::AppHandle& app,
                                                                        runtime::ProfileRuntime& runtime,
                                                                        std::string version);

// The stored state reconciled with the active release, the selection and the
// retention state; nothing is written. Blocking.
core::TextResult<OnlineStatus> read_online_state(const core::ResearchPaths& paths);

// The body of "studio_online_status": the state as read, with `disabled`
// from the bound development source, the check cleared when it belongs to the
// other channel, and, while no update operation holds the studio, the
// studio's own phase. Blocking.
core::TextResult<OnlineStatus> online_status(window::AppHandle& app, runtime::ProfileRuntime& runtime);

// The stored state with `progress` set, written back; failures are dropped.
void record_progress(const core::ResearchPaths& paths, std::uint8_t progress);

}  // namespace kestrova::desktop::studio::studio_online
