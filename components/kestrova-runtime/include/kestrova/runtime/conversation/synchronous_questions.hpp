#pragma once

// Synchronous questions: the engine's server request
// "item/tool/requestUserInput", which holds the engine turn until the
// application answers it. Its questions are recorded as the run's question
// call "user-input/<itemId>" and the request is remembered in the turn's
// pending-question table; when the engine reports the request resolved
// ("serverRequest/resolved"), the entry goes and the store closes the
// question and settles its answers.
//
// The engine's question records (NativeQuestion, NativeOption) are read
// strictly: an object with every required field, unknown keys skipped, or
// an array of exactly all fields in order.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrova/agent/request_id.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::synchronous_questions {

inline constexpr std::string_view kNoItemId = "同步提问缺少工具标识";
inline constexpr std::string_view kOtherCall = "同一提问请求不能对应不同工具调用";
inline constexpr std::string_view kInvalidQuestions = "同步提问格式无效";
inline constexpr std::string_view kSecretRefused = "提问工具不能收集凭据";
inline constexpr std::string_view kInvalidReceipt = "提问回执格式无效";
inline constexpr std::string_view kCallPrefix = "user-input/";

struct NativeOption {
  std::string label;
  std::string description;  // may be empty
  bool operator==(const NativeOption&) const = default;
};

struct NativeQuestion {
  std::string id;  // the engine's id: the question's native id in the store
  std::string question;
  bool is_secret = false;                          // absent means false; null is refused
  std::optional<std::vector<NativeOption>> options;  // none differs from an empty list
  bool operator==(const NativeQuestion&) const = default;
};

// One synchronous request of the running turn, keyed by the engine's request
// id (1, 1.0 and "1" are three keys).
struct PendingQuestion {
  std::string tool_call_key;  // "user-input/" and the request's itemId
  bool answer_sent = false;   // set by the turn once it has answered the engine
};
using PendingQuestions = std::unordered_map<agent::RequestId, PendingQuestion, agent::RequestIdHash>;

// The request's `questions` (null when missing) as native questions; only a
// JSON array of valid records reads.
std::expected<std::vector<NativeQuestion>, base::json::Error> read_questions(const nlohmann::json& value);

// The stored form of each question, in order: {"title"} and, when the
// question has options (an empty list too), "options" with their texts.
nlohmann::json question_input(std::vector<NativeQuestion> questions);

// The label alone when the description is blank (White_Space), else the
// label, "：" and the description as given.
std::string option_text(const NativeOption& option);

// Records the request `request_id` of run `run_id` in engine turn `turn_id`
// and keeps it in `pending` (an entry already there stays as it is), then
// publishes a revision. A repeated request changes nothing. Fails with the
// texts above or the question store's, recording nothing.
TextResult<> register_question(ProfileRuntime& runtime, PendingQuestions& pending, std::string_view run_id,
                               std::string_view turn_id, agent::RequestId request_id, const nlohmann::json& params);

// The engine resolved the request named by `params.requestId`: its entry
// leaves `pending` and the store closes the question, delivering answers
// that were sent (when the entry says so and the run still runs) and
// pausing the rest. A request that is not in the table is not a question of
// this turn and changes nothing.
TextResult<> record_answer(ProfileRuntime& runtime, PendingQuestions& pending, std::string_view run_id,
                           std::string_view turn_id, const nlohmann::json& params);

}  // namespace kestrova::runtime::synchronous_questions

template <>
struct kestrova::base::json::Describe<kestrova::runtime::synchronous_questions::NativeOption> {
  using T = kestrova::runtime::synchronous_questions::NativeOption;
  static constexpr std::string_view name = "NativeOption";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("label", &T::label),
      field("description", &T::description),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::runtime::synchronous_questions::NativeQuestion> {
  using T = kestrova::runtime::synchronous_questions::NativeQuestion;
  static constexpr std::string_view name = "NativeQuestion";
  static constexpr bool all_positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("question", &T::question),
      field("isSecret", &T::is_secret, with_default),
      field("options", &T::options),
  };
};
