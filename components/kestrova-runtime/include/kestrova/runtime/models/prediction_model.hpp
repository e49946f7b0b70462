#pragma once

// The predicted next message of one finished run, sampled from the engine
// that ran the run's turn, still holding its thread. The turn's gateway is
// first made single-request, so exactly one more model request passes it,
// without tools and with a small output budget. The sample's token usage is
// stored for the run; an answer that holds a stored secret is never offered.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/records/run.hpp"

namespace kestrova::base {
class Notify;
}
namespace kestrova::codex {
struct EngineSample;
}
namespace kestrova::runtime {
class ProfileRuntime;
class ModelGateway;
struct PredictionSource;
}  // namespace kestrova::runtime

namespace kestrova::runtime::prediction_model {

inline constexpr std::string_view kNoSource = "没有可复用的预测来源";
inline constexpr std::string_view kNoGateway = "预测需要受控模型通道";
inline constexpr std::string_view kSourceGone = "预测来源已失效";
inline constexpr std::string_view kTurnMissing = "预测来源轮次缺失";
inline constexpr std::string_view kBadContent = "预测内容无效";
inline constexpr std::string_view kBadFormat = "预测格式无效";
inline constexpr std::string_view kFieldMissing = "预测字段缺失";
inline constexpr std::string_view kTooLong = "预测超过 300 个字符";

inline constexpr std::size_t kMaxPredictionChars = 300;

// None, or one text of 1 to 300 characters without white space at its ends.
using Prediction = std::optional<std::string>;
using PredictionResult = std::expected<Prediction, std::string>;

// The fixed instruction, the schema sentence and the compact schema (1501
// bytes).
const std::string& prediction_prompt();
// The instruction alone (1242 bytes) and the schema text (217 bytes).
std::string_view prediction_instruction();
std::string_view prediction_schema();

// The answer check: JSON (after trimming) holding `predicted_message`, a
// string of at most 300 characters once trimmed (blank: none) or null.
PredictionResult parse_prediction(std::string_view output);

// {"cachedInputTokens", "inputTokens", "outputTokens"}, each a count or null.
nlohmann::json token_usage_json(const codex::EngineSample& sample);

// Lets exactly one more request through the gateway; never cleared.
void mark_single_shot(ModelGateway& gateway);

// The prediction for `run`, sampled from `source` (which may be empty). The
// store mutex is taken for the binding and turn reads and again for the
// usage, never across the sample; signalling `cancel` withdraws the sample.
// The caller may stop waiting and drop the call at any suspension.
base::Awaitable<PredictionResult> predict(std::shared_ptr<ProfileRuntime> runtime, core::Run run,
                                          std::shared_ptr<base::Notify> cancel,
                                          std::shared_ptr<const PredictionSource> source);

}  // namespace kestrova::runtime::prediction_model
