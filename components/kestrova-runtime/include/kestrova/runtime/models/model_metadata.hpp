#pragma once

// What the engine is told about a configured model. For now: which engine
// reasoning level an effort id stands for.

#include <optional>
#include <string_view>
#include <vector>

#include "kestrova/core/records/model_adapter.hpp"

namespace kestrova::runtime::model_metadata {

// The engine reasoning levels, compared exactly.
inline constexpr std::string_view kReasoningLevels[] = {"none", "minimal", "low",  "medium",
                                                        "high", "xhigh",   "max",  "ultra"};

// The engine reasoning level of `effort_id`: the text under "reasoning.effort"
// (or, when that key is absent, "reasoning_effort") of the first option with
// that id, else the id itself; nothing when the candidate is no level. A
// non-text value under "reasoning.effort" keeps the id as the candidate. The
// result views into `options` or `effort_id`.
std::optional<std::string_view> option_effort(const std::vector<core::ReasoningOption>& options,
                                              std::string_view effort_id);

}  // namespace kestrova::runtime::model_metadata
