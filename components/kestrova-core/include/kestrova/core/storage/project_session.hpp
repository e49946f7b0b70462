#pragma once

#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core::project_session {

inline constexpr std::string_view kInvalidActivityIdMessage = "工程活动身份无效";

// Thread, run and review ids that name work trees, sessions, jobs and pending reviews must be
// canonical UUIDs: exactly 36 characters, lower-case hexadecimal digits in groups 8-4-4-4-12.
TextResult<> validate_activity_id(std::string_view id);

}  // namespace kestrova::core::project_session
