#pragma once

// The desktop update's two operations on the endpoint: the check, which keeps the update status
// in step with what the endpoint offers, and the download, which turns an offered release into
// the held candidate. Both hold the operation lock of `Updates` for their whole run (only ever
// tried), and write their results under the check lock of `UpdateChecks`, so that a change of
// the update channel applies wholly before or after them.

#include <string>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::desktop::window {
class AppHandle;
}

namespace kestrova::desktop::update {

class Updates;

// The check's answers besides an error text.
inline constexpr std::string_view kOutcomeSuperseded = "superseded";
inline constexpr std::string_view kOutcomeBusy = "busy";
inline constexpr std::string_view kOutcomeReady = "ready";
inline constexpr std::string_view kOutcomeUnconfigured = "unconfigured";
inline constexpr std::string_view kOutcomeAvailable = "available";
inline constexpr std::string_view kOutcomeCached = "cached";
inline constexpr std::string_view kOutcomeLatest = "latest";

inline constexpr std::string_view kOperationBusy = "更新正在进行";
inline constexpr std::string_view kUpdateStateMissing = "更新状态尚未就绪";

namespace update_commands {

// One check: waits its turn on the desktop request counter ("superseded" when a newer request
// came), tries the operation lock ("busy"), reads the channel (starting the status over when it
// changed), answers "ready" for a held candidate (a manual check verifies it first),
// "unconfigured" without a configuration, "available" or "cached" when no check is due, and
// otherwise asks the endpoint: "latest", "available", "superseded" when a newer request or a
// channel change came meanwhile, or the failure's text (recorded).
base::Awaitable<core::TextResult<std::string>> run_check(window::AppHandle& app, Updates& updates, bool manual);

// One download: kOperationBusy while another operation runs; success at once with a held
// candidate; otherwise asks the endpoint afresh, transfers the offered installer with its
// progress in the status, verifies and saves it, and holds it as "ready". A failure is recorded
// and answered; a success zeroes the failure count.
base::Awaitable<core::TextResult<>> download_update(window::AppHandle& app, Updates& updates);

}  // namespace update_commands
}  // namespace kestrova::desktop::update
