#pragma once

// The context usage of a thread and the predicted next message of its
// finished turn: each run is predicted at most once, only while holding the
// runtime's prediction lock, within a bounded wait, and its outcome stored.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/runtime/models/message_predictions.hpp"

namespace kestrova::desktop::input::predictions {

// The prediction model: the default asks the engine of the finished turn.
using PredictionModel = std::function<base::Awaitable<runtime::prediction_model::PredictionResult>(
    std::shared_ptr<runtime::ProfileRuntime>, core::Run, std::shared_ptr<base::Notify>,
    std::shared_ptr<const runtime::PredictionSource>)>;

// What a prediction uses; tests shorten the times and replace the model.
struct PredictionSettings {
  runtime::message_predictions::PredictionTimings timings;
  PredictionModel model;  // empty: prediction_model::predict
};

// The thread's latest usage record as JSON, or null.
std::expected<nlohmann::json, std::string> context_usage(runtime::ProfileRuntime& runtime, const std::string& thread);

// The predicted message of `run` as a JSON string, or null; a store error's text.
base::Awaitable<std::expected<nlohmann::json, std::string>> prediction_get(std::shared_ptr<runtime::ProfileRuntime> runtime,
                                                                          std::string thread, std::string run,
                                                                          PredictionSettings settings);

// Cancels the running prediction when it is for `run`.
void prediction_cancel(runtime::ProfileRuntime& runtime, const std::string& run);

}  // namespace kestrova::desktop::input::predictions
