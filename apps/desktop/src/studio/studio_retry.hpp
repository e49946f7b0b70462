#pragma once

// The retry of a failed official update: "studio_retry_update" leaves the
// pending update's id in "state/retry-update.json" of the research location,
// and the studio watch takes it from there on its next tick and runs the
// official update again for that pending update.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "window/shell.hpp"

namespace kestrova::runtime {
class ProfileRuntime;
}

namespace kestrova::desktop::studio {

inline constexpr std::string_view kRetryRequestFile = "retry-update.json";
inline constexpr std::string_view kRetryDevelopment = "开发源码绑定期间不能重试官方更新";
inline constexpr std::string_view kRetryStatusChanged = "工程状态已改变，请等待当前更新完成";
inline constexpr std::string_view kRetryUnknownUpdate = "此更新已处理或不存在，请重新查看更新状态。";
inline constexpr std::string_view kRetryTargetChanged = "官方更新目标已改变，请重新查看工程状态";

namespace studio_retry {

// The retry request of `research`: none without "state/retry-update.json";
// else its one JSON string, a canonical UUID, after the file is removed. A
// file that does not hold one is set aside (core::set_aside_unreadable) and
// answers none; one that cannot be read or removed stays and answers the
// failure's text. Blocking.
core::TextResult<std::optional<std::string>> take_retry_request(const std::filesystem::path& research);

// The body of "studio_retry_update": with no development source bound, the
// studio status in "error" and its revision the pending official update's
// "release:<id>", writes `id` as the retry request, all under the studio
// work lock. Blocking.
core::TextResult<> retry_update(window::AppHandle& app, runtime::ProfileRuntime& runtime, std::string_view id);

}  // namespace studio_retry

}  // namespace kestrova::desktop::studio
