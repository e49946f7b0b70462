#pragma once

// Thread samples: one extra model reply on an existing thread without a turn
// (AgentEngine::thread_sample), used for the predicted next messages. A
// sample is withdrawn with "thread/sample/cancel" when its caller cancels it
// or its answer is late; an answer is accepted only for the expected turn and
// within the size limits below.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/codex/engine_result.hpp"
#include "kestrova/codex/protocol_records.hpp"

namespace kestrova::codex::predictions {

inline constexpr std::size_t kMaxPromptBytes = 4000;
inline constexpr std::size_t kMaxSampleTextBytes = 65536;
inline constexpr std::string_view kTurnTrigger = "composer_predictions";

// Reads the "thread/sample" result (InvalidResponse "invalid sample response")
// and accepts it only for `expected_turn_id`, with a response id, a text of at
// most kMaxSampleTextBytes and no more cached than input tokens
// (InvalidResponse "invalid sample identity, size or usage").
EngineResult<EngineSample> check_sample(const nlohmann::json& result, std::string_view expected_turn_id);

}  // namespace kestrova::codex::predictions
