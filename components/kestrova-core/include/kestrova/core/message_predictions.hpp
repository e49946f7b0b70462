#pragma once

// The predicted next message offered after a reply: one row per run in
// `message_predictions` that records that a prediction was attempted, the
// suggestion it produced and its token usage, so that a run is predicted at
// most once, across refreshes and restarts. None of these operations raises
// the change revision; an update of a run without a row changes nothing.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/store_error.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::core {

// A reply qualifies when its weight is at least this and it finished at most
// kPredictionReplyAgeMs before now.
inline constexpr std::uint64_t kPredictionReplyWeight = 320;
inline constexpr std::int64_t kPredictionReplyAgeMs = 600'000;

// What is recorded for a run.
enum class PredictionState : std::uint8_t {
  not_attempted,       // no row
  without_suggestion,  // an attempt under way, or one that produced nothing
  suggested,
};

struct PredictionLookup {
  PredictionState state = PredictionState::not_attempted;
  std::string suggestion;  // the text when `state` is suggested, else empty

  bool operator==(const PredictionLookup&) const = default;
};

namespace message_predictions {

// Records the attempt for `run_id`: true when this call recorded it, false
// when one was recorded before (two racing callers start one prediction).
StoreResult<bool> create(Store& store, std::string_view run_id);

// Stores the outcome of the attempt; none stores that it produced nothing.
StoreResult<void> set_suggestion(Store& store, std::string_view run_id,
                                 const std::optional<std::string>& suggestion);

StoreResult<PredictionLookup> suggestion(Store& store, std::string_view run_id);

// Stores the prediction's token usage as compact JSON text.
StoreResult<void> set_token_usage(Store& store, std::string_view run_id, const nlohmann::json& usage);

}  // namespace message_predictions

// The weight of a reply text: 1 for each letter or number (Unicode general
// categories L and N) up to U+007F, 4 for each one above; every other
// character, and every byte of an ill-formed sequence, weighs 0.
std::uint64_t reply_weight(std::string_view text);

// Whether the reply of `run_id` may be followed by a predicted message:
// prediction_context accepts the run, it finished between 0 and
// kPredictionReplyAgeMs before `now` (a finish time after `now` does not
// qualify), and its reply text weighs at least kPredictionReplyWeight. The
// reply text is the latest completed, non-blank final answer item, else the
// latest such phase-less message item, else (for content schema 0 only) the
// latest assistant message that is not partial, else empty. A missing thread
// ("会话不存在") or run ("执行记录不存在") is an error, not false. Only reads.
StoreResult<bool> reply_qualifies_for_prediction(
    Store& store, std::string_view thread_id, std::string_view run_id,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kestrova::core
