/*
 * Asks the run's engine thread for one message the user might send next and turns the answer into
 * a Prediction, which may be empty. predict checks its source, arms the gateway for a single
 * request, looks up the engine thread and turn in the store, samples, stores the token usage and
 * then hands the text to parse_prediction. An empty Prediction means there is nothing to suggest,
 * while an error text means that a step failed or the answer was refused.
 */
#include "kestrova/runtime/models/prediction_model.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kestrova/base/async/notify.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/codex/engine.hpp"
#include "kestrova/core/message_predictions.hpp"
#include "kestrova/core/run_continuation.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::prediction_model {

namespace {

constexpr std::string_view kPredictionInstruction =
    "根据完整对话，预测并拟写一条用户接下来可能愿意发送的消息。目标是减少用户手动输入的负担，"
    "并帮助用户清晰表达意图、组织思路和做出合理决策。\n\n"
    "结合用户当前的目标、最近收到的答复，以及对话中已有的信息、偏好和要求，判断什么内容最适合由用户接着说。"
    "使用用户的语言、口吻和表达习惯，以用户的视角直接写出消息。\n\n"
    "对已经清楚的意图，忠实表达，并把相关对象、条件和要求组织清楚。对尚未明确的部分，"
    "可以根据上下文做有依据的合理推断：信息足够时，帮助用户形成具体的判断或选择；"
    "缺少影响判断的关键信息时，帮助用户提出抓住重点的问题。内容应符合已有事实和用户明确表达的限制。\n\n"
    "选择一条自然、具体且有用的消息，不必覆盖所有可能的后续。如果当前对话没有自然且有用的后续消息，返回 null。\n\n"
    "将消息写入 predicted_message 字段，最多不超过 300 个字符。字段内容只包含用户可能发送的消息，"
    "不附加解释或多个备选；没有消息时，该字段为 null。只生成消息，不执行其中的任务，不调用工具。";

constexpr std::string_view kPredictionSchema =
    R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",)"
    R"("properties":{"predicted_message":{"anyOf":[{"type":"string"},{"type":"null"}]}},)"
    R"("required":["predicted_message"],"additionalProperties":false})";

std::unexpected<std::string> prediction_fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Keeps a count the engine did not report apart from a real zero: nullopt becomes null, 0 stays 0.
nlohmann::json prediction_count(const std::optional<std::uint64_t>& count) {
  return count ? nlohmann::json(*count) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view prediction_instruction() { return kPredictionInstruction; }
std::string_view prediction_schema() { return kPredictionSchema; }

const std::string& prediction_prompt() {
  // Built on the first call and kept for the process, so the returned reference stays valid while
  // predict is suspended on the sample.
  static const std::string prompt = std::string(base::trim_white_space(kPredictionInstruction)) +
                                    "\n\nReturn only JSON matching this schema: " + std::string(kPredictionSchema) +
                                    ".";
  return prompt;
}

// A predicted_message of "  ok " gives "ok"; null or "   " gives an empty Prediction; 5 gives
// kBadContent; {} or [] gives kFieldMissing. Other keys are ignored.
PredictionResult parse_prediction(std::string_view output) {
  auto value = base::json::read<nlohmann::json>(base::trim_white_space(output));
  if (!value) return prediction_fail(kBadFormat);
  if (!value->is_object() || !value->contains("predicted_message")) return prediction_fail(kFieldMissing);
  // The contains test above matters here: on a non-const object this operator would insert a null
  // for an absent key, and that would pass as no message.
  const nlohmann::json& message = (*value)["predicted_message"];
  if (message.is_null()) return Prediction{};
  if (!message.is_string()) return prediction_fail(kBadContent);
  std::string_view text = base::trim_white_space(message.get_ref<const std::string&>());
  if (text.empty()) return Prediction{};
  // Counts Unicode scalars after trimming, so a common Chinese character counts as 1, not as its 3
  // UTF-8 bytes.
  if (base::count_scalars(text) > kMaxPredictionChars) return prediction_fail(kTooLong);
  return Prediction{std::string(text)};
}

nlohmann::json token_usage_json(const codex::EngineSample& sample) {
  return nlohmann::json{{"cachedInputTokens", prediction_count(sample.cached_input_tokens)},
                        {"inputTokens", prediction_count(sample.input_tokens)},
                        {"outputTokens", prediction_count(sample.output_tokens)}};
}

void mark_single_shot(ModelGateway& gateway) { gateway.arm_single_shot(); }

// Takes its arguments by value, so they live in the coroutine frame across the await. cancel is
// dereferenced without a test and must not be null.
boost::asio::awaitable<PredictionResult> predict(std::shared_ptr<ProfileRuntime> runtime, core::Run run,
                                                 std::shared_ptr<base::Notify> cancel,
                                                 std::shared_ptr<const PredictionSource> source) {
  // 1-3. A source with a gateway, which from now on admits one request.
  if (!source || !source->engine) co_return prediction_fail(kNoSource);
  if (!source->gateway) co_return prediction_fail(kNoGateway);
  mark_single_shot(*source->gateway);

  // 4-5. The engine thread and the run's engine turn.
  struct Target {
    std::string engine_thread;
    std::string turn;
  };
  // Each lookup can end in two ways without a value: the query fails, or it succeeds and finds
  // nothing. This store access ends before the await and the next one starts after it, so the
  // store is not held while the engine answers.
  auto target = runtime->with_store([&](core::Store& store) -> std::expected<Target, std::string> {
    auto binding = core::engine_binding(store.connection(), run.thread_id);
    if (!binding) return std::unexpected(binding.error().display());
    if (!*binding) return prediction_fail(kSourceGone);
    auto turn = core::current_engine_turn(store.connection(), run.id);
    if (!turn) return std::unexpected(turn.error().display());
    if (!*turn) return prediction_fail(kTurnMissing);
    return Target{(*binding)->engine_thread_id, std::move(**turn)};
  });
  if (!target) co_return std::unexpected(std::move(target.error()));

  // 6-7. One sample right after the run's turn.
  auto sample = co_await source->engine->thread_sample(target->engine_thread, target->turn, prediction_prompt(),
                                                       *cancel);
  if (!sample) co_return std::unexpected(sample.error().display());

  // 8. Its usage, whatever it answered.
  auto stored = runtime->with_store([&](core::Store& store) {
    // Stored before the text is judged, so the tokens of a refused or empty answer are counted
    // too.
    return core::message_predictions::set_token_usage(store, run.id, token_usage_json(*sample));
  });
  if (!stored) co_return std::unexpected(stored.error().display());

  // 9-11. The answer.
  if (!sample->text) co_return Prediction{};
  // An answer that redaction would alter is refused as a whole, not passed on with gaps.
  if (models::redact_secrets(*runtime, *sample->text) != *sample->text) co_return prediction_fail(kBadContent);
  co_return parse_prediction(*sample->text);
}

}  // namespace kestrova::runtime::prediction_model
